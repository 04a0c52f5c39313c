/*
 * Gathers the models on this machine from four sources into one list with unique names. Each
 * source appends to a common list, and a final pass keeps the first model of each name, so the
 * order of the calls sets which source wins. Names from the two model folders are lower-cased file
 * names without their extension.
 */
#include "client/models/local_model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "client/models/pulled.h"

namespace client {
namespace {

// The GGUF files of one model folder, in byte order of their paths.
void addFolder(const std::string& dir, const std::string& source, std::vector<LocalModel>& out) {
  std::vector<std::string> paths;
  // A folder that is missing or cannot be opened adds nothing.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.ends_with(".gguf")) paths.push_back(base::fs::Join(dir, name));
    }
    ::closedir(d);
  }
  // readdir() has no fixed order; sorting makes it repeatable which of two files with the same
  // model name wins.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    if (lowerASCII(base::fs::BaseName(path)).find("mmproj") != std::string::npos) continue;  // a projector is no model
    struct stat st {};
    // stat() follows links, so a link to a regular file counts, while a folder named "x.gguf" does
    // not.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({.Name = localModelName(path), .File = path, .Size = int64_t(st.st_size), .Source = source});
  }
}

}  // namespace

std::string lowerASCII(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool sameNameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerASCII(std::string(a)) == lowerASCII(std::string(b));
}

void to_json(nlohmann::ordered_json& j, const LocalModel& m) {
  j = nlohmann::ordered_json::object();
  j["name"] = m.Name;
  j["file"] = m.File;
  j["size"] = m.Size;
  j["source"] = m.Source;
  j["sha256"] = m.SHA256;
  // These two keys are left out when empty; the five above are written even then.
  if (!m.MMProj.empty()) j["mmproj"] = m.MMProj;
  if (!m.Engine.empty()) j["engine"] = m.Engine;
}

std::string localModelName(const std::string& path) {
  std::string name = base::fs::BaseName(path);
  // Only the last extension goes: "Llama-3.1-Q4.gguf" becomes "llama-3.1-q4".
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return lowerASCII(name);
}

std::vector<LocalModel> scanLocalModels(const std::string& dataDir, const std::string& ollamaDir) {
  std::vector<LocalModel> found;
  addFolder(base::fs::Join(dataDir, "models"), "duvra", found);
  addFolder(base::fs::Join(dataDir, "ref"), "benchmark", found);
  for (auto& m : pulledModels(dataDir)) found.push_back(std::move(m));
  for (auto& m : ollamaModels(ollamaDir)) found.push_back(std::move(m));

  std::set<std::string> taken;
  std::vector<LocalModel> out;
  for (auto& m : found) {
    // insert() reports false for a name already taken, which drops the later model. Nameless
    // models are dropped before they can claim an entry.
    if (m.Name.empty() || !taken.insert(m.Name).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::string defaultOllamaDir() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("OLLAMA_MODELS"); env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  // Without a home folder the result is empty, not a relative path.
  if (home == nullptr || *home == '\0') return "";
  return base::fs::Join(base::fs::Join(home, ".ollama"), "models");
}

}  // namespace client
