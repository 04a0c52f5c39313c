// Fitting a conversation into the model's context and repairing unusable replies, with
// the real llama-server where it can say what is needed and the gateway stand-in where a
// server must be made to say it on cue.
#include "agent/tools/context_fit.h"

#include <gtest/gtest.h>

#include "agent/task/text.h"
#include "agent/tools/model_rig_test.h"

namespace agent {
namespace {

using rig::json;

// The helpers share the id "c", so a tool result built here matches the shell call placed before
// it.
Message tool(std::string content) { return {.role = "tool", .content = std::move(content), .tool_call_id = "c"}; }
Message assistant(std::string content, std::vector<ToolCall> calls = {}) {
  return {.role = "assistant", .content = std::move(content), .tool_calls = std::move(calls)};
}
ToolCall shellCall(std::string args) { return {.id = "c", .function = {"shell", std::move(args)}}; }

TEST(CutText, KeepsBothEndsInCharacters) {
  const std::string t601(601, 'a');
  // 2 * (600 / 6) = 200 characters is the longest text returned whole.
  EXPECT_EQ(cutText(std::string(200, 'a'), 600), std::string(200, 'a'));
  EXPECT_EQ(cutText(t601, 600),
            std::string(100, 'a') + "\n[... 401 characters left out to save context ...]\n" + std::string(100, 'a'));
  // Characters, not bytes: 13 three-byte characters with n = 12 keep two at each end.
  EXPECT_EQ(cutText("一二三四五六七八九十百千万", 12), "一二\n[... 9 characters left out to save context ...]\n千万");
}

TEST(FitMessages, CutsOldestAndNeverTheHead) {
  const std::string big(601, 'r');
  // Both head messages are far over the 600-byte limit, so only their place at the front and their
  // roles keep them whole.
  std::vector<Message> list = {{.role = "system", .content = std::string(5000, 's')},
                               {.role = "user", .content = std::string(5000, 'u')},
                               assistant("", {shellCall(std::string(301, 'x'))}),
                               tool(big),
                               assistant("", {shellCall(std::string(300, 'y'))}),
                               tool(std::string(600, 'z')),
                               assistant(std::string(700, 'w')),
                               tool(big),
                               assistant(std::string(700, 'v'))};
  const auto before = list;
  // A budget of 1 cannot be met, so both passes run to their ends. With h = 2 and n = 9, the first
  // covers indexes 2 to 4 and the second 2 to 7.
  auto fitted = fitMessages(list, 1);
  EXPECT_EQ(list, before) << "the caller's list is never changed";
  EXPECT_EQ(fitted[0], before[0]);
  EXPECT_EQ(fitted[1], before[1]);
  // 301 bytes is one over the limit for arguments. Parsing the replacement also proves that it is
  // still valid JSON.
  EXPECT_EQ(json::parse(fitted[2].tool_calls[0].function.arguments),
            (json{{"cut", "an earlier call of 301 bytes, left out to save context; its result follows"}}));
  EXPECT_EQ(fitted[3].content, cutText(big, 600));
  EXPECT_EQ(fitted[4].tool_calls[0].function.arguments, std::string(300, 'y'));  // 300 bytes stay
  EXPECT_EQ(fitted[5].content, std::string(600, 'z'));                            // 600 bytes stay
  // Index 6 lies among the last four messages, so only the second pass cuts it.
  EXPECT_EQ(fitted[6].content, cutText(std::string(700, 'w'), 600));
  EXPECT_EQ(fitted[7].content, cutText(big, 600)) << "pass 2 reaches all but the last";
  EXPECT_EQ(fitted[8], before[8]) << "the last message stays";

  // Within the budget: the list itself.
  EXPECT_EQ(fitMessages(list, conversationSize(list)), list);
  // Only system and user messages: nothing to cut, whatever the budget.
  std::vector<Message> head = {{.role = "system", .content = std::string(900, 's')},
                               {.role = "user", .content = std::string(900, 'u')},
                               {.role = "user", .content = std::string(900, 'u')}};
  EXPECT_EQ(fitMessages(head, 10), head);
}

TEST(FitMessages, StopsOnceWithinBudget) {
  std::vector<Message> list = {{.role = "user", .content = "t"}};
  // Single-byte letters make characters and bytes equal, so every result shrinks by the same
  // amount.
  for (int i = 0; i < 6; ++i) list.push_back(tool(std::string(1000, 'a' + i)));
  // A budget that two cuts meet leaves the third result whole.
  const int64_t full = conversationSize(list);
  // The cut text is 200 kept characters plus a 51-byte marker, 251 bytes, so each cut saves 749.
  const int64_t saved = 1000 - int64_t(cutText(std::string(1000, 'a'), 600).size());
  // The full size is 17 + 6 * 1016 = 6113 and the budget 6113 - 1498 = 4615. With h = 1 and n = 7
  // the first pass cuts indexes 1 and 2; the second then finds the budget met and returns at once.
  auto fitted = fitMessages(list, full - 2 * saved);
  EXPECT_NE(fitted[1].content, list[1].content);
  EXPECT_NE(fitted[2].content, list[2].content);
  EXPECT_EQ(fitted[3].content, list[3].content);
  // Landing exactly on the budget shows that an equal size counts as fitting.
  EXPECT_EQ(conversationSize(fitted), full - 2 * saved);
}

TEST(Fitting, ConversationSizeCountsBytes) {
  std::vector<Message> list = {{.role = "user", .content = "é"}, assistant("ab", {shellCall("{}")})};
  // "é" is one character but two bytes in UTF-8. The call adds 5 for "shell", 2 for "{}" and 32
  // fixed, so the total is 75; roles and ids are not counted.
  EXPECT_EQ(conversationSize(list), (2 + 16) + (2 + 16) + (5 + 2 + 32));
}

TEST(Fitting, TooLongAndCutReply) {
  // One message for each of the three substrings tooLong looks for, with other text around them
  // because errors arrive wrapped.
  for (const char* t : {"model call: 400 Bad Request: {\"code\":\"context_length_exceeded\"}", "x exceed_context_size y",
                        "request (9 tokens) exceeds the available context size"}) {
    EXPECT_TRUE(tooLong(base::Error(t))) << t;
  }
  EXPECT_FALSE(tooLong(base::Error("model call: 500 Internal Server Error: boom")));
  Message cut = assistant("half");
  cut.Cut = true;
  EXPECT_EQ(cutReply(std::nullopt, cut), kCutReplyNote);
  // The same cut reply, now with a tool call: the call alone turns the note off.
  Message cutCalls = cut;
  cutCalls.tool_calls = {shellCall("{}")};
  EXPECT_EQ(cutReply(std::nullopt, cutCalls), "");
  EXPECT_EQ(cutReply(std::nullopt, assistant("whole")), "");
  EXPECT_EQ(cutReply(base::Error("model call: 500: Failed to parse tool call arguments as JSON"), {}),
            kUnreadableCallNote);
  // An error decides first: with an unrelated one, even a reply marked Cut gets no note.
  EXPECT_EQ(cutReply(base::Error("model call: 500: other"), cut), "");
}

TEST(FittingStandin, UnreadableCallIsRepairedWithOneNoteAndNoThinking) {
  rig::Standin s;
  s.script(500, json{{"error", {{"message", "Failed to parse tool call arguments as JSON"}}}});
  s.script(200, rig::answer({{"role", "assistant"}, {"content", "done"}}, "stop", 7));
  const std::vector<Message> given = {{.role = "user", .content = "write the file"}};
  auto r = completeFitting(base::Background(), s.model, "m", given, {});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.message.content, "done");
  // The failed first call adds no usage, so the total is that of the second call alone.
  EXPECT_EQ(r.usage.total_tokens, 7);
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Thinking is turned off for the repair only; the first request leaves the setting out.
  EXPECT_FALSE(reqs[0].contains("chat_template_kwargs"));
  EXPECT_EQ(reqs[1]["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  // The given message plus the note, with nothing of the failed attempt.
  ASSERT_EQ(reqs[1]["messages"].size(), 2u);
  EXPECT_EQ(reqs[1]["messages"][1], (json{{"role", "user"}, {"content", kUnreadableCallNote}}));
}

TEST(FittingStandin, CutRepliesRepairedAtMostTwiceEachWithItsOwnNote) {
  rig::Standin s;
  s.script(200, rig::answer({{"role", "assistant"}, {"content", "par"}}, "length", 10), 3);
  const std::vector<Message> given = {{.role = "user", .content = "go"}};
  auto r = completeFitting(base::Background(), s.model, "m", given, {});
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.message.Cut) << "after two repairs the last reply is returned as it is";
  // Three calls of 10 tokens each: the first and both repairs are counted.
  EXPECT_EQ(r.usage.total_tokens, 30);
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    // Had the first note been kept, the second repair would send three messages.
    ASSERT_EQ(reqs[i]["messages"].size(), 2u) << "notes are not carried over";
    EXPECT_EQ(reqs[i]["messages"][1]["content"], kCutReplyNote);
  }
}

TEST(FittingStandin, CutReplyWithToolCallsIsNotRepaired) {
  rig::Standin s;
  json msg = {{"role", "assistant"},
              {"content", ""},
              {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "shell"}, {"arguments", "{}"}}}}}}};
  // The "length" finish sets Cut as in the test above, but the tool call keeps cutReply from
  // returning a note.
  s.script(200, rig::answer(msg, "length", 5));
  auto r = completeFitting(base::Background(), s.model, "m", {{.role = "user", .content = "go"}}, {});
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.message.Cut);
  ASSERT_EQ(r.message.tool_calls.size(), 1u);
  // One request shows that neither the fitting retries nor the repairs ran.
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST(FittingStandin, OtherErrorsReturnAtOnce) {
  rig::Standin s;
  // This error is neither a too-long refusal nor an unreadable call, so both loops end before a
  // second request.
  s.script(500, json{{"error", "boom"}});
  auto r = completeFitting(base::Background(), s.model, "m", {{.role = "user", .content = "go"}}, {});
  ASSERT_TRUE(r.error);
  // Only the start is compared, leaving the rest of the error text free to change.
  EXPECT_EQ(r.error->message().substr(0, 36), "model call: 500 Internal Server Erro");
  EXPECT_EQ(s.requests().size(), 1u);
}

