// The Ollama route table and model routes: the listing and details with presets, the
// create roads, the flat error form, and the real engine behind embed, ps, copy and
// delete.
#include "client/api/ollama_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/api/api_rig_test.h"
#include "client/models/pulled.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// A stand-in model "tiny" and a model found in Ollama's own store, "ol:1b".
void twoModels(apiRig& rig) {
  const std::string file = rig.data() + "/models/tiny.gguf";
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF", 0644));
  // Replaces the library scan with a fixed list, so the tests know the exact names and order. The
  // path is captured by value because the scan runs after this helper has returned.
  rig.runner->Scan = [file] {
    // The size of 4 matches the four bytes written above. Only "tiny" has a digest, and "ol:1b" is
    // marked as coming from Ollama's store.
    return std::vector<LocalModel>{{.Name = "tiny", .File = file, .Size = 4, .SHA256 = std::string(64, 'a')},
                                   {.Name = "ol:1b", .File = file, .Size = 4, .Source = "ollama"}};
  };
}

TEST(OllamaRoutes, ListingAndDetailsTakeLocalModelsAndPresets) {
  apiRig rig(LLAMA_STANDIN);
  twoModels(rig);
  // Takes the name of a scanned model on purpose, to show that the listing keeps both entries.
  ASSERT_TRUE(rig.presets->Set({.Name = "ol:1b", .Base = "tiny", .System = "Twice listed."}));
  ASSERT_TRUE(rig.presets->Set({.Name = "coder", .Base = "tiny"}));

  EXPECT_EQ(rig.call("GET", "/api/version").json(), (json{{"version", "0.4.31"}}));

  // Signed out, the gateway is not asked: the local names, then every preset.
  auto tags = rig.call("GET", "/api/tags");
  ASSERT_EQ(tags.status, 200) << tags.body;
  std::vector<std::string> names;
  // Kept in a named value because the loop walks a reference into it; before C++23, looping over
  // tags.json()["models"] directly would leave that reference pointing into a destroyed temporary.
  const json listed = tags.json();
  for (const auto& m : listed["models"]) names.push_back(m["name"]);
  // The local models come first in scan order, then the presets. "coder" precedes "ol:1b" although
  // it was set later, so the expectation follows the order of List and not that of the Set calls.
  EXPECT_EQ(names, (std::vector<std::string>{"tiny", "ol:1b", "coder", "ol:1b"}));
  const json first = listed["models"][0];
  EXPECT_EQ(first["size"], 4);
  EXPECT_EQ(first["digest"], std::string(64, 'a'));
  EXPECT_EQ(first["details"]["format"], "gguf");
  // The value depends on the clock and time zone of the machine, so only its form is checked.
  EXPECT_TRUE(base::ParseRFC3339(first["modified_at"].get<std::string>())) << first["modified_at"];
  const json coder = listed["models"][2];
  // The preset's base has size 4, yet the preset shows 0: the listing looks up the preset's own
  // name and does not follow its base.
  EXPECT_EQ(coder["size"], 0);
  EXPECT_EQ(coder["details"],
            (json{{"parent_model", ""}, {"format", "gguf"}, {"family", ""}, {"families", nullptr},
                  {"parameter_size", ""}, {"quantization_level", ""}}));

  // The name must match exactly, though the library lookup ignores case.
  auto upper = rig.post("/api/show", {{"model", "TINY"}});
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(upper.json(), (json{{"error", "model 'TINY' not found"}}));
  // Asks with "name" in place of "model", which also covers the fallback key.
  auto preset = rig.post("/api/show", {{"name", "coder"}}).json();
  EXPECT_EQ(preset["capabilities"], json::array({"completion"}));
  // Only the answer for local models carries modified_at, so its absence shows that the preset
  // took the default road.
  EXPECT_FALSE(preset.contains("modified_at"));
  EXPECT_EQ(preset["model_info"], json::object());
  // The stand-in's file is no GGUF: the facts are absent, the local record stays.
  auto local = rig.post("/api/show", {{"model", "tiny"}}).json();
  EXPECT_EQ(local["template"], "");
  EXPECT_EQ(local["model_info"], json::object());
  EXPECT_TRUE(local.contains("modified_at"));

  // Listing and showing models must not start an engine.
  EXPECT_EQ(rig.call("GET", "/api/ps").json(), (json{{"models", json::array()}}));
}

