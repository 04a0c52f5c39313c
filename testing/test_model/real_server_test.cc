// The tiny model in the real llama-server: it loads, answers plain and streamed chats
// with llama.cpp's own usage and timing records, and its vocabulary gives word pieces.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/strings.h"
#include "testing/test_model/real_llama.h"

namespace testmodel {
namespace {

using nlohmann::json;

json post(const std::string& url, const json& body, int* status = nullptr) {
  base::http::Client http;
  auto r = http.Post(base::Background(), url, "application/json", body.dump());
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  if (status) *status = r->status();
  auto text = r->ReadAll();
  return text ? json::parse(*text, nullptr, false) : json();
}

// The "data:" payloads of a streamed answer, "[DONE]" included.
std::vector<std::string> events(const std::string& url, const json& body) {
  base::http::Client http;
  auto r = http.Post(base::Background(), url, "application/json", body.dump());
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  EXPECT_EQ(r->status(), 200);
  std::vector<std::string> out;
  const std::string text = r->ReadAll().value_or("");
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.starts_with("data: ")) out.emplace_back(line.substr(6));
  }
  return out;
}

struct RealServer : ::testing::Test {
  static void SetUpTestSuite() { QuietThreads(); }
};

TEST_F(RealServer, AnswersLoadingWith503ThenHealthy) {
  std::vector<int> seen;
  auto s = StartServer(TestModel(), {"-c", "1024"}, "", &seen);
  ASSERT_TRUE(s) << s.error().message();
  // Until the model is in, the port is either closed or answers 503; never anything else.
  // The listener opens before the model loads, so the first answers are 503.
  EXPECT_EQ(seen, std::vector<int>{503});
}

TEST_F(RealServer, ChatsPlainAndStreamedWithItsOwnRecords) {
  auto s = StartServer(TestModel(), {"-c", "1024", "--alias", "tiny"});
  ASSERT_TRUE(s) << s.error().message();
  const json ask = {{"model", "tiny"},
                    {"temperature", 0},
                    {"max_tokens", 12},
                    {"messages", {{{"role", "user"}, {"content", "Say hello."}}}}};
  int status = 0;
  const json plain = post(s->url + "/v1/chat/completions", ask, &status);
  ASSERT_EQ(status, 200) << plain;
  EXPECT_EQ(plain["model"], "tiny");
  EXPECT_EQ(plain["object"], "chat.completion");
  EXPECT_EQ(plain["usage"]["completion_tokens"], 12);
  EXPECT_EQ(plain["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(plain["usage"]["total_tokens"],
            plain["usage"]["prompt_tokens"].get<int>() + plain["usage"]["completion_tokens"].get<int>());
  EXPECT_EQ(plain["timings"]["predicted_n"], 12);
  EXPECT_GT(plain["timings"]["predicted_per_second"].get<double>(), 0);

  json streamed = ask;
  streamed["stream"] = true;
  auto ev = events(s->url + "/v1/chat/completions", streamed);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.back(), "[DONE]");
  std::string text;
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    json e = json::parse(ev[i], nullptr, false);
    ASSERT_TRUE(e.is_object()) << i << ": [" << ev[i] << "]";
    // The first delta names the role with a null content.
    if (e["choices"].empty()) continue;
    const json& content = e["choices"][0]["delta"]["content"];
    if (content.is_string()) text += content.get<std::string>();
  }
  // Greedy decoding of the same prompt: the same text either way.
  EXPECT_EQ(json(text), plain["choices"][0]["message"]["content"]);
  // Unlike the stand-in, the real server ends with a choice of its own (the finish reason)
  // and sends usage only when asked; its timings ride on that last event.
  const json last = json::parse(ev[ev.size() - 2], nullptr, false);
  EXPECT_EQ(last["choices"][0]["finish_reason"], "length");
  EXPECT_FALSE(last.contains("usage"));
  EXPECT_EQ(last["timings"]["predicted_n"], 12);
  EXPECT_GT(last["timings"]["predicted_per_second"].get<double>(), 0);

  streamed["stream_options"] = {{"include_usage", true}};
  ev = events(s->url + "/v1/chat/completions", streamed);
  ASSERT_GE(ev.size(), 2u);
  const json withUsage = json::parse(ev[ev.size() - 2], nullptr, false);
  EXPECT_TRUE(withUsage["choices"].empty()) << withUsage;
  EXPECT_EQ(withUsage["usage"]["completion_tokens"], 12);
}

TEST_F(RealServer, TheBenchSentenceEncodesToWordPieces) {
  auto s = StartServer(TestModel(), {"-c", "1024"});
  ASSERT_TRUE(s) << s.error().message();
  std::string bench;
  for (int i = 0; i < 50; ++i) bench += "The quick brown fox jumps over the lazy dog. ";
  ASSERT_EQ(bench.size(), 2250u);
  const json tokens = post(s->url + "/tokenize", {{"content", bench}, {"with_pieces", true}})["tokens"];
  // Eleven pieces a sentence: nine words, the full stop and the closing space.
  EXPECT_GE(tokens.size(), 450u);
  EXPECT_LE(tokens.size(), 600u);
  std::vector<std::string> first;
  for (size_t i = 0; i < 10 && i < tokens.size(); ++i) first.push_back(tokens[i]["piece"]);
  EXPECT_EQ(first, (std::vector<std::string>{" The", " quick", " brown", " fox", " jumps", " over", " the", " lazy",
                                             " dog", "."}));
}

}  // namespace
}  // namespace testmodel
