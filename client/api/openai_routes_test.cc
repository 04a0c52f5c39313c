// The OpenAI routes end to end: against the gateway stand-in for the network's side, the
// llama.cpp server stand-in for an engine that crashes or fails to start, and the real
// llama-server on the tiny model for the answers themselves.
#include "client/api/openai_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/api/api_rig_test.h"
#include "client/models/gguf.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// A stand-in engine model "tiny" in the rig's data folder, with the stand-in's behaviour.
void standinModel(apiRig& rig, const std::string& behaviour = "") {
  const std::string file = rig.data() + "/models/tiny.gguf";
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  if (!behaviour.empty()) {
    ASSERT_TRUE(base::fs::WriteAtomic(file + ".standin.json", behaviour, 0644));
  }
  // The path is captured by value because the runner calls this after the function has returned.
  // The made-up hash of 64 a's lets a test offer a network model of the same name with another
  // hash.
  rig.runner->Scan = [file] {
    return std::vector<LocalModel>{{.Name = "tiny", .File = file, .Size = 4, .SHA256 = std::string(64, 'a')}};
  };
}

// Replaces the behaviour of the model that standinModel set up. The tests call it while no engine
// is running, so that the next start picks it up.
void behave(apiRig& rig, const std::string& behaviour) {
  ASSERT_TRUE(base::fs::WriteAtomic(rig.data() + "/models/tiny.gguf.standin.json", behaviour, 0644));
}

