/*
 * Checks the body helpers against fixed inputs, mostly as tables of named cases run in a loop, so
 * that a failure tells which case broke. The context sizes depend on the byte count, and bodyOf
 * therefore pads a body to an exact length. The message merging is compared as parsed JSON where a
 * change is due, and as raw text where the body must come back untouched.
 */
#include "client/engines/chat_body.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace client {
namespace {

using nlohmann::ordered_json;

// A JSON body of exactly `size` bytes with the given members before the padding.
std::string bodyOf(size_t size, const std::string& members) {
  // The padding fills what the head and tail leave over, so size must be at least their sum; the
  // check reports a smaller one.
  std::string head = "{" + members + (members.empty() ? "" : ",") + "\"pad\":\"";
  std::string tail = "\"}";
  EXPECT_GE(size, head.size() + tail.size());
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(CtxForBody, WorkedFigures) {
  // The empty body gives (0 + 8192) * 5 / 4 = 10240, hence 16384. For 40000 bytes it is (13333 +
  // 8192) * 5 / 4 = 26906, hence 32768. For 3000000 bytes it is 1260240, which the upper limit
  // cuts to 1048576. With limits 10 and 8000 the larger gives 22500 and 32768; the smaller would
  // have given 16384.
  struct Case {
    std::string name, body;
    int want;
  } cases[] = {
      {"empty body", "", 16384},
      {"30000 bytes, max_tokens 1000", bodyOf(30000, R"("max_tokens":1000)"), 16384},
      {"3 tools, 10 bytes", R"({"tools":[1,2,3]})", 65536},
      {"40000 bytes, max_completion_tokens 20000 counts as 8192",
       bodyOf(40000, R"("max_completion_tokens":20000)"), 32768},
      {"3000000 bytes", std::string(3'000'000, 'x'), 1 << 20},
      {"the larger limit counts", bodyOf(30000, R"("max_tokens":10,"max_completion_tokens":8000)"), 32768},
      {"a member of the wrong type leaves the body unread", R"({"tools":[1,2,3],"max_tokens":"many"})", 16384},
  };
  for (const auto& c : cases) EXPECT_EQ(ctxForBody(c.body), c.want) << c.name;
}

TEST(SystemFirst, MergesSystemMessagesIntoTheFirstPlace) {
  struct Case {
    std::string name, messages, want;
  } cases[] = {
      {"system after user", R"([{"role":"user","content":"hi"},{"role":"system","content":"S"}])",
       R"([{"role":"system","content":"S"},{"role":"user","content":"hi"}])"},
      {"two systems around a user",
       R"([{"role":"system","content":"A"},{"role":"user","content":"hi"},{"role":"system","content":"B"}])",
       R"([{"role":"system","content":"A\n\nB"},{"role":"user","content":"hi"}])"},
      {"developer becomes system", R"([{"role":"developer","content":"D"},{"role":"user","content":"hi"}])",
       R"([{"role":"system","content":"D"},{"role":"user","content":"hi"}])"},
      {"an empty system message is dropped", R"([{"role":"user","content":"hi"},{"role":"system","content":""}])",
       R"([{"role":"user","content":"hi"}])"},
      {"a system text made of parts",
       R"([{"role":"user","content":"hi"},{"role":"system","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
       R"([{"role":"system","content":"a\nb"},{"role":"user","content":"hi"}])"},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"model":"m","messages":)" + c.messages + R"(,"stream":true})";
    // With exceptions turned off, a broken result becomes a discarded value, which the next check
    // reports under the case's name.
    auto got = ordered_json::parse(systemFirst(body), nullptr, false);
    ASSERT_TRUE(got.is_object()) << c.name;
    EXPECT_EQ(got["messages"], ordered_json::parse(c.want)) << c.name;
    EXPECT_EQ(got["model"], "m") << c.name << ": other members stay";
    EXPECT_EQ(got["stream"], true) << c.name;
  }
}

TEST(SystemFirst, LeavesOtherBodiesByteForByte) {
  // The first body is already in order, and its odd spacing and 1.50 would show any rewriting. The
  // last has a system message to move, but the loose string in the list keeps the whole body as it
  // is.
  const std::string cases[] = {
      R"({"messages": [ {"role":"system","content":"S"}, {"role":"user","content":"hi"} ], "x": 1.50})",
      R"({"messages":[{"role":"user","content":"hi"}]})",
      "not json",
      R"({"messages":"text"})",
      R"({"messages":[{"role":"user","content":"hi"},"loose",{"role":"system","content":"S"}]})",
  };
  for (const auto& body : cases) EXPECT_EQ(systemFirst(body), body);
}

TEST(MsgText, TextPartsOnly) {
  EXPECT_EQ(msgText("plain"), "plain");
  // The image part has no text and the loose string is not an object; both are skipped without
  // leaving an extra line break.
  auto parts = ordered_json::parse(
      R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:"}},"loose",{"type":"text","text":"b"}])");
  EXPECT_EQ(msgText(parts), "a\nb");
  EXPECT_EQ(msgText(ordered_json(42)), "");
  EXPECT_EQ(msgText(ordered_json()), "");
}

TEST(ModelOf, TheModelTextOrNothing) {
  EXPECT_EQ(modelOf(R"({"model":"qwen3:8b","messages":[]})"), "qwen3:8b");
  // A model of the wrong type is treated like a missing one.
  EXPECT_EQ(modelOf(R"({"model":7})"), "");
  EXPECT_EQ(modelOf("[]"), "");
}

}  // namespace
}  // namespace client
