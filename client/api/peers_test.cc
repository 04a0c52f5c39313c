// The npm `ollama`, `openai` (Responses) and `@anthropic-ai/sdk` clients, unchanged,
// against the routes: with the real engine on the tiny model, and with the llama.cpp
// server stand-in for tool calls and cut-off streams.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/api/api_rig_test.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;
using testing::runPeer;

// Gives each test a fresh rig with the real llama-server and a small generated model called tiny.
// A failed assertion in SetUp keeps the test body from running, so the tests can use the rig
// without checking the pointer.
class PeersRealLlama : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::Exists(std::string(PEERS_DIR) + "/node_modules/ollama"))
        << "run scripts/install-test-peers " << PEERS_DIR << "/..";
    testmodel::QuietThreads();
    const std::string server = testmodel::LlamaProgram("llama-server");
    ASSERT_FALSE(server.empty());
    // The rig is built here and not as a plain member because it needs the server path, which is
    // known only once the program has been found.
    rig = std::make_unique<apiRig>(server);
    ASSERT_FALSE(testmodel::MakeModel(rig->data() + "/models/tiny.gguf", 1024).empty());
  }
  std::unique_ptr<apiRig> rig;
};

// Walks the Ollama client through loading, chatting, listing, embedding, copying, deleting and
// unloading in one script. The results depend on that order, as the checks on the model lists
// show.
TEST_F(PeersRealLlama, TheOllamaClient) {
  const json out = runPeer("ollama_peer.mjs", {{"host", rig->url}, {"key", "local-token"}, {"model", "tiny"}});
  EXPECT_EQ(out["load"], "load") << out.dump();
  EXPECT_EQ(out["chat"]["done"], true) << out.dump();
  EXPECT_TRUE(out["chat"]["content"].is_string()) << out.dump();
  EXPECT_EQ(out["stream"]["done"], true) << out.dump();
  // Either reason is right: the model may end its text by itself or run into the token limit.
  EXPECT_TRUE(out["stream"]["done_reason"] == "stop" || out["stream"]["done_reason"] == "length") << out.dump();
  EXPECT_GT(out["stream"]["eval_count"].get<int64_t>(), 0) << out.dump();
  EXPECT_EQ(out["list"], json::array({"tiny"})) << out.dump();
  EXPECT_TRUE(out["show"].is_array() && !out["show"].empty()) << out.dump();
  EXPECT_EQ(out["ps"], json::array({"tiny"})) << out.dump();
  EXPECT_GT(out["embed"].get<int64_t>(), 0) << out.dump();
  EXPECT_EQ(out["copy"], "success") << out.dump();
  EXPECT_EQ(out["delete"], "success") << out.dump();
  // After the copy was made and deleted, the list must be back to the one model.
  EXPECT_EQ(out["after"], json::array({"tiny"})) << out.dump();
  EXPECT_EQ(out["unload"], "unload") << out.dump();
  // The client's word for the unload is checked against the runner itself.
  EXPECT_TRUE(rig->runner->Loaded().empty());
}

TEST_F(PeersRealLlama, TheAnthropicClient) {
  const json out = runPeer("anthropic_peer.mjs", {{"base", rig->url}, {"key", "local-token"}, {"model", "tiny"}});
  EXPECT_EQ(out["create"]["type"], "text") << out.dump();
  EXPECT_GT(out["create"]["output_tokens"].get<int64_t>(), 0) << out.dump();
  ASSERT_TRUE(out["stream"]["events"].is_array()) << out.dump();
  // Just the first and last events are fixed here, since the number of text pieces between them
  // depends on the model.
  EXPECT_EQ(out["stream"]["events"].front(), "message_start") << out.dump();
  EXPECT_EQ(out["stream"]["events"].back(), "message_stop") << out.dump();
  EXPECT_EQ(out["count"], (json{{"input_tokens", 5}})) << out.dump();
}

// Collects one field from each event as text, so that a whole stream can be compared with a list.
// A string loses its quotes and other values are dumped, so 1 becomes "1" and null becomes "null".
// The key must be present in each event, because the events are const and a lookup cannot add it.
std::vector<std::string> field(const json& events, const char* key) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e[key].is_string() ? e[key].get<std::string>() : e[key].dump());
  return out;
}

