// Helper tasks on the loop rig (folder store, process cell, gateway stand-in) with a
// spawner of the test's own that records what it is asked to start and answers results
// from a table.
#include "agent/loop/spawn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "agent/loop/loop_rig_test.h"
#include "agent/loop/task_files.h"

namespace agent {
namespace {

using looprig::ask;
using looprig::call;
using looprig::json;
using looprig::kCtx;
using looprig::say;
using looprig::Task;

// One recorded call to Start, held as copies so that the tests can inspect it after the run.
struct startCall {
  ChildTask child;
  Manifest manifest;
  std::vector<TaskFile> files;
};

// Keeps what it was asked to start, in order, and answers from `results` by helper name. A name
// that is not in the table ended well with no text or files; a name mapped to nullopt has not
// ended.
class TableSpawner : public Spawner {
 public:
  base::Result<std::optional<TaskResult>> Result(const base::Context&, const ChildTask& child) override {
    auto it = results.find(child.Name);
    if (it == results.end()) return std::optional<TaskResult>(TaskResult{.State = "done"});
    return it->second;
  }
  base::Result<void> Start(const base::Context&, const ChildTask& child, const Manifest& manifest,
                           const std::vector<TaskFile>& files) override {
    starts.push_back({child, manifest, files});
    return {};
  }
  std::vector<startCall> starts;
  std::map<std::string, std::optional<TaskResult>> results;
};

// Builds a spawn call. A task in `extra` is kept, but the name is always the one passed in.
json spawn(const std::string& id, const std::string& name, json extra = json::object()) {
  extra["name"] = name;
  if (!extra.contains("task")) extra["task"] = "do the part called " + name;
  return call(id, "spawn", extra);
}

// The manifest has a second tool and an after-check so that the tests can see what childManifest
// removes and what it leaves.
struct SpawnTask : Task {
  SpawnTask() {
    manifest.tools = {"spawn", "notify"};
    manifest.after_check = *base::json::Raw::From(R"({"command":"true"})");
    parent();
  }
  // Prepares the next run with the given wake key. The spawner is the same object each time, so
  // `starts` grows across the runs of one test and `results` can be filled between them.
  Runner& parent(std::string woken = "") {
    fresh();
    runner.Spawner = spawner;
    runner.Woken = std::move(woken);
    checkReplayAtEveryPoint();
    return runner;
  }
  // Initialised before the constructor's body runs, so parent() can already use it there.
  std::shared_ptr<TableSpawner> spawner = std::make_shared<TableSpawner>();
};

bool lowerHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Several cases break two rules at once, and the message expected shows which check comes first:
// "a_b" with an empty task fails on the name, and -1 tokens with 21 files fails on the tokens.
TEST(Spawn, ArgumentChecksInOrder) {
  const std::string big(20001, 'x');
  // One entry over the limit of 20 files.
  const json tooMany = json(std::vector<std::string>(21, "a"));
  struct Case {
    json args;
    std::string want;
  };
  // The name is not trimmed, so " w" is refused, while the task " t " is accepted as "t". Names of
  // 41 letters fail and 40 pass. A grant name is refused for ".." anywhere in it, not only as a
  // path part.
  const std::vector<Case> cases = {
      {"not an object", "the arguments must be JSON with name and task"},
      {{{"name", 7}, {"task", "t"}}, "the arguments must be JSON with name and task"},
      {{{"name", ""}, {"task", "t"}}, "name must be 1 to 40 letters, digits and dashes"},
      {{{"name", "-w"}, {"task", "t"}}, "name must be 1 to 40 letters, digits and dashes"},
      {{{"name", " w"}, {"task", "t"}}, "name must be 1 to 40 letters, digits and dashes"},
      {{{"name", "a_b"}, {"task", ""}}, "name must be 1 to 40 letters, digits and dashes"},
      {{{"name", std::string(41, 'a')}, {"task", "t"}}, "name must be 1 to 40 letters, digits and dashes"},
      {{{"name", "WRITER"}, {"task", ""}}, "a helper of this name exists already in this run; pick another name"},
      {{{"name", "w"}, {"task", " \n "}}, "task must be between 1 and 20000 bytes"},
      {{{"name", "w"}, {"task", big}}, "task must be between 1 and 20000 bytes"},
      {{{"name", "w"}, {"task", "t"}, {"max_tokens", -1}, {"files", tooMany}}, "max_tokens must be positive"},
      {{{"name", "w"}, {"task", "t"}, {"files", tooMany}}, "at most 20 files or folders"},
      {{{"name", "w"}, {"task", "t"}, {"files", {"ok", "../x"}}},
       "file \"../x\" must be a relative path in the working directory"},
      {{{"name", "w"}, {"task", "t"}, {"grants", {{{"name", " "}}}}}, "invalid grant delegation name \" \""},
      {{{"name", "w"}, {"task", "t"}, {"grants", {{{"name", "a/b"}}}}}, "invalid grant delegation name \"a/b\""},
      {{{"name", "w"}, {"task", "t"}, {"grants", {{{"name", "..x"}}}}}, "invalid grant delegation name \"..x\""},
      {{{"name", "w"}, {"task", "t"}, {"grants", {{{"name", "lib"}, {"ttl_sec", -1}}}}},
       "grant ttl_sec must be positive"},
      {{{"name", std::string(40, 'a')}, {"task", " t "}, {"grants", {{{"name", "lib"}, {"chunks", {1}}}}}}, ""},
  };
  // The helper already in the batch, which "WRITER" clashes with despite the case.
  const std::vector<ChildTask> batch = {{.Name = "Writer"}};
  for (const auto& tc : cases) {
    ChildTask out;
    // A plain string case is passed on as it stands, without JSON quotes, so that it fails to
    // decode.
    const std::string args = tc.args.is_string() ? tc.args.get<std::string>() : tc.args.dump();
    EXPECT_EQ(spawnArgs(args, batch, out), tc.want) << args;
    if (tc.want.empty()) {
      EXPECT_EQ(out.Task, "t") << "the task is trimmed";
      EXPECT_EQ(out.Grants, (std::vector<GrantDelegation>{{.name = "lib", .chunks = {1}}}));
    }
  }
}

// The entries are cleaned before they are judged. "./data/../notes.txt" stays inside and is
// accepted; "a/../../x" climbs out after cleaning and is refused, as are an absolute path and a
// backslash.
TEST(Spawn, FileEntriesAreCleaned) {
  struct Case {
    std::string given;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"./data/../notes.txt", "notes.txt"}, {"  a//b/./c ", "a/b/c"}, {"", "."}, {"./", "."}, {".", "."},
      {"../x", ""},  {"/x", ""}, {"a\\b", ""}, {"a/../../x", ""},
  };
  for (const auto& tc : cases) {
    ChildTask out;
    const std::string refusal =
        spawnArgs(json{{"name", "w"}, {"task", "t"}, {"files", {tc.given}}}.dump(), {}, out);
    if (tc.want.empty()) {
      // The refusal quotes the entry as it was given, not the cleaned form.
      EXPECT_EQ(refusal, "file " + json(tc.given).dump() + " must be a relative path in the working directory")
          << tc.given;
    } else {
      EXPECT_EQ(refusal, "") << tc.given;
      EXPECT_EQ(out.Files, std::vector<std::string>{tc.want}) << tc.given;
    }
  }
}

// Runs whole batches and reads the budget each helper was started with.
TEST(Spawn, TheTokenShare) {
  struct Case {
    int used;
    std::vector<int> asked;  // max_tokens per helper; 0: not given
    int64_t cap;             // the runner's CapTokens
    std::vector<int64_t> want;
  };
  // The budget is 200,000 unless the cap is lower. (200,000 - 50,000) / 3 gives 50,000 and
  // (200,000 - 10,000) / 2 gives 95,000. A request below the share is kept, and what it leaves is
  // not passed to the other helper. With 250,000 used nothing remains, and each still gets the
  // minimum of 1.
  const std::vector<Case> cases = {
      {50000, {0, 0, 0}, 0, {50000, 50000, 50000}},
      {10000, {0, 0}, 0, {95000, 95000}},
      {10000, {30000, 0}, 0, {30000, 95000}},
      {10000, {120000}, 0, {100000}},  // more than the share gets the share, held at 100,000
      {250000, {0, 0}, 0, {1, 1}},
      {0, {0}, 40000, {40000}},  // the caller's cap lowers the budget
  };
  // A new task for each case, so that the recorded starts and the tokens used begin at nothing.
  for (const auto& tc : cases) {
    SpawnTask t;
    t.runner.CapTokens = tc.cap;
    std::vector<json> calls;
    for (size_t i = 0; i < tc.asked.size(); ++i) {
      json extra = json::object();
      if (tc.asked[i]) extra["max_tokens"] = tc.asked[i];
      calls.push_back(spawn("c" + std::to_string(i), "w" + std::to_string(i), extra));
    }
    t.model.script(200, ask(calls, tc.used));
    auto r = t.runner.Run(kCtx);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<int64_t> got;
    for (const auto& s : t.spawner->starts) {
      got.push_back(s.child.MaxTokens);
      // The share must reach the manifest too, since that is what the helper runs under.
      EXPECT_EQ(s.manifest.max_tokens, s.child.MaxTokens);
    }
    EXPECT_EQ(got, tc.want) << "used " << tc.used;
  }
}

// Follows one answer with five spawn calls through three runs: the first starts four helpers, the
// second has the wrong key and starts them again, and the third collects them and starts the
// fifth.
TEST(Spawn, ABatchStartsWaitsStartsAgainAndIsCollected) {
  SpawnTask t;
  ASSERT_TRUE(base::fs::WriteAtomic(t.workspace + "/notes.txt", "my notes"));
  t.model.script(200, ask({spawn("c1", "w1", {{"files", {"./notes.txt"}}}), spawn("c2", "w2"), spawn("c3", "w3"),
                           spawn("c4", "w4"), spawn("c5", "w5")}));
  auto r = t.runner.Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "waiting");
  EXPECT_EQ(r->CallID, "c1@1");
  ASSERT_EQ(r->Children.size(), 4u) << "a batch holds four helpers";
  ASSERT_EQ(t.spawner->starts.size(), 4u);
  // One intent for each helper, and no tool entry while the task waits.
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"claim", "start", "model", "intent", "intent", "intent", "intent"}));
  const auto entries = t.replayed().entries;
  for (size_t i = 0; i < 4; ++i) {
    const startCall& s = t.spawner->starts[i];
    EXPECT_EQ(r->Children[i], s.child.ID);
    // 12 random bytes give 24 digits for the ID, and 32 bytes give 64 for the master.
    EXPECT_TRUE(lowerHex(s.child.ID, 24)) << s.child.ID;
    EXPECT_TRUE(lowerHex(s.child.Master, 64));
    EXPECT_EQ(s.child.Reply.size(), 32u);
    EXPECT_EQ(s.child.Call, "c" + std::to_string(i + 1));
    // The intents follow the claim, start and model entries, so the first is at index 3.
    const json intent = json::parse(entries[3 + i].Body.bytes());
    EXPECT_EQ(intent["tool"], "spawn");
    EXPECT_EQ(intent["call_id"], s.child.Call);
    ChildTask recorded;
    ASSERT_TRUE(base::json::Decode(intent["command"].get<std::string>(), recorded));
    EXPECT_EQ(recorded, s.child) << "the intent holds the whole helper record";
  }
  const startCall first = t.spawner->starts[0];
  // Sent under the cleaned name, without the leading "./".
  EXPECT_EQ(first.files, (std::vector<TaskFile>{{"notes.txt", "my notes"}}));
  EXPECT_EQ(first.manifest.name, "");
  EXPECT_EQ(first.manifest.task, "do the part called w1");
  EXPECT_EQ(first.manifest.tools, std::vector<std::string>{"notify"});
  EXPECT_TRUE(first.manifest.after_check.empty());
  EXPECT_EQ(first.manifest.max_steps, 30);
  EXPECT_EQ(first.manifest.model, "m1");

  // The right key is "c1@1", so this run does not collect anything. It must start the recorded
  // helpers again with the same IDs and keys, not draw new ones.
  auto again = t.parent("c1@0").Run(kCtx);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Status, "waiting");
  EXPECT_EQ(again->Children, r->Children);
  ASSERT_EQ(t.spawner->starts.size(), 8u) << "the same four are startCall again";
  EXPECT_EQ(t.spawner->starts[4].child, first.child);

  // The four outcomes to tell apart: w1 ends with an answer and files, one of them with a path
  // that climbs out; w2 has not ended; w3 failed and reports a negative token count; w4 is not in
  // the table and gets the plain "done".
  t.spawner->results["w1"] = TaskResult{.State = "done",
                                        .Text = "see the report",
                                        .Files = {{"output/report.md", "# report"}, {"../../x", "escape"}},
                                        .Tokens = 700};
  t.spawner->results["w2"] = std::nullopt;  // never ended
  t.spawner->results["w3"] = TaskResult{.State = "failed", .Error = "no disk", .Tokens = -5};
  auto woken = t.parent("c1@1").Run(kCtx);
  ASSERT_TRUE(woken) << woken.error().message();
  // Once four results are recorded, c5 is the only call still pending and forms a batch by itself
  // in the same run. Its key differs by the call, not by the step.
  EXPECT_EQ(woken->Status, "waiting") << "the fifth call forms the next batch";
  EXPECT_EQ(woken->CallID, "c5@1");
  ASSERT_EQ(woken->Children.size(), 1u);
  EXPECT_EQ(t.spawner->starts.back().child.Name, "w5");
  // Of the helpers only w1 adds to the count; the -5 of w3 is taken as 0.
  EXPECT_EQ(woken->Tokens, 10 + 700);
  EXPECT_EQ(t.file("helpers/w1/report.md"), "# report");
  EXPECT_EQ(t.file("../x"), "<missing>");

  // Read back from the journal, so these checks show that replay reaches the same messages and
  // counts as the run.
  const Recovery rec = t.replayed();
  std::vector<std::string> outputs;
  for (const auto& m : rec.st.messages) {
    if (m.role == "tool") outputs.push_back(m.content);
  }
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0], "exit code 0\nhelper w1 ended: done\nits files: helpers/w1/report.md\nits answer:\nsee the report");
  EXPECT_EQ(outputs[1], "exit code 1\nhelper w2 did not finish in time");
  EXPECT_EQ(outputs[2], "exit code 1\nhelper w3 ended: failed\nerror: no disk\n");
  EXPECT_EQ(outputs[3], "exit code 0\nhelper w4 ended: done\n");
  EXPECT_NE(std::find(t.points.begin(), t.points.end(), "helpers-done"), t.points.end());
  // Counts helpers started, including the fifth, and does not fall when helpers are collected.
  EXPECT_EQ(rec.st.children, 5);
  EXPECT_EQ(rec.st.tokens, 710);
}