// The nested braces of messages build an array holding one object, the single user message.
json chat(const std::string& model, bool stream = false) {
  return {{"model", model}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

// A signed-out ask for a model that is not here says both: not a local name, and why the
// network one is out of reach.
const std::string kNotLocal =
    R"(no local model is named "elsewhere" (the local ones: tiny); network models need you to sign in first)";

// Signed out, each row must be refused before the runner loads a model. Signed in, the same
// malformed text is no longer refused here but left to the gateway.
TEST(OpenAIRoutes, BadInputIsRefusedWithoutStartingAnEngine) {
  apiRig rig(LLAMA_STANDIN);
  standinModel(rig);
  // The first two bodies are 33,554,433 spaces, one byte over 32 MiB, and fail in readBodyOrFail
  // before routing is looked at. The others are read in full and stop at the signed-out check,
  // whose text depends on whether a model name could be found in the body.
  struct row {
    const char* what;
    std::string path, body;
    int status;
    std::string message;
  } rows[] = {
      {"32 MiB and a byte", "/v1/chat/completions", std::string((32 << 20) + 1, ' '), 400, "unreadable request"},
      {"32 MiB and a byte, pass-through", "/v1/embeddings", std::string((32 << 20) + 1, ' '), 400,
       "unreadable request"},
      {"not JSON", "/v1/chat/completions", "{not json", 401, "sign in first"},
      {"an unknown model", "/v1/chat/completions", chat("elsewhere").dump(), 401, kNotLocal},
      {"an unknown model, pass-through", "/v1/completions", R"({"model":"elsewhere","prompt":"x"})", 401,
       kNotLocal},
  };
  for (const row& r : rows) {
    auto got = rig.call("POST", r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.json()["error"]["message"], r.message) << r.what << ": " << got.body;
  }
  // The runner's list is the proof that none of the refusals above loaded the local model.
  EXPECT_TRUE(rig.runner->Loaded().empty());
  EXPECT_EQ(rig.call("GET", "/v1/models").status, 200) << "a local model lists while signed out";

  rig.signIn();
  // This text does not parse to an object, so no preset is tried, and with a key present the
  // signed-out check is skipped. The bytes therefore reach the gateway as they came.
  auto sent = rig.call("POST", "/v1/chat/completions", "{not json");
  EXPECT_EQ(sent.status, 200);
  auto seen = rig.seen("/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], "{not json") << "forwarded unchanged";
  EXPECT_TRUE(rig.runner->Loaded().empty());
}

// Covers the network side of the relay on one signed-in rig: a streamed answer, an error answer
// with its headers, and a gateway that cannot be reached.
TEST(OpenAIRoutes, NetworkAnswersStreamWithTheKeyAndPassErrorsOn) {
  apiRig rig(LLAMA_STANDIN);
  standinModel(rig);
  rig.signIn();
  // The request is built by hand because it needs headers of its own, to show that the client's
  // headers do not travel on to the gateway.
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = rig.url + "/v1/chat/completions";
  req.body = chat("stand-in-model", true).dump();
  req.header.Set("Cookie", "tamsel_session=s");
  req.header.Set("X-Standin-Hold", "1");  // never forwarded: the stand-in streams at once
  auto resp = rig.client.Do(base::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header().Get("Content-Type"), "text/event-stream");
  const std::string body = resp->ReadAll(1 << 20).value_or("");
  // Splitting on the event prefix gives an empty piece before the first event, so 5 pieces mean 4
  // events, the last of them the end marker.
  EXPECT_EQ(base::Split(body, "data: ").size(), 5u) << body;
  EXPECT_TRUE(body.ends_with("data: [DONE]\n\n"));
  auto seen = rig.seen("/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  // The gateway sees the account key of the rig, although the client sent no Authorization header.
  EXPECT_EQ(seen[0]["header"]["Authorization"], "Bearer sk-test-1");
  EXPECT_FALSE(seen[0]["header"].contains("Cookie"));
  EXPECT_FALSE(seen[0]["header"].contains("X-Standin-Hold"));

  testing::Script(rig.gateway, {{"path", "/v1/completions"}, {"status", 429}, {"body", R"({"error":"slow down"})"},
                                {"content_type", "application/json"}, {"header", {{"Retry-After", "7"}}}});
  // An error status from the gateway is still an answer to the router, so it goes through
  // copyAnswer: the status, the Retry-After header and the body arrive unchanged instead of being
  // wrapped in an error of our own.
  auto limited = rig.post("/v1/completions", {{"model", "stand-in-model"}, {"prompt", "x"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "7");
  EXPECT_EQ(limited.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(limited.body, R"({"error":"slow down"})");

  // The platform is moved to a local port where no server is expected to listen, so the connection
  // is refused. That makes platformDo return an error rather than an answer, which takes the 502
  // branch.
  rig.router->platform->SetBase("https://127.0.0.1:1");
  auto down = rig.post("/v1/chat/completions", chat("stand-in-model"));
  EXPECT_EQ(down.status, 502);
  // The expected text says that the platform did not accept the connection, and that it may be
  // down or blocked by the network.
  EXPECT_EQ(down.json()["error"]["message"], "连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它") << down.body;
}

// One rig goes through the states of the list in order: signed out with nothing, signed out with a
// local model, signed in, gateway busy, key refused. Later steps rely on the model and preset made
// earlier.
TEST(OpenAIRoutes, ModelListMergesLocalNetworkAndPresets) {
  apiRig rig(LLAMA_STANDIN);
  EXPECT_EQ(rig.call("GET", "/v1/models").status, 401) << "signed out with nothing local";
  standinModel(rig);
  ASSERT_TRUE(rig.presets->Set({.Name = "brief", .Base = "tiny"}));
  auto offline = rig.call("GET", "/v1/models").json();
  EXPECT_EQ(offline["offline"], true);
  ASSERT_EQ(offline["data"].size(), 2u);
  EXPECT_EQ(offline["data"][0]["id"], "tiny");
  // The whole object is compared, so an extra field on a preset entry would fail the test.
  EXPECT_EQ(offline["data"][1], (json{{"id", "brief"}, {"object", "model"}, {"owned_by", "preset"}, {"preset_of", "tiny"}}));

  rig.signIn();
  // The network's "tiny" is another file: both are listed, and each name goes its way.
  testing::Script(rig.gateway, {{"path", "/v1/models"},
                                {"body", json{{"object", "list"},
                                              {"data", {{{"id", "tiny"}, {"sha256", std::string(64, 'b')}},
                                                        {{"id", "net"}},
                                                        {{"id", "local/tiny"}}}}}
                                             .dump()},
                                {"count", 2}});
  auto merged = rig.call("GET", "/v1/models").json();
  std::vector<std::string> ids;
  for (const auto& e : merged["data"]) ids.push_back(e["id"]);
  // The local file's hash is all a's and the network's tiny is all b's, so the local one is listed
  // as local/tiny and comes first. The network's own entry called local/tiny is dropped as a
  // duplicate id, then net follows, and the preset closes the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"local/tiny", "tiny", "net", "brief"}));
  EXPECT_EQ(merged["object"], "list");
  EXPECT_FALSE(merged.contains("offline"));
  EXPECT_EQ(rig.post("/v1/chat/completions", chat("tiny")).json()["choices"][0]["message"]["content"], "hello")
      << "the plain name goes to the network";
  // Confirms that the answer above did not come from the local file of the same name.
  EXPECT_TRUE(rig.runner->Loaded().empty());

  // A status of 500 or more with a local model present turns into the offline list with 200.
  testing::Script(rig.gateway, {{"path", "/v1/models"}, {"status", 503}, {"body", "busy"}});
  auto busy = rig.call("GET", "/v1/models");
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.json()["offline"], true);
  // A 401 is below 500, so it is passed on with its body even though local models could be listed.
  // The user then learns that the key was refused.
  testing::Script(rig.gateway, {{"path", "/v1/models"}, {"status", 401}, {"body", R"({"error":"revoked"})"}});
  auto revoked = rig.call("GET", "/v1/models");
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body, R"({"error":"revoked"})");
}

// A preset is resolved before routing, so the gateway must see the base model's name. The second
// half sends a request without a preset, which must not be rewritten.
TEST(OpenAIRoutes, APresetGoesWhereItsBaseGoes) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  ASSERT_TRUE(rig.presets->Set({.Name = "brief", .Base = "stand-in-model", .System = "Be brief.", .Temperature = 0.8}));
  json req = chat("brief");
  // The explicit 0 has to win over the preset's 0.8, which would fail if zero were taken for a
  // missing value.
  req["temperature"] = 0;
  // The caller's own system message goes first in the request, and must end up second, behind the
  // one from the preset.
  req["messages"].insert(req["messages"].begin(), json{{"role", "system"}, {"content", "mine"}});
  ASSERT_EQ(rig.post("/v1/chat/completions", req).status, 200);
  auto seen = rig.seen("/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  const json sent = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(sent["model"], "stand-in-model");
  EXPECT_EQ(sent["temperature"], 0);
  EXPECT_EQ(sent["messages"][0]["content"], "Be brief.");
  EXPECT_EQ(sent["messages"][1]["content"], "mine");

  // The double space and the trailing zero of 1.10 would both be lost in a parse and dump, so they
  // reveal any rewriting.
  const std::string plain = R"({"model":"stand-in-model",  "temperature":1.10})";
  ASSERT_EQ(rig.call("POST", "/v1/chat/completions", plain).status, 200);
  // Index 1 is this request; index 0 is the preset request sent before it.
  EXPECT_EQ(rig.seen("/v1/chat/completions")[1]["body"], plain) << "no preset: byte for byte";
}

TEST(OpenAIRoutes, AnEngineCrashCutsTheStreamAndTheNextRequestStartsItAgain) {
  apiRig rig(LLAMA_STANDIN);
  // The engine is set to send 8 chunks but crash after 3, which is in the middle of the stream.
  standinModel(rig, R"({"chunks":8,"crash_after":3})");
  auto cut = rig.post("/v1/chat/completions", chat("tiny", true));
  // The status went out before the crash and cannot be taken back, so the client can tell the cut
  // only by the missing end marker.
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.find("[DONE]"), std::string::npos) << cut.body;
  behave(rig, R"({"chunks":2})");
  auto again = rig.post("/v1/chat/completions", chat("tiny", true));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("[DONE]"), std::string::npos) << again.body;

  // The running engine has already passed its load, so it must be stopped for exit_at_load to
  // matter to the next request.
  rig.runner->Stop();
  behave(rig, R"({"exit_at_load":true})");
  auto failed = rig.post("/v1/chat/completions", chat("tiny"));
  // Here the engine fails before any of the answer was written, so a real error status can still
  // be sent. The prefix marks it as a fault of the local side.
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(failed.json()["error"]["message"].get<std::string>().starts_with("local model: ")) << failed.body;
}

TEST(Embed, ReadsTheVectorsAndReportsAnUnreadableAnswer) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  testing::Script(rig.gateway, {{"path", "/v1/embeddings"},
                                {"body", R"({"model":"m","data":[{"embedding":[0.5,1]},{"embedding":[2]}],"usage":{"prompt_tokens":7}})"}});
  auto got = embed(*rig.router, base::Background(), json{{"model", "m"}, {"keep_alive", "5m"}}, json::array({"a", "b"}));
  EXPECT_EQ(got.status, 0) << got.message;
  EXPECT_EQ(got.model, "m");
  // The two vectors have different lengths, since embed copies what it gets and does not compare
  // widths.
  EXPECT_EQ(got.embeddings, (std::vector<std::vector<double>>{{0.5, 1}, {2}}));
  EXPECT_EQ(got.promptTokens, 7);
  // keep_alive was in the request but must not appear in what the gateway receives.
  EXPECT_EQ(json::parse(rig.seen("/v1/embeddings")[0]["body"].get<std::string>()),
            (json{{"model", "m"}, {"input", {"a", "b"}}}));

  // Iterating over a JSON string yields the string itself once, and looking up a field in it
  // throws. The catch in embed turns that into the 502.
  testing::Script(rig.gateway, {{"path", "/v1/embeddings"}, {"body", R"({"data":"no"})"}});
  got = embed(*rig.router, base::Background(), json{{"model", "m"}}, "a");
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.message, "unreadable answer");
  testing::Script(rig.gateway, {{"path", "/v1/embeddings"}, {"status", 404}, {"body", R"({"error":{"message":"no m"}})"}});
  got = embed(*rig.router, base::Background(), json{{"model", "m"}}, "a");
  EXPECT_EQ(got.status, 404);
  // The message joins the local half of the search with the gateway's own words, so the caller
  // sees that both sides were tried.
  EXPECT_EQ(got.message, "no local model is named \"m\" (there are none yet), and the network has no model of that name (the gateway: no m)");
}

// The real engine: chat, a stream piece by piece, embeddings of the model's width, and
// the measured speed in the model list afterwards.
TEST(OpenAIRoutesRealLlama, ChatStreamEmbeddingsAndSpeed) {
  testmodel::QuietThreads();
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  apiRig rig(server);
  const std::string file = testmodel::MakeModel(rig.data() + "/models/tiny.gguf", 1024);
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(rig.presets->Set({.Name = "brief", .Base = "tiny", .System = "Be brief."}));

  json req = chat("tiny");
  // Eight tokens keep the run short, and temperature 0 removes the random choice of tokens.
  req["max_tokens"] = 8;
  req["temperature"] = 0;
  auto answer = rig.post("/v1/chat/completions", req);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Only the type is checked, because the words of a generated test model mean nothing.
  EXPECT_TRUE(answer.json()["choices"][0]["message"]["content"].is_string()) << answer.body;

  // The same request is reused with two fields changed, so this part covers streaming and the
  // preset together.
  req["stream"] = true;
  req["model"] = "brief";
  answer = rig.post("/v1/chat/completions", req);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // At least 4 pieces means at least 3 events, as the first piece is what stands before the first
  // prefix.
  EXPECT_GE(base::Split(answer.body, "data: ").size(), 4u) << answer.body;
  EXPECT_NE(answer.body.find("data: [DONE]"), std::string::npos) << answer.body;

  auto vectors = rig.post("/v1/embeddings", {{"model", "tiny"}, {"input", "hello"}});
  ASSERT_EQ(vectors.status, 200) << vectors.body;
  const auto info = readGGUF(file);
  ASSERT_TRUE(info);
  ASSERT_EQ(vectors.json()["data"].size(), 1u);
  // The expected width is read from the model file, so the test still holds if the generated model
  // changes.
  EXPECT_EQ(int64_t(vectors.json()["data"][0]["embedding"].size()), info->EmbeddingLen);

  // The speeds must be flushed before the file is read. A missing file is read as JSON null, which
  // contains no key, so the check fails with a message instead of an exception.
  rig.runner->FlushSpeeds();
  const json speeds = json::parse(base::fs::ReadFile(rig.data() + "/local-speed.json").value_or("null"));
  EXPECT_TRUE(speeds.contains("tiny")) << speeds.dump();
  auto list = rig.call("GET", "/v1/models").json();
  EXPECT_EQ(list["offline"], true);
  EXPECT_EQ(list["data"][0]["id"], "tiny");
  // The speed comes from the requests made above, so this check has to stay after them.
  EXPECT_GT(list["data"][0]["tps"].get<double>(), 0);
  EXPECT_EQ(list["data"][1]["id"], "brief");
}

// The npm `openai` client against the routes and the real engine, with no account key.
TEST(OpenAIRoutesRealLlama, TheOpenAIClientChatsStreamsEmbedsAndLists) {
  const std::string peers = PEERS_DIR;
  ASSERT_TRUE(base::fs::Exists(peers + "/node_modules/openai")) << "run scripts/install-test-peers " << peers << "/..";
  testmodel::QuietThreads();
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  apiRig rig(server);
  const std::string file = testmodel::MakeModel(rig.data() + "/models/tiny.gguf", 1024);
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(rig.presets->Set({.Name = "brief", .Base = "tiny"}));

  auto script = base::fs::ReadFile(std::string(PEER_SCRIPTS_DIR) + "/openai_peer.mjs");
  ASSERT_TRUE(script);
  // Node resolves the imports of a script given with -e from its working folder, so running in the
  // peers folder is what makes the installed package visible.
  base::proc::Command node{.path = "node", .dir = peers};
  node.args = {"--input-type=module", "-e", *script};
  node.input = base::proc::Input::kBytes;
  // The settings go in through standard input as one JSON object, which avoids quoting them on a
  // command line.
  node.stdinBytes = json{{"base", rig.url + "/v1"}, {"key", "local-token"}, {"model", "tiny"}}.dump();
  // Error output is collected as well, so a failed run prints its reason. It also means that the
  // script must print nothing but its JSON.
  node.output = base::proc::Output::kCombined;
  auto run = base::proc::Run(base::Background(), node);
  ASSERT_TRUE(run.ok()) << run.output;
  // Parsing without exceptions gives a discarded value on bad text, and the next check then shows
  // the raw output.
  const json out = json::parse(run.output, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.output;
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_TRUE(out["chat"].is_string());
  EXPECT_GE(out["pieces"].size(), 2u) << "the stream arrives in pieces";
  EXPECT_FALSE(out["finish"].is_null()) << "and ends";
  EXPECT_EQ(out["vectors"], 1);
  EXPECT_EQ(out["width"].get<int64_t>(), readGGUF(file)->EmbeddingLen);
  EXPECT_EQ(out["offline"], true);
  // Local models come before presets, as withPresets appends.
  EXPECT_EQ(out["ids"], json::array({"tiny", "brief"}));
}

}  // namespace
}  // namespace client
