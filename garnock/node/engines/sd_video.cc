/*
 * Turns a video request into the bytes of an MP4 by running two programs one after the other in a
 * folder made for that render. plan refuses a request or derives its size, frames, steps and seed,
 * and the front passes those numbers on to render. render takes the slot shared by the callers of
 * one sdVideo, makes the folder and hands over to renderIn, which writes the prompt, runs sd-cli,
 * looks for its clip, runs ffmpeg and reads the result. startSDVideo puts such a renderer behind
 * an HTTP server once both programs are found.
 */
#include "garnock/node/engines/sd_video.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/node/engines/install_requests.h"
#include "garnock/node/engines/sd_adapter.h"
#include "garnock/node/engines/sdcpp.h"
#include "garnock/records/sd_roles.h"

namespace garnock {
namespace {

// Runs the function when the scope ends, on every return.
template <typename F>
struct atExit {
  F f;
  ~atExit() { f(); }
};
// Lets a braced lambda name its own type, as in atExit release{[this] {...}}.
template <typename F>
atExit(F) -> atExit<F>;

// The program's output is discarded, so an error holds just how the run ended under the given
// name, such as "sd-cli: exit status 1".
base::Result<void> runQuiet(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, std::string_view name) {
  base::proc::Command cmd{.path = program,
                          .args = args,
                          .dir = workDir,
                          .env = engineEnvironment({}),
                          .output = base::proc::Output::kNull,
                          .parentDeathSignal = SIGKILL};
  base::proc::RunResult r = base::proc::Run(ctx, cmd);
  if (r.err) return r.err->wrap(name);
  return {};
}

// The first entry of the folder, in name order, that starts with "clip" and is no folder.
std::string firstClip(const std::string& folder) {
  // readdir gives no order, so the names are gathered and sorted first. A folder that can't be
  // opened leaves the list empty and gives "".
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = base::fs::Join(folder, n);
    if (n.starts_with("clip") && programAt(path)) return path;
  }
  return "";
}

// At most `limit` + 1 bytes of the file, so a larger one shows.
base::Result<std::string> readUpTo(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    // With a limit of 100 the loop stops at 101 bytes, enough for the caller to see that the file
    // is over the limit without reading the rest.
    const int64_t room = limit + 1 - int64_t(out.size());
    if (room <= 0) break;
    ssize_t n = ::read(fd, buf, size_t(std::min<int64_t>(room, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// For sizes of zero and up: 560 gives 591 / 32 = 18, so 576, while 128 stays 128.
int64_t roundUp32(int64_t v) { return (v + 31) / 32 * 32; }

}  // namespace

// sd-cli is looked for first, so it is the one named when both are missing.
std::pair<bool, std::string> sdVideoReady(const std::string& dir) {
  if (!programAt(base::fs::Join(dir, "sd-cli"))) return {false, "sd-cli"};
  if (findFFmpeg(dir).empty()) return {false, "ffmpeg"};
  return {true, ""};
}

std::string findFFmpeg(const std::string& dir) {
  for (const std::string& p : {base::fs::Join(dir, "ffmpeg"), base::fs::Join(base::fs::Join(dir, "bin"), "ffmpeg")}) {
    if (programAt(p)) return p;
  }
  return "";
}

std::vector<std::string> sdVideoArgs(const std::string& promptFile, const std::string& out, int64_t width,
                                     int64_t height, int64_t frames, uint64_t seed, int64_t steps,
                                     const Assignment& a) {
  std::vector<std::string> args = {"-M", "vid_gen", "--diffusion-model", a.File};
  // A role for which sdRoleArg has no argument is left out together with its file.
  for (const AuxFile& aux : a.Aux) {
    if (auto arg = sdRoleArg(aux.Role)) {
      args.push_back(*arg);
      args.push_back(aux.File);
    }
  }
  const SDParams sd = a.SD.value_or(SDParams{});
  // A CFG of zero or less counts as unset and becomes 1. The 24 frames a second must agree with
  // plan, which turns seconds into frames, and with the front, which turns frames back into
  // seconds.
  args.insert(args.end(), {"--prompt-file", promptFile, "--cfg-scale", base::FormatFloat(sd.CFG > 0 ? sd.CFG : 1),
                           "-W", std::to_string(width), "-H", std::to_string(height), "--video-frames",
                           std::to_string(frames), "--fps", "24", "--seed", std::to_string(seed), "--rng", "cpu", "-o",
                           out});
  if (!sd.KeepOnGPU) args.push_back("--offload-to-cpu");
  if (sd.FlowShift > 0) args.insert(args.end(), {"--flow-shift", base::FormatFloat(sd.FlowShift)});
  if (!sd.Negative.empty()) args.insert(args.end(), {"-n", sd.Negative});
  // Zero steps means nobody chose a number, so the flag is left out and sd-cli decides.
  if (steps > 0) args.insert(args.end(), {"--steps", std::to_string(steps)});
  return args;
}

std::vector<std::string> ffmpegArgs(const std::string& in, const std::string& out, int64_t width, int64_t height) {
  // 0.2 bits for each pixel of each frame at 24 frames a second, kept between 1 and 8 Mbit/s:
  // 1024x576 gives 2831155.
  const int64_t rate = std::clamp<int64_t>(int64_t(double(width) * double(height) * 24 * 0.2), 1'000'000, 8'000'000);
  return {"-hide_banner", "-y",          "-loglevel", "error",      "-i",      in,          "-map_metadata",
          "-1",           "-c:v",        "libx264",   "-pix_fmt",   "yuv420p", "-b:v",      std::to_string(rate),
          "-c:a",         "aac",         "-b:a",      "128k",       "-movflags", "+faststart", "-fflags",
          "+bitexact",    "-f",          "mp4",       out};
}

sdVideo::sdVideo(std::string dir, Assignment assignment)
    : dir(std::move(dir)),
      a(std::move(assignment)),
      maxSide(sdMaxSide(a)),
      maxSecs(a.SD && a.SD->MaxSeconds > 0 ? double(a.SD->MaxSeconds) : 4) {
  const char* tmp = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The variable is read once, here, so a later change doesn't
  // reach this renderer.
  tmpRoot = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // The parameter dir hides the member and has been moved from by now, hence this->dir. The lambda
  // keeps its own copy.
  runCLI = [d = this->dir](const base::Context& ctx, const std::vector<std::string>& args, const std::string& wd) {
    return runQuiet(ctx, base::fs::Join(d, "sd-cli"), args, wd, "sd-cli");
  };
  runFFmpeg = [d = this->dir](const base::Context& ctx, const std::vector<std::string>& args) -> base::Result<void> {
    // Looked up anew: the folder may have lost it since the start.
    const std::string ffmpeg = findFFmpeg(d);
    if (ffmpeg.empty()) return base::Error("ffmpeg is not installed next to sd-cli");
    return runQuiet(ctx, ffmpeg, args, "", "ffmpeg");
  };
}

// The first check that fails decides the answer. No program runs here and the renderer isn't
// changed, so a refusal costs no wait for the slot.
videoPlan sdVideo::plan(const VideoRequest& req, const std::string& model) const {
  videoPlan p;
  auto refuse = [&](int status, std::string message) {
    p.status = status;
    p.message = std::move(message);
    return p;
  };
  if (req.Model != model) return refuse(404, "model " + req.Model + " is not served here");
  if (base::TrimSpace(req.Prompt).empty()) return refuse(400, "prompt is required");
  // Without a length the clip gets 2 seconds, or the limit where that is lower. The test below is
  // written as a negation so that a NaN is refused too.
  const double secs = req.Seconds == 0 ? std::min(2.0, maxSecs) : req.Seconds;
  if (!(secs >= 0.25 && secs <= maxSecs)) {
    return refuse(400, "seconds must be between 0.25 and " + base::FormatFloat(maxSecs));
  }
  std::string size = req.Size;
  if (size.empty()) size = a.Video && !a.Video->Size.empty() ? a.Video->Size : "864x480";
  int64_t w = 0, h = 0;
  auto fits = [&](int64_t side) { return side >= 128 && side <= maxSide; };
  if (!parseSize(size, w, h) || !fits(w) || !fits(h)) {
    return refuse(400, "size must be WxH, each between 128 and " + std::to_string(maxSide));
  }
  // Rounding up must not pass the limit: with maxSide 1000 a side of 1000 would become 1024, so it
  // is cut to 992, the largest multiple of 32 that fits.
  const int64_t top = maxSide / 32 * 32;
  p.width = std::min(roundUp32(w), top);
  p.height = std::min(roundUp32(h), top);
  // Steps outside 1 to 50 are not refused but replaced by the assignment's own, or by 0 when it
  // has none.
  p.steps = req.Steps >= 1 && req.Steps <= 50 ? req.Steps : a.SD ? a.SD->Steps : 0;
  p.seed = randomSeed(req.Seed);
  // The tiny step keeps a whole number of frames (24 × 2 s) from rounding up to one more.
  const int64_t n = std::max<int64_t>(int64_t(std::ceil(24 * secs - 0.000000001)), 5);
  const bool wan = a.SD && a.SD->Frames == "wan";
  // Takes the next count of the form 4k + 1 for wan, 17k + 5 otherwise, that is not below n. Two
  // seconds give n = 48, so 50 / 4 * 4 + 1 = 49 or 59 / 17 * 17 + 5 = 56. The clip can thus run a
  // little longer than asked.
  p.frames = wan ? (n + 2) / 4 * 4 + 1 : (n + 11) / 17 * 17 + 5;
  return p;
}

base::Result<std::string> sdVideo::render(const base::Context& ctx, const std::string& prompt, int64_t width,
                                          int64_t height, int64_t frames, uint64_t seed, int64_t steps) {
  {
    // Without this callback a caller who goes away would sleep on until the slot is freed. It
    // locks mu_ so that the wake-up can't fall between the waiter's test and its sleep, and it is
    // set up before this thread takes mu_ itself.
    base::DoneCallback wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
    // Checked even when the slot is free, so a cancelled caller never takes it. busy_ is still
    // untouched by this caller, so there is nothing to give back.
    if (ctx.Done()) return *ctx.Err();
    busy_ = true;
  }
  // Declared before removeFolder and so run after it: the folder is gone before the next render
  // may start.
  atExit release{[this] {
    std::lock_guard lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }};

  std::string templ = base::fs::Join(tmpRoot, "duvra-vid-XXXXXX");
  // mkdtemp writes the final name over the X's in templ and makes the folder with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) return base::Errorf("temporary folder: {}", std::strerror(errno));
  const std::string folder = templ;
  atExit removeFolder{[&folder] { (void)base::fs::RemoveAll(folder); }};
  return renderIn(ctx, folder, prompt, width, height, frames, seed, steps);
}

// Returns early on any failure without tidying up, because render's scope guards remove the folder
// and free the slot.
base::Result<std::string> sdVideo::renderIn(const base::Context& ctx, const std::string& folder,
                                            const std::string& prompt, int64_t width, int64_t height, int64_t frames,
                                            uint64_t seed, int64_t steps) {
  // The prompt goes in a file, never on a command line that every local user can read.
  const std::string promptFile = base::fs::Join(folder, "prompt.txt");
  if (auto ok = base::fs::WriteAtomic(promptFile, prompt, 0600); !ok) return ok.error();
  // The name has no extension; firstClip later accepts any file whose name starts with it. Other
  // files put in this folder must not start with "clip".
  const std::string out = base::fs::Join(folder, "clip");
  BASE_RETURN_IF_ERROR(
      runCLI(ctx, sdVideoArgs(promptFile, out, width, height, frames, seed, steps, a), folder));
  const std::string clip = firstClip(folder);
  if (clip.empty()) return base::Error("the engine wrote no video");
  const std::string mp4 = base::fs::Join(folder, "out.mp4");
  BASE_RETURN_IF_ERROR(runFFmpeg(ctx, ffmpegArgs(clip, mp4, width, height)));
  auto bytes = readUpTo(mp4, maxBytes);
  // A file that can't be read, an empty one and one above maxBytes share this message.
  if (!bytes || bytes->empty() || int64_t(bytes->size()) > maxBytes) {
    return base::Error("the video is empty or too large");
  }
  return std::move(*bytes);
}

// The programs are checked before the port is opened, so a missing one is reported even when the
// port is taken. The server listens on loopback alone. With no resident program to look after,
// sdProc is given an idleProc.
base::Result<std::unique_ptr<engineProc>> startSDVideo(const std::string& dir, int port, const Assignment& a) {
  if (auto [ready, missing] = sdVideoReady(dir); !ready) return base::Errorf("{} is not in {}", missing, dir);
  auto video = std::make_shared<sdVideo>(dir, a);
  auto adapter = std::make_shared<sdAdapter>(a.Model, "", video->maxSide, video);
  auto front = std::make_unique<base::http::Server>(adapter->handler(),
                                                    base::http::ServerOptions{.headerTimeout = base::kSecond * 10});
  if (auto ok = front->Listen("127.0.0.1:" + std::to_string(port)); !ok) return ok.error();
  return std::unique_ptr<engineProc>(
      std::make_unique<sdProc>(std::make_unique<idleProc>(), std::move(adapter), std::move(front)));
}

}  // namespace garnock
