// The video engine: its checks, its command lines, and clips made by the sd-cli stand-in
// and the real ffmpeg.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/encoding.h"
#include "base/log_capture.h"
#include "base/proc.h"
#include "garnock/node/engines/sd_adapter.h"
#include "garnock/node/engines/sd_testing.h"
#include "garnock/node/engines/sd_video.h"
#include "garnock/node/engines/sdcpp.h"
#include "testing/standin/seen_process.h"

namespace garnock {
namespace {

using json = nlohmann::json;

// Calls plan directly, so no program or folder is needed. Each case gives the assignment's SD
// settings, its video defaults and a request, then the refusal or the four derived numbers. The
// length cases show the rounding: 0.25 seconds are 6 frames and become 22, and one second is 24
// and becomes 39.
TEST(SDVideo, ChecksAndDerivedValues) {
  struct tc {
    std::string name;
    SDParams sd;
    std::optional<VideoDefaults> defaults;
    json req;
    int status;  // 0: accepted
    std::string message;
    int64_t width = 0, height = 0, frames = 0, steps = 0;
  };
  const SDParams plain{.Mode = "video"}, wan{.Mode = "video", .Frames = "wan"};
  const json base = {{"model", "wan-1.3b"}, {"prompt", "a cat"}, {"size", "128x128"}};
  // Fields in extra replace those of base, so a case names just what it changes.
  auto with = [&](json extra) {
    json j = base;
    j.update(extra);
    return j;
  };
  const std::vector<tc> cases = {
      {"no seconds: 2", plain, {}, base, 0, "", 128, 128, 56, 0},
      {"no seconds, wan", wan, {}, base, 0, "", 128, 128, 49, 0},
      {"a quarter second", plain, {}, with({{"seconds", 0.25}}), 0, "", 128, 128, 22, 0},
      {"too long", plain, {}, with({{"seconds", 5}}), 400, "seconds must be between 0.25 and 4"},
      {"too short", plain, {}, with({{"seconds", 0.2}}), 400, "seconds must be between 0.25 and 4"},
      {"max_seconds 1", SDParams{.Mode = "video", .MaxSeconds = 1}, {}, base, 0, "", 128, 128, 39, 0},
      {"beyond max_seconds 1", SDParams{.Mode = "video", .MaxSeconds = 1}, {}, with({{"seconds", 1.5}}), 400,
       "seconds must be between 0.25 and 1"},
      {"rounded up to 32", plain, {}, with({{"size", "1000x560"}}), 0, "", 1024, 576, 56, 0},
      {"a side below 128", plain, {}, with({{"size", "100x600"}}), 400, "size must be WxH, each between 128 and 1024"},
      {"a side above max", plain, {}, with({{"size", "1025x600"}}), 400,
       "size must be WxH, each between 128 and 1024"},
      {"not a size", plain, {}, with({{"size", "large"}}), 400, "size must be WxH, each between 128 and 1024"},
      {"max_side 1000", SDParams{.MaxSide = 1000, .Mode = "video"}, {}, with({{"size", "1000x1000"}}), 0, "", 992,
       992, 56, 0},
      {"default size", plain, {}, with({{"size", ""}}), 0, "", 864, 480, 56, 0},
      {"the model's size", plain, VideoDefaults{.Size = "640x360"}, with({{"size", ""}}), 0, "", 640, 384, 56, 0},
      {"steps 80: the sd steps", SDParams{.Steps = 12, .Mode = "video"}, {}, with({{"steps", 80}}), 0, "", 128, 128,
       56, 12},
      {"steps 80 without sd steps", plain, {}, with({{"steps", 80}}), 0, "", 128, 128, 56, 0},
      {"steps 30", SDParams{.Steps = 12, .Mode = "video"}, {}, with({{"steps", 30}}), 0, "", 128, 128, 56, 30},
      {"another model", plain, {}, with({{"model", "Wan-1.3b"}}), 404, "model Wan-1.3b is not served here"},
      {"blank prompt", plain, {}, with({{"prompt", " \t"}}), 400, "prompt is required"},
  };
  for (const tc& c : cases) {
    Assignment a{.Model = "wan-1.3b", .Kind = "sdcpp"};
    a.SD = c.sd;
    a.Video = c.defaults;
    // The folder need not exist, because the constructor only stores its name and plan never looks
    // into it.
    sdVideo v("/nowhere", a);
    VideoRequest req;
    ASSERT_TRUE(base::json::Decode(c.req.dump(), req)) << c.name;
    videoPlan p = v.plan(req, a.Model);
    EXPECT_EQ(p.status, c.status) << c.name;
    EXPECT_EQ(p.message, c.message) << c.name;
    // The derived numbers of a refused request mean nothing, so they aren't compared.
    if (c.status != 0) continue;
    EXPECT_EQ(std::vector<int64_t>({p.width, p.height, p.frames, p.steps}),
              std::vector<int64_t>({c.width, c.height, c.frames, c.steps}))
        << c.name;
  }

  // The request's seed keeps its low 53 bits; without one every request draws its own.
  sdVideo v("/nowhere", Assignment{.Model = "m"});
  VideoRequest req{.Model = "m", .Prompt = "p", .Size = "128x128", .Seed = -1};
  // -1 has all its bits set, so its low 53 bits are 2^53 - 1.
  EXPECT_EQ(v.plan(req, "m").seed, 9007199254740991u);
  req.Seed.reset();
  EXPECT_NE(v.plan(req, "m").seed, v.plan(req, "m").seed);
}

TEST(SDVideo, CommandLines) {
  Assignment a{.Model = "m", .File = "/m/wan.gguf", .Kind = "sdcpp"};
  // high_noise has no sd-cli argument, so the expected line below holds neither the role nor its
  // file.
  a.Aux = {{.Role = "t5xxl", .File = "/m/t5.gguf"}, {.Role = "high_noise", .File = "/m/h.gguf"},
           {.Role = "vae", .File = "/m/vae.gguf"}};
  a.SD = SDParams{.Mode = "video"};
  EXPECT_EQ(sdVideoArgs("/t/prompt.txt", "/t/clip", 832, 480, 49, 42, 0, a),
            (std::vector<std::string>{"-M", "vid_gen", "--diffusion-model", "/m/wan.gguf", "--t5xxl", "/m/t5.gguf",
                                      "--vae", "/m/vae.gguf", "--prompt-file", "/t/prompt.txt", "--cfg-scale", "1",
                                      "-W", "832", "-H", "480", "--video-frames", "49", "--fps", "24", "--seed", "42",
                                      "--rng", "cpu", "-o", "/t/clip", "--offload-to-cpu"}));
  a.SD = SDParams{.CFG = 6, .Mode = "video", .FlowShift = 3.5, .Negative = "blurry", .KeepOnGPU = true};
  auto args = sdVideoArgs("/t/prompt.txt", "/t/clip", 832, 480, 49, 42, 20, a);
  // Four leading arguments, two aux files and the prompt file, each file with its flag, put
  // --cfg-scale at index 10.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 10, args.begin() + 12),
            (std::vector<std::string>{"--cfg-scale", "6"}));
  // The optional flags come last and in this order, after the fixed part.
  EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
            (std::vector<std::string>{"--flow-shift", "3.5", "-n", "blurry", "--steps", "20"}));

