/*
 * Keeps the list of pulled models in "local-models/pulled.json" of the data folder and turns it
 * into LocalModel records. loadPulled corrects paths recorded under an earlier data folder, and
 * pulledModels then drops entries whose files are gone. loadPulled and savePulled take no lock, so
 * a caller that loads, changes and saves the list must keep other writers out for the whole
 * sequence, or one change is lost.
 */
#include "client/models/pulled.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

std::string folder(const std::string& dataDir) { return base::fs::Join(dataDir, "local-models"); }

// Follows symbolic links. `size` is written only on success.
bool isFile(const std::string& path, int64_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = int64_t(st.st_size);
  return true;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::mutex pulledMu;

// A value of the wrong type, such as a number as the name, shows in the reader's status, which
// loadPulled checks after each entry.
void pulledEntry::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("file", File);
  r.get("mmproj", MMProj);
  r.get("parts", Parts);
  r.get("sha256", SHA256);
  r.get("size", Size);
  r.get("from", From);
  r.get("owned", Owned);
  r.get("at", At);
}

void to_json(nlohmann::ordered_json& j, const pulledEntry& e) {
  j = nlohmann::ordered_json::object();
  j["name"] = e.Name;
  j["file"] = e.File;
  // Empty projector and part lists are left out of the record; the other keys are always written.
  if (!e.MMProj.empty()) j["mmproj"] = e.MMProj;
  if (!e.Parts.empty()) j["parts"] = e.Parts;
  j["sha256"] = e.SHA256;
  j["size"] = e.Size;
  j["from"] = e.From;
  j["owned"] = e.Owned;
  j["at"] = e.At;
}

// Moves a recorded path into the present data folder when it lies in "Duvra/local-models" and no
// longer exists: "/nowhere/Duvra/local-models/m.gguf" becomes "<dataDir>/local-models/m.gguf". The
// new path is not checked, so the file may be missing there as well.
std::string movedPulled(const std::string& dataDir, const std::string& path) {
  if (path.empty()) return path;
  const std::string parent = parentOf(path);
  if (baseOf(parent) != "local-models" || baseOf(parentOf(parent)) != "Duvra") return path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  return base::fs::Join(folder(dataDir), baseOf(path));
}

std::vector<pulledEntry> loadPulled(const std::string& dataDir) {
  std::vector<pulledEntry> out;
  auto text = base::fs::ReadFile(base::fs::Join(folder(dataDir), "pulled.json"));
  if (!text) return out;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_array()) return out;
  base::json::Reader root(*doc);
  for (size_t i = 0; i < root.size(); ++i) {
    pulledEntry e;
    root.element(i).read(e);
    // Stops at the first entry that does not decode; those before it are kept and those after it
    // are not read.
    if (!root.status()) break;
    e.File = movedPulled(dataDir, e.File);
    e.MMProj = movedPulled(dataDir, e.MMProj);
    for (auto& p : e.Parts) p = movedPulled(dataDir, p);
    out.push_back(std::move(e));
  }
  return out;
}

// Replaces the whole list, so `entries` must hold the records to be kept as well as the new ones.
// Folder and file are created for the owner alone.
base::Result<void> savePulled(const std::string& dataDir, const std::vector<pulledEntry>& entries) {
  if (auto r = base::fs::MkdirAll(folder(dataDir), 0700); !r) return r.error();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(e);
  return writeFileAtomic(base::fs::Join(folder(dataDir), "pulled.json"), base::json::Indented(list, "  "), 0600);
}

std::vector<LocalModel> pulledModels(const std::string& dataDir) {
  std::vector<LocalModel> out;
  for (const auto& e : loadPulled(dataDir)) {
    LocalModel m{.Name = e.Name, .File = e.File, .Source = "pulled", .SHA256 = e.SHA256};
    if (!isFile(e.File, &m.Size)) continue;
    // A split model counts only when all its parts are there. Its size is the sum over Parts,
    // which replaces the size of File; File adds to it only if Parts lists it too.
    if (!e.Parts.empty()) {
      int64_t total = 0;
      bool all = true;
      for (const auto& p : e.Parts) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
          all = false;
          break;
        }
        total += int64_t(st.st_size);
      }
      if (!all) continue;
      m.Size = total;
    }
    struct stat st {};
    // A missing projector does not drop the model; it is listed without one.
    if (!e.MMProj.empty() && ::stat(e.MMProj.c_str(), &st) == 0) m.MMProj = e.MMProj;
    out.push_back(std::move(m));
  }
  return out;
}

// Builds a file name from a model name by turning each run of other characters into one dash, then
// trimming dashes and dots: "..a  b!." becomes "..a-b-." and then "a-b". Different names can meet
// in one file, as "qwen3:8b" and "qwen3-8b" do.
std::string pulledFile(const std::string& dataDir, std::string_view name, std::string_view suffix) {
  std::string s;
  bool gap = false;
  for (char c : lowerASCII(std::string(name))) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      s += c;
      gap = false;
    } else if (!gap) {
      s += '-';
      gap = true;
    }
  }
  const auto first = s.find_first_not_of("-.");
  // The suffix is added after the trimming, so its own dot survives. A name with nothing to keep
  // leaves the suffix alone.
  s = first == std::string::npos ? "" : s.substr(first, s.find_last_not_of("-.") - first + 1);
  return base::fs::Join(folder(dataDir), s + std::string(suffix));
}

std::string pulledName(std::string_view name) {
  // Lower-casing comes first so that "Local/" is recognised too: " Local/My-Model " gives
  // "my-model".
  std::string s = lowerASCII(std::string(base::TrimSpace(name)));
  if (s.starts_with("local/")) s.erase(0, 6);
  return s;
}

base::Result<std::unique_ptr<FileLock>> lockPulledFile(const base::Context& ctx, const std::string& dataDir) {
  // The folder has to exist before a lock file can be created in it.
  if (auto r = base::fs::MkdirAll(folder(dataDir), 0700); !r) return r.error();
  // A leading dot keeps it apart from every model's own lock: sanitised names never start with one.
  return lockFile(ctx, base::fs::Join(folder(dataDir), ".pulled.lock"), nullptr);
}

// Expects a name that is already lower-cased: "qwen3:8b" passes and "Qwen3:8B" does not. The first
// character must be a letter or digit, so a name cannot begin with a dot, slash or dash. The limit
// of 128 counts bytes.
bool recordableName(std::string_view n) {
  if (n.empty() || n.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) { return alnum(c) || std::strchr("._:/-", c) != nullptr; });
}

}  // namespace client
