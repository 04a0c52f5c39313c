// Ollama chat and generate: the request translation, the NDJSON relay of streamed
// answers (tool calls put together, a broken stream), whole answers, load and unload,
// and the real engine end to end.
#include "client/api/ollama_chat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "client/api/api_rig_test.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// Blank pieces, such as the one after the final newline, are skipped. Parsing does not throw: a
// malformed line becomes a discarded value, so the test's own checks report it.
std::vector<json> lines(const std::string& body) {
  std::vector<json> out;
  for (const auto& l : base::Split(body, "\n")) {
    if (!l.empty()) out.push_back(json::parse(l, nullptr, false));
  }
  return out;
}

// Each row compares the whole body, so a field that should have been left out fails the row as
// surely as a wrong one. The first row gives tools to generate, plus num_ctx and mirostat, and
// expects none of them back. The second turns "think": false into enable_thinking false and keeps
// an empty tools array. The third shows that an empty prompt still makes a user message.
TEST(ChatBody, TranslatesModesOptionsFormatAndThinking) {
  struct row {
    const char* what;
    json request;
    ollamaMode mode;
    bool stream;
    json want;
  } rows[] = {
      {"generate with system, images, tools and json format",
       {{"model", "m"}, {"system", "S"}, {"prompt", "P"}, {"images", {"QUJD"}}, {"tools", {{{"type", "function"}}}}, {"format", "json"},
        {"options", {{"num_predict", 64}, {"temperature", 0.1}, {"num_ctx", 4096}, {"mirostat", 1}}}, {"think", "high"}},
       ollamaMode::generate, true,
       {{"model", "m"}, {"stream", true},
        {"messages", {{{"role", "system"}, {"content", "S"}},
                      {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "P"}},
                                                      {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}}}}}}}}},
        {"response_format", {{"type", "json_object"}}}, {"temperature", 0.1}, {"max_tokens", 64},
        {"reasoning_effort", "high"}, {"stream_options", {{"include_usage", true}}}}},
      {"chat with tools, a schema and think off",
       {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"tools", json::array()},
        {"format", {{"type", "object"}}}, {"think", false}, {"stream", false}},
       ollamaMode::chat, false,
       {{"model", "m"}, {"stream", false}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"tools", json::array()},
        {"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "response"}, {"schema", {{"type", "object"}}}, {"strict", true}}}}},
        {"chat_template_kwargs", {{"enable_thinking", false}}}}},
      {"an empty think and another format add nothing; an empty prompt is a message",
       {{"model", "m"}, {"prompt", ""}, {"think", ""}, {"format", "yaml"}}, ollamaMode::generate, false,
       {{"model", "m"}, {"stream", false}, {"messages", {{{"role", "user"}, {"content", ""}}}}}},
  };
  for (const row& r : rows) EXPECT_EQ(chatBody(r.request, r.mode, r.stream), r.want) << r.what;
}

// Follows one assistant turn with two calls of read and one of ls into its results. The first read
// result takes call_read, the second call_read_2, because each result moves the count for its name
// on by one.
TEST(ToOpenAIMessages, PairsToolCallsAndResultsByName) {
  // The string and the 7 are dropped, since neither is an object, and they leave no gap: the kept
  // calls have indexes 0, 1 and 2. The last message has no tool_name and a number as content,
  // which read as "" and give the id call_ with empty content.
  const json in = {
      "not a message",
      {{"role", "assistant"}, {"content", ""}, {"tool_calls", {{{"function", {{"name", "read"}, {"arguments", {{"p", "a"}}}}}},
                                                               7,
                                                               {{"function", {{"name", "read"}, {"arguments", {{"p", "b"}}}}}},
                                                               {{"function", {{"name", "ls"}}}}}}},
      {{"role", "tool"}, {"tool_name", "read"}, {"content", "A"}},
      {{"role", "tool"}, {"tool_name", "read"}, {"content", "B"}},
      {{"role", "tool"}, {"tool_name", "ls"}, {"content", "."}},
      {{"role", "tool"}, {"content", 5}},
  };
  const json want = {
      {{"role", "assistant"}, {"content", ""},
       {"tool_calls", {{{"id", "call_read"}, {"index", 0}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", R"({"p":"a"})"}}}},
                       {{"id", "call_read_2"}, {"index", 1}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", R"({"p":"b"})"}}}},
                       {{"id", "call_ls"}, {"index", 2}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "null"}}}}}}},
      {{"role", "tool"}, {"content", "A"}, {"tool_call_id", "call_read"}},
      {{"role", "tool"}, {"content", "B"}, {"tool_call_id", "call_read_2"}},
      {{"role", "tool"}, {"content", "."}, {"tool_call_id", "call_ls"}},
      {{"role", "tool"}, {"content", ""}, {"tool_call_id", "call_"}},
  };
  EXPECT_EQ(toOpenAIMessages(in), want);
}

