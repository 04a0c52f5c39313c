// Raw and fill-in-the-middle generate: the upstream request of each road, the two answer
// forms, the network-only refusal, and a raw completion through the network.
#include "client/api/ollama_raw.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "client/api/api_rig_test.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// Whole bodies are compared, so a field that should have been dropped, such as "system" or
// "images", fails the test just as a missing one does.
TEST(RawUpstream, InfillOrTextCompletion) {
  const json infill = {{"model", "m"}, {"prompt", "def f("}, {"suffix", "):\n"}, {"system", "S"}, {"images", {"QQ=="}},
                       {"options", {{"num_predict", 64}}}};
  auto up = rawUpstream(infill, true);
  EXPECT_EQ(up.path, "/infill");
  EXPECT_EQ(json::parse(up.body), (json{{"model", "m"}, {"stream", true}, {"n_predict", 64}, {"input_prefix", "def f("},
                           {"input_suffix", "):\n"}, {"prompt", ""}}));

  // A suffix that is not text still takes this road, as a raw completion.
  up = rawUpstream({{"model", "m"}, {"prompt", "x"}, {"suffix", 5}, {"system", "S"}, {"options", {{"num_predict", 8}}}}, false);
  EXPECT_EQ(up.path, "/v1/completions");
  EXPECT_EQ(json::parse(up.body), (json{{"model", "m"}, {"stream", false}, {"max_tokens", 8}, {"prompt", "x"}}));
}

TEST(RawChunk, ReadsBothForms) {
  // One chunk and what must come of it. "want" lists the prompt count, the generated count and the
  // finish reason, so {10, 64, "length"} stands for tokens_evaluated 10, tokens_predicted 64 and a
  // stop at the limit.
  struct row {
    const char* what;
    std::string chunk;
    bool ok;
    std::string text;
    rawCounters want;
  } rows[] = {
      {"infill, last", R"({"content":"x","stop":true,"stop_type":"limit","tokens_predicted":64,"tokens_evaluated":10})", true,
       "x", {10, 64, "length"}},
      {"infill, a piece", R"({"content":"y","stop":false,"tokens_predicted":3})", true, "y", {0, 0, "stop"}},
      {"text completion", R"({"choices":[{"text":"z","finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})",
       true, "z", {4, 2, "stop"}},
      {"not JSON", "{", false, "", {0, 0, "stop"}},
      {"another shape", "[1]", true, "", {0, 0, "stop"}},
  };
  for (const row& r : rows) {
    // Fresh for each row: a row whose chunk carries no counters must show the defaults 0, 0 and
    // "stop", not what the row before left.
    rawCounters c;
    std::string text;
    EXPECT_EQ(readRawChunk(r.chunk, c, text), r.ok) << r.what;
    EXPECT_EQ(text, r.text) << r.what;
    EXPECT_EQ(c.prompt, r.want.prompt) << r.what;
    EXPECT_EQ(c.generated, r.want.generated) << r.what;
    EXPECT_EQ(c.finish, r.want.finish) << r.what;
  }
}

