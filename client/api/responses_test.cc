// The Responses form: the request translation, whole answers, the event stream with its
// gapless numbering, refusals, and a stream that breaks off.
#include "client/api/responses.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/api/api_rig_test.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

TEST(ResponsesChat, TranslatesInputItemsAndTools) {
  // The odd items cover the edges. Text parts are joined with no separator, and an item without a
  // type is read as a message. An output that is not a string is dumped as JSON ("[1,2]"), and a
  // missing one becomes the text "null". The item with neither type nor role gives an empty role
  // and empty content, its refusal part adding nothing. The call c4 comes last, so its assistant
  // message must be written although no later item closes it.
  const json req = {
      {"model", "m"}, {"instructions", "Be brief."}, {"max_output_tokens", nullptr}, {"reasoning", {{"effort", "low"}}},
      {"input",
       {{{"type", "message"}, {"role", "developer"}, {"content", {{{"type", "input_text"}, {"text", "Hello"}}, {{"type", "text"}, {"text", "World"}}}}},
        {{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "see"}}, {{"type", "input_image"}, {"image_url", "data:image/png;base64,QQ=="}}}}},
        {{"type", "function_call"}, {"call_id", "c1"}, {"name", "read"}, {"arguments", "{\"p\":1}"}},
        {{"type", "reasoning"}, {"summary", json::array()}},
        {{"type", "function_call"}, {"call_id", "c2"}, {"name", "ls"}, {"arguments", "{}"}},
        {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "A"}},
        {{"type", "function_call_output"}, {"call_id", "c2"}, {"output", {1, 2}}},
        {{"type", "function_call_output"}, {"call_id", "c3"}},
        {{"content", {{{"type", "refusal"}}}}},
        {{"type", "function_call"}, {"call_id", "c4"}, {"name", "end"}, {"arguments", ""}}}},
      {"tools", {{{"type", "function"}, {"name", "read"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}, {{"type", "web_search"}}}},
  };
  // The calls c1 and c2 share one assistant message because the reasoning item between them is
  // dropped without ending the run of calls. A null max_output_tokens is carried over as a null
  // max_tokens instead of being left out, and the web_search tool disappears. Key order in objects
  // does not matter to this comparison, but the order of messages and calls does.
  const json want = {
      {"model", "m"}, {"stream", false}, {"max_tokens", nullptr}, {"reasoning_effort", "low"},
      {"messages",
       {{{"role", "system"}, {"content", "Be brief."}},
        {{"role", "system"}, {"content", "HelloWorld"}},
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "see"}}, {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QQ=="}}}}}}},
        {{"role", "assistant"}, {"content", ""},
         {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", "{\"p\":1}"}}}},
                         {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "{}"}}}}}}},
        {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "A"}},
        {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "[1,2]"}},
        {{"role", "tool"}, {"tool_call_id", "c3"}, {"content", "null"}},
        {{"role", ""}, {"content", ""}},
        {{"role", "assistant"}, {"content", ""}, {"tool_calls", {{{"id", "c4"}, {"type", "function"}, {"function", {{"name", "end"}, {"arguments", ""}}}}}}}}},
      {"tools", {{{"type", "function"}, {"function", {{"name", "read"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}}},
  };
  EXPECT_EQ(responsesChat(req, false), want);
  const json plain = responsesChat({{"model", "m"}, {"input", "hi"}, {"tools", {{{"type", "web_search"}}}}}, true);
  // There is no "tools" key here: the one tool was dropped, and an empty list is not sent.
  // Streaming adds include_usage, which asks for the token counts that the closing event reports.
  EXPECT_EQ(plain, (json{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true},
                         {"stream_options", {{"include_usage", true}}}}));
  EXPECT_EQ(respID("resp_").size(), 5u + 24u);
  EXPECT_NE(respID("x"), respID("x"));
}

// Turns an event stream back into its JSON bodies, in order. Blocks end at a blank line; the first
// line of a block names the event and the second holds its data, so 7 and 6 are the lengths of
// "event: " and "data: ". It also checks that the name and the "type" in the body agree, which
// covers the tests that read streams through it.
std::vector<json> responseEvents(const std::string& body) {
  std::vector<json> out;
  for (const auto& block : base::Split(body, "\n\n")) {
    auto lines = base::Split(block, "\n");
    // The stream ends with a blank line, so the last piece of the split has no event in it and is
    // passed over here.
    if (lines.size() < 2 || !lines[0].starts_with("event: ")) continue;
    json e = json::parse(lines[1].substr(6), nullptr, false);
    EXPECT_EQ(e["type"], lines[0].substr(7));
    out.push_back(e);
  }
  return out;
}