  EXPECT_EQ(ffmpegArgs("/t/clip.y4m", "/t/out.mp4", 1024, 576),
            (std::vector<std::string>{"-hide_banner", "-y", "-loglevel", "error", "-i", "/t/clip.y4m",
                                      "-map_metadata", "-1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-b:v",
                                      "2831155", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
                                      "-fflags", "+bitexact", "-f", "mp4", "/t/out.mp4"}));
  // Index 13 is the value after -b:v. 128x128 works out at 78643 and is raised to the lower bound;
  // 4096x4096 works out at about 80.5 million and is cut to the upper one.
  EXPECT_EQ(ffmpegArgs("i", "o", 128, 128)[13], "1000000");
  EXPECT_EQ(ffmpegArgs("i", "o", 4096, 4096)[13], "8000000");
}

// A video engine folder with the real ffmpeg beside the sd-cli stand-in, and $TMPDIR in
// the test's own folder, so a left-over render folder shows.
struct videoRig : sdFolder {
  std::string tmpdir = tmp.Path("tmpdir");
  std::string ffmpeg;

  // TMPDIR has to be set before an sdVideo is made, since its constructor reads it. It belongs to
  // the whole process, so two rigs must not overlap in time unless the later one ends first.
  videoRig() : sdFolder(true) {
    auto path = base::proc::LookPath("ffmpeg");
    if (path) ffmpeg = *path;
    EXPECT_TRUE(base::fs::MkdirAll(tmpdir));
    if (const char* was = ::getenv("TMPDIR")) before = was;
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
  }
  // When there was no TMPDIR it is unset again, not left empty.
  ~videoRig() {
    if (before) {
      ::setenv("TMPDIR", before->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> before;
  // Separate from the constructor so that a test can skip when ffmpeg isn't installed. A second
  // call on the same rig returns false, because the link is already there.
  bool linkFFmpeg() {
    return !ffmpeg.empty() && ::symlink(ffmpeg.c_str(), base::fs::Join(engine, "ffmpeg").c_str()) == 0;
  }
  // The prefix must match the folder name that sdVideo::render uses, otherwise this would count 0
  // whatever was left behind.
  int renderFolders() const {
    int n = 0;
    if (DIR* d = ::opendir(tmpdir.c_str())) {
      while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with("duvra-vid-");
      ::closedir(d);
    }
    return n;
  }
  // The members of extra, a JSON object as text, are added to the request or replace its own.
  json ask(const std::string& extra = "") const {
    json j = {{"model", a.Model}, {"prompt", "a red kite over the sea"}, {"size", "128x128"}};
    if (!extra.empty()) j.update(json::parse(extra));
    return j;
  }
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body.
#define NEED_FFMPEG(rig)                                                          \
  if (!(rig).linkFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)"

TEST(SDVideo, ClipsThroughSDCliAndFFmpeg) {
  auto ffprobe = base::proc::LookPath("ffprobe");
  if (!ffprobe) GTEST_SKIP() << "ffprobe is not installed (scripts/install-deps)";
  for (const std::string frames : {"", "wan"}) {
    // A new rig for each round brings its own engine folder, so runs.log holds just this round's
    // run.
    videoRig r;
    NEED_FFMPEG(r);
    r.a.SD->Frames = frames;
    auto proc = startSD(r.engine, r.port, r.a);
    ASSERT_TRUE(proc) << proc.error().message();
    EXPECT_EQ(r.get("/health").status, 200);
    EXPECT_EQ(json::parse(r.get("/v1/models").body)["data"][0]["id"], "wan-1.3b");
    const int64_t before = base::SystemClock().Now().UnixSeconds();
    auto got = r.post("/v1/videos/generations", r.ask(R"({"seconds":2,"seed":7})").dump());
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.type, "application/json");
    json answer = json::parse(got.body);
    // Two seconds become 49 or 56 frames, so the answer gives 2.04 or 2.33 seconds. Both round to
    // the 2 completion tokens expected below.
    const int want = frames == "wan" ? 49 : 56;
    EXPECT_DOUBLE_EQ(answer["seconds"].get<double>(), want / 24.0);
    EXPECT_EQ(answer["usage"], json::parse(R"({"prompt_tokens":0,"completion_tokens":2,"total_tokens":2})"));
    EXPECT_GE(answer["created"].get<int64_t>(), before);
    ASSERT_EQ(answer["data"].size(), 1u);
    EXPECT_EQ(answer["data"][0]["mime_type"], "video/mp4");
    const std::string mp4 = r.tmp.Path("got.mp4");
    ASSERT_TRUE(base::fs::WriteAtomic(mp4, *base::Base64Decode(answer["data"][0]["b64_json"].get<std::string>())));
    // -count_frames makes ffprobe decode the stream and count, so the number doesn't rest on what
    // the file says about itself. It is printed as text, hence the string compared below.
    base::proc::RunResult probe = base::proc::Run(
        base::Background(),
        {.path = *ffprobe,
         .args = {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                  "stream=codec_name,width,height,nb_read_frames", "-of", "json", mp4}});
    ASSERT_TRUE(probe.ok()) << probe.output;
    json stream = json::parse(probe.output)["streams"][0];
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["width"], 128);
    EXPECT_EQ(stream["height"], 128);
    EXPECT_EQ(stream["nb_read_frames"], std::to_string(want));

    // The prompt went in a private file of a private folder, never on the command line.
    auto runs = r.lines("runs.log");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["cwd_mode"], "700");
    EXPECT_EQ(runs[0]["prompt_mode"], "600");
    EXPECT_EQ(runs[0]["prompt"], "a red kite over the sea");
    const std::string cwd = runs[0]["cwd"];
    // 11 is the length of "/duvra-vid-"; the rest of the name is random.
    EXPECT_EQ(cwd.substr(0, r.tmpdir.size() + 11), r.tmpdir + "/duvra-vid-");
    // The expected line is built by the same function from the same assignment, with the request's
    // seed 7 and no steps. It names the prompt's file but not the prompt.
    EXPECT_EQ(runs[0]["args"], json(sdVideoArgs(cwd + "/prompt.txt", cwd + "/clip", 128, 128, want, 7, 0, r.a)));
    // Holds as soon as the answer is here, because the folder is removed before render returns.
    EXPECT_EQ(r.renderFolders(), 0);
  }
}

TEST(SDVideo, OneRenderAtATimeWhileBothCallersGetSpaces) {
  videoRig r;
  NEED_FFMPEG(r);
  r.mode({{"mode", "hold"}});
  auto proc = startSD(r.engine, r.port, r.a);
  ASSERT_TRUE(proc) << proc.error().message();
  // Shortened before the first request is sent, so that several spaces arrive within a short wait.
  dynamic_cast<sdProc&>(**proc).adapter->spaceEvery = base::kMillisecond * 20;

  // The caller's own thread fills this while the test polls it, so the fields are used under mu
  // until the threads are joined.
  struct caller {
    std::mutex mu;
    std::string body;
    int status = 0;
    bool done = false;
  };
  caller callers[2];
  std::vector<std::thread> threads;
  for (caller& c : callers) {
    threads.emplace_back([&r, &c] {
      auto resp = r.client.Post(base::Background(), r.url("/v1/videos/generations"), "application/json",
                                r.ask().dump());
      // Leaves status at 0 and done false, which the checks after the join report.
      if (!resp) return;
      {
        std::lock_guard lock(c.mu);
        c.status = resp->status();
      }
      char buf[4096];
      for (;;) {
        // Read piece by piece, because the spaces have to be seen while the answer is still open.
        auto n = resp->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        std::lock_guard lock(c.mu);
        c.body.append(buf, *n);
      }
      std::lock_guard lock(c.mu);
      c.done = true;
    });
  }
  // The spaces each caller has had, while nothing else came.
  auto spaces = [](caller& c) -> size_t {
    std::lock_guard lock(c.mu);
    // Gives 0 as soon as anything but a space has come, so an early answer or error can't pass as
    // waiting.
    return c.body.find_first_not_of(' ') == std::string::npos ? c.body.size() : 0;
  };
  // Either caller may hold the slot; the test doesn't depend on which. The log line shows that one
  // render has started.
  ASSERT_TRUE(eventually([&] { return r.lines("started.log").size() == 1 && spaces(callers[0]) > 0; }));
  // Starting points for the next check: three more spaces each prove that both answers are still
  // being kept alive, not just that they began.
  const size_t first = spaces(callers[0]), second = spaces(callers[1]);
  // Both keep waiting with spaces, but only the first render has started.
  EXPECT_TRUE(eventually([&] { return spaces(callers[0]) >= first + 3 && spaces(callers[1]) >= second + 3; }));
  EXPECT_EQ(r.lines("started.log").size(), 1u);
  // The file ends the hold and stays there, so the second render isn't held up for good either.
  ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(r.engine, "release"), "", 0644));
  for (auto& t : threads) t.join();
  for (caller& c : callers) {
    EXPECT_EQ(c.status, 200);
    EXPECT_TRUE(c.done);
    // The body still begins with the spaces, which the parser skips as whitespace.
    json answer = json::parse(c.body);
    EXPECT_EQ(answer["data"][0]["mime_type"], "video/mp4") << c.body.substr(c.body.find_first_not_of(' '), 200);
  }
  auto runs = r.lines("runs.log");
  ASSERT_EQ(runs.size(), 2u);
  // The second run begins no earlier than the first ends, so the two never overlapped.
  EXPECT_GE(runs[1]["start"].get<int64_t>(), runs[0]["end"].get<int64_t>());
  EXPECT_EQ(r.renderFolders(), 0);
}