// Wraps each event as a data line with a blank line after it and closes with [DONE], the mark at
// which sseLines ends without an error.
std::string sse(const std::vector<json>& events) {
  std::string out;
  for (const json& e : events) out += "data: " + e.dump() + "\n\n";
  return out + "data: [DONE]\n\n";
}

// A chunk with one choice. The default null finish_reason is not a string, so the relay reads it
// as no reason and keeps the one it has.
json delta(const json& d, const json& finish = nullptr) {
  return {{"choices", {{{"index", 0}, {"delta", d}, {"finish_reason", finish}}}}};
}

// The content line must come out first and the calls only after the last event, joined and in
// order of first appearance. The same body is then sent through generate, which has no place for
// calls.
TEST(OllamaChat, AStreamedToolCallArrivesWholeAfterTheContent) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  // Call 0 arrives as a name with empty arguments and three pieces that join into
  // {"path":"a.txt"}; call 1 has arguments that do not parse. The usage chunk has an empty choices
  // array, so the counts are found only if usage is read before choices are checked.
  const std::string body = sse({
      delta({{"content", "Let me look."}}),
      delta({{"tool_calls", {{{"index", 0}, {"function", {{"name", "read"}, {"arguments", ""}}}}}}}),
      delta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"pa"}}}}}}}),
      delta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "th\":\"a."}}}}}}}),
      delta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "txt\"}"}}}}}}}),
      delta({{"tool_calls", {{{"index", 1}, {"function", {{"name", "broken"}, {"arguments", "{nope"}}}}}}}),
      delta(json::object(), "tool_calls"),
      {{"choices", json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}}},
  });
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"body", body}, {"content_type", "text/event-stream"}});
  auto got = rig.post("/api/chat", {{"model", "net"}, {"messages", {{{"role", "user"}, {"content", "read a.txt"}}}}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/x-ndjson");
  auto out = lines(got.body);
  ASSERT_EQ(out.size(), 3u) << got.body;
  EXPECT_EQ(out[0]["message"], (json{{"role", "assistant"}, {"content", "Let me look."}}));
  EXPECT_EQ(out[0]["done"], false);
  EXPECT_EQ(out[1]["message"]["tool_calls"],
            (json{{{"function", {{"name", "read"}, {"arguments", {{"path", "a.txt"}}}}}},
                  {{"function", {{"name", "broken"}, {"arguments", json::object()}}}}}));
  EXPECT_EQ(out[2]["done"], true);
  EXPECT_EQ(out[2]["done_reason"], "stop");
  EXPECT_EQ(out[2]["prompt_eval_count"], 11);
  EXPECT_EQ(out[2]["eval_count"], 7);
  EXPECT_EQ(out[2]["model"], "net");
  const json sent = json::parse(rig.seen("/v1/chat/completions")[0]["body"].get<std::string>());
  EXPECT_EQ(sent["stream_options"], (json{{"include_usage", true}}));

  // Generate drops the calls and answers "response" lines.
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"body", body}, {"content_type", "text/event-stream"}});
  auto gen = lines(rig.post("/api/generate", {{"model", "net"}, {"prompt", "x"}}).body);
  ASSERT_EQ(gen.size(), 2u);
  EXPECT_EQ(gen[0]["response"], "Let me look.");
  // Generate writes thinking even when it is empty, unlike chat, where the key is left out.
  EXPECT_EQ(gen[0]["thinking"], "");
}

