// Paging the conversation into a summary, rebuilding it from the journal, and the history
// tool over the steps paged away.
#include "agent/tools/context_page.h"

#include <gtest/gtest.h>

#include "agent/store/file_store.h"
#include "agent/store/keyring.h"
#include "agent/tools/context_fit.h"
#include "agent/tools/context_recall.h"
#include "agent/tools/journal_rig_test.h"
#include "agent/tools/model_rig_test.h"

namespace agent {
namespace {

using rig::json;

// A summariser that answers from a script and notes what it was asked.
struct ScriptedModel : Model {
  // Sent back as is, so a test picks blank or overlong text to exercise maybePage's trimming and
  // cutting.
  std::string summary = "summary of the steps";
  bool fail = false;
  std::vector<std::vector<Message>> asked;
  std::vector<bool> noThinking;
  // Records each request before it decides whether to fail, so asked also counts failed attempts.
  // The reply's usage of 10, 5 and 15 is where the tests get 15 for st.tokens after one page.
  base::Result<Reply> Complete(const base::Context& ctx, std::string_view, const std::vector<Message>& messages,
                               const std::vector<std::string>& tools) override {
    EXPECT_TRUE(tools.empty());
    asked.push_back(messages);
    noThinking.push_back(NoThinking(ctx));
    if (fail) return base::Error("model call: 503 Service Unavailable: busy");
    return Reply{{.role = "assistant", .content = summary}, {10, 5, 15}};
  }
};

// Odd steps say something before the call and even ones only call, so both shapes of assistant
// message are covered. The call id "c" plus i is the one result(i) answers.
Message step(int i) {
  return {.role = "assistant",
          .content = i % 2 ? "checking" : "",
          .tool_calls = {{.id = "c" + std::to_string(i), .function = {"shell", R"({"command":"ls step)" + std::to_string(i) + R"("})"}}}};
}
// Pads or cuts to exactly the given number of bytes, which lets the tests work out conversation
// sizes; the first line names the step as long as bytes leaves room for it.
Message result(int i, size_t bytes = 200) {
  std::string out = "output of step " + std::to_string(i) + "\n";
  out.resize(bytes, '.');
  return {.role = "tool", .content = out, .tool_call_id = "c" + std::to_string(i)};
}

// The head that paging keeps: two messages with a system prompt, one without. That makes the first
// index that can be paged 2 or 1.
state startState(bool system = true) {
  state st;
  st.manifest = Manifest{.model = "m", .system = system ? "be brief" : "", .task = "tidy the folder"};
  if (system) st.messages.push_back({.role = "system", .content = "be brief"});
  st.messages.push_back({.role = "user", .content = "tidy the folder"});
  return st;
}

// Each step adds two messages, so after startState() step i sits at index 2 + 2i when from is 0.
void addSteps(state& st, int from, int n, size_t bytes = 200) {
  for (int i = from; i < from + n; ++i) {
    st.messages.push_back(step(i));
    st.messages.push_back(result(i, bytes));
  }
}

TEST(Paging, ThresholdHeadAndSkips) {
  ScriptedModel model;
  PageRun run{.PageBytes = 0, .model = &model};
  // Exactly 80,000 bytes stay; 80,001 page.
  state st = startState();
  addSteps(st, 0, 8, 9000);
  // Eight steps hold 72,000 bytes of results plus the small calls. The last result is padded by
  // whatever is still short of 80,000, so the next check sits right on the threshold.
  st.messages.back().content.resize(st.messages.back().content.size() + 80000 - conversationSize(st.messages), 'x');
  ASSERT_EQ(conversationSize(st.messages), 80000);
  ASSERT_TRUE(maybePage(base::Background(), run, st));
  EXPECT_TRUE(model.asked.empty());
  st.messages.back().content += "x";
  const auto before = st.messages;
  ASSERT_TRUE(maybePage(base::Background(), run, st));
  ASSERT_EQ(model.asked.size(), 1u);
  EXPECT_TRUE(model.noThinking[0]);
  EXPECT_EQ(model.asked[0][0].content, kPageSystem);
  // Split: the first assistant message scanning down from len - 6 (index 12 of 18).
  EXPECT_EQ(st.pages, 1);
  // The summariser's own usage is added to the task's tokens.
  EXPECT_EQ(st.tokens, 15);
  ASSERT_EQ(st.messages.size(), 2u + 6u);
  EXPECT_EQ(st.messages[1].content, "tidy the folder" + std::string(kPageMark) + "summary of the steps");
  // Index 12 is step 5, so steps 5 to 7 stay as six messages and the ten messages of steps 0 to 4
  // go to st.paged. Splitting at an assistant message keeps a call and its result on the same
  // side.
  EXPECT_EQ(st.messages[2], before[12]);
  EXPECT_EQ(st.paged, std::vector<Message>(before.begin() + 2, before.begin() + 12));

  struct skipCase {
    const char* name;
    std::function<void(state&, PageRun&)> set;
  };
  // Each case changes one thing in a state that starts with 22 messages and at least 90,000 bytes
  // of results.
  const std::vector<skipCase> skips = {
      {"six messages after the head", [](state& s, PageRun&) { s.messages.resize(2 + 6); }},
      {"opencode", [](state& s, PageRun&) { s.manifest->tools = {"opencode"}; }},
      {"pending calls", [](state& s, PageRun&) { s.pending = {step(1).tool_calls[0]}; }},
      {"paging off", [](state& s, PageRun& r) { r.PageBytes = -1; }},
      {"no manifest", [](state& s, PageRun&) { s.manifest.reset(); }},
  };
  for (const auto& c : skips) {
    ScriptedModel m;
    PageRun r{.PageBytes = 0, .model = &m};
    state s = startState();
    addSteps(s, 0, 10, 9000);
    c.set(s, r);
    // Copied after the case's own change, so the comparison sees only what maybePage did.
    const auto msgs = s.messages;
    ASSERT_TRUE(maybePage(base::Background(), r, s)) << c.name;
    EXPECT_TRUE(m.asked.empty()) << c.name;
    EXPECT_EQ(s.messages, msgs) << c.name;
  }
  // Seven after the head page.
  ScriptedModel m7;
  state s7 = startState(false);
  // With one head message, a lone result at index 1 and three steps after it, the list has 8
  // messages. The split is 8 - 6 = 2, an assistant message, so exactly one message is paged.
  s7.messages.push_back(result(0, 30000));
  addSteps(s7, 1, 3, 30000);
  ASSERT_EQ(s7.messages.size(), 1u + 7u);
  ASSERT_TRUE(maybePage(base::Background(), {.model = &m7}, s7));
  EXPECT_EQ(s7.pages, 1);
}

TEST(Paging, FailedOrBlankSummariesChangeNothingAndLongOnesAreCut) {
  for (int c = 0; c < 2; ++c) {
    ScriptedModel model;
    // The first round makes the call fail; the second succeeds but answers only white space.
    model.fail = c == 0;
    model.summary = " \n\t";
    state st = startState();
    addSteps(st, 0, 10, 9000);
    const auto before = st.messages;
    ASSERT_TRUE(maybePage(base::Background(), {.model = &model}, st));
    EXPECT_EQ(st.messages, before);
    EXPECT_EQ(st.pages, 0);
    // The blank answer did report 15 tokens, yet they are not counted: an unused summary leaves
    // the whole state as it was.
    EXPECT_EQ(st.tokens, 0);
  }
  ScriptedModel model;
  // Trimming has to come before cutting. Were the two leading spaces counted, only 3,998 of the
  // letters would fit in the 4,000 characters expected below.
  model.summary = "  " + std::string(4001, 's') + "\n";
  state st = startState();
  addSteps(st, 0, 10, 9000);
  std::vector<std::string> hooked;
  PageRun run{.model = &model, .hook = [&](std::string_view w) -> base::Result<void> {
                hooked.emplace_back(w);
                return base::Error("hook says stop");
              }};
  auto r = maybePage(base::Background(), run, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hook says stop");
  EXPECT_EQ(hooked, std::vector<std::string>{"paged"});
  // The summary is in place although the hook failed: the page is applied before the hook runs,
  // and the error only travels on to the caller.
  EXPECT_EQ(st.summary, std::string(4000, 's') + "…");
}

TEST(Paging, PageInputLayout) {
  // The messages from index 2 on are an assistant message with text and a call, a blank one
  // without calls, a result and a user message. The blank one must leave no line in the output,
  // while the spaces around "thinking" are kept.
  state st = startState();
  st.summary = "before";
  st.manifest->task = std::string(2001, 't');
  st.messages.push_back({.role = "assistant", .content = "  thinking  ", .tool_calls = step(0).tool_calls});
  st.messages.push_back({.role = "assistant", .content = " ", .tool_calls = {}});
  st.messages.push_back(result(1, 30));
  st.messages.push_back({.role = "user", .content = "hi"});
  const std::string want = "Summary of the steps before these:\nbefore\n\nThe task: " + std::string(2000, 't') +
                           "…\n\nThe steps:\nagent:   thinking  \nagent ran shell: {\"command\":\"ls step0\"}\n"
                           "result: " + st.messages[4].content + "\nuser: hi\n";
  EXPECT_EQ(pageInput(st, 2, 6), want);
  // The per-piece budget: 60,000 / 200 = 300, raised to 400, keeps 66 characters at each end.
  state big = startState();
  // 100 steps make 200 messages, the range [2, 202) asked for below.
  addSteps(big, 0, 100, 1000);
  const std::string in = pageInput(big, 2, 202);
  EXPECT_NE(in.find("result: " + cutText(big.messages[3].content, 400) + "\n"), std::string::npos);
}

TEST(Paging, KeepPagedTrimsOldestFirst) {
  state st;
  const std::string mib(1 << 20, 'a');
  // The two runs of letters alone are 2 x 1,048,576 = 2,097,152 bytes, exactly kPagedBytes, so the
  // words in front push the total over and the older message goes.
  keepPaged(st, {{.role = "tool", .content = "first " + mib}, {.role = "tool", .content = "second " + mib}});
  EXPECT_EQ(st.paged.size(), 1u) << "two MiB and more than the overhead drop the oldest";
  EXPECT_EQ(st.paged[0].content.substr(0, 6), "second");
  keepPaged(st, {{.role = "assistant", .content = "third"}});
  ASSERT_EQ(st.paged.size(), 2u);
  // The surviving result has lost its assistant message to the trimming, so historySteps opens
  // step 1 for it and "third" becomes step 2.
  auto steps = historySteps(st.paged);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].line, 1);
  EXPECT_EQ(steps[1].text, "you: third\n");
  // Bounds out of range apply nothing.
  state s = startState();
  addSteps(s, 0, 2);
  const auto before = s.messages;
  // The state has six messages. The first range leaves no message before it to carry the summary,
  // the second is empty, and the third ends past the list.
  for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 3}, {3, 3}, {2, 7}}) {
    applyPage(s, from, to, "x", {1, 1, 2});
    EXPECT_EQ(s.messages, before);
    EXPECT_EQ(s.pages, 0);
  }
}