// Covers both sides of the moment the status is sent: before it a refusal has its own status and
// message, after it each failure is a 200 with the same error body and the cause in the log.
TEST(SDVideo, RefusalsBeforeTheAnswerAndFailuresAfterIt) {
  // Declared first and so destroyed last, after the engine that logs into it.
  base::log::CapturedDefaultLog log;
  videoRig r;
  NEED_FFMPEG(r);
  auto proc = startSD(r.engine, r.port, r.a);
  ASSERT_TRUE(proc) << proc.error().message();
  struct refusal {
    std::string path, body;
    int status;
    std::string answer;
  };
  // The last entry shows that an engine started for video doesn't serve the image route.
  const std::vector<refusal> refusals = {
      {"/v1/videos/generations", "[1]", 400,
       R"({"error":{"message":"invalid JSON","type":"invalid_request_error"}})"
       "\n"},
      {"/v1/videos/generations", R"({"model":"sdxl","prompt":"p"})", 404,
       R"({"error":{"message":"model sdxl is not served here","type":"invalid_request_error"}})"
       "\n"},
      {"/v1/videos/generations", r.ask(R"({"seconds":5})").dump(), 400,
       R"({"error":{"message":"seconds must be between 0.25 and 4","type":"invalid_request_error"}})"
       "\n"},
      {"/v1/images/generations", r.ask().dump(), 404, "404 page not found\n"},
  };
  for (const refusal& c : refusals) {
    auto got = r.post(c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.answer) << c.body;
  }

  const std::string failed = R"({"error":{"message":"generation failed","type":"server_error"}})"
                             "\n";
  r.mode({{"mode", "folder"}});
  auto got = r.post("/v1/videos/generations", r.ask().dump());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, failed);
  EXPECT_EQ(log.count("sdcpp: video failed err=\"the engine wrote no video\""), 1);

  // ffmpeg gone after the start: the engine is down, and a request says why in the log.
  r.mode({{"mode", ""}});
  // sd-cli works again by now, so the missing ffmpeg is the one thing that can fail. The running
  // engine notices because findFFmpeg is called for each render.
  ASSERT_TRUE(base::fs::Remove(base::fs::Join(r.engine, "ffmpeg")));
  auto health = r.get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "engine down\n");
  got = r.post("/v1/videos/generations", r.ask().dump());
  EXPECT_EQ(got.body, failed);
  EXPECT_EQ(log.count("ffmpeg is not installed next to sd-cli"), 1);
  EXPECT_EQ(r.renderFolders(), 0);

  // Without it the engine does not start.
  (*proc)->Kill();
  EXPECT_TRUE((*proc)->Exited());
  auto none = startSD(r.engine, r.port, r.a);
  ASSERT_FALSE(none);
  // The folder is checked before the port is opened, so this can't be mistaken for a port still in
  // use.
  EXPECT_EQ(none.error().message(), "ffmpeg is not in " + r.engine);
  ASSERT_TRUE(base::fs::Remove(base::fs::Join(r.engine, "sd-cli")));
  // Now both programs are missing, and sd-cli is named because it is checked first.
  EXPECT_EQ(startSD(r.engine, r.port, r.a).error().message(), "sd-cli is not in " + r.engine);
}