TEST(OllamaChat, AToolCallInFragmentsFromTheEngineIsOneLine) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  // The JSON beside the model sets the pieces in which the engine sends the arguments; they break
  // inside the key and inside the value.
  ASSERT_TRUE(base::fs::WriteAtomic(
      file + ".standin.json", R"({"tool_call": {"name": "read", "arguments": ["{\"pa", "th\":\"a.", "txt\"}"]}})", 0644));
  auto got = rig.post("/api/chat", {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "read a.txt"}}}},
                                    {"tools", {{{"type", "function"}, {"function", {{"name", "read"}}}}}}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto out = lines(got.body);
  std::vector<json> calls;
  // All lines are searched, so a call that leaked out piece by piece would show up as more than
  // one entry.
  for (const json& l : out) {
    if (l["message"].contains("tool_calls")) calls.push_back(l["message"]["tool_calls"]);
  }
  ASSERT_EQ(calls.size(), 1u) << got.body;
  EXPECT_EQ(calls[0], (json{{{"function", {{"name", "read"}, {"arguments", {{"path", "a.txt"}}}}}}}));
  EXPECT_EQ(out.back()["done"], true) << got.body;
}

TEST(OllamaChat, AWholeAnswerIsOneObject) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  const json whole = {{"choices", {{{"message", {{"content", "Hi"}, {"reasoning_content", "hm"},
                                                {"tool_calls", {{{"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}}}}},
                                    {"finish_reason", "length"}}}},
                      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"body", whole.dump()}});
  auto got = rig.post("/api/chat", {{"model", "net"}, {"stream", false}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(got.status, 200) << got.body;
  const json o = got.json();
  EXPECT_EQ(o["message"], (json{{"role", "assistant"}, {"content", "Hi"}, {"thinking", "hm"},
                                {"tool_calls", {{{"function", {{"name", "f"}, {"arguments", {{"a", 1}}}}}}}}}));
  EXPECT_EQ(o["done_reason"], "length");
  EXPECT_EQ(o["eval_count"], 2);
  EXPECT_TRUE(o["total_duration"].is_number_integer());

  // This body is valid JSON but has no first choice to read, which answerWhole reports as a 502.
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"body", R"({"choices":[]})"}});
  auto bad = rig.post("/api/generate", {{"model", "net"}, {"stream", false}, {"prompt", "x"}});
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.json(), (json{{"error", "unreadable answer"}}));
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"status", 429}, {"body", R"({"error":{"message":"slow down"}})"}});
  // Streaming is on here by default, yet the refusal is a plain JSON object with the gateway's own
  // status, because the status is checked before any line is written.
  auto refused = rig.post("/api/generate", {{"model", "net"}, {"prompt", "x"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json(), (json{{"error", "slow down"}}));
}

// Each row must be refused before a model is started. tiny is a local file, so there is something
// that could have been loaded, and its name appears in the last row's message.
TEST(OllamaChat, BadInputStartsNoEngine) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  struct row {
    const char* what;
    std::string path, body;
    int status;
    std::string error;
  } rows[] = {
      {"32 MiB and a byte", "/api/chat", std::string((32 << 20) + 1, ' '), 400, "unreadable request"},
      {"not JSON", "/api/generate", "{x", 400, "unreadable request"},
      {"no model", "/api/chat", R"({"messages":[{"role":"user","content":"hi"}]})", 400, "model is required"},
      {"an unknown model, signed out", "/api/chat", R"({"model":"elsewhere","messages":[{"role":"user","content":"hi"}]})",
       401, "no local model is named \"elsewhere\" (the local ones: tiny); network models need you to sign in first"},
  };
  for (const row& r : rows) {
    auto got = rig.call("POST", r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.json(), (json{{"error", r.error}})) << r.what << ": " << got.body;
  }
  EXPECT_EQ(rig.call("GET", "/api/ps").json()["models"], json::array());
  // A model nobody holds loads nothing, and says "load".
  auto load = rig.post("/api/chat", {{"model", "elsewhere"}, {"messages", json::array()}}).json();
  // Empty messages lead to load, where Lookup finds no such model, so the runner is not asked for
  // anything more and the starting reason stands.
  EXPECT_EQ(load["done_reason"], "load");
  EXPECT_TRUE(rig.runner->Loaded().empty());
}

