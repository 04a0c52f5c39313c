// The media tools, image and speech: the checks a call passes before it costs anything,
// the file it makes in the workspace, and which of a reply's calls may run together. The
// loop's runner (agent/loop/media.cc) journals and counts around these.
//
//   MediaCheck c = checkMedia(st, hasMedia, call);   // refusal, or the intent's command
//   ExecResult r = makeMedia(ctx, *media, workspace, "image", c.request);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/cell/cell.h"
#include "agent/task/records.h"
#include "agent/task/services.h"
#include "agent/task/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace agent {

inline constexpr int64_t kMaxPictures = 12;
inline constexpr int64_t kMaxRecordings = 12;
inline constexpr int64_t kMaxSpeechChars = 600;
inline constexpr size_t kMaxMediaFile = 8 << 20;
inline constexpr int kMediaBatch = 4;

// The arguments of both tools; written back, the command of their intent.
struct mediaArgs {
  std::string prompt, size, text, voice, file;  // each left out when empty
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The file name without surrounding white space, or the refusal for the model.
base::Result<std::string> mediaFile(std::string_view file, std::string_view ext);
// "WIDTHxHEIGHT" written plainly, each side 256 to 2048.
bool validSize(std::string_view size);
// Replaces whatever is at `name` in `dir` with a new regular file holding `bytes`; nothing
// outside `dir` is reached, also not through links.
base::Result<void> writeWorkspace(const std::string& dir, std::string_view name, std::string_view bytes);

struct MediaCheck {
  std::optional<ExecResult> refusal;
  std::string request;  // the intent's command when accepted
};
// Checks one image or speech call against the arguments, the run's counters and the file
// name; `on` is whether the task may make media at all.
MediaCheck checkMedia(const state& st, bool on, const ToolCall& call);
// Makes the file of an accepted call and saves it in `dir`.
ExecResult makeMedia(const base::Context& ctx, Media& media, const std::string& dir, std::string_view tool,
                     const std::string& request);
// How many leading pending calls may run together (at most four media calls with distinct
// files, stopping at a skipped call); 0 when `on` is false.
int mediaBatchOf(const state& st, bool on);

}  // namespace agent
