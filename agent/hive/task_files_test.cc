#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/cell/gvisor_cell.h"
#include "agent/tools/opencode.h"
#include "agent/hive/task_rig_test.h"
#include "testing/standin/closed_port.h"

namespace agent {
namespace task_files_tests {

using hive_testing::errorOf;
using hive_testing::json;
using hive_testing::kTaskID;
using hive_testing::say;
using hive_testing::TaskRig;

const base::Context kCtx = base::Background();

// The path needs a slash, because everything before the last one is created as its folder. Writing
// to an existing file replaces its content, which the budget test uses to make a file grow.
void put(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/')), 0700));
  std::ofstream(path) << data;
}

std::vector<std::string> names(const std::vector<TaskFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

// Each case changes a fresh rig or its task, and the run must fail with no folder left over. A
// change to the key or bundle has to build the task again, since the first one was made before it.
TEST(HiveTaskPrepare, FailuresBeforeTheRunLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(TaskRig&, HostTask&)> set;
    std::string want;  // the error, or its start when it ends in "…"
    int cells = 0;     // cells made before the failure
  };
  const std::vector<Case> cases = {
      {"an upper-case ID",
       [](TaskRig&, HostTask& t) {
         t.ID = "0123456789ABCDEF01234567";
         // The key is unusable as well, yet the error names the ID, so the ID is checked first.
         t.Key = "x";
       },
       "bad task id \"0123456789ABCDEF01234567\""},
      {"23 characters",
       [](TaskRig&, HostTask& t) {
         t.ID = std::string(kTaskID).substr(1);
         t.Key = "x";
       },
       "bad task id \"123456789abcdef01234567\""},
      {"25 characters",
       [](TaskRig&, HostTask& t) {
         t.ID = std::string(kTaskID) + "8";
         t.Key = "x";
       },
       "bad task id \"0123456789abcdef012345678\""},
      {"neither store nor permit", [](TaskRig& r, HostTask&) { r.h.Store = nullptr; },
       "the dispatcher gave no store permit and this host has no store token"},
      {"two names for one input",
       [](TaskRig& r, HostTask& t) {
         // Both names lead to input/a.txt, so the second exclusive create fails.
         r.bundle.Files = {{"input/a.txt", "one"}, {"a.txt", "two"}};
         t = r.task();
       },
       "…"},
      {"no model key",
       [](TaskRig& r, HostTask& t) {
         // One cell is expected here, because the missing model key is noticed only after the cell
         // was made.
         r.key.ModelKey.clear();
         t = r.task();
       },
       "the task has no model key and the dispatcher gave none", 1},
      {"a granted file the library does not have",
       [](TaskRig& r, HostTask& t) {
         r.h.GrantClient = r.hive.client;
         const std::string cap = "hivec_" + base::Base64URLEncode(R"({"i":"c1","s":"c2ln"})");
         // The grant is well formed but the library holds no such chunk. The error shows just the
         // first eight characters of the chunk's 64-character ID.
         r.key.Grants = {Grant{"books/x", r.hive.base + "/library", base::Base64Encode(std::string(32, 'k')),
                               {GrantChunk{std::string(64, 'a'), cap}}}};
         t = r.task();
       },
       "reading granted file \"books/x\": chunk aaaaaaaa: the library said 404"},
      {"a model key that does not open", [](TaskRig&, HostTask& t) { t.ModelKey = "not sealed"; },
       "the platform's model key: …", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRig t;
    HostTask task = t.task();
    c.set(t, task);
    const std::string err = errorOf(t.h.runTask(kCtx, task));
    ASSERT_NE(err, "");
    if (c.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, hence the 3. A bare "…" leaves an empty prefix,
      // so any error passes; the check above has made sure there is one.
      EXPECT_TRUE(err.starts_with(c.want.substr(0, c.want.size() - 3))) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
    EXPECT_EQ(t.cells, c.cells);
    EXPECT_TRUE(t.folderGone(task.ID));
    EXPECT_TRUE(t.hive.requests("/hive/").empty()) << "nothing is reported for a task that was not prepared";
  }
}

TEST(HiveTaskPrepare, WriteInputsPlacesEveryFileBelowInputOnce) {
  base::fs::TempDir dir;
  // Names with and without the prefix land below input, and one that starts with another folder
  // keeps that folder, as in input/grants/books/x.
  EXPECT_EQ(errorOf(writeInputs(dir.path(), {{"a.txt", "1"}, {"input/b/c.txt", "2"}, {"grants/books/x", "3"}})), "");
  for (const char* rel : {"input/a.txt", "input/b/c.txt", "input/grants/books/x"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.Path(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << rel;
  }
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("input/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The file exists from the first call, so writing it again has to fail.
  EXPECT_NE(errorOf(writeInputs(dir.path(), {{"input/a.txt", "again"}})), "");
  EXPECT_EQ(errorOf(writeInputs(dir.path(), {{"../../etc/x", "1"}})),
            "input file \"../../etc/x\" is not a plain relative path");
  // A link planted where an input's folder goes leads nowhere outside.
  base::fs::TempDir outside;
  // The link sits inside the workspace but points out of it. The write must fail, and the check
  // after it shows that nothing was created at the target.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.Path("input/out").c_str()), 0);
  EXPECT_NE(errorOf(writeInputs(dir.path(), {{"out/x", "1"}})), "");
  EXPECT_NE(::access(outside.Path("x").c_str(), F_OK), 0);
}

TEST(HiveTaskPrepare, TheModelKeyGoesOnlyToAGatewayThisHostAccepts) {
  TaskRig t;
  t.h.PlatformGateway = "https://platform/v1";
  // Without a ModelURLs list, the platform's gateway is used whatever the task asks for.
  EXPECT_EQ(t.h.modelURL("https://elsewhere/v1"), "https://platform/v1");
  t.h.ModelURLs = {"https://a/v1", "https://b/v1"};
  EXPECT_EQ(t.h.modelURL("https://b/v1"), "https://b/v1");
  // With a list, a URL that is not on it gives the first entry. The match is exact, so even a
  // trailing slash makes it a different URL.
  EXPECT_EQ(t.h.modelURL("https://c/v1"), "https://a/v1");
  EXPECT_EQ(t.h.modelURL(""), "https://a/v1");
  EXPECT_EQ(t.h.modelURL("https://b/v1/"), "https://a/v1");

  // A run on an accepted gateway, with the manifest's service class.
  const standin::ClosedPort down;
  // The first entry is a closed port, so the run can only succeed if the task's own gateway is
  // picked from the list, not the default.
  t.h.ModelURLs = {down.url() + "/v1", t.gatewayURL};
  t.bundle.manifest.class_ = "batch";
  t.script(say("fine"));
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
  auto chats = t.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["header"]["X-Service-Class"], "batch");
  EXPECT_EQ(chats[0]["header"]["Authorization"], "Bearer model-key-1");
}

// Runs the same task on both kinds of host. Each run must still post one result, and only the host
// without the capability may mention the missing proxy in it.
TEST(HiveTaskPrepare, TheModelProxyNeedsAHostThatRunsOpencode) {
  for (const bool capable : {false, true}) {
    SCOPED_TRACE(capable ? "a host that runs opencode" : "a host without opencode");
    TaskRig t;
    if (capable) t.h.Facts.Caps = {"opencode"};
    std::shared_ptr<GVisorCell> cell;
    // Replaces the rig's cell factory and keeps a second pointer to the cell, so that its settings
    // can still be read after runTask has returned.
    t.h.NewCell = [&](const std::string& ws, const std::string& state) -> base::Result<std::shared_ptr<Cell>> {
      cell = std::make_shared<GVisorCell>();
      cell->Runsc = RUNSC_STANDIN;
      cell->Workspace = ws;
      cell->StateDir = state;
      return std::shared_ptr<Cell>(cell);
    };
    t.bundle.manifest.tools = {"opencode"};
    EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
    ASSERT_TRUE(cell);
    // The model folder lies in the task's state folder, outside the workspace, and stays unset on
    // a host that cannot run opencode.
    EXPECT_EQ(cell->ModelDir, capable ? base::fs::Join(base::fs::Join(t.h.WorkDir, kTaskID), "state/model") : "");
    auto results = t.sent("result");
    ASSERT_EQ(results.size(), 1u);
    const TaskResult r = t.result(t.body(results[0]));
    EXPECT_EQ(r.Text.find(kNoProxy) != std::string::npos, !capable) << r.Text << r.Error;
  }
}

TEST(HiveTaskPrepare, TheSearchToolRanksWithTheTasksGateway) {
  TaskRig t;
  t.bundle.manifest.tools = {"search"};
  t.bundle.manifest.class_ = "batch";
  t.bundle.Files = {{"notes.txt", "the kestrel hovers over the field\nthe heron waits by the water\n"}};
  // The two scripted replies are used in order: first the search call, then the closing answer
  // once the tool has run.
  t.script(hive_testing::ask({hive_testing::toolCall("q1", "search", {{"query", "kestrel field"}})}));
  t.script(say("found it"));
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
  base::http::Client http;
  // Cutting three characters takes "/v1" off the gateway's URL, which leaves the server's root,
  // where it lists the requests it received.
  auto r = http.Get(kCtx, t.gatewayURL.substr(0, t.gatewayURL.size() - 3) + "/standin/requests");
  ASSERT_TRUE(r);
  int embeds = 0;
  const json doc = json::parse(r->ReadAll().value_or("{}"), nullptr, false);
  for (const auto& q : doc["requests"]) {
    if (q["path"] != "/v1/embeddings") continue;
    ++embeds;
    EXPECT_EQ(q["header"]["Authorization"], "Bearer model-key-1");
    EXPECT_EQ(q["header"]["X-Service-Class"], "batch");
  }
  // How many requests the ranking is split into is left open; what counts is that at least one was
  // made and that each carried the task's key and class.
  EXPECT_GE(embeds, 1);
  ASSERT_EQ(t.sent("result").size(), 1u);
}

TEST(HiveTaskPrepare, ADecisionForATaskThatIsNotBlockedIsIgnored) {
  TaskRig t;
  t.script(say("fine"));
  HostTask task = t.task();
  task.Decision = "skip";
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, task)), "");
  auto kinds = t.kinds();
  // A decision that was acted on would leave a "resolve" entry in the journal, so a count of zero
  // shows that it was passed over.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "resolve"), 0);
  ASSERT_EQ(t.sent("result").size(), 1u);
}

TEST(HiveTaskResults, OutputFirstThenTheTopWithinTheBudget) {
  {
    base::fs::TempDir ws;
    ASSERT_TRUE(base::fs::MkdirAll(ws.Path("output"), 0700));
    put(ws.Path("a.txt"), "top");
    put(ws.Path("input/in.txt"), "in");
    Collected got = collectResults(ws.path(), 1 << 20);
    // The file below input is not listed either, so a task's own inputs do not come back as its
    // results.
    EXPECT_EQ(names(got.files), (std::vector<std::string>{"a.txt"})) << "an empty output folder gives the top";
    // One file in output is enough for a.txt at the top to be left out from now on.
    put(ws.Path("output/r.txt"), "result");
    got = collectResults(ws.path(), 1 << 20);
    EXPECT_EQ(names(got.files), (std::vector<std::string>{"output/r.txt"}));
    EXPECT_FALSE(got.error);
    // Links and pipes in the output are never read.
    base::fs::TempDir outside;
    put(outside.Path("secret"), "secret");
    ASSERT_EQ(::symlink(outside.Path("secret").c_str(), ws.Path("output/link").c_str()), 0);
    // Reading a pipe that has no writer would block, so the collector must leave it alone by its
    // type, without opening it for reading.
    ASSERT_EQ(::mkfifo(ws.Path("output/pipe").c_str(), 0600), 0);
    got = collectResults(ws.path(), 1 << 20);
    EXPECT_EQ(names(got.files), (std::vector<std::string>{"output/r.txt"}));
  }
  {
    base::fs::TempDir ws;
    const int64_t budget = 1 << 20;
    // The two halves add up to exactly 1048576 bytes, which still fits: the budget is an inclusive
    // limit.
    put(ws.Path("output/a"), std::string(budget / 2, 'a'));
    put(ws.Path("output/b"), std::string(budget / 2, 'b'));
    Collected got = collectResults(ws.path(), budget);
    EXPECT_EQ(names(got.files), (std::vector<std::string>{"output/a", "output/b"}));
    EXPECT_FALSE(got.error);
    // One byte more makes b too large for what a has left over. The one-byte c after it is still
    // taken, so a file that does not fit is skipped without ending the collection.
    put(ws.Path("output/b"), std::string(budget / 2 + 1, 'b'));
    put(ws.Path("output/c"), "c");
    got = collectResults(ws.path(), budget);
    EXPECT_EQ(names(got.files), (std::vector<std::string>{"output/a", "output/c"}));
    // The error comes along with the files that did fit, so callers have to look at both.
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message(), "some result files were left out: more than 1 MB");
  }
}

TEST(HiveTaskResults, TheClaimHashesTextAndFilesInAFixedOrder) {
  TaskResult a{.State = "done", .Files = {{"x", "one"}, {"y", "two"}}, .Steps = 3, .Tokens = 40, .ModelSeconds = 2};
  TaskResult b = a;
  std::swap(b.Files[0], b.Files[1]);
  // After the swap this is the file "y", so b differs from a in file order and in one name. The
  // claim must not change, because it holds sorted content hashes and no names.
  b.Files[0].Name = "renamed";
  const std::string claim = base::json::Canonical(ClaimOf(a).ToJSON());
  EXPECT_EQ(claim, base::json::Canonical(ClaimOf(b).ToJSON()));
  std::vector<std::string> sums = {sha256Hex("one"), sha256Hex("two")};
  std::sort(sums.begin(), sums.end());
  // The whole object is compared, which also shows that an empty Text adds no hash and that State
  // is not part of the claim.
  EXPECT_EQ(json::parse(claim), (json{{"file_sha256", sums}, {"steps", 3}, {"tokens", 40}, {"model_seconds", 2}}));
  a.Text = "answer";
  EXPECT_EQ(ClaimOf(a).TextSHA256, sha256Hex("answer"));
  // This is the well-known SHA-256 test value for "abc", which ties the helper to the standard and
  // not just to itself.
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace task_files_tests
}  // namespace agent