// Helpers of one task stop at eight; names are compared within a batch only.
TEST(Spawn, LimitsAcrossBatches) {
  // The first answer fills a batch of 4. In the second, "writer" clashes with "Writer" and must
  // wait, so b1 goes alone and then b2 and b3 together, which makes 7. The third has room for d1
  // only; d2 and d3 are refused.
  SpawnTask t;
  t.model.script(200, ask({spawn("a1", "w1"), spawn("a2", "w2"), spawn("a3", "w3"), spawn("a4", "w4")}));
  t.model.script(200, ask({spawn("b1", "Writer"), spawn("b2", "writer"), spawn("b3", "w7")}));
  t.model.script(200, ask({spawn("d1", "w8"), spawn("d2", "w9"), spawn("d3", "w10")}));
  t.model.script(200, say("did the rest myself"));
  std::vector<size_t> batches;
  std::string woken;
  // Each run is woken with the key of the one before. Four waits and the final run take five
  // rounds, so the limit of six only stops a loop that never ends.
  for (int run = 0; run < 6; ++run) {
    const size_t before = t.spawner->starts.size();
    auto r = t.parent(woken).Run(kCtx);
    ASSERT_TRUE(r) << r.error().message();
    if (r->Status != "waiting") {
      EXPECT_EQ(r->Status, "done");
      break;
    }
    batches.push_back(t.spawner->starts.size() - before);
    woken = r->CallID;
  }
  EXPECT_EQ(batches, (std::vector<size_t>{4, 1, 2, 1})) << "Writer and writer went to two batches";
  EXPECT_EQ(t.replayed().st.children, 8);
  const auto msgs = t.model.requests().back()["messages"];
  const std::string eight = "exit code -1\nthis run has started 8 helpers, the most it may; do the rest yourself";
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], eight);
  EXPECT_EQ(msgs.back()["content"], eight);
}

