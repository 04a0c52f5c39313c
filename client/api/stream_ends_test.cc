// How each dialect ends a local engine's stream that carries a line over 8 MiB: never like
// a finished answer, but with its own error ending after what had arrived.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "client/api/api_rig_test.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// The endings compare this text whole. It must contain neither "before " nor "after", because the
// test searches the entire body, error included, for those words.
constexpr const char* kCause = "the answer stream broke off: a line of the answer is longer than 8 MiB";

// The JSON of every NDJSON line, or of the "data:" line of every event; with its name.
std::vector<std::pair<std::string, json>> records(const std::string& body, bool events) {
  std::vector<std::pair<std::string, json>> out;
  if (!events) {
    for (const auto& l : base::Split(body, "\n")) {
      // Split leaves an empty piece after the last newline, which is skipped. Parsing without
      // exceptions turns a broken line into a discarded value, so it fails a comparison instead of
      // throwing.
      if (!l.empty()) out.emplace_back("", json::parse(l, nullptr, false));
    }
    return out;
  }
  for (const auto& block : base::Split(body, "\n\n")) {
    auto lines = base::Split(block, "\n");
    // Blocks that do not open with an event name are left out, among them the empty piece after
    // the last separator. The offsets 7 and 6 below are the lengths of "event: " and "data: ".
    if (lines.size() >= 2 && lines[0].starts_with("event: ")) {
      out.emplace_back(lines[0].substr(7), json::parse(lines[1].substr(6), nullptr, false));
    }
  }
  return out;
}

TEST(StreamEnds, ALineOver8MiBEndsEachDialectWithItsError) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(file + ".standin.json", R"({"big_line_mib": 9})", 0644));
  // The outer braces hold a single object and not a key with its value, so nlohmann makes them an
  // array of one message, as the chat bodies need.
  const json user = {{{"role", "user"}, {"content", "hi"}}};
  struct row {
    const char* what;
    std::string path;
    json body;
    bool events;
    std::string firstText;  // the text that arrived before the long line
    std::function<void(const std::vector<std::pair<std::string, json>>&)> ending;
  } rows[] = {
      {"ollama chat", "/api/chat", {{"model", "tiny"}, {"messages", user}}, false, "before ",
       [](const auto& out) {
         // The whole last line is compared, so the error may not carry further fields such as
         // "done".
         EXPECT_EQ(out.back().second, (json{{"error", kCause}}));
         for (const auto& [_, l] : out) EXPECT_NE(l.value("done", false), true);
       }},
      {"ollama raw generate", "/api/generate", {{"model", "tiny"}, {"prompt", "x"}, {"raw", true}}, false, "before ",
       [](const auto& out) {
         EXPECT_EQ(out.back().second, (json{{"error", kCause}}));
         for (const auto& [_, l] : out) EXPECT_NE(l.value("done", false), true);
       }},
      {"responses", "/v1/responses", {{"model", "tiny"}, {"stream", true}, {"input", "hi"}}, true, "before ",
       [](const auto& out) {
         // Here the cause sits inside the response object of a failed event, and no completed
         // event may appear anywhere in the stream.
         EXPECT_EQ(out.back().first, "response.failed");
         EXPECT_EQ(out.back().second["response"]["error"], (json{{"code", "server_error"}, {"message", kCause}}));
         for (const auto& [name, _] : out) EXPECT_NE(name, "response.completed");
       }},
      {"anthropic", "/v1/messages", {{"model", "tiny"}, {"max_tokens", 8}, {"stream", true}, {"messages", user}}, true, "before ",
       [](const auto& out) {
         // The error event takes the place of message_stop, which would tell a client that the
         // answer is whole.
         EXPECT_EQ(out.back().first, "error");
         EXPECT_EQ(out.back().second["error"], (json{{"type", "api_error"}, {"message", kCause}}));
         for (const auto& [name, _] : out) EXPECT_NE(name, "message_stop");
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = rig.post(r.path, r.body);
    // Text has already gone out when the long line turns up, so the status stays 200 and the
    // failure can be told only within the stream.
    ASSERT_EQ(got.status, 200) << got.body.substr(0, 300);
    EXPECT_LT(got.body.size(), size_t(1) << 20) << "the long line is not passed on";
    EXPECT_NE(got.body.find(r.firstText), std::string::npos) << "what came before it is";
    EXPECT_EQ(got.body.find("after"), std::string::npos) << "nothing after it is";
    auto out = records(got.body, r.events);
    // The endings call out.back(), which is undefined on an empty vector, so the test stops here
    // if nothing was parsed.
    ASSERT_FALSE(out.empty());
    r.ending(out);
  }
}

}  // namespace
}  // namespace client
