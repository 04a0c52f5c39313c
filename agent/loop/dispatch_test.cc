// The tool dispatch, the taint guard and the notify tool, as tables of cases.
#include <gtest/gtest.h>

#include "agent/loop/loop_rig_test.h"
#include "agent/loop/runner.h"

namespace agent {
namespace {

using looprig::kCtx;

using looprig::json;
using looprig::Task;


// Drives single tool calls through the runner and checks them twice over: in the live `state`, and
// in the journal entries read back from the store. `dispatch` carries the journal side: it notes
// how many entries exist, runs the call, then replays the journal and hands back what was added.
// The guard and notice tables mostly skip that path and put a hand-filled `state` straight into
// `taintBlocks` or `notifyCall`. Since no full run sets the state up, each test must fill in the
// manifest, taint mask or counters its case depends on.
ToolCall toolCall(const std::string& id, const std::string& name, const std::string& args) {
  return {.id = id, .function = {name, args}};
}

// A process cell that notes the time-out of every command it is given.
struct timedCell : Cell {
  explicit timedCell(std::shared_ptr<ProcessCell> inner) : inner(std::move(inner)) {}
  base::Result<ExecResult> Exec(const base::Context& ctx, const ExecRequest& req) override {
    // Noted before the command runs, so the list also shows whether a call reached the cell at
    // all: a refused or skipped call leaves it empty.
    timeouts.push_back(req.Timeout);
    return inner->Exec(ctx, req);
  }
  bool Network() const override { return false; }
  std::shared_ptr<ProcessCell> inner;
  std::vector<base::Duration> timeouts;
};

// The entries a call wrote, and the body of its tool entry.
struct outcome {
  std::vector<std::string> kinds;
  toolBody tool;
};

// Runs one call and reports only what that call added to the journal. The call must write its tool
// entry last, because the body is decoded from the final entry; an intent entry, when there is
// one, comes before it.
outcome dispatch(Task& t, state& st, const ToolCall& c) {
  // Tests send several calls through one task, so the entries of earlier calls have to be left out
  // of `kinds`.
  const size_t before = t.replayed().entries.size();
  auto ok = t.runner.runTool(kCtx, st, c);
  EXPECT_TRUE(ok) << ok.error().message();
  // `replayed` opens the journal anew from the store, so the entries seen here are those that were
  // really written, not what the runner holds in memory.
  auto entries = t.replayed().entries;
  outcome o;
  for (size_t i = before; i < entries.size(); ++i) o.kinds.push_back(entries[i].Kind);
  if (!entries.empty()) {
    EXPECT_TRUE(base::json::Decode(entries.back().Body.bytes(), o.tool));
  }
  return o;
}

// Each row sends one call with id c1 to a task of its own. Rows that stop before the shell expect
// a lone tool entry, exit code -1 when refused or skipped, and no command in the cell.
TEST(Dispatch, HandlerTable) {
  struct dispatchCase {
    std::string name;
    std::vector<std::string> tools;
    std::string tool, args;
    std::string output;
    int exit;
    // True when the call reaches the shell: the journal then gets an intent entry ahead of the
    // tool entry, and the cell sees exactly one time-out.
    bool intent;
    base::Duration timeout{};  // the shell's, when it ran
    // Zero means the manifest names no time-out, and the shell gets 300 s.
    int64_t timeoutSec = 0;
    // Zero keeps the usual ceiling, so a manifest asking for 7200 s gets 1800 s. A negative cap
    // lifts the ceiling and the 7200 s stand; a cap of 10 s brings the default 300 s down to 10 s.
    base::Duration cap{};
    // Listing sleep in the manifest is not enough: without this flag the call is answered as an
    // unknown tool, and only with both are its seconds checked.
    bool canSleep = false;
    bool skip = false;
  };
  const auto S = base::kSecond;
  const std::vector<dispatchCase> cases = {
      {"sleep off", {}, "sleep", R"({"seconds":600})", "unknown tool \"sleep\"", -1, false},
      {"sleep not allowed here", {"sleep"}, "sleep", R"({"seconds":600})", "unknown tool \"sleep\"", -1, false},
      {"sleep refused", {"sleep"}, "sleep", R"({"seconds":10})", "seconds must be between 60 and 2592000", -1,
       false, {}, 0, {}, true},
      {"empty command", {}, "shell", R"({"command":""})", "the arguments must be JSON with a command", -1, false},
      {"no JSON", {}, "shell", "echo hi", "the arguments must be JSON with a command", -1, false},
      {"default time-out", {}, "shell", R"({"command":"echo hi"})", "hi\n", 0, true, S * 300},
      {"capped at 1,800 s", {}, "shell", R"({"command":"echo hi"})", "hi\n", 0, true, S * 1800, 7200},
      {"no cap", {}, "shell", R"({"command":"echo hi"})", "hi\n", 0, true, S * 7200, 7200, -S},
      {"caller's cap", {}, "shell", R"({"command":"exit 3"})", "", 3, true, S * 10, 0, S * 10},
      {"skipped", {}, "shell", R"({"command":"echo hi"})", std::string(kSkipText), -1, false, {}, 0, {}, false, true},
      {"skipped whatever the tool", {"notify"}, "notify", R"({"text":"x"})", std::string(kSkipText), -1, false, {}, 0,
       {}, false, true},
      {"notify off", {}, "notify", R"({"text":"x"})", "unknown tool \"notify\"", -1, false},
      {"notify", {"notify"}, "notify", R"({"text":" x "})", "sent", 0, false},
      {"remember", {"memory"}, "remember", R"({"text":"likes tea"})", "kept", 0, false},
      {"history before paging", {}, "history", R"({"query":"x"})", "unknown tool \"history\"", -1, false},
      {"image without media", {"media"}, "image", R"({"prompt":"x","file":"a.png"})", "unknown tool \"image\"", -1,
       false},
      {"fetch without a reader", {"fetch"}, "fetch", R"({"url":"https://a.example"})", "unknown tool \"fetch\"", -1,
       false},
      {"spawn without a spawner", {"spawn"}, "spawn", R"({"name":"a","task":"b"})", "unknown tool \"spawn\"", -1,
       false},
      {"search off", {}, "search", R"({"query":"x"})", "unknown tool \"search\"", -1, false},
      {"search", {"search"}, "search", R"({"query":"walrus"})",
       "1 passages from 1 files searched by words:\n\n--- notes.md, lines 1-2\nthe walrus\n", 0, false},
      {"search refused", {"search"}, "search", R"({"query":"  "})", "the arguments must be JSON with query", -1, false},
      {"unknown", {}, "frobnicate", "{}", "unknown tool \"frobnicate\"", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t;
    auto cell = std::make_shared<timedCell>(t.cell);
    t.runner.Cell = cell;
    t.runner.CapToolTimeout = c.cap;
    t.runner.CanSleep = c.canSleep;
    state st;
    st.manifest = Manifest{.task = "x", .tool_timeout_sec = c.timeoutSec, .tools = c.tools};
    // The skip is matched by call id, so it must name the id that `dispatch` is given below.
    if (c.skip) st.skipCall = "c1";
    // Gives the search row its one matching file; the row expects this text back word for word.
    ASSERT_TRUE(base::fs::WriteAtomic(t.workspace + "/notes.md", "the walrus\n"));
    outcome o = dispatch(t, st, toolCall("c1", c.tool, c.args));
    EXPECT_EQ(o.kinds, (c.intent ? std::vector<std::string>{"intent", "tool"} : std::vector<std::string>{"tool"}));
    EXPECT_EQ(o.tool.result.Output, c.output);
    EXPECT_EQ(o.tool.result.ExitCode, c.exit);
    EXPECT_EQ(cell->timeouts, (c.intent ? std::vector<base::Duration>{c.timeout} : std::vector<base::Duration>{}));
    // Holds for refused and skipped calls too: every row's tool entry carries a snapshot.
    EXPECT_FALSE(o.tool.snapshot.empty());
    EXPECT_EQ(o.tool.call_sig, callSignature(toolCall("c1", c.tool, c.args)));
    // The message the model will read next must be built from the same result that went into the
    // journal.
    EXPECT_EQ(st.messages.back(), toolMessage("c1", o.tool.result));
    // A skip serves one call. Left in place, it would still be pending for a later call.
    EXPECT_TRUE(st.skipCall.empty());
    if (c.name == "notify") {
      EXPECT_EQ(o.tool.notice, "x");
    }
    if (c.name == "remember") {
      EXPECT_EQ(st.remembered, (std::vector<std::string>{"likes tea"}));
    }
  }
}

// Repeat counts, the error streak and a fresh snapshot after calls that run in the process.
TEST(Dispatch, RecordsWhatTheCallChanged) {
  Task t;
  state st;
  st.manifest = Manifest{.task = "x", .tools = {"notify"}};
  const ToolCall fail = toolCall("a", "shell", R"({"command":"exit 1"})");
  outcome o1 = dispatch(t, st, fail);
  // Only the id differs from the first call, which shows that ids play no part in counting
  // repeats.
  outcome o2 = dispatch(t, st, toolCall("b", "shell", R"({"command":"exit 1"})"));
  EXPECT_EQ(st.repeatCount, 2) << "the same name and arguments twice in a row";
  EXPECT_EQ(st.errorStreak, 2);
  // The file has to change between calls, or an old snapshot carried forward would look the same
  // as a fresh one.
  ASSERT_TRUE(base::fs::WriteAtomic(t.workspace + "/note.txt", "changed"));
  outcome o3 = dispatch(t, st, toolCall("c", "notify", R"({"text":"hello"})"));
  EXPECT_EQ(st.repeatCount, 1);
  EXPECT_EQ(st.errorStreak, 0) << "a call that worked ends the streak";
  EXPECT_NE(o3.tool.snapshot, o2.tool.snapshot) << "a notify call still snapshots the workspace";
  EXPECT_EQ(st.snapshot, o3.tool.snapshot);
  ASSERT_TRUE(base::fs::WriteAtomic(t.workspace + "/note.txt", "changed again"));
  // Even a call to a tool that does not exist takes a new snapshot.
  outcome o4 = dispatch(t, st, toolCall("d", "nope", "{}"));
  EXPECT_NE(o4.tool.snapshot, o3.tool.snapshot);
  EXPECT_EQ(st.notices, 1);
  EXPECT_EQ(st.recent, (std::vector<Notice>{{"hello", 0}}));
  EXPECT_EQ(looprig::picture(st), looprig::picture([&] {
              state back;
              // The manifest was set by hand and no journal entry holds it, so the replay has to
              // start from the same one for the two pictures to match.
              back.manifest = st.manifest;
              EXPECT_TRUE(replayOnto(back, t.replayed().entries));
              return back;
            }()))
      << "the live changes are the replayed ones";
}

// The mask is a sum of bits, named from the lowest up: web 1, webhook 2, mcp 4, external 8. So 5
// is 1 + 4 and reads "web,mcp".
TEST(Taint, MaskNames) {
  EXPECT_EQ(TaintMask{5}.String(), "web,mcp");
  EXPECT_EQ(TaintMask{5}.Strings(), (std::vector<std::string>{"web", "mcp"}));
  EXPECT_EQ(TaintMask{15}.String(), "web,webhook,mcp,external");
  EXPECT_EQ(TaintMask{}.String(), "");
}

// The guard refuses a fetch only when all of this holds: the task is tainted, the method is
// outward, the URL has a host, the fetch tool is usable, and neither policy, approval nor skip
// lets the call through. Most rows break one of these conditions.
TEST(Taint, GuardTable) {
  struct guardCase {
    std::string name;
    uint32_t mask;
    std::string args;
    std::string want;  // empty: passes
    // Without a policy the guard is on, as the blocked rows show. Allowed hosts are trimmed and
    // compared without regard to case, but must match whole: "example.com" does not cover
    // api.example.com.
    std::optional<TaintPolicy> policy{};
    // Both hold a call id and count only when it equals c1, the id of the tested call; an approval
    // for c0 changes nothing.
    std::string approved{}, skipped{};
    std::vector<std::string> tools{"fetch", "mcp"};
    bool reader = true;
  };
  const std::string blockedPost =
      "taint guard (mcp): blocked outward POST to api.example.com after reading untrusted external data; approve to "
      "proceed or skip";
  // Untidy on purpose: the refusal must still read POST and api.example.com, so spaces are
  // trimmed, the method is put in upper case, the host in lower case, and port and path are
  // dropped.
  const std::string post = R"({"url":" https://API.Example.com:8443/x ","method":" post "})";
  const std::vector<guardCase> cases = {
      {"clean task", 0, post, ""},
      {"after an MCP call", 4, post, blockedPost},
      {"after reading the web",
       1,
       R"({"url":"http://a.example/","method":"DELETE"})",
       "taint guard (web): blocked outward DELETE to a.example after reading untrusted external data; approve to "
       "proceed or skip"},
      {"outside data", 8, R"({"url":"http://a.example/","method":"PUT"})",
       "taint guard (external): blocked outward PUT to a.example after reading untrusted external data; approve to "
       "proceed or skip"},
      {"HEAD is not outward", 5, R"({"url":"http://a.example/","method":"HEAD"})", ""},
      {"GET", 5, R"({"url":"http://a.example/","method":"get"})", ""},
      {"no method", 5, R"({"url":"http://a.example/"})", ""},
      {"unreadable arguments", 5, "{", ""},
      {"no host", 5, R"({"url":"not a url","method":"POST"})", ""},
      {"guard off", 5, post, "", TaintPolicy{.off = true}},
      {"host allowed", 4, post, "", TaintPolicy{.allow_write_hosts = {" Api.EXAMPLE.com "}}},
      {"another host allowed", 4, post, blockedPost, TaintPolicy{.allow_write_hosts = {"example.com"}}},
      {"approved once", 4, post, "", {}, "c1"},
      {"another call approved", 4, post, blockedPost, {}, "c0"},
      {"skipped", 4, post, "", {}, "", "c1"},
      {"fetch off", 4, post, "", {}, "", "", {"mcp"}},
      {"no web reader", 4, post, "", {}, "", "", {"fetch"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    if (c.reader) r.Fetcher = std::make_shared<Fetcher>();
    state st;
    st.manifest = Manifest{.task = "x", .tools = c.tools, .taint_policy = c.policy};
    st.taint = {c.mask};
    st.approvedCall = c.approved;
    st.skipCall = c.skipped;
    auto [refused, text] = r.taintBlocks(st, toolCall("c1", "fetch", c.args));
    EXPECT_EQ(refused, !c.want.empty());
    EXPECT_EQ(text, c.want);
  }
  Runner r;
  r.Fetcher = std::make_shared<Fetcher>();
  state none;
  // The same mask and call are blocked in the table, so the absent manifest alone makes the
  // difference here.
  none.taint = {4};
  EXPECT_FALSE(r.taintBlocks(none, toolCall("c1", "fetch", post)).first) << "no manifest, no guard";
}

// A rerun call passes the guard once: recording it clears the approval, so the next call
// to the same place is blocked again.
TEST(Taint, RerunPassesOnce) {
  Task t;
  t.runner.Fetcher = std::make_shared<Fetcher>();
  state st;
  st.manifest = Manifest{.task = "x", .tools = {"fetch"}};
  st.taint = kTaintMCP;
  st.approvedCall = "c1";
  const std::string args = R"({"url":"https://a.example/","method":"POST"})";
  EXPECT_FALSE(t.runner.taintBlocks(st, toolCall("c1", "fetch", args)).first);
  // What the fetch itself returns is not checked; the call is run so that its tool entry gets
  // recorded.
  dispatch(t, st, toolCall("c1", "fetch", args));
  EXPECT_TRUE(st.approvedCall.empty());
  // Same id, same arguments: the taint is still there and only the approval has been used up.
  EXPECT_TRUE(t.runner.taintBlocks(st, toolCall("c1", "fetch", args)).first);
}

// Checks the length limit, the count limit and the argument check at their edges. A refused call
// gives an empty notice and exit code -1.
TEST(Notify, Limits) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct notifyCase {
    std::string args;
    // The limit is 50: with 49 sent before, one more goes out; with 50 it is refused.
    int64_t sent;  // notices sent before
    std::string notice, output;
    int exit;
  };
  const std::vector<notifyCase> cases = {
      {json{{"text", repeat("é", 500)}}.dump(), 0, repeat("é", 500), "sent", 0},
      {json{{"text", repeat("é", 501)}}.dump(), 0, "", "text is longer than 500 characters; say it shorter", -1},
      {json{{"text", "  hi \n"}}.dump(), 49, "hi", "sent", 0},
      {json{{"text", "hi"}}.dump(), 50, "", "this task has sent 50 notices already; put the rest in the final answer",
       -1},
      {json{{"text", "   "}}.dump(), 0, "", "the arguments must be JSON with text", -1},
      {"hi", 0, "", "the arguments must be JSON with text", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 30));
    state st;
    st.notices = c.sent;
    NoticeCall n = notifyCall(st, toolCall("n", "notify", c.args));
    EXPECT_EQ(n.notice, c.notice);
    EXPECT_EQ(n.result, (ExecResult{c.output, c.exit}));
  }
}

}  // namespace
}  // namespace agent