TEST(History, StepsAndAnswers) {
  state st;
  auto call = [](std::string args) { return ToolCall{.id = "h", .function = {"history", std::move(args)}}; };
  // Nothing is paged yet, so these also fix the order of the checks: a bad query is reported with
  // -1 before the answer that there are no earlier steps.
  EXPECT_EQ(historyCall(st, call(R"({"query":".,!"})")), (ExecResult{"the query has no words to look for", -1}));
  EXPECT_EQ(historyCall(st, call(R"({"query":" "})")), (ExecResult{"the arguments must be JSON with query", -1}));
  EXPECT_EQ(historyCall(st, call("nope")), (ExecResult{"the arguments must be JSON with query", -1}));
  EXPECT_EQ(historyCall(st, call(R"({"query":"ls"})")),
            (ExecResult{"no earlier steps were summarized away; everything is still in the conversation", 0}));

  st.paged = {{.role = "user", .content = "earlier"}};
  // The user message takes step 1, so step(i) is shown as earlier step i + 2; step(3) is therefore
  // number 5 below.
  for (int i = 0; i < 6; ++i) st.paged.push_back(step(i)), st.paged.push_back(result(i, 40));
  auto steps = historySteps(st.paged);
  ASSERT_EQ(steps.size(), 7u) << "a list that does not start with the agent opens a step of its own";
  EXPECT_EQ(steps[0].text, "user: earlier\n");
  EXPECT_EQ(steps[2].text, "you: checking\nyou ran shell: {\"command\":\"ls step1\"}\nresult: " + result(1, 40).content + "\n");

  auto r = historyCall(st, call(R"({"query":"output"})"));
  EXPECT_EQ(r.ExitCode, 0);
  // Six steps contain "output", but the answer holds at most four, and the first number counts the
  // steps shown.
  EXPECT_EQ(r.Output.substr(0, r.Output.find('\n')), "4 of 7 earlier steps match \"output\":");
  EXPECT_NE(r.Output.find("\n--- earlier step 2\nyou ran shell: {\"command\":\"ls step0\"}\n"), std::string::npos);
  auto one = historyCall(st, call(R"({"query":"step3"})"));
  EXPECT_EQ(one.Output, "1 of 7 earlier steps match \"step3\":\n--- earlier step 5\nyou: checking\nyou ran shell: {\"command\":\"ls step3\"}\nresult: " +
                            result(3, 40).content);
  EXPECT_EQ(historyCall(st, call(R"({"query":"zebra"})")), (ExecResult{"nothing in the 7 earlier steps matches \"zebra\"", 0}));
}