TEST(OllamaRaw, NetworkRoadsAndTheInfillRefusal) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  // "net" is not a model on this computer, so the suffix alone is enough to have the request
  // refused.
  auto refused = rig.post("/api/generate", {{"model", "net"}, {"prompt", "a"}, {"suffix", "b"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), (json{{"error", "suffix (fill in the middle) works only with a model on this computer"}}));
  // The refusal comes before sending, so no infill request may have been seen.
  EXPECT_TRUE(rig.seen("/infill").empty());

  std::string sse;
  // Two events with text, then one with empty text that carries the finish reason and the usage,
  // then the end mark.
  for (const char* piece : {"He", "llo"}) sse += "data: " + json{{"choices", {{{"text", piece}}}}}.dump() + "\n\n";
  sse += "data: " + json{{"choices", {{{"text", ""}, {"finish_reason", "length"}}}}, {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}}.dump() + "\n\n";
  sse += "data: [DONE]\n\n";
  testing::Script(rig.gateway, {{"path", "/v1/completions"}, {"body", sse}, {"content_type", "text/event-stream"}});
  auto got = rig.post("/api/generate", {{"model", "net"}, {"prompt", "x"}, {"raw", true}, {"system", "S"}});
  ASSERT_EQ(got.status, 200) << got.body;
  std::vector<json> lines;
  for (const auto& l : base::Split(got.body, "\n")) {
    if (!l.empty()) lines.push_back(json::parse(l));
  }
  // Two pieces and the final line. The event with empty text and the end mark produce no lines of
  // their own.
  ASSERT_EQ(lines.size(), 3u) << got.body;
  EXPECT_EQ(lines[0]["response"], "He");
  EXPECT_FALSE(lines[0].contains("thinking"));
  EXPECT_EQ(lines[2]["done"], true);
  // "length" and the count 2 came in the event that wrote no line; they reach the final one
  // through the shared counters.
  EXPECT_EQ(lines[2]["done_reason"], "length");
  EXPECT_EQ(lines[2]["eval_count"], 2);
  const json sent = json::parse(rig.seen("/v1/completions")[0]["body"].get<std::string>());
  EXPECT_EQ(sent["prompt"], "x");
  EXPECT_FALSE(sent.contains("messages"));

  // With "stream" false the answer is read whole before a status is sent, so a body that is not
  // JSON can still become a 502.
  testing::Script(rig.gateway, {{"path", "/v1/completions"}, {"body", "not json"}});
  auto bad = rig.post("/api/generate", {{"model", "net"}, {"prompt", "x"}, {"raw", true}, {"stream", false}});
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.json(), (json{{"error", "unreadable answer"}}));
}

TEST(OllamaRaw, InfillRunsOnTheLocalEngine) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  // Four bytes are enough for a model file here; what matters is that "tiny" is found on this
  // computer, so that infill is allowed.
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  const json req = {{"model", "tiny"}, {"prompt", "def add(a, b):\n"}, {"suffix", "\nprint(add(1, 2))\n"},
                    {"system", "S"}, {"options", {{"num_predict", 64}}}};
  auto got = rig.post("/api/generate", req);
  ASSERT_EQ(got.status, 200) << got.body;
  // The request body the engine received, left beside the model file. If it is missing, the
  // comparison below fails on null instead of the parse throwing.
  const json sent = json::parse(base::fs::ReadFile(file + ".infill.json").value_or("null"), nullptr, false);
  EXPECT_EQ(sent, (json{{"model", "tiny"}, {"stream", true}, {"n_predict", 64}, {"input_prefix", "def add(a, b):\n"},
                        {"input_suffix", "\nprint(add(1, 2))\n"}, {"prompt", ""}}));
  std::vector<json> lines;
  for (const auto& l : base::Split(got.body, "\n")) {
    if (!l.empty()) lines.push_back(json::parse(l));
  }
  // Five pieces and the final line, in step with the eval_count of 5 below.
  ASSERT_EQ(lines.size(), 6u) << got.body;
  std::string text;
  // Stops before the final line, whose text is empty; writing i + 1 < size() also keeps an empty
  // list from wrapping below zero.
  for (size_t i = 0; i + 1 < lines.size(); ++i) text += lines[i]["response"].get<std::string>();
  EXPECT_EQ(text, "    return a + b\n");
  EXPECT_EQ(lines.back()["done"], true);
  EXPECT_EQ(lines.back()["done_reason"], "stop");
  EXPECT_EQ(lines.back()["eval_count"], 5);

  // A whole answer that reached its limit.
  json whole = req;
  whole["stream"] = false;
  // Two tokens cut the text short of "a + b". The engine's stop at the limit has to come back as
  // done_reason "length", with the count and the text in one object.
  whole["options"]["num_predict"] = 2;
  auto cut = rig.post("/api/generate", whole);
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(cut.json()["response"], "    return a");
  EXPECT_EQ(cut.json()["done_reason"], "length");
  EXPECT_EQ(cut.json()["eval_count"], 2);
}

}  // namespace
}  // namespace client