TEST(PeersStandIn, ResponsesAndMessagesWithToolCallsAndCutOffStreams) {
  ASSERT_TRUE(base::fs::Exists(std::string(PEERS_DIR) + "/node_modules/openai"))
      << "run scripts/install-test-peers " << PEERS_DIR << "/..";
  apiRig rig(LLAMA_STANDIN);
  auto model = [&](const std::string& name, const std::string& behaviour) {
    const std::string file = rig.data() + "/models/" + name + ".gguf";
    ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
    if (!behaviour.empty()) {
      ASSERT_TRUE(base::fs::WriteAtomic(file + ".standin.json", behaviour, 0644));
    }
  };
  model("plain", "");
  // The three argument pieces split the JSON inside a key and inside a value. Joined, they read
  // {"path":"a.txt"}, and no piece is valid JSON alone.
  model("one-call", R"({"text": "Let me look.", "tool_call": {"name": "read", "arguments": ["{\"pa", "th\":\"a.", "txt\"}"]}})");
  // Text followed by two calls gives three output items: the message at index 0, call a at 1 and
  // call b at 2.
  model("two-calls", R"({"text": "Hello", "tool_call": [{"name": "a", "arguments": ["{\"x\"", ":1}"]}, {"name": "b", "arguments": ["{}"]}]})");
  model("cut", R"({"chunks": 8, "crash_after": 3})");
  const json hi = {{{"role", "user"}, {"content", "hi"}}};
  // The name of a step is the key its result is read by below, so the two must be changed
  // together.
  const json steps = {
      {{"name", "whole"}, {"kind", "responses.create"}, {"body", {{"model", "plain"}, {"input", "hi"}}}},
      {{"name", "previous"}, {"kind", "responses.create"}, {"body", {{"model", "plain"}, {"input", "hi"}, {"previous_response_id", "resp_1"}}}},
      {{"name", "calls"}, {"kind", "responses.stream"}, {"body", {{"model", "two-calls"}, {"input", "hi"}}}},
      {{"name", "responses_cut"}, {"kind", "responses.stream"}, {"body", {{"model", "cut"}, {"input", "hi"}}}},
      {{"name", "tool"}, {"kind", "messages.stream"}, {"body", {{"model", "one-call"}, {"max_tokens", 64}, {"messages", hi}}}},
      {{"name", "messages_cut"}, {"kind", "messages.stream"}, {"body", {{"model", "cut"}, {"max_tokens", 64}, {"messages", hi}}}},
  };
  const json out = runPeer("dialect_steps_peer.mjs", {{"base", rig.url}, {"key", "local-token"}, {"steps", steps}});

  EXPECT_EQ(out["whole"]["status"], "completed") << out.dump();
  EXPECT_EQ(out["whole"]["output"], json::array({"message"})) << out.dump();
  // The unsupported field must be refused with a clear error and not ignored, or the client would
  // believe the earlier turn was included.
  EXPECT_EQ(out["previous"]["status"], 400) << out.dump();
  EXPECT_NE(out["previous"]["error"].get<std::string>().find("previous_response_id is not supported"), std::string::npos);

  const json& calls = out["calls"]["events"];
  // The 14 events are one to open, six for the message, three for each of the two calls, and one
  // to close. The arguments of a call come whole in their done event, although those of call a
  // were set up in two pieces.
  EXPECT_EQ(field(calls, "type"),
            (std::vector<std::string>{"response.created", "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.output_item.added",
                                      "response.function_call_arguments.done", "response.output_item.done",
                                      "response.output_item.added", "response.function_call_arguments.done",
                                      "response.output_item.done", "response.completed"}))
      << out.dump();
  // The opening and closing events belong to the response and not to an item, hence null. Between
  // them come six 0s, three 1s and three 2s.
  EXPECT_EQ(field(calls, "output_index"),
            (std::vector<std::string>{"null", "0", "0", "0", "0", "0", "0", "1", "1", "1", "2", "2", "2", "null"}));
  // The numbers must start at 0 and rise by one without a gap.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]["sequence_number"], i);
  const json& cut = out["responses_cut"]["events"];
  ASSERT_FALSE(cut.empty()) << out.dump();
  // A crash in mid-stream still ends with a proper closing event, so the client is told of the
  // failure.
  EXPECT_EQ(cut.back()["type"], "response.failed") << out.dump();

  const json& tool = out["tool"];
  // The 11 events are one start, three for the text block, five for the tool block with its three
  // argument pieces, and two to close the message.
  EXPECT_EQ(field(tool["events"], "type"),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta", "content_block_stop",
                                      "content_block_start", "content_block_delta", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta", "message_stop"}))
      << out.dump();
  EXPECT_EQ(field(tool["events"], "index"), (std::vector<std::string>{"null", "0", "0", "0", "1", "1", "1", "1", "1", "null", "null"}));
  // Event 5 is the first delta of the tool block, after the start, the three text events and the
  // block's own start.
  EXPECT_EQ(tool["events"][5]["delta"], "input_json_delta");
  EXPECT_EQ(tool["stop_reason"], "tool_use");
  EXPECT_EQ(tool["content"][1]["input"], (json{{"path", "a.txt"}})) << "the SDK put the three pieces together";
  EXPECT_TRUE(out["messages_cut"].contains("error")) << "the SDK raises on a cut-off stream: " << out.dump();
}

