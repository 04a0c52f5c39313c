/*
 * Downloads a model made of many files and tests whether a folder still holds it. Verification
 * runs down a chain: the caller's sha256 vouches for the index, and the index gives the size and
 * sha256 of each file. runBundle fetches and parses the index, brings in each listed file under a
 * temporary name and writes the completion marker last. bundleComplete reads that marker, and
 * checkBundleFolder goes on to the kept index and the file sizes. Both the download and the later
 * check go through ParseBundleIndex, so the same path rules hold in each.
 */
#include "garnock/node/models/bundle.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "download/attempt.h"
#include "garnock/node/models/model_fetcher.h"

namespace garnock {
namespace {

constexpr const char* kIndexPart = ".index.json.part";
constexpr const char* kKeptIndex = ".bundle-index.json";
constexpr const char* kComplete = ".bundle-complete";

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// Not empty, not absolute, no "\" or ":", and every element a real name: no empty, "." or
// ".." elements, which is also what makes a path its own cleaned form.
bool plainRelative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos ||
      p.find(':') != std::string_view::npos) {
    return false;
  }
  size_t at = 0;
  for (;;) {
    size_t slash = p.find('/', at);
    std::string_view e = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // A trailing slash is caught here too: for "a/" the second round starts at the end of the
    // string and finds an empty element.
    if (e.empty() || e == "." || e == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

bool reserved(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // These names belong to the download itself. A listed "x.part" would collide with the temporary
  // file of a listed "x", and a listed marker name would be overwritten at the end of the job.
  return last == kComplete || last == kKeptIndex || p.ends_with(".part");
}

std::string localPath(const std::string& folder, const std::string& path) { return base::fs::Join(folder, path); }

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

base::Result<BundleIndex> ParseBundleIndex(std::string_view bytes, bool allowHTTP) {
  BundleIndex idx;
  auto parsed = base::json::Parse(bytes);
  if (!parsed) return parsed.error().wrap("bundle index");
  try {
    const nlohmann::ordered_json& j = *parsed;
    if (!j.is_object()) return base::Error("bundle index: not a JSON object");
    if (auto n = j.find("name"); n != j.end() && !n->is_null()) idx.Name = n->get<std::string>();
    if (auto fs = j.find("files"); fs != j.end() && !fs->is_null()) {
      for (const auto& f : *fs) {
        BundleFile b;
        // An absent or null field keeps its default, which the checks below then refuse: an empty
        // path, a size of 0, an empty digest or no addresses. A value of the wrong type throws and
        // is turned into an error by the catch.
        if (auto v = f.find("path"); v != f.end() && !v->is_null()) b.Path = v->get<std::string>();
        if (auto v = f.find("size"); v != f.end() && !v->is_null()) b.Size = v->get<int64_t>();
        if (auto v = f.find("sha256"); v != f.end() && !v->is_null()) b.SHA256 = v->get<std::string>();
        if (auto v = f.find("urls"); v != f.end() && !v->is_null()) b.URLs = v->get<std::vector<std::string>>();
        idx.Files.push_back(std::move(b));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("bundle index: {}", e.what());
  }
  if (idx.Files.empty()) return base::Error("bundle index: no files");
  std::set<std::string> seen;
  for (const auto& f : idx.Files) {
    const std::string q = base::Quote(f.Path);
    if (!plainRelative(f.Path)) return base::Errorf("bundle index: path {} is not a plain relative path", q);
    if (reserved(f.Path)) return base::Errorf("bundle index: path {} is reserved", q);
    // Two entries with one path would write to the same destination and count twice in the total.
    if (!seen.insert(f.Path).second) return base::Errorf("bundle index: {} is listed twice", q);
    // A SHA-256 in hex has 64 characters; only that length is checked here.
    if (f.Size <= 0 || f.SHA256.size() != 64) return base::Errorf("bundle index: {} has no size or sha256", q);
    if (f.URLs.empty()) return base::Errorf("bundle index: {} has no address", q);
    for (const auto& u : f.URLs) {
      if (!u.starts_with("https://") && !(allowHTTP && u.starts_with("http://"))) {
        return base::Errorf("bundle index: {}: {} is not https", q, base::Quote(u));
      }
    }
  }
  return idx;
}

bool bundleComplete(const std::string& folder, const std::string& sha256) {
  if (sha256.empty()) return false;
  auto got = base::fs::ReadFile(base::fs::Join(folder, kComplete));
  // The marker is written with a newline after the digest, hence the trim; letter case is ignored
  // on both sides. A marker that cannot be read counts as not complete.
  return got && lower(trimmed(*got)) == lower(sha256);
}

base::Result<void> checkBundleFolder(const std::string& folder, const std::string& sha256) {
  if (!bundleComplete(folder, sha256)) return base::Error("the folder was not completed against this index");
  auto bytes = base::fs::ReadFile(base::fs::Join(folder, kKeptIndex));
  if (!bytes) return bytes.error();
  if (base::HexEncode(base::crypto::SHA256(*bytes)) != lower(sha256)) {
    return base::Error("the kept index is not the signed one");
  }
  auto idx = ParseBundleIndex(*bytes, true);
  if (!idx) return idx.error();
  for (const auto& f : idx->Files) {
    std::error_code ec;
    auto st = std::filesystem::status(localPath(folder, f.Path), ec);
    // The last test of ec is for file_size, which reports its own failure there after the first
    // test has passed. File contents are not hashed, so a change that keeps the size goes
    // unnoticed here.
    if (ec || !std::filesystem::is_regular_file(st) ||
        int64_t(std::filesystem::file_size(localPath(folder, f.Path), ec)) != f.Size || ec) {
      return base::Errorf("{} is missing or has the wrong size", f.Path);
    }
  }
  return base::Ok();
}

// Each return goes through finish, with an error or, at the very end, with nullopt for success; a
// new early exit must do the same or the job is left without an outcome.
void modelFetcher::runBundle(const base::Context& ctx, const std::shared_ptr<fetchState>& job,
                             const std::string& sha256, int64_t size, const Assignment& a) {
  if (sha256.empty()) {
    return finish(job,
                  base::Error("the catalog gives no sha256 for this model: not downloading an unverifiable index"));
  }
  auto u = base::http::ParseURL(a.URL);
  if (!u || !(u->scheme == "https" || (allowTCP && u->scheme == "http"))) {
    return finish(job, base::Errorf("model index URL {} is not https", base::Quote(a.URL)));
  }
  const std::string folder = a.File;
  if (auto r = base::fs::MkdirAll(folder, 0755); !r) return finish(job, r.error());

  const std::string indexPart = base::fs::Join(folder, kIndexPart);
  auto got = fetchAny(ctx, job, sourcesOf(a), indexPart, size, a.Model);
  if (got) got = verifyFile(indexPart, sha256, size);
  if (!got) {
    (void)base::fs::Remove(indexPart);
    return finish(job, got.error());
  }
  auto bytes = base::fs::ReadFile(indexPart);
  (void)base::fs::Remove(indexPart);
  if (!bytes) return finish(job, bytes.error());
  auto idx = ParseBundleIndex(*bytes, allowTCP);
  if (!idx) return finish(job, idx.error());

  int64_t total = 0;
  for (const auto& f : idx->Files) total += f.Size;
  if (budget > 0) {
    int64_t present = 0;
    for (const auto& f : idx->Files) present += sizeOf(localPath(folder, f.Path));
    // Asks only for the bytes still to come: with a total of 100 and 40 already in the folder,
    // room for 60.
    if (auto r = makeRoom(a.Model, folder, total - present); !r) return finish(job, r.error());
  }
  mark(folder, true);
  setProgress(job, 0, total);
  int64_t done = 0;

  for (const auto& f : idx->Files) {
    const std::string dest = localPath(folder, f.Path);
    // Files left by an earlier, interrupted job are kept if they match the index, so only the
    // others are fetched again.
    if (verifyFile(dest, f.SHA256, f.Size)) {
      done += f.Size;
      setProgress(job, done, total);
      continue;
    }
    if (auto r = base::fs::MkdirAll(parentOf(dest), 0755); !r) return finish(job, r.error());
    // Each file gets its own record, so that its byte count starts from zero and can be added to
    // done for the whole folder.
    auto record = std::make_shared<fetchState>();
    record->total = f.Size;
    // Mirrors the file's bytes into the folder job's progress once a second.
    auto [mirrorCtx, stopMirror] = base::WithCancel(ctx);
    // The thread reads done and record by reference. That works because done changes only while no
    // mirror is running: before the thread starts or after the join.
    std::thread mirror([&, mirrorCtx = mirrorCtx] {
      while (!waits().Sleep(mirrorCtx, base::kSecond)) {
        int64_t fileGot;
        {
          std::lock_guard lock(mu);
          fileGot = record->got;
        }
        setProgress(job, done + fileGot, total);
      }
    });
    std::vector<std::string> list;
    for (const auto& url : f.URLs) {
      for (auto& s : sources(url)) list.push_back(std::move(s));
    }
    const std::string part = dest + ".part";
    auto r = fetchAny(ctx, record, list, part, f.Size, f.Path);
    // Cancelling first ends the mirror's sleep, so the join need not wait for the outer context.
    // No return may be placed between the thread's start and this join, since destroying a
    // joinable std::thread terminates the program.
    stopMirror();
    mirror.join();
    if (r) {
      r = verifyFile(part, f.SHA256, f.Size);
      if (!r) (void)base::fs::Remove(part);
    }
    // The final name is given only after verification, so a partial or wrong download never
    // appears under it.
    if (r && std::rename(part.c_str(), dest.c_str()) != 0) {
      r = base::Errorf("rename {} {}: {}", part, dest, base::ErrnoText(errno));
    }
    if (!r) return finish(job, r.error().wrap(f.Path));
    done += f.Size;
    setProgress(job, done, total);
  }
  // Stores the exact bytes that were verified, because checkBundleFolder hashes them again. The
  // marker must follow: if the job stops between the two writes, the marker is absent or still
  // holds an earlier digest, and bundleComplete refuses a new one.
  if (auto r = base::fs::WriteAtomic(base::fs::Join(folder, kKeptIndex), *bytes, 0644); !r) {
    return finish(job, r.error());
  }
  if (auto r = base::fs::WriteAtomic(base::fs::Join(folder, kComplete), sha256 + "\n", 0644); !r) {
    return finish(job, r.error());
  }
  base::log::Info("model folder downloaded and verified",
                  {{"model", a.Model}, {"dir", folder}, {"files", int64_t(idx->Files.size())}});
  finish(job, std::nullopt);
}

}  // namespace garnock