// Follows a cancelled request down to the child process: the client drops the connection, the
// request's context ends, sd-cli is killed and the folder is removed.
TEST(SDVideo, ACallerWhoHangsUpEndsSDCli) {
  videoRig r;
  NEED_FFMPEG(r);
  r.mode({{"mode", "hang"}});
  auto proc = startSD(r.engine, r.port, r.a);
  ASSERT_TRUE(proc) << proc.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Returns while sd-cli is still running, because the front sends its status before the render.
  auto resp = r.client.Post(ctx, r.url("/v1/videos/generations"), "application/json", r.ask().dump());
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_TRUE(eventually([&] { return r.lines("runs.log").size() == 1; }));
  EXPECT_EQ(r.lines("runs.log")[0]["cwd_mode"], "700");
  // Shows that the folder exists now, so the 0 waited for at the end means it was removed.
  EXPECT_EQ(r.renderFolders(), 1);
  // The process is noted by the id in started.log while it is still alive, so that its end can be
  // told afterwards.
  const standin::SeenProcess engine(std::stoi(r.file("started.log")));
  cancel();
  // Replaces the response, so the test no longer holds on to the open answer.
  resp = base::Error("dropped");
  EXPECT_TRUE(eventually([&] { return !engine.Exists(); }));
  // The folder goes after the program has ended, on the server's side, so this too has to be
  // waited for.
  EXPECT_TRUE(eventually([&] { return r.renderFolders() == 0; }));
}

