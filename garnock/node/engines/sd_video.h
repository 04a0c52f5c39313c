// The video engine of a stable-diffusion.cpp model. There is no resident program: each
// request runs "sd-cli" once in a private temporary folder, turns the clip it writes into
// an MP4 with ffmpeg and hands back the file's bytes. One render runs at a time.
//
//   auto proc = startSDVideo(dir, enginePort, a);   // "<name> is not in <dir>" when missing
//
// The front (sd_adapter.h) checks the request with planVideo, then calls render while it
// keeps the connection alive. Both programs run under the request's context: a caller who
// goes away kills them, and the folder is removed whatever happens.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/node/engines/openai_front.h"
#include "garnock/records/records.h"

namespace garnock {

// (ready, the missing program: "sd-cli" or "ffmpeg").
std::pair<bool, std::string> sdVideoReady(const std::string& dir);

// "ffmpeg" in `dir` or in its "bin" folder, the first that is there and no folder; empty
// when neither is.
std::string findFFmpeg(const std::string& dir);

std::vector<std::string> sdVideoArgs(const std::string& promptFile, const std::string& out, int64_t width,
                                     int64_t height, int64_t frames, uint64_t seed, int64_t steps, const Assignment& a);

// The encoding of the clip: H.264 in MP4 without metadata. The encoder is libx264, the one
// that Debian's ffmpeg carries.
std::vector<std::string> ffmpegArgs(const std::string& in, const std::string& out, int64_t width, int64_t height);

// What a checked video request asks the renderer for, or the refusal to answer.
struct videoPlan {
  int status = 0;  // 0: accepted; otherwise the refusal's status and message
  std::string message{};
  int64_t width = 0, height = 0, frames = 0, steps = 0;
  uint64_t seed = 0;
};

class sdVideo {
 public:
  sdVideo(std::string dir, Assignment a);

  const std::string dir;
  const Assignment a;
  const int64_t maxSide;
  const double maxSecs;
  // The largest MP4 taken.
  int64_t maxBytes = int64_t(256) << 20;
  // Where the temporary folders go: $TMPDIR, else /tmp.
  std::string tmpRoot;

  using RunCLI = std::function<base::Result<void>(const base::Context&, const std::vector<std::string>& args,
                                                  const std::string& workDir)>;
  using RunFFmpeg = std::function<base::Result<void>(const base::Context&, const std::vector<std::string>& args)>;
  RunCLI runCLI;
  RunFFmpeg runFFmpeg;

  // The checks of a request for the served `model`, in their order, and the values derived.
  videoPlan plan(const VideoRequest& req, const std::string& model) const;

  // Waits for the one render slot (or the end of `ctx`), then makes the clip.
  base::Result<std::string> render(const base::Context& ctx, const std::string& prompt, int64_t width,
                                   int64_t height, int64_t frames, uint64_t seed, int64_t steps);

 private:
  base::Result<std::string> renderIn(const base::Context& ctx, const std::string& folder, const std::string& prompt,
                                     int64_t width, int64_t height, int64_t frames, uint64_t seed, int64_t steps);

  std::mutex mu_;  // guards busy_
  std::condition_variable cv_;
  bool busy_ = false;
};

base::Result<std::unique_ptr<engineProc>> startSDVideo(const std::string& dir, int port, const Assignment& a);

}  // namespace garnock