TEST(OllamaRoutes, BadInputAndErrorShapes) {
  apiRig rig(LLAMA_STANDIN);
  twoModels(rig);
  // Each row is one request with its exact status and answer. The first body is 33,554,433 spaces,
  // one byte over the limit. The "show" row expects the nested error, because that handler reads
  // its body through readJSON and not readObject.
  struct row {
    const char* what;
    std::string method, path, body;
    int status;
    json answer;
  } rows[] = {
      {"embed: 32 MiB and a byte", "POST", "/api/embed", std::string((32 << 20) + 1, ' '), 400,
       {{"error", "unreadable request"}}},
      {"embed: not JSON", "POST", "/api/embed", "{x", 400, {{"error", "unreadable request"}}},
      {"embeddings: not an object", "POST", "/api/embeddings", "[1]", 400, {{"error", "unreadable request"}}},
      {"show: not JSON (nested form)", "POST", "/api/show", "{x", 400, {{"error", {{"message", "unreadable request"}}}}},
      {"create: no model", "POST", "/api/create", R"({"from":"tiny"})", 400, {{"error", "model is required"}}},
      {"create: no from", "POST", "/api/create", R"({"model":"n"})", 400, {{"error", "FROM is required"}}},
      {"create: a template", "POST", "/api/create", R"({"model":"n","from":"tiny","template":"{{.Prompt}}"})", 400,
       {{"error", "TEMPLATE, ADAPTER, MESSAGE and quantize are not supported: the model's own chat template is used"}}},
      {"create: a file and a system text", "POST", "/api/create",
       R"({"model":"n","files":{"a.gguf":"sha256:00"},"system":"s"})", 400,
       {{"error", "import one GGUF file on its own; then put SYSTEM and PARAMETER in a second model FROM it"}}},
      {"delete: Ollama's own model", "DELETE", "/api/delete", R"({"model":"ol:1b"})", 404,
       {{"error", errNotPulled.message()}}},
      {"copy: unknown source", "POST", "/api/copy", R"({"source":"nope","destination":"x"})", 404,
       {{"error", "model 'nope' not found"}}},
      {"embed: unknown model, signed out", "POST", "/api/embed", R"({"model":"elsewhere","input":"a"})", 401,
       {{"error", "no local model is named \"elsewhere\" (the local ones: tiny, ol:1b); network models need you to sign in first"}}},
  };
  for (const row& r : rows) {
    // All rows share one rig, so a request that changed something would be seen by the rows after
    // it and by the checks below the loop.
    auto got = rig.call(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.what << ": " << got.body;
    EXPECT_EQ(got.json(), r.answer) << r.what;
  }
  // None of the refused requests may have loaded a model or left a preset behind.
  EXPECT_TRUE(rig.runner->Loaded().empty());
  EXPECT_TRUE(rig.presets->List().empty());
}

TEST(OllamaRoutes, CreateMakesAPresetWhenItCarriesExtras) {
  apiRig rig(LLAMA_STANDIN);
  twoModels(rig);
  // The three parameters cover three cases: a plain number, a text where a number belongs, and a
  // fraction for a whole-number field.
  auto made = rig.post("/api/create", {{"model", "terse"},
                                       {"from", "tiny"},
                                       {"system", "Be terse."},
                                       {"parameters", {{"temperature", 0.2}, {"top_p", "x"}, {"num_predict", 64.9}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json(), (json{{"status", "success"}}));
  auto list = rig.presets->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Base, "tiny");
  EXPECT_EQ(list[0].System, "Be terse.");
  // Exact comparison works here because 0.2 is written to JSON and read back as the same double.
  EXPECT_EQ(list[0].Temperature, 0.2);
  // The text "x" is dropped without failing the request, so the field stays unset.
  EXPECT_FALSE(list[0].TopP);
  EXPECT_EQ(list[0].MaxTokens, 64);
  // The system text and parameters send the request to the preset store; a plain copy would have
  // left a record among the pulled models.
  EXPECT_TRUE(loadPulled(rig.data()).empty()) << "nothing copied";
}

TEST(OllamaRoutes, EmbeddingsWithoutAVectorAnswerAnEmptyList) {
  apiRig rig(LLAMA_STANDIN);
  // Signing in is needed to reach the gateway: signed out, a model unknown locally is refused with
  // 401, as the table above shows.
  rig.signIn();
  // The gateway answers with success but no vectors, which is the case where the handler has no
  // first element to take.
  testing::Script(rig.gateway, {{"path", "/v1/embeddings"}, {"body", R"({"model":"m","data":[]})"}});
  auto got = rig.post("/api/embeddings", {{"model", "m"}, {"prompt", "hello"}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json(), (json{{"embedding", json::array()}}));
  // The client's "prompt" must reach the gateway under the key "input".
  EXPECT_EQ(json::parse(rig.seen("/v1/embeddings")[0]["body"].get<std::string>())["input"], "hello");
}

// The real engine on the tiny model: details with capabilities, a vector of the model's
// width, the running engine in ps, and a copy that can be deleted while the original stays.
TEST(OllamaRoutesRealLlama, ShowEmbedPsCopyAndDelete) {
  testmodel::QuietThreads();
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  apiRig rig(server);
  // The scan is not replaced here, so the model gets its name "tiny" from a real file in the data
  // folder.
  const std::string file = testmodel::MakeModel(rig.data() + "/models/tiny.gguf", 1024);
  ASSERT_FALSE(file.empty());

  auto show = rig.post("/api/show", {{"model", "tiny"}});
  ASSERT_EQ(show.status, 200) << show.body;
  const json details = show.json();
  EXPECT_TRUE(details["capabilities"].is_array() && !details["capabilities"].empty()) << show.body;
  // The other keys of model_info start with the architecture, so it is read first and used to
  // build them.
  const std::string arch = details["model_info"]["general.architecture"];
  EXPECT_GT(details["model_info"][arch + ".embedding_length"].get<int64_t>(), 0) << show.body;

  auto vec = rig.post("/api/embed", {{"model", "tiny"}, {"input", "hello"}, {"keep_alive", "5m"}});
  ASSERT_EQ(vec.status, 200) << vec.body;
  ASSERT_EQ(vec.json()["embeddings"].size(), 1u);
  // Ties two answers together: the vector must be as wide as the embedding length that show
  // reported.
  EXPECT_EQ(vec.json()["embeddings"][0].size(), details["model_info"][arch + ".embedding_length"].get<size_t>());
  EXPECT_GT(vec.json()["prompt_eval_count"].get<int64_t>(), 0);
  // Asked after the embed call, which is what brings the engine up; show alone would leave the
  // list empty.
  auto ps = rig.call("GET", "/api/ps").json()["models"];
  ASSERT_EQ(ps.size(), 1u) << ps.dump();
  EXPECT_EQ(ps[0]["name"], "tiny");

  ASSERT_EQ(rig.post("/api/copy", {{"source", "tiny"}, {"destination", "tiny-copy"}}).status, 200);
  // Uses EXPECT and not ASSERT because the lambda returns a value, and a fatal assertion can only
  // be used in a function returning void.
  auto names = [&] {
    std::vector<std::string> out;
    auto tags = rig.call("GET", "/api/tags");
    EXPECT_EQ(tags.status, 200) << tags.body;
    const json listed = tags.json();
    for (const auto& m : listed["models"]) out.push_back(m["name"]);
    return out;
  };
  // With no presets and nobody signed in, the listing holds local models only, so the copy shows
  // up as the one new name.
  EXPECT_EQ(names(), (std::vector<std::string>{"tiny", "tiny-copy"}));
  auto del = rig.call("DELETE", "/api/delete", R"({"model":"tiny-copy"})");
  EXPECT_EQ(del.status, 200) << del.body;
  // A successful delete sends a status and no body, not even an empty object.
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(names(), (std::vector<std::string>{"tiny"}));
  // Deleting the copy must leave the original's file on disk, not just its name in the list.
  EXPECT_TRUE(base::fs::Exists(file));
}

}  // namespace
}  // namespace client
