/*
 * Turns an image or speech call into a file in the workspace, in two steps joined by a string.
 * checkMedia either refuses the call or returns its arguments as canonical JSON with the file name
 * trimmed; makeMedia decodes that string, asks the media service for the bytes and saves them
 * through writeWorkspace. makeMedia does not repeat the checks on name and dimensions, so its
 * request must be one that checkMedia accepted. The run's counters are read here but not advanced.
 * mediaBatchOf looks only at the pending calls, to tell how many from the front can run together.
 */
#include "agent/tools/media.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs_root.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {

namespace {

constexpr int kMinSide = 256, kMaxSide = 2048;

// -1 marks a call turned away before any work; makeMedia uses 1 for work that failed.
ExecResult mediaRefusal(std::string text) { return {.Output = std::move(text), .ExitCode = -1}; }

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a three-byte
// Chinese character counts once.
int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// At most five digits keep v at 99999 or below, well inside an int. `out` is written only on
// success.
bool side(std::string_view s, int& out) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Arguments that cannot be decoded give an empty name, so a second such call in a batch looks like
// a repeat and ends it.
std::string fileOf(const ToolCall& call) {
  mediaArgs a;
  if (!base::json::Decode(call.function.arguments, a)) return "";
  return std::string(base::TrimSpace(a.file));
}

}  // namespace

nlohmann::ordered_json mediaArgs::toJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (!prompt.empty()) o["prompt"] = prompt;
  if (!size.empty()) o["size"] = size;
  if (!text.empty()) o["text"] = text;
  if (!voice.empty()) o["voice"] = voice;
  if (!file.empty()) o["file"] = file;
  return o;
}

void mediaArgs::ReadJSON(const base::json::Reader& r) {
  r.get("prompt", prompt);
  r.get("size", size);
  r.get("text", text);
  r.get("voice", voice);
  r.get("file", file);
}

base::Result<std::string> mediaFile(std::string_view file, std::string_view ext) {
  const std::string name(base::TrimSpace(file));
  if (name.empty() || name[0] == '.' || name.find_first_of("/\\:") != std::string::npos) {
    return base::Errorf("file must be a plain file name like scene1{}", ext);
  }
  const size_t dot = name.rfind('.');
  std::string got = dot == std::string::npos ? "" : name.substr(dot);
  std::string want(ext);
  // Lower case serves the comparison alone: scene1.PNG passes for .png and is returned as written.
  for (auto* s : {&got, &want}) {
    for (char& c : *s) c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (got != want) return base::Errorf("file must end in {}", ext);
  return name;
}

bool validSize(std::string_view size) {
  const size_t x = size.find('x');
  if (x == std::string_view::npos) return false;
  int w = 0, h = 0;
  // The split is at the first x, so 256x256x1 leaves 256x1 as the second side, which fails on its
  // x.
  if (!side(size.substr(0, x), w) || !side(size.substr(x + 1), h)) return false;
  return w >= kMinSide && w <= kMaxSide && h >= kMinSide && h <= kMaxSide;
}

base::Result<void> writeWorkspace(const std::string& dir, std::string_view name, std::string_view bytes) {
  auto root = base::fs::Root::Open(dir);
  if (!root) return root.error();
  (void)root->Remove(name);
  auto f = root->Create(name, 0644, true);
  if (!f) return f.error();
  if (auto ok = f->WriteAll(bytes); !ok) return ok.error();
  // Closed by hand because close can still report a write error.
  if (::close(f->release()) != 0) return base::Errorf("close {}: {}", name, base::ErrnoText(errno));
  return {};
}

MediaCheck checkMedia(const state& st, bool on, const ToolCall& call) {
  const std::string& tool = call.function.name;
  if (!on) return {mediaRefusal(fmt::format("unknown tool {}", base::Quote(tool))), ""};
  mediaArgs a;
  if (!base::json::Decode(call.function.arguments, a)) return {mediaRefusal("the arguments must be JSON"), ""};
  base::Result<std::string> file = std::string();
  // Any name but image takes the speech branch, so callers must pass only these two tools.
  if (tool == "image") {
    if (base::TrimSpace(a.prompt).empty()) return {mediaRefusal("image needs a prompt"), ""};
    if (st.images >= kMaxPictures) {
      return {mediaRefusal(fmt::format("no more pictures: this run may make {}", kMaxPictures)), ""};
    }
    file = mediaFile(a.file, ".png");
    if (!file) return {mediaRefusal(file.error().message()), ""};
    if (!a.size.empty() && !validSize(a.size)) {
      return {mediaRefusal("size must be WIDTHxHEIGHT, each 256 to 2048"), ""};
    }
  } else {
    if (base::TrimSpace(a.text).empty()) return {mediaRefusal("speech needs a text"), ""};
    if (int64_t n = codePoints(a.text); n > kMaxSpeechChars) {
      return {mediaRefusal(fmt::format("the text has {} characters; at most {} per call, split it", n, kMaxSpeechChars)),
              ""};
    }
    if (st.speeches >= kMaxRecordings) {
      return {mediaRefusal(fmt::format("no more speech: this run may make {}", kMaxRecordings)), ""};
    }
    file = mediaFile(a.file, ".wav");
    if (!file) return {mediaRefusal(file.error().message()), ""};
  }
  // The request carries the checked name, so the file saved is the one that passed.
  a.file = *file;
  return {std::nullopt, base::json::Canonical(a.toJSON())};
}

ExecResult makeMedia(const base::Context& ctx, Media& media, const std::string& dir, std::string_view tool,
                     const std::string& request) {
  // The lambda gathers every failure into one Result, so the prefix and exit code 1 are added in
  // one place.
  auto made = [&]() -> base::Result<std::string> {
    mediaArgs a;
    if (auto ok = base::json::Decode(request, a); !ok) return ok.error();
    auto bytes = tool == "image" ? media.Image(ctx, a.prompt, a.size.empty() ? "1024x1024" : a.size)
                                 : media.Speech(ctx, a.text, a.voice);
    if (!bytes) return bytes.error();
    // Both length checks come before the write, so a refused result leaves the workspace
    // untouched.
    if (bytes->size() > kMaxMediaFile) {
      return base::Errorf("the file is {} bytes, more than {}", bytes->size(), kMaxMediaFile);
    }
    if (bytes->empty()) return base::Error("the gateway sent an empty file");
    if (auto ok = writeWorkspace(dir, a.file, *bytes); !ok) return ok.error();
    return fmt::format("saved {} ({} bytes)", a.file, bytes->size());
  }();
  if (!made) return {.Output = fmt::format("{} failed: {}", tool, made.error().message()), .ExitCode = 1};
  return {.Output = std::move(*made), .ExitCode = 0};
}

int mediaBatchOf(const state& st, bool on) {
  if (!on) return 0;
  std::set<std::string> seen;
  int n = 0;
  for (const ToolCall& c : st.pending) {
    if (n == kMediaBatch) break;
    if (!st.skipCall.empty() && c.id == st.skipCall) break;
    if (c.function.name != "image" && c.function.name != "speech") break;
    // Calls running together must not write the same file. For a.png, b.wav, a.png the count is 2,
    // and the third call waits for a later batch.
    if (!seen.insert(fileOf(c)).second) break;
    ++n;
  }
  return n;
}

}  // namespace agent
