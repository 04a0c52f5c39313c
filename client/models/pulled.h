// The models the client brought onto this computer itself (pulls, imports, copies),
// recorded in "local-models/pulled.json" of the data folder, and the naming of files there.
//
//   std::lock_guard lock(client::pulledMu);
//   auto held = client::lockPulledFile(ctx, dir);   // the same file in other processes
//   auto entries = client::loadPulled(dir);
//   entries.push_back(e);
//   if (auto r = client::savePulled(dir, entries); !r) return r.error();
//
// Every read-modify-write of the file holds `pulledMu` (within the process, taken before
// the runner's mutex) and the lock file ".pulled.lock" beside it (between processes: the
// command line changes the file while the client runs). Plain readers take neither; the
// file is replaced whole, so they always see one version.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "client/models/local_model.h"
#include "client/system/filelock.h"

namespace client {

struct pulledEntry {
  std::string Name{};
  std::string File{};                // a split model's first part
  std::string MMProj{};              // left out when empty
  std::vector<std::string> Parts{};  // a split model's parts, first part first; left out when empty
  std::string SHA256{};
  int64_t Size = 0;
  std::string From{};  // the pull's reference, "copy of <name>" or "create"
  bool Owned = false;  // the files go with this entry when it is deleted
  base::Time At{};

  void ReadJSON(const base::json::Reader& r);
};

void to_json(nlohmann::ordered_json& j, const pulledEntry& e);

extern std::mutex pulledMu;

inline const base::Error& errNotPulled = base::Sentinel(
    "只能删除用 pull 下载的模型（共享算力下载的、Ollama 的模型由它们自己管理）");

// The entries in file order, with moved paths repaired; never fails: a damaged file
// gives what decoded before the fault.
std::vector<pulledEntry> loadPulled(const std::string& dataDir);

// Writes the whole list (0600), creating "local-models" (0700) when needed.
base::Result<void> savePulled(const std::string& dataDir, const std::vector<pulledEntry>& entries);

// A path recorded under an earlier data folder named "Duvra" that is gone now, moved to
// this data folder's "local-models"; any other path as it is.
std::string movedPulled(const std::string& dataDir, const std::string& path);

// The pulled models whose files are there, source "pulled".
std::vector<LocalModel> pulledModels(const std::string& dataDir);

// "local-models/<sanitised name><suffix>": qwen3:8b and ".gguf" give qwen3-8b.gguf.
std::string pulledFile(const std::string& dataDir, std::string_view name, std::string_view suffix);

// The name the client records for what a caller typed: white space trimmed, one leading
// "local/" in any letter case removed, lower-cased. "Local/My-Model " gives "my-model".
std::string pulledName(std::string_view name);

// Whether a normalised name may be recorded: 1 to 128 of a-z, 0-9 and "._:/-", starting
// with a letter or digit.
bool recordableName(std::string_view name);

// Holds the lock file between processes for one read-modify-write of "pulled.json";
// take `pulledMu` first.
base::Result<std::unique_ptr<FileLock>> lockPulledFile(const base::Context& ctx, const std::string& dataDir);

}  // namespace client