// A model known to neither this computer nor the network gets the same status in every
// dialect, in that dialect's own error shape, so each client raises its own error: 401
// signed out (with the local models named), 404 signed in once the gateway says it does
// not know the name. Signed out with no model here, the Ollama listing is empty, not an
// error.
TEST(PeersStandIn, AnUnknownModelIsEachClientsOwnError) {
  ASSERT_TRUE(base::fs::Exists(std::string(PEERS_DIR) + "/node_modules/openai"))
      << "run scripts/install-test-peers " << PEERS_DIR << "/..";
  apiRig rig(LLAMA_STANDIN);
  // The same input serves both runs, so the sign-in and the scripted gateway answer are what
  // changes between them.
  const json in = {{"base", rig.url}, {"key", "local-token"}, {"model", "no-such-model"}};

  auto tags = rig.call("GET", "/api/tags");
  EXPECT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(tags.json(), (json{{"models", json::array()}})) << tags.body;

  struct Want {
    const char* dialect;
    const char* signedOut;  // the class each client raises
    const char* unknown;
  };
  // The Ollama client raises one class in both cases, so for it the status and message carry the
  // difference.
  const Want wants[] = {
      {"openai", "AuthenticationError", "NotFoundError"},
      {"ollama", "ResponseError", "ResponseError"},
      {"anthropic", "AuthenticationError", "NotFoundError"},
  };
  const json out = runPeer("dialect_errors_peer.mjs", in);
  for (const Want& want : wants) {
    // Adds the dialect to a failure message, which the shared checks in the loop would not show.
    SCOPED_TRACE(want.dialect);
    const json& e = out[want.dialect];
    EXPECT_EQ(e["class"], want.signedOut) << out.dump();
    EXPECT_EQ(e["status"], 401) << out.dump();
    EXPECT_NE(e["message"].get<std::string>().find("network models need you to sign in first"), std::string::npos)
        << out.dump();
  }
  EXPECT_EQ(out["openai"]["code"], "invalid_api_key") << out.dump();
  EXPECT_EQ(out["anthropic"]["type"], "authentication_error") << out.dump();

  // The gateway answers an unknown name as an OpenAI-style API does.
  rig.signIn();
  // One scripted answer serves the three clients, as the requests of each dialect reach the
  // gateway as chat completions.
  Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"status", 404}, {"count", -1},
                       {"body", json{{"error", {{"message", "The model `no-such-model` does not exist"},
                                                {"type", "invalid_request_error"}, {"code", "model_not_found"}}}}
                                    .dump()}});
  const json signedIn = runPeer("dialect_errors_peer.mjs", in);
  for (const Want& want : wants) {
    SCOPED_TRACE(want.dialect);
    const json& e = signedIn[want.dialect];
    EXPECT_EQ(e["class"], want.unknown) << signedIn.dump();
    EXPECT_EQ(e["status"], 404) << signedIn.dump();
    // Even with the gateway's 404, the message must still tell that the local models were
    // searched.
    EXPECT_NE(e["message"].get<std::string>().find("no local model is named \"no-such-model\" (there are none yet)"),
              std::string::npos)
        << signedIn.dump();
  }
  EXPECT_EQ(signedIn["openai"]["code"], "model_not_found") << signedIn.dump();
  EXPECT_EQ(signedIn["anthropic"]["type"], "not_found_error") << signedIn.dump();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The rest of the text is left open.
  EXPECT_EQ(signedIn["ollama"]["message"].get<std::string>().rfind("model 'no-such-model' not found: ", 0), 0u)
      << signedIn.dump();
}

}  // namespace
}  // namespace client
