// The Anthropic messages form: the request translation, the token estimate, the event
// stream of text and a tool call, whole answers, bad input, a broken stream, and the
// pass-through to a running Ollama for the models of its store that do not start here.
#include "client/api/anthropic_routes.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "client/api/api_rig_test.h"
#include "client/test_support/ollama_rig.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// Compares a whole translated request, so a field that is added, lost or reordered within a list
// fails the test.
TEST(AnthropicToOpenAI, TurnsBlocksIntoMessagesAndCalls) {
  // The odd parts are deliberate inputs: max_tokens is 0, the second call has no input, the last
  // image is given by URL, the second tool has no name, and the tool choice is "auto". Each of
  // them takes its own branch in the translation.
  const json req = {
      {"model", "m"}, {"max_tokens", 0}, {"stop_sequences", {"END"}},
      {"system", {{{"type", "text"}, {"text", "A"}}, {{"type", "text"}, {"text", "B"}}}},
      {"messages",
       {{{"role", "assistant"},
         {"content", {{{"type", "text"}, {"text", "Looking."}},
                      {{"type", "tool_use"}, {"id", "t1"}, {"name", "read"}, {"input", {{"p", "a"}}}},
                      {{"type", "tool_use"}, {"id", "t2"}, {"name", "ls"}}}}},
        {{"role", "user"},
         {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "AAA"}},
                      {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", {{{"type", "text"}, {"text", "."}}}}},
                      {{"type", "text"}, {"text", "go on"}}}}},
        {{"role", "user"},
         {"content", {{{"type", "text"}, {"text", "see"}},
                      {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "QQ=="}}}}}}},
        {{"role", "user"},
         {"content", {{{"type", "text"}, {"text", "and"}}, {{"type", "image"}, {"source", {{"type", "url"}, {"url", "http://x"}}}}}}}}},
      {"tools", {{{"name", "read"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}, {{"description", "nameless"}}}},
      {"tool_choice", {{"type", "auto"}}},
  };
  // Four messages become seven. The system blocks join to "AB", and the user message with two tool
  // results splits into two tool messages and "go on". The image given by URL disappears, which
  // leaves "and" as a plain string. There is no tool_choice, since "auto" sets none, and the 0 of
  // max_tokens survives.
  const json want = {
      {"model", "m"}, {"stream", false},
      {"messages",
       {{{"role", "system"}, {"content", "AB"}},
        {{"role", "assistant"}, {"content", "Looking."},
         {"tool_calls", {{{"id", "t1"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", R"({"p":"a"})"}}}},
                         {{"id", "t2"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "null"}}}}}}},
        {{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "AAA"}},
        {{"role", "tool"}, {"tool_call_id", "t2"}, {"content", "."}},
        {{"role", "user"}, {"content", "go on"}},
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "see"}}, {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,QQ=="}}}}}}},
        {{"role", "user"}, {"content", "and"}}}},
      {"tools", {{{"type", "function"}, {"function", {{"name", "read"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}}},
      {"max_tokens", 0}, {"stop", {"END"}},
  };
  EXPECT_EQ(anthropicToOpenAI(req, false), want);

  json any = req;
  any["tool_choice"] = {{"type", "any"}};
  EXPECT_EQ(anthropicToOpenAI(any, true)["tool_choice"], "required");
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(anthropicToOpenAI(any, true)["stream_options"], (json{{"include_usage", true}}));
  // With just a nameless tool left, the translated list is empty, and the "any" choice has to
  // vanish along with it.
  any["tools"] = json::array({{{"description", "nameless"}}});
  EXPECT_FALSE(anthropicToOpenAI(any, true).contains("tool_choice"));
}

// First row: the names "role" and "content" give 4 + 7 and the values "user" and "hello" give 4 +
// 5, so 20 narrow characters and 5 tokens. The model is not counted. The empty list shows the
// least value, 1. The last row has three wide characters and gives 3, which also shows that the
// member name "system" itself is not counted.
TEST(AnthropicCountTokens, EstimatesFromTheText) {
  struct row {
    json request;
    int64_t tokens;
  } rows[] = {
      {{{"model", "claude-x"}, {"messages", {{{"role", "user"}, {"content", "hello"}}}}}, 5},
      {{{"model", "m"}, {"messages", json::array()}}, 1},
      {{{"model", "m"}, {"messages", json::array()}, {"system", "你好吗"}}, 3},
  };
  for (const row& r : rows) EXPECT_EQ(anthropicTokens(r.request), r.tokens) << r.request.dump();
}

// Splits a reply into pairs of event name and data. The 7 and 6 are the lengths of "event: " and
// "data: ". Data that does not parse becomes a discarded value instead of throwing, so the later
// comparisons fail with a readable message.
std::vector<std::pair<std::string, json>> events(const std::string& body) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& block : base::Split(body, "\n\n")) {
    if (block.empty()) continue;
    auto lines = base::Split(block, "\n");
    if (lines.size() < 2 || !lines[0].starts_with("event: ")) continue;
    out.emplace_back(lines[0].substr(7), json::parse(lines[1].substr(6), nullptr, false));
  }
  return out;
}

