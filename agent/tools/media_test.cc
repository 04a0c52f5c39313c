#include "agent/tools/media.h"

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/gateway_media.h"
#include "agent/tools/model_rig_test.h"
#include "base/fs.h"
#include "base/json.h"

namespace agent {
namespace {

using nlohmann::json;

// The arguments are dumped to a string because a ToolCall carries them as JSON text, which
// checkMedia decodes itself.
ToolCall mediaCallOf(const std::string& name, const json& args) {
  return {.id = "c1", .function = {.name = name, .arguments = args.dump()}};
}

// A clock whose waits pass at once and are remembered.
struct waitLog : base::Clock {
  // The time stands still, also across Sleep, so nothing here depends on the real clock.
  base::Time Now() const override { return base::Time::Unix(1'700'000'000); }
  // The answer comes from the context, not from time passing, so a wait looks complete unless the
  // context is done.
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return ctx.Done();
  }
  // Both are mutable because Sleep is const in the interface and still has to record.
  mutable std::mutex mu;
  mutable std::vector<base::Duration> waits;
};

// Each refused row breaks one rule, so its message shows which check answered. The accepted rows
// sit on the limits, such as a side of 256 or 2048 and a text of 600 characters.
TEST(MediaCall, ChecksInOrderAndCostsNothingWhenRefused) {
  // 600 characters are 1800 bytes in UTF-8, so this text passes only if the limit counts
  // characters and not bytes.
  const std::string chinese600 = [] {
    std::string s;
    for (int i = 0; i < 600; i++) s += "字";
    return s;
  }();
  struct row {
    std::string tool;
    json args;
    std::string refusal;  // empty: accepted
  };
  const std::vector<row> rows = {
      {"image", {{"prompt", "a"}, {"size", "768x1344"}, {"file", "a.png"}}, ""},
      {"image", {{"prompt", "a"}, {"size", "256x2048"}, {"file", "a.png"}}, ""},
      {"image", {{"prompt", "a"}, {"size", "255x1024"}, {"file", "a.png"}}, "size must be WIDTHxHEIGHT, each 256 to 2048"},
      {"image", {{"prompt", "a"}, {"size", "1024x2049"}, {"file", "a.png"}}, "size must be WIDTHxHEIGHT, each 256 to 2048"},
      {"image", {{"prompt", "a"}, {"size", "1024X1024"}, {"file", "a.png"}}, "size must be WIDTHxHEIGHT, each 256 to 2048"},
      {"image", {{"prompt", "a"}, {"size", "01024x1024"}, {"file", "a.png"}}, "size must be WIDTHxHEIGHT, each 256 to 2048"},
      {"image", {{"prompt", "a"}, {"size", "1024x1024 "}, {"file", "a.png"}}, "size must be WIDTHxHEIGHT, each 256 to 2048"},
      {"image", {{"prompt", "a"}, {"file", "scene1.wav"}}, "file must end in .png"},
      {"image", {{"prompt", "a"}, {"file", "a/b.png"}}, "file must be a plain file name like scene1.png"},
      {"image", {{"prompt", "a"}, {"file", ".x.png"}}, "file must be a plain file name like scene1.png"},
      {"image", {{"prompt", "a"}, {"file", "c:x.png"}}, "file must be a plain file name like scene1.png"},
      {"image", {{"prompt", "a"}, {"file", "a\\b.png"}}, "file must be a plain file name like scene1.png"},
      {"image", {{"prompt", " "}, {"file", "a.png"}}, "image needs a prompt"},
      {"speech", {{"text", chinese600}, {"file", "a.wav"}}, ""},
      {"speech", {{"text", chinese600 + "字"}, {"file", "a.wav"}},
       "the text has 601 characters; at most 600 per call, split it"},
      {"speech", {{"text", "hi"}, {"file", "a.png"}}, "file must end in .wav"},
      {"speech", {{"file", "a.wav"}}, "speech needs a text"},
  };
  state st;
  for (const auto& r : rows) {
    MediaCheck c = checkMedia(st, true, mediaCallOf(r.tool, r.args));
    if (r.refusal.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is when there is
      // a refusal to read.
      EXPECT_FALSE(c.refusal) << r.args.dump() << ": " << c.refusal->Output;
    } else {
      ASSERT_TRUE(c.refusal) << r.args.dump();
      EXPECT_EQ(c.refusal->Output, r.refusal) << r.args.dump();
      // -1 sets a refusal apart from a failed attempt, which gives 1.
      EXPECT_EQ(c.refusal->ExitCode, -1);
    }
  }
  // Accepted rows leave the counters alone too: counting is not part of the check.
  EXPECT_EQ(st.images, 0);
  EXPECT_EQ(st.speeches, 0);

  // These arguments would pass, so only the switched-off flag can cause the refusal.
  MediaCheck off = checkMedia(st, false, mediaCallOf("image", {{"prompt", "a"}, {"file", "a.png"}}));
  EXPECT_EQ(off.refusal->Output, "unknown tool \"image\"");
  EXPECT_EQ(checkMedia(st, true, {.function = {"image", "[1"}}).refusal->Output, "the arguments must be JSON");

  // The command is the arguments written back, with the name as it will be written.
  MediaCheck ok = checkMedia(st, true, mediaCallOf("image", {{"prompt", "kite"}, {"file", " scene1.PNG "}}));
  ASSERT_FALSE(ok.refusal);
  // No size was given, so none is in the request; makeMedia picks the default when it runs.
  EXPECT_EQ(ok.request, R"({"prompt":"kite","file":"scene1.PNG"})");
}

// The limit has to hold over a whole run, so the counter must survive being saved and decoded
// again. With 12 pictures made, both states refuse the next one.
TEST(MediaCall, TheThirteenthPictureIsRefusedAlsoAfterARestore) {
  state st;
  st.images = 12;
  st.speeches = 3;
  state restored;
  ASSERT_TRUE(base::json::Decode(base::json::Canonical(st.saved()), restored));
  for (const state* s : {&st, &restored}) {
    MediaCheck c = checkMedia(*s, true, mediaCallOf("image", {{"prompt", "a"}, {"file", "a.png"}}));
    ASSERT_TRUE(c.refusal);
    EXPECT_EQ(c.refusal->Output, "no more pictures: this run may make 12");
    // Speech has its own counter, here 3, so it is still accepted when the pictures are used up.
    EXPECT_FALSE(checkMedia(*s, true, mediaCallOf("speech", {{"text", "a"}, {"file", "a.wav"}})).refusal);
  }
}

// Covers both things that can already be at the name: a link pointing out of the workspace and a
// regular file.
TEST(WriteWorkspace, ReplacesALinkWithAFileAndLeavesItsTargetAlone) {
  base::fs::TempDir dir;
  const std::string work = dir.Path("work"), outside = dir.Path("outside.png");
  ASSERT_TRUE(base::fs::MkdirAll(work, 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(outside, "keep"));
  ASSERT_EQ(::symlink(outside.c_str(), (work + "/scene1.png").c_str()), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(work + "/old.png", "old"));

  ASSERT_TRUE(writeWorkspace(work, "scene1.png", "new"));
  ASSERT_TRUE(writeWorkspace(work, "old.png", "newer"));
  struct stat sb{};
  // lstat looks at the entry itself; stat would follow a link and report a regular file even if
  // the link were still there.
  ASSERT_EQ(::lstat((work + "/scene1.png").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(base::fs::ReadFile(work + "/scene1.png").value_or(""), "new");
  EXPECT_EQ(base::fs::ReadFile(work + "/old.png").value_or(""), "newer");
  EXPECT_EQ(base::fs::ReadFile(outside).value_or(""), "keep");
  // mediaFile is not involved here, so the refusal comes from writeWorkspace itself.
  EXPECT_FALSE(writeWorkspace(work, "../x.png", "x"));
}

// Member order matters: `work` is built from `dir`, and `media` keeps a pointer to `clock`, so
// `dir` and `clock` are declared before their users.
struct MediaRig {
  MediaRig() {
    media.BaseURL = gw.url + "/v1/";
    media.Key = "task-key";
    media.Class = "batch";
    media.Clock = &clock;
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(base::fs::MkdirAll(work, 0755));
  }
  void control(const std::string& path, const json& body) {
    base::http::Client http;
    auto r = http.Post(base::Background(), gw.url + path, "application/json", body.dump());
    // A failed ASSERT leaves only this helper; the calling test runs on, marked as failed.
    ASSERT_TRUE(r && r->status() == 200);
  }
  void script(const std::string& path, int status, const std::string& body, int count) {
    control("/standin/script", {{"path", path}, {"status", status}, {"body", body}, {"count", count}});
  }
  std::vector<json> requests(const std::string& path) {
    std::vector<json> out;
    base::http::Client http;
    auto r = http.Get(base::Background(), gw.url + "/standin/requests");
    auto doc = json::parse(r ? r->ReadAll().value_or("") : "", nullptr, false);
    for (const auto& q : doc["requests"]) {
      if (q["path"] == path) out.push_back(q);
    }
    return out;
  }
  // Takes the same path as a real call: the request given to makeMedia is the one checkMedia
  // wrote. The fresh state keeps the run's limits out of the way.
  ExecResult make(std::string_view tool, const json& args) {
    MediaCheck c = checkMedia(state{}, true, mediaCallOf(std::string(tool), args));
    EXPECT_FALSE(c.refusal);
    return makeMedia(base::Background(), media, work, tool, c.request);
  }

  rig::Standin gw;
  waitLog clock;
  GatewayMedia media;
  base::fs::TempDir dir;
  std::string work = dir.Path("work");
};

TEST(GatewayMedia, MakesPicturesAndSpeechWithTheTasksKeyAndClass) {
  MediaRig r;
  ExecResult png = r.make("image", {{"prompt", "a kite"}, {"size", "256x256"}, {"file", "kite.png"}});
  ASSERT_EQ(png.ExitCode, 0) << png.Output;
  const std::string file = base::fs::ReadFile(r.work + "/kite.png").value_or("");
  // The reported size is compared with the file read back, so it must be the number of bytes
  // really on disk.
  EXPECT_EQ(png.Output, "saved kite.png (" + std::to_string(file.size()) + " bytes)");
  // The eight-byte PNG signature; a WAV file likewise begins with RIFF.
  EXPECT_EQ(file.substr(0, 8), "\x89PNG\r\n\x1a\n");

  ExecResult wav = r.make("speech", {{"text", "hello"}, {"voice", "af"}, {"file", "hi.wav"}});
  ASSERT_EQ(wav.ExitCode, 0) << wav.Output;
  EXPECT_EQ(base::fs::ReadFile(r.work + "/hi.wav").value_or("").substr(0, 4), "RIFF");

  auto pic = r.requests("/v1/images/generations");
  // Exactly one request shows that a success is not repeated.
  ASSERT_EQ(pic.size(), 1u);
  EXPECT_EQ(pic[0]["body"], R"({"model":"z-image-turbo","prompt":"a kite","n":1,"size":"256x256","response_format":"b64_json"})");
  EXPECT_EQ(pic[0]["header"]["Authorization"], "Bearer task-key");
  EXPECT_EQ(pic[0]["header"]["X-Service-Class"], "batch");
  auto speech = r.requests("/v1/audio/speech");
  ASSERT_EQ(speech.size(), 1u);
  EXPECT_EQ(speech[0]["body"], R"({"model":"kokoro-82m","input":"hello","response_format":"wav","voice":"af"})");
}

// 503 and 429 are tried three times with waits of 2 and 4 seconds, and no wait follows the last
// attempt. 400 is final at once, so it has one attempt and no waits.
TEST(GatewayMedia, RetriesTransientFailuresWithADoublingWait) {
  struct row {
    int status;
    int attempts;
    std::vector<base::Duration> waits;
  };
  for (const row& c : {row{503, 3, {base::kSecond * 2, base::kSecond * 4}}, row{429, 3, {base::kSecond * 2, base::kSecond * 4}},
                       row{400, 1, {}}}) {
    // A new rig for each row starts with no recorded requests or waits.
    MediaRig r;
    // Three scripted replies cover all the attempts, so no retry meets a success. The body of 300
    // characters is longer than the 200 an error message shows.
    r.script("/v1/images/generations", c.status, std::string(300, 'e'), 3);
    ExecResult res = r.make("image", {{"prompt", "a"}, {"file", "a.png"}});
    EXPECT_EQ(res.ExitCode, 1);
    EXPECT_EQ(res.Output, "image failed: " + std::to_string(c.status) + " " +
                              std::string(base::http::StatusText(c.status)) + ": " + std::string(200, 'e') + "...");
    EXPECT_EQ(r.requests("/v1/images/generations").size(), size_t(c.attempts)) << c.status;
    EXPECT_EQ(r.clock.waits, c.waits) << c.status;
    EXPECT_FALSE(base::fs::Exists(r.work + "/a.png"));
  }
}

// The two rows fail at different depths. The oversize picture arrives and is stopped by
// makeMedia's limit of 8388608 bytes; the empty one is already an error from GatewayMedia, as the
// message is not makeMedia's own for empty bytes.
TEST(GatewayMedia, RefusesOversizeAndEmptyPictures) {
  struct row {
    json setting;
    std::string failure;
  };
  for (const row& c : {row{{{"picture_bytes", 9000000}}, "image failed: the file is 9000000 bytes, more than 8388608"},
                       row{{{"empty_data", true}}, "image failed: no picture came back"}}) {
    MediaRig r;
    r.control("/standin/media", c.setting);
    ExecResult res = r.make("image", {{"prompt", "a"}, {"file", "a.png"}});
    EXPECT_EQ(res.Output, c.failure);
    EXPECT_EQ(res.ExitCode, 1);
    EXPECT_FALSE(base::fs::Exists(r.work + "/a.png"));
  }
  MediaRig r;
  // Status 200 with an unreadable body must still end as a failure.
  r.script("/v1/images/generations", 200, "not json", 1);
  EXPECT_EQ(r.make("image", {{"prompt", "a"}, {"file", "a.png"}}).Output,
            "image failed: image reply: the reply is not JSON with data");
}

}  // namespace
}  // namespace agent