// One chunk of a chat-completion stream, with a single choice at index 0 whose delta is `d`.
json chunkDelta(const json& d) { return {{"choices", {{{"index", 0}, {"delta", d}}}}}; }

// Feeds a scripted gateway stream through the translation: text in two pieces, a call whose
// arguments come in two pieces, a call without an id, then the usage. Signing in is needed because
// "net" is no local model, and signed out it would be refused with 401.
TEST(Responses, TextAndTwoCallsStreamInOrderWithGaplessNumbers) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  std::string body;
  // The two argument pieces of the first call belong together by their "index" 0; the second piece
  // repeats neither id nor name. The last chunk has usage and an empty "choices" list, so the
  // translation must not expect a choice in it.
  for (const json& c : {chunkDelta({{"content", "He"}}), chunkDelta({{"content", "llo"}}),
                        chunkDelta({{"tool_calls", {{{"index", 0}, {"id", "up1"}, {"function", {{"name", "a"}, {"arguments", "{\"x\""}}}}}}}),
                        chunkDelta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", ":1}"}}}}}}}),
                        chunkDelta({{"tool_calls", {{{"index", 1}, {"function", {{"name", "b"}, {"arguments", "{}"}}}}}}}),
                        json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}}}}}) {
    body += "data: " + c.dump() + "\n\n";
  }
  body += "data: [DONE]\n\n";
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"}, {"body", body}, {"content_type", "text/event-stream"}});
  auto got = rig.post("/v1/responses", {{"model", "net"}, {"stream", true}, {"input", "hi"}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto ev = responseEvents(got.body);
  std::vector<std::string> names;
  // Numbers start at 0 and equal the event's place in the stream, so a skipped or repeated number
  // fails at the first event it touches.
  for (size_t i = 0; i < ev.size(); ++i) {
    names.push_back(ev[i]["type"]);
    EXPECT_EQ(ev[i]["sequence_number"], i);
  }
  // The text item gets its done events before the first call's item opens. The calls have no delta
  // events here: their arguments are gathered and sent whole in one done event.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "response.created", "response.output_item.added", "response.content_part.added",
                       "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                       "response.content_part.done", "response.output_item.done", "response.output_item.added",
                       "response.function_call_arguments.done", "response.output_item.done", "response.output_item.added",
                       "response.function_call_arguments.done", "response.output_item.done", "response.completed"}));
  // Stops the test on a wrong count, since the fixed indexes below would otherwise read past the
  // end.
  ASSERT_EQ(ev.size(), 15u);
  // output_index counts output items, not events: the text is 0 and the two calls are 1 and 2.
  EXPECT_EQ(ev[1]["output_index"], 0);
  EXPECT_EQ(ev[8]["output_index"], 1);
  EXPECT_EQ(ev[9]["arguments"], "{\"x\":1}");
  EXPECT_EQ(ev[10]["item"]["call_id"], "up1");
  EXPECT_EQ(ev[11]["output_index"], 2);
  // The second call came without an id, so the translation makes one up; the first keeps the
  // gateway's "up1".
  EXPECT_TRUE(ev[13]["item"]["call_id"].get<std::string>().starts_with("call_"));
  const json done = ev[14]["response"];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["model"], "net");
  EXPECT_EQ(done["output"].size(), 3u);
  EXPECT_EQ(done["output"][0]["content"][0]["text"], "Hello");
  // The gateway sent no total, so it is added up here: 5 + 3 = 8.
  EXPECT_EQ(done["usage"], (json{{"input_tokens", 5}, {"output_tokens", 3}, {"total_tokens", 8}}));
}

