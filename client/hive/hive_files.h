// Before an agent starts: the most its task may cost, and the input files the person puts
// into its workspace. While and after it runs: the files of its workspace, listed and read
// from the live folder or, for what is no longer there, from the newest sealed snapshot in
// the agent store, restored into a temporary folder that never outlives the call.
//
//   auto est = client::HiveEstimateFor({.Task = "整理", .Template = "organize_photos"});
//   (void)client::HiveImport(ctx, store, id, "照片 1.jpg", body, kHiveFileLimit);
//   auto files = client::HiveFiles(ctx, store, id);       // "output/..." first
//   auto bytes = client::HiveReadFile(ctx, store, id, "output/r.csv");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "client/agents/hive_agent.h"
#include "client/settings/store.h"

namespace client {

// The most a workspace or snapshot file read here may hold.
inline constexpr int64_t kHiveFileLimit = int64_t(32) << 20;
inline constexpr size_t kHiveFileNameMax = 200;

struct HiveEstimate {
  double MaxCredits = 0;
  int64_t MaxTokens = 0;
  bool Estimated = false;
  std::string Note;

  nlohmann::ordered_json ToJSON() const;
};

struct HiveFile {
  std::string Path;  // relative to the workspace, "/" between parts
  int64_t Size = 0;

  nlohmann::ordered_json ToJSON() const;
};

// The credits `tokens` cost at the token price, counted in millionths of a credit like
// hiveCreditTokens, so 350000 tokens are 0.7 credits exactly.
double hiveTokenCredits(int64_t tokens);

// The task's most costly outcome; the task text's errors (no_task, no_template).
base::Result<HiveEstimate> HiveEstimateFor(const HiveStart& req);

// The refusal of a workspace path the person gave (bad_id, "Invalid file path.").
base::Error workspacePathRefused();
// That refusal for a path that a link in the workspace would lead elsewhere (ErrLink,
// ErrEscapes of a confined folder), which the workspace never follows; any other error is
// the file system's own and stays as it is.
base::Error refusedWhenLinked(const base::Error& err);

// bad_name unless `name` is one plain file name of at most 200 bytes.
base::Result<void> validFileName(std::string_view name);

// Stores an input file of a new agent as "workspace/input/<name>", reading at most
// `limit` + 1 bytes; a failed or too big copy leaves no file (bad_name, not_new, too_big),
// and a link in the way is refused as a workspace path.
base::Result<void> HiveImport(const base::Context& ctx, Store& store, std::string_view id, std::string_view name,
                              base::http::BodyReader& body, int64_t limit);

// Calls `fn` with a fresh folder holding the agent's newest snapshot, removed afterwards
// on every way out; without a snapshot `fn` is not called.
base::Result<void> withSnapshot(const base::Context& ctx, Store& store, std::string_view id,
                                const std::function<base::Result<void>(const std::string& dir)>& fn);

base::Result<std::vector<HiveFile>> HiveFiles(const base::Context& ctx, Store& store, std::string_view id);

// The regular file `rel` inside `dir`, at most 32 MiB, reached without leaving the folder
// by "..", an absolute path or a link; nullopt when there is nothing there; bad_name for
// anything that is not such a file. A FIFO is refused without waiting for a writer.
base::Result<std::optional<std::string>> readInside(const std::string& dir, std::string_view rel);

// One workspace file by its path ("/" or "\" between parts): the live one, else the
// snapshot's; bad_name for a path that climbs out, not_found when neither has it.
base::Result<std::string> HiveReadFile(const base::Context& ctx, Store& store, std::string_view id,
                                       std::string_view path);

}  // namespace client