// The engine is set to stop partway, after 3 of 8 chunks, by the JSON beside the model. The reply
// must end in the error line and must not also claim to be done.
TEST(OllamaChat, ACutOffStreamEndsWithAnErrorLine) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(file + ".standin.json", R"({"chunks":8,"crash_after":3})", 0644));
  auto got = rig.post("/api/chat", {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(got.status, 200);
  auto out = lines(got.body);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back()["error"].get<std::string>().starts_with("the answer stream broke off: ")) << got.body;
  // The error line has no "done" key, so value supplies false for it.
  for (const json& l : out) EXPECT_NE(l.value("done", false), true) << got.body;
}

// The real engine: streamed and whole chat, and generate's load and unload.
TEST(OllamaChatRealLlama, ChatsLoadsAndUnloads) {
  testmodel::QuietThreads();
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  apiRig rig(server);
  ASSERT_FALSE(testmodel::MakeModel(rig.data() + "/models/tiny.gguf", 1024).empty());
  // A preset over tiny, so that a request can name brief while tiny's engine answers it.
  ASSERT_TRUE(rig.presets->Set({.Name = "brief", .Base = "tiny", .System = "Be brief."}));

  // Without a prompt this takes the load path, and a keep_alive that is not zero keeps the engine
  // for the chats below.
  auto loaded = rig.post("/api/generate", {{"model", "tiny"}, {"keep_alive", "5m"}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.json()["done_reason"], "load");
  ASSERT_EQ(rig.runner->Loaded().size(), 1u);

  // At most 8 tokens, with temperature 0 and a fixed seed, keep the run short and steady.
  const json opts = {{"num_predict", 8}, {"temperature", 0}, {"seed", 1}};
  auto streamed = rig.post("/api/chat", {{"model", "brief"}, {"options", opts}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  auto out = lines(streamed.body);
  ASSERT_GE(out.size(), 2u) << streamed.body;
  // The reply names the preset that was asked for and not its base.
  EXPECT_EQ(out.front()["model"], "brief");
  const json& last = out.back();
  EXPECT_EQ(last["done"], true) << streamed.body;
  EXPECT_TRUE(last["done_reason"] == "stop" || last["done_reason"] == "length") << streamed.body;
  // Counts above zero show that usage was asked for and read from the stream.
  EXPECT_GT(last["prompt_eval_count"].get<int64_t>(), 0);
  EXPECT_GT(last["eval_count"].get<int64_t>(), 0);

  auto whole = rig.post("/api/chat", {{"model", "tiny"}, {"stream", false}, {"options", opts}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.json()["done"], true);
  EXPECT_TRUE(whole.json()["message"]["content"].is_string());
  // Still one engine: the preset and its base share it.
  EXPECT_EQ(rig.runner->Loaded().size(), 1u) << "the loaded engine served them";

  // Zero is a given value and not an absent one, so load unloads the model instead of ensuring it.
  auto unloaded = rig.post("/api/generate", {{"model", "tiny"}, {"keep_alive", 0}});
  EXPECT_EQ(unloaded.json()["done_reason"], "unload");
  EXPECT_TRUE(rig.runner->Loaded().empty());
}

}  // namespace
}  // namespace client