// The order matters: the refusals run while signed out, which the 401 row depends on, and the
// whole answer from the gateway comes after signIn.
TEST(Responses, WholeAnswersAndRefusals) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  // Four bytes are enough for the file to be listed as the model "tiny", the name that the 401
  // text must mention.
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  // The first body is (32 << 20) + 1 = 33554433 blanks, one byte over the limit, and is answered
  // just like broken JSON. The third row names a model that exists, so its 400 can come from
  // previous_response_id alone.
  struct row {
    const char* what;
    std::string body;
    int status;
    std::string message;
  } rows[] = {
      {"32 MiB and a byte", std::string((32 << 20) + 1, ' '), 400, "unreadable request"},
      {"not JSON", "{x", 400, "unreadable request"},
      {"previous_response_id", R"({"model":"tiny","input":"hi","previous_response_id":"resp_1"})", 400,
       "previous_response_id is not supported: responses are not stored; send the whole conversation as input"},
      {"an unknown model, signed out", R"({"model":"elsewhere","input":"hi"})", 401,
       R"(no local model is named "elsewhere" (the local ones: tiny); network models need you to sign in first)"},
  };
  for (const row& r : rows) {
    auto got = rig.call("POST", "/v1/responses", r.body);
    EXPECT_EQ(got.status, r.status) << r.what << ": " << got.body;
    // A refused model reads as OpenAI's own error object.
    const json want = r.status == 401 ? json{{"error", {{"message", r.message}, {"type", "invalid_request_error"},
                                                        {"param", nullptr}, {"code", "invalid_api_key"}}}}
                                      : json{{"error", {{"message", r.message}}}};
    EXPECT_EQ(got.json(), want) << r.what;
  }
  // A refusal must come before an engine is started, also for the row whose model is on this
  // computer.
  EXPECT_EQ(rig.call("GET", "/api/ps").json()["models"], json::array());
  EXPECT_TRUE(rig.runner->Loaded().empty());

  rig.signIn();
  testing::Script(rig.gateway, {{"path", "/v1/chat/completions"},
                                {"body", R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"","function":{"name":"f","arguments":"{}"}}]}}]})"}});
  // "stream" is the text "true", not a boolean, so the answer comes whole. A null
  // previous_response_id counts as not given.
  auto whole = rig.post("/v1/responses", {{"model", "net"}, {"input", "hi"}, {"stream", "true"}, {"previous_response_id", nullptr}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  const json o = whole.json();
  EXPECT_EQ(o["status"], "completed");
  // The empty content beside the call produces no message item, so the call stands alone in the
  // output.
  ASSERT_EQ(o["output"].size(), 1u);
  EXPECT_EQ(o["output"][0]["type"], "function_call");
  // An id that is present but empty is passed on as it came, unlike the missing id in the streamed
  // test. The item's own "fc_" id is separate from it.
  EXPECT_EQ(o["output"][0]["call_id"], "");
  EXPECT_TRUE(o["output"][0]["id"].get<std::string>().starts_with("fc_"));
}

TEST(Responses, ACutOffStreamEndsFailed) {
  apiRig rig(LLAMA_STANDIN);
  const std::string file = rig.data() + "/models/tiny.gguf";
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  // The settings beside the model ask for 8 chunks and a crash after 3, so the engine breaks off
  // in the middle of the answer.
  ASSERT_TRUE(base::fs::WriteAtomic(file + ".standin.json", R"({"chunks":8,"crash_after":3})", 0644));
  auto got = rig.post("/v1/responses", {{"model", "tiny"}, {"stream", true}, {"input", "hi"}});
  // The status is still 200, because it went out before the engine broke off; the failure can be
  // told only in the last event.
  ASSERT_EQ(got.status, 200);
  auto ev = responseEvents(got.body);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["type"], "response.failed") << got.body;
  EXPECT_EQ(ev.back()["response"]["status"], "failed");
  EXPECT_EQ(ev.back()["response"]["error"]["code"], "server_error");
  for (const json& e : ev) EXPECT_NE(e["type"], "response.completed");
}

// Runs one request whole and then streamed against a real llama-server with a small generated
// model. The text such a model writes is not worth comparing, so the checks are the token count
// and the closing event.
TEST(ResponsesRealLlama, AnswersWholeAndStreamed) {
  testmodel::QuietThreads();
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  apiRig rig(server);
  ASSERT_FALSE(testmodel::MakeModel(rig.data() + "/models/tiny.gguf", 1024).empty());
  const json req = {{"model", "tiny"}, {"max_output_tokens", 8}, {"temperature", 0}, {"input", "hi"}};
  auto whole = rig.post("/v1/responses", req);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_GT(whole.json()["usage"]["output_tokens"].get<int64_t>(), 0) << whole.body;
  json s = req;
  s["stream"] = true;
  auto streamed = rig.post("/v1/responses", s);
  ASSERT_EQ(streamed.status, 200);
  auto ev = responseEvents(streamed.body);
  ASSERT_GE(ev.size(), 2u) << streamed.body;
  EXPECT_EQ(ev.back()["type"], "response.completed") << streamed.body;
}

}  // namespace
}  // namespace client