// Calls render without the front, so each error can be compared word for word, and counts the
// folders after success and after each kind of failure.
TEST(SDVideo, EveryRenderRemovesItsFolder) {
  videoRig r;
  NEED_FFMPEG(r);
  struct tc {
    std::string name, mode;
    // Changes the renderer, or the engine folder, just before the render; null for no change.
    std::function<void(sdVideo&)> edit;
    std::string err;
  };
  const std::vector<tc> cases = {
      {"a clip", "", nullptr, ""},
      {"sd-cli fails", "fail", nullptr, "sd-cli: exit status 1"},
      {"no clip", "folder", nullptr, "the engine wrote no video"},
      {"too large", "", [](sdVideo& v) { v.maxBytes = 100; }, "the video is empty or too large"},
      {"ffmpeg fails", "",
       [&](sdVideo& v) {
         // With the first place empty, findFFmpeg falls back to bin/ffmpeg, here a script that
         // fails. The engine folder stays like this, so the case has to be the last in the table.
         ASSERT_TRUE(base::fs::Remove(base::fs::Join(r.engine, "ffmpeg")));
         ASSERT_TRUE(base::fs::MkdirAll(base::fs::Join(r.engine, "bin")));
         ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(r.engine, "bin/ffmpeg"), "#!/bin/sh\nexit 3\n", 0755));
       },
       "ffmpeg: exit status 3"},
  };
  for (const tc& c : cases) {
    r.mode({{"mode", c.mode}});
    // A new renderer for each case, so that a lowered maxBytes doesn't carry over.
    sdVideo v(r.engine, r.a);
    EXPECT_EQ(v.tmpRoot, r.tmpdir);
    if (c.edit) c.edit(v);
    auto clip = v.render(base::Background(), "p", 128, 128, 22, 1, 0);
    EXPECT_EQ(clip ? "" : clip.error().message(), c.err) << c.name;
    if (clip) {
      // An MP4 starts with a four-byte box size followed by the type "ftyp".
      EXPECT_EQ(clip->substr(4, 4), "ftyp") << c.name;
    }
    EXPECT_EQ(r.renderFolders(), 0) << c.name;
  }
  // A caller gone before its turn never starts a render.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call and with the slot free, so it is the check after the wait that turns
  // the caller away.
  cancel();
  sdVideo v(r.engine, r.a);
  auto clip = v.render(ctx, "p", 128, 128, 22, 1, 0);
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().message(), "context canceled");
  // One run for each of the five cases in the table, and none for the cancelled caller.
  EXPECT_EQ(r.lines("runs.log").size(), 5u);
}

}  // namespace
}  // namespace garnock