// Checks childFiles on paths that are missing, linked or too large, then collectFrom on the whole
// directory.
TEST(Spawn, FilesForAHelper) {
  Task t;
  const std::string ws = t.workspace;
  ASSERT_TRUE(base::fs::WriteAtomic(ws + "/a.txt", "aaa"));
  ASSERT_TRUE(base::fs::MkdirAll(ws + "/data/deep", 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(ws + "/data/deep/b.txt", "bb"));
  ASSERT_TRUE(base::fs::MkdirAll(ws + "/input", 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(ws + "/input/given.txt", "given"));
  ASSERT_EQ(::symlink("/etc/passwd", (ws + "/data/link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (ws + "/out").c_str()), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(ws + "/big", ""));
  // truncate sets the size without writing the content: one byte over 20 MB here, and 11 MB for
  // each of the two halves, which fit alone but not together.
  ASSERT_EQ(::truncate((ws + "/big").c_str(), (20 << 20) + 1), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(ws + "/half1", ""));
  ASSERT_EQ(::truncate((ws + "/half1").c_str(), 11 << 20), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(ws + "/half2", ""));
  ASSERT_EQ(::truncate((ws + "/half2").c_str(), 11 << 20), 0);

  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;  // when it works
    std::string error;
  };
  // Asking for "out" and for "out/passwd" fails in different ways: the first is itself a link, the
  // second goes through one. The link inside data is passed over without an error, so the folder
  // yields only b.txt.
  const std::vector<Case> cases = {
      {{"a.txt", "data"}, {"a.txt", "data/deep/b.txt"}, ""},
      {{"missing"}, {}, "missing: no such file or folder in the working directory"},
      {{"out"}, {}, "out is not a plain file"},
      {{"out/passwd"}, {}, "path escapes the folder"},
      {{"big"}, {}, "big is larger than 20 MB"},
      {{"half1", "half2"}, {}, "the files for one helper come to more than 20 MB"},
      {{"."}, {}, "some result files were left out: more than 20 MB"},  // big does not fit
      {{"data/deep/", "./a.txt"}, {"data/deep/b.txt", "a.txt"}, ""},
  };
  for (const auto& tc : cases) {
    auto got = t.runner.childFiles(tc.paths);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got) << tc.paths[0];
      // Only a part of the message is compared, so text added around it does not break the case.
      EXPECT_NE(got.error().message().find(tc.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const auto& f : *got) names.push_back(f.Name);
    EXPECT_EQ(names, tc.names);
  }

  // The whole directory, within a budget: what does not fit is left out, the walk goes on,
  // the inputs and links stay behind.
  auto root = base::fs::Root::Open(ws);
  ASSERT_TRUE(root);
  // In 12 MB the two small files and half1 fit. big is too large by itself and half2 would bring
  // the sum to 22 MB. The files that fit come back together with the error, so a caller has to
  // look at both.
  Collected all = collectFrom(*root, ".", 12 << 20);
  std::vector<std::string> names;
  for (const auto& f : all.files) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "data/deep/b.txt", "half1"}));
  ASSERT_TRUE(all.error);
  EXPECT_EQ(all.error->message(), "some result files were left out: more than 12 MB");
}

// writeNested replaces a folder that stands where the file should go, but does not follow a link
// out of the workspace.
TEST(Spawn, WritingAHelperFile) {
  Task t;
  const std::string ws = t.workspace;
  ASSERT_TRUE(base::fs::MkdirAll(ws + "/helpers/w1/report.md", 0755));  // a folder where the file goes
  ASSERT_TRUE(writeNested(ws, "helpers/w1/report.md", "new"));
  EXPECT_EQ(t.file("helpers/w1/report.md"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((ws + "/helpers/w1/report.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string outside = t.dir.Path("outside");
  ASSERT_TRUE(base::fs::MkdirAll(outside, 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/helpers/w2").c_str()), 0);
  // helpers/w2 is a link to a folder outside, so the write must fail, and the next check makes
  // sure that nothing arrived there.
  EXPECT_FALSE(writeNested(ws, "helpers/w2/x", "escape"));
  EXPECT_EQ(base::fs::ReadFile(outside + "/x").value_or("<missing>"), "<missing>");

  // No error, files or answer: the text is the first line alone, and the exit code is 0.
  const TaskResult plain{.State = "done"};
  EXPECT_EQ(t.runner.helperResult(plain, ChildTask{.Name = "w3"}).Output, "helper w3 ended: done\n");
  EXPECT_EQ(t.runner.helperResult(plain, ChildTask{.Name = "w3"}).ExitCode, 0);
}

// The helper is started with a spawner in place, then the task is resumed by a runner that has
// none. The run must answer the spawn call with a failure and go on, not wait for a helper it
// cannot reach.
TEST(Spawn, WithoutASpawnerHelpersCannotRun) {
  SpawnTask t;
  t.model.script(200, ask({spawn("c1", "w1")}));
  ASSERT_EQ(t.runner.Run(kCtx).value_or(Result{}).Status, "waiting");
  t.model.script(200, say("ok"));
  Runner& r = t.parent("c1@1");
  // Cleared after parent(), which sets it.
  r.Spawner = nullptr;
  ASSERT_TRUE(r.Run(kCtx));
  EXPECT_EQ(t.model.requests().back()["messages"].back()["content"], "exit code -1\nhelpers cannot run on this machine");
}

}  // namespace
}  // namespace agent