TEST(PagingReal, PagesLandInTheJournalAndReplayToTheSameState) {
  // The summary's wording depends on the server, so the checks compare the live state with the
  // replayed one instead of fixed text.
  rig::RealServer real(8192);
  ASSERT_TRUE(real.up());
  real.model.MaxTokens = 24;
  JournalRig j;
  PageRun run{.PageBytes = 2000, .model = &real.model, .journal = &*j.journal};

  // The run: every message it adds is journalled too ("msg", a kind of this test), so that
  // a replay meets them in order with the pages.
  state live = startState();
  auto add = [&](const Message& m) {
    live.messages.push_back(m);
    ASSERT_TRUE(j.journal->append(base::Background(), "msg", m.toJSON()));
  };
  for (int i = 0; i < 12; ++i) add(step(i)), add(result(i, 100));
  // The low limit of 2,000 bytes lets twelve short steps trigger a page. The steps added after it
  // make the second page summarise a conversation that already carries a summary.
  ASSERT_TRUE(maybePage(base::Background(), run, live));
  ASSERT_EQ(live.pages, 1) << "the tiny model's summary was blank";
  for (int i = 12; i < 24; ++i) add(step(i)), add(result(i, 100));
  ASSERT_TRUE(maybePage(base::Background(), run, live));
  ASSERT_EQ(live.pages, 2) << live.summary;
  // The second summary replaces the first, so the task message holds one mark and one summary
  // however often the task pages.
  EXPECT_EQ(live.messages[1].content, "tidy the folder" + std::string(kPageMark) + live.summary);

  state replayed = startState();
  int pages = 0;
  // The from and to of a page refer to the list as it stood when the page was made, so entries
  // must be applied strictly in journal order.
  for (const auto& e : j.entries()) {
    auto body = nlohmann::ordered_json::parse(e.Body.bytes());
    if (e.Kind == "msg") {
      Message m;
      ASSERT_TRUE(base::json::Decode(e.Body.bytes(), m));
      replayed.messages.push_back(m);
    } else if (e.Kind == "page") {
      ++pages;
      std::vector<std::string> keys;
      // ordered_json keeps the keys as they were written, whereas plain nlohmann::json would sort
      // them and hide a change of order.
      for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "summary", "usage"}));
      EXPECT_EQ(body["from"], 2);
      EXPECT_GT(body["usage"]["total_tokens"].get<int>(), 0);
      Usage u;
      ASSERT_TRUE(base::json::Decode(body["usage"].dump(), u));
      applyPage(replayed, body["from"], body["to"], body["summary"], u);
    }
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(replayed.messages, live.messages);
  EXPECT_EQ(replayed.summary, live.summary);
  EXPECT_EQ(replayed.pages, live.pages);
  EXPECT_EQ(replayed.tokens, live.tokens);
  EXPECT_EQ(replayed.paged, live.paged);
  EXPECT_GT(live.tokens, 0);
}

}  // namespace
}  // namespace agent