// Builds an engine's stream. The leading comment and the closing [DONE] are no JSON chunks, so
// each test using this also checks that they produce no events.
std::string sse(const std::vector<json>& chunks) {
  std::string out = ": comment\n\n";
  for (const json& c : chunks) out += "data: " + c.dump() + "\n\n";
  return out + "data: [DONE]\n\n";
}

// One chunk with a single choice. The finish reason is null unless given, as in the middle of a
// real stream, so the translator must not take null for a reason.
json delta(const json& d, const json& finish = nullptr) {
  return {{"choices", {{{"index", 0}, {"delta", d}, {"finish_reason", finish}}}}};
}

// Follows one stream from text into a tool call and checks the order, numbering and content of the
// events the caller gets.
TEST(AnthropicMessages, TextThenAToolCallStreamAsBlocks) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  // The call has chunk index 2 and no id, and its arguments are cut in the middle of the JSON, so
  // that {"p":"a"} appears only when the three fragments are joined. The usage comes last, in a
  // chunk without choices.
  const std::string body = sse({
      delta({{"content", "Hi "}}),
      delta({{"content", "there"}}),
      delta({{"tool_calls", {{{"index", 2}, {"function", {{"name", "read"}, {"arguments", "{\"p"}}}}}}}),
      delta({{"tool_calls", {{{"index", 2}, {"function", {{"arguments", "\":\"a"}}}}}}}),
      delta({{"tool_calls", {{{"index", 2}, {"function", {{"arguments", "\"}"}}}}}}}),
      delta(json::object(), "tool_calls"),
      {{"choices", json::array()}, {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}}}},
  });
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"body", body}, {"content_type", "text/event-stream"}});
  auto got = rig.post("/v1/messages", {{"model", "net"}, {"max_tokens", 64}, {"stream", true},
                                       {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "text/event-stream");
  auto ev = events(got.body);
  std::vector<std::string> names;
  // The name on the event line must match the type inside the data, as clients may go by either
  // one.
  for (const auto& [n, e] : ev) {
    names.push_back(n);
    EXPECT_EQ(e["type"], n);
  }
  // The text block has to stop before the tool block starts. The tool block has three deltas
  // because the first fragment arrives in the same chunk as the name.
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_delta", "content_block_stop", "content_block_start",
                                             "content_block_delta", "content_block_delta", "content_block_delta",
                                             "content_block_stop", "message_delta", "message_stop"}));
  ASSERT_EQ(ev.size(), names.size());
  EXPECT_EQ(ev[0].second["message"]["model"], "net");
  EXPECT_TRUE(ev[0].second["message"]["id"].get<std::string>().starts_with("msg_"));
  EXPECT_EQ(ev[1].second["index"], 0);
  EXPECT_EQ(ev[3].second["delta"], (json{{"type", "text_delta"}, {"text", "there"}}));
  // The two numbers differ on purpose: the block is 1 because it follows text block 0, while the
  // made-up id takes the chunk's index 2.
  EXPECT_EQ(ev[5].second, (json{{"type", "content_block_start"}, {"index", 1},
                                {"content_block", {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "read"}, {"input", json::object()}}}}));
  EXPECT_EQ(ev[8].second["delta"], (json{{"type", "input_json_delta"}, {"partial_json", "\"}"}}));
  EXPECT_EQ(ev[9].second["index"], 1);
  // The finish reason came one chunk before the usage, so it must outlast that last chunk.
  EXPECT_EQ(ev[10].second["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(ev[10].second["usage"], (json{{"input_tokens", 9}, {"output_tokens", 4}}));
}

// Walks through refused requests first, while signed out, and then through answers scripted at the
// gateway.
TEST(AnthropicMessages, WholeAnswersAndErrors) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  // This file makes "tiny" a local model, which the error text of the last row lists.
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  struct row {
    const char* what;
    std::string path, body;
    int status;
    std::string kind, message;
  } rows[] = {
      {"32 MiB and a byte", "/v1/messages", std::string((32 << 20) + 1, ' '), 400, "invalid_request_error", "unreadable request"},
      {"not JSON", "/v1/messages", "{x", 400, "invalid_request_error", "unreadable request"},
      {"max_tokens null", "/v1/messages", R"({"model":"m","max_tokens":null,"messages":[]})", 400, "invalid_request_error",
       "model and max_tokens are required"},
      {"count without messages", "/v1/messages/count_tokens", R"({"model":"m"})", 400, "invalid_request_error",
       "model and messages are required"},
      {"an unknown model, signed out", "/v1/messages", R"({"model":"elsewhere","max_tokens":8,"messages":[]})", 401,
       "authentication_error", "no local model is named \"elsewhere\" (the local ones: tiny); network models need you to sign in first"},
  };
  // Each refusal is compared as a complete body, so it must have the Anthropic error form and
  // nothing besides. The row with a null max_tokens shows that null counts as missing.
  for (const row& r : rows) {
    auto got = rig.call("POST", r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.what << ": " << got.body;
    EXPECT_EQ(got.json(), (json{{"type", "error"}, {"error", {{"type", r.kind}, {"message", r.message}}}})) << r.what;
  }
  // None of the refusals, nor the unknown model, may have started an engine.
  EXPECT_EQ(rig.call("GET", "/api/ps").json()["models"], json::array());
  EXPECT_TRUE(rig.runner->Loaded().empty());
  // Counting still works while signed out and with a model that does not exist, as it only looks
  // at the request.
  EXPECT_EQ(rig.post("/v1/messages/count_tokens", {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hello"}}}}}).json(),
            (json{{"input_tokens", 5}}));

  // Signing in has to wait until here, because the last row above expects 401 for a network model.
  rig.signIn();
  // One answer covers several fallbacks: empty text beside a call adds no text block, the missing
  // id becomes "toolu_0", and the unparsable arguments become an empty object. The finish reason
  // "length" gives "max_tokens" even though a call is present.
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"},
                                {"body", R"({"choices":[{"message":{"content":"","tool_calls":[{"function":{"name":"f","arguments":"{bad"}}]},"finish_reason":"length"}]})"}});
  auto whole = rig.post("/v1/messages", {{"model", "net"}, {"max_tokens", 8}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.json()["content"], (json{{{"type", "tool_use"}, {"id", "toolu_0"}, {"name", "f"}, {"input", json::object()}}}));
  EXPECT_EQ(whole.json()["stop_reason"], "max_tokens");
  // The engine's 429 keeps its status, picks the matching error kind, and hands over only the
  // inner message, "slow".
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"status", 429}, {"body", R"({"error":{"message":"slow"}})"}});
  auto limited = rig.post("/v1/messages", {{"model", "net"}, {"max_tokens", 8}, {"messages", json::array()}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["error"], (json{{"type", "rate_limit_error"}, {"message", "slow"}}));
}

// A stream that dies midway has already sent its 200, so the failure shows only in the events.
TEST(AnthropicMessages, ACutOffStreamEndsWithAnErrorEvent) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(file + ".standin.json", R"({"chunks":8,"crash_after":3})", 0644));
  auto got = rig.post("/v1/messages", {{"model", "tiny"}, {"max_tokens", 8}, {"stream", true},
                                       {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto ev = events(got.body);
  ASSERT_FALSE(ev.empty()) << got.body;
  EXPECT_EQ(ev.back().first, "error") << got.body;
  EXPECT_EQ(ev.back().second["error"]["type"], "api_error");
  // Finding message_stop would let a client take the cut text for a complete answer, so its
  // absence matters as much as the error event.
  for (const auto& [n, e] : ev) EXPECT_NE(n, "message_stop");
}

// A model in Ollama's store at `store`, its weights a file of `bytes`; the weights' path.
std::string ollamaStoreModel(const std::string& store, const std::string& model, const std::string& tag,
                             const std::string& bytes) {
  const std::string hex(64, 'c');  // the store is read in place, never checked
  // The blob's file name has a dash after "sha256", while the digest in the manifest below has a
  // colon; both must carry the same hex digits to belong together.
  const std::string blob = store + "/blobs/sha256-" + hex;
  // The checks are EXPECT and not ASSERT, because a failing ASSERT returns without a value and so
  // cannot be used in a function that returns a string.
  EXPECT_TRUE(base::fs::MkdirAll(store + "/blobs"));
  EXPECT_TRUE(base::fs::WriteAtomic(blob, bytes, 0644));
  // The folder is the model and the file in it the tag, so "gemma-native" and "2b" are later asked
  // for as "gemma-native:2b".
  const std::string dir = store + "/manifests/registry.ollama.ai/library/" + model;
  EXPECT_TRUE(base::fs::MkdirAll(dir));
  const json manifest = {{"layers", {{{"mediaType", "application/vnd.ollama.image.model"}, {"digest", "sha256:" + hex},
                                      {"size", bytes.size()}}}}};
  EXPECT_TRUE(base::fs::WriteAtomic(dir + "/" + tag, manifest.dump(), 0644));
  return blob;
}

// The steps build on each other: the first request has to fail locally before the later ones are
// passed through, and Ollama is stopped only at the end.
TEST(AnthropicMessages, OllamaStoreModelsThatDoNotStartHerePassThroughToOllama) {
  apiRig rig(LLAMA_STANDIN);
  testing::ollamaRig ollama;
  const std::string blob = ollamaStoreModel(rig.runner->OllamaDir, "gemma-native", "2b", "GGUF");
  // The engine started here exits while loading, which is what marks the model as one that does
  // not start here.
  ASSERT_TRUE(base::fs::WriteAtomic(blob + ".standin.json", R"({"exit_at_load": true})", 0644));
  // The name is written with capitals to show that the lookup ignores case; the stored model is in
  // lower case.
  const json req = {{"model", "Gemma-Native:2b"}, {"max_tokens", 16}, {"stream", true}, {"tools", {{{"name", "read"}}}},
                    {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

  // The first request finds the engine failing and Ollama answering the chat instead.
  auto first = rig.post("/v1/messages", req);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(ollama.requests("/v1/chat/completions").size(), 1u);
  EXPECT_TRUE(ollama.requests("/v1/messages").empty());

  // From then on Ollama takes the messages request itself, unchanged but for the name.
  const std::string stream = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
  ollama.script({{"path", "/v1/messages"}, {"status", 200}, {"content_type", "text/event-stream"}, {"body", stream}});
  // Built by hand because this request needs headers of its own.
  base::http::ClientRequest call{.method = "POST", .url = rig.url + "/v1/messages", .body = req.dump()};
  call.header.Set("anthropic-beta", "tools-2024-04-04");
  call.header.Set("anthropic-version", "2099-01-01");
  auto resp = rig.client.Do(base::Background(), call);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(*resp->ReadAll(), stream) << "the body passes through";
  auto seen = ollama.requests("/v1/messages");
  ASSERT_EQ(seen.size(), 1u);
  // The version header is replaced by a fixed one, whatever the caller sent, while the beta header
  // arrives unchanged.
  EXPECT_EQ(seen[0]["header"]["Anthropic-Version"], "2023-06-01");
  EXPECT_EQ(seen[0]["header"]["Anthropic-Beta"], "tools-2024-04-04");
  json sent = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(sent["model"], "gemma-native:2b") << "the local name";
  // Putting the caller's spelling back lets one comparison of the whole body prove that nothing
  // but the name was altered.
  sent["model"] = req["model"];
  EXPECT_EQ(sent, req) << "the rest as it came";
  // The colon of the model name becomes an underscore in the file name.
  EXPECT_TRUE(base::fs::Exists(rig.data() + "/cc-prewarm/gemma-native_2b.json")) << "a first turn with tools is kept";

  // Afterwards Ollama is asked to keep the model; that call runs on its own.
  json keep;
  // Polls for up to 1000 times 10 ms, about ten seconds, and stops as soon as the request shows
  // up. If it never comes, keep stays null and the comparison below fails.
  for (int i = 0; i < 1000 && keep.is_null(); ++i) {
    for (const json& q : ollama.requests("/api/generate")) keep = json::parse(q["body"].get<std::string>());
    if (keep.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(keep, (json{{"model", "gemma-native:2b"}, {"keep_alive", "30m"}}));

  // A caller that asks for it leaves no record.
  ASSERT_TRUE(base::fs::Remove(rig.data() + "/cc-prewarm/gemma-native_2b.json"));
  base::http::ClientRequest quiet{.method = "POST", .url = rig.url + "/v1/messages", .body = req.dump()};
  quiet.header.Set("X-Tembra-No-Record", "1");
  auto unrecorded = rig.client.Do(base::Background(), quiet);
  ASSERT_TRUE(unrecorded);
  EXPECT_EQ(unrecorded->status(), 200);
  (void)unrecorded->ReadAll();
  EXPECT_FALSE(base::fs::Exists(rig.data() + "/cc-prewarm/gemma-native_2b.json"));
  // The second request did reach Ollama, so the header turned off just the record and not the
  // pass-through.
  EXPECT_EQ(ollama.requests("/v1/messages").size(), 2u);

  ollama.stop();
  auto down = rig.post("/v1/messages", req);
  // With Ollama stopped the caller gets a plain 503 in the Anthropic error form, where codes from
  // 500 up are "api_error".
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.json(), (json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "Ollama 没有在运行"}}}}));
}

// Runs the same two paths against a real llama-server with a small generated model, to show that
// the translation fits an actual engine and not just scripted answers.
TEST(AnthropicMessagesRealLlama, AnswersWholeAndStreamed) {
  testmodel::QuietThreads();
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  apiRig rig(server);
  ASSERT_FALSE(testmodel::MakeModel(rig.data() + "/models/tiny.gguf", 1024).empty());
  const json req = {{"model", "tiny"}, {"max_tokens", 8}, {"temperature", 0}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  auto whole = rig.post("/v1/messages", req);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // Just the form of the answer and a positive token count are checked, because what such a model
  // writes carries no meaning.
  EXPECT_EQ(whole.json()["content"][0]["type"], "text");
  EXPECT_GT(whole.json()["usage"]["output_tokens"].get<int64_t>(), 0);
  json s = req;
  s["stream"] = true;
  auto streamed = rig.post("/v1/messages", s);
  ASSERT_EQ(streamed.status, 200);
  auto ev = events(streamed.body);
  // A stream without content still has three events: message_start, message_delta and
  // message_stop. Four or more therefore mean that some content arrived, and the list is not empty
  // when its ends are read.
  ASSERT_GE(ev.size(), 4u) << streamed.body;
  EXPECT_EQ(ev.front().first, "message_start");
  EXPECT_EQ(ev.back().first, "message_stop") << streamed.body;
}

}  // namespace
}  // namespace client