// A conversation of about 45,000 bytes: the head, then steps with long tool results.
std::vector<Message> longConversation() {
  std::vector<Message> list = {{.role = "system", .content = "You are a careful agent."},
                               {.role = "user", .content = "Count the lines."}};
  // Each output reaches 3003 bytes, so a step measures 3003 + 88 and the whole list 46,437.
  for (int i = 0; i < 15; ++i) {
    // The arguments are 19 bytes, far below the 300 limit, so in this conversation only tool
    // results get cut.
    list.push_back(assistant("", {{.id = "c" + std::to_string(i), .function = {"shell", R"({"command":"cat f"})"}}}));
    std::string out;
    while (out.size() < 3000) out += "line " + std::to_string(out.size()) + " of the file\n";
    list.push_back({.role = "tool", .content = out, .tool_call_id = "c" + std::to_string(i)});
  }
  return list;
}

TEST(FittingReal, TooLongIsRetriedWithinBudgetsUntilAnswered) {
  rig::RealServer real(16384);
  ASSERT_TRUE(real.up());
  // Two tokens make the reply stop at the limit almost at once, which the repair half of this test
  // relies on.
  real.model.MaxTokens = 2;
  const auto given = longConversation();
  ASSERT_GT(conversationSize(given), 40000);
  const auto before = given;

  // The server refuses the whole list and the 30,000-byte copy with its own text.
  auto whole = real.model.Complete(base::Background(), "m", given, {});
  ASSERT_FALSE(whole);
  EXPECT_TRUE(tooLong(whole.error())) << whole.error().message();
  // Each cut saves 2751 bytes: six bring the list to 29,931 for this budget, and twelve bring it
  // to 13,425 for the next.
  EXPECT_FALSE(real.model.Complete(base::Background(), "m", fitMessages(given, 30000), {}));
  auto small = real.model.Complete(base::Background(), "m", fitMessages(given, 15000), {});
  ASSERT_TRUE(small) << small.error().message();

  auto r = completeFit(base::Background(), real.model, "m", given, {});
  ASSERT_FALSE(r.error) << r.error->message();
  // Refused attempts add no usage, so the result must equal that of the direct call with the
  // smaller copy.
  EXPECT_EQ(r.usage, small->usage) << "the 15,000-byte copy is the one answered";
  EXPECT_EQ(given, before);

  // Cut at max_tokens without tool calls: two repairs, each counted, then the cut reply.
  auto fitted = completeFitting(base::Background(), real.model, "m", given, {});
  ASSERT_FALSE(fitted.error) << fitted.error->message();
  EXPECT_TRUE(fitted.message.Cut);
  std::vector<Message> repaired = given;
  repaired.push_back({.role = "user", .content = std::string(kCutReplyNote)});
  // Rebuilds by hand the request a repair ends up sending: the note is added first, then the list
  // is fitted, with thinking off.
  auto repair = real.model.Complete(WithNoThinking(base::Background()), "m", fitMessages(repaired, 15000), {});
  ASSERT_TRUE(repair) << repair.error().message();
  // Both repairs send the same messages, so one measured call is counted twice.
  EXPECT_EQ(fitted.usage.total_tokens, small->usage.total_tokens + 2 * repair->usage.total_tokens);
  EXPECT_EQ(given, before);
}

}  // namespace
}  // namespace agent
