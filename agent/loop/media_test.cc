// Pictures and speech through the loop: one call at a time or the leading calls of a
// reply together, against the gateway stand-in's media routes.
#include <gtest/gtest.h>

#include "agent/loop/loop_rig_test.h"
#include "agent/loop/runner.h"
#include "agent/tools/gateway_media.h"

namespace agent {
namespace {

using looprig::call;
using looprig::json;
using looprig::kCtx;
using looprig::Task;

// Prompt and size are fixed, so calls built here differ only in their id and in the file they
// name, which is what the batch rules turn on.
json image(const std::string& id, const std::string& file) {
  return call(id, "image", {{"prompt", "a kite"}, {"size", "256x256"}, {"file", file}});
}

// A rig task whose manifest grants "media" and whose runner has a media gateway. mediaOn asks for
// both, so with either one absent no call would be batched.
struct MediaTask : Task {
  MediaTask() {
    manifest.tools = {"media"};
    fresh();
  }
  Runner& fresh() {
    Task::fresh();
    auto g = std::make_shared<GatewayMedia>();
    g->BaseURL = model.url + "/v1";
    runner.Media = g;
    return runner;
  }
  // ASSERT_TRUE leaves only this function: a failed request marks the test as failed, but the
  // caller carries on.
  void control(const std::string& path, const json& body) {
    base::http::Client http;
    auto r = http.Post(kCtx, model.url + path, "application/json", body.dump());
    ASSERT_TRUE(r && r->status() == 200);
  }
  // A state at the start of the task with `calls` pending, as the loop has it.
  state started(const std::vector<json>& calls) {
    state st;
    auto snap = runner.Disk->Snapshot(kCtx);
    EXPECT_TRUE(snap);
    // Going through record, as the loop does, lets the entries themselves fill in the manifest and
    // the pending calls, and leaves a journal that can be replayed. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(runner.record(kCtx, st, "start", startBody{manifest, *snap}.toJSON()));
    modelBody mb;
    EXPECT_TRUE(base::json::Decode(looprig::ask(calls)["choices"][0]["message"].dump(), mb.message));
    EXPECT_TRUE(runner.record(kCtx, st, "model", mb.toJSON()));
    return st;
  }
};

TEST(MediaBatch, FiveCallsRunAsFourTogetherThenOneAlone) {
  MediaTask t;
  // Every picture request is held until four are in at once: a batch that ran its calls
  // one after the other would never get past the first.
  t.control("/standin/media", {{"gather", 4}});
  t.model.script(200, looprig::ask({image("a", "1.png"), image("b", "2.png"), image("c", "3.png"), image("d", "4.png"),
                                    image("e", "5.png")}));
  t.model.script(200, looprig::say("five pictures"));
  auto r = t.runner.Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "five pictures");

  auto entries = t.replayed().entries;
  std::vector<std::string> kinds;
  std::vector<toolBody> tools;
  for (const auto& e : entries) {
    kinds.push_back(e.Kind);
    if (e.Kind != "tool") continue;
    ASSERT_TRUE(base::json::Decode(e.Body.bytes(), tools.emplace_back()));
  }
  // The first four calls write all their intents, run, and then write their tool entries. The
  // fifth goes through its own intent and tool afterwards. The two model entries are the reply
  // with the calls and the closing text.
  EXPECT_EQ(kinds, (std::vector<std::string>{"claim", "start", "model", "intent", "intent", "intent", "intent", "tool",
                                             "tool", "tool", "tool", "intent", "tool", "model", "done"}));
  ASSERT_EQ(tools.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    // Tool entries follow the order of the calls, whichever worker ended first, because each
    // worker fills the slot of its own index: i = 2 must be call "c" and 3.png.
    EXPECT_EQ(tools[i].call_id, std::string(1, char('a' + i)));
    EXPECT_EQ(tools[i].result.ExitCode, 0) << tools[i].result.Output;
    // A PNG file starts with a non-ASCII byte, so the letters are at offsets 1 to 3.
    EXPECT_EQ(t.file(std::to_string(i + 1) + ".png").substr(1, 3), "PNG");
  }
  // One snapshot for the batch, which already holds all four pictures.
  for (size_t i = 1; i < 4; i++) EXPECT_EQ(tools[i].snapshot, tools[0].snapshot);
  // The fifth call's snapshot is taken after 5.png was written, so it cannot equal the batch's.
  EXPECT_NE(tools[4].snapshot, tools[0].snapshot);
  state st = t.replayed().st;
  EXPECT_EQ(st.images, 5);
  EXPECT_EQ(st.messages[2].content, "exit code 0\nsaved 1.png (" + std::to_string(t.file("1.png").size()) + " bytes)");
}

TEST(MediaBatch, CountsOnlyLeadingMediaCallsWithDistinctFiles) {
  struct row {
    std::string name;
    std::vector<json> calls;
    int want;
    std::string skip{};
  };
  const json shell = call("s", "shell", {{"command", "ls"}});
  // `want` is the length of the leading run that may go together. In the first row " x.png " names
  // the same file as "x.png" despite its spaces, so the run ends after one call.
  const std::vector<row> rows = {
      {"two with one file", {image("a", "x.png"), image("b", " x.png ")}, 1},
      {"image, shell, image", {image("a", "1.png"), shell, image("b", "2.png")}, 1},
      {"picture and speech", {image("a", "1.png"), call("b", "speech", {{"text", "hi"}, {"file", "1.wav"}})}, 2},
      {"at most four", {image("a", "1.png"), image("b", "2.png"), image("c", "3.png"), image("d", "4.png"),
                        image("e", "5.png")}, 4},
      {"stops at the skipped call", {image("a", "1.png"), image("b", "2.png"), image("c", "3.png")}, 1, "b"},
      {"unreadable arguments name no file", {image("a", "1.png"), call("b", "image", "x"), call("c", "image", "y")}, 2},
      {"shell first", {shell, image("a", "1.png")}, 0},
  };
  MediaTask t;
  for (const auto& r : rows) {
    state st = t.started(r.calls);
    st.skipCall = r.skip;
    EXPECT_EQ(t.runner.mediaBatch(st), r.want) << r.name;
    // Runner.Media is still set here, so this shows that the manifest alone can turn batching off.
    // The next row builds its state anew from the task's manifest.
    st.manifest->tools.clear();
    EXPECT_EQ(t.runner.mediaBatch(st), 0) << r.name << ": media off";
  }
}

TEST(MediaBatch, RecordsLikeReplaySoTheErrorStreakSurvivesAResume) {
  MediaTask t;
  state st = t.started({image("a", "ok.png"), image("b", "a/b.png"),
                        call("c", "speech", {{"text", std::string(601, 'x')}, {"file", "c.wav"}})});
  // Called directly rather than through Run, so the journal has no claim or done entry. Only the
  // first call is accepted; the other two are refused before any worker starts.
  ASSERT_TRUE(t.runner.runMediaBatch(kCtx, st, 3));
  // The success is recorded first and the two refusals after it, which leaves a streak of 2.
  EXPECT_EQ(st.errorStreak, 2);
  EXPECT_EQ(st.images, 1) << "refused calls are not counted";
  EXPECT_TRUE(st.pending.empty());
  EXPECT_EQ(looprig::picture(t.replayed().st), looprig::picture(st));
  // The refusals were recorded without an intent; the accepted call's came first.
  std::vector<std::string> kinds;
  for (const auto& e : t.replayed().entries) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "model", "intent", "tool", "tool", "tool"}));
}

}  // namespace
}  // namespace agent
