// The model page's routes on a page server over a temporary data folder.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/models/ollama.h"
#include "client/models/pulled.h"
#include "client/pages/routes.h"
#include "client/pull/library.h"
#include "client/test_support/gpu_rig.h"
#include "client/test_support/ollama_rig.h"
#include "client/test_support/page_server_rig.h"
#include "fit/gguf_test_builder.h"

namespace client {
namespace {

using nlohmann::json;

// All plain() models share this digest, so a library row pinned to it counts as here.
constexpr const char* kDigest = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// Starts without a local runner, which lets tests check those answers first and then call
// withModels. The server, the router and the sharing manager get the same runner, so a model
// offered through a route is the one the manager sees.
class ModelPage : public testing::PageServer {
 protected:
  void SetUp() override {
    PageServer::SetUp();
    // A fixed machine with one card of 24576 MiB, that is 24 GiB, so recommendations do not follow
    // the hardware the test runs on.
    gpus.Machine(R"({"gpus": [{"name": "NVIDIA GeForce RTX 4090", "memory_mib": 24576}]})");
    gpus.Meminfo(64 << 20, 48 << 20);
    server->Machine = std::make_shared<machineCache>(gpus.tools);
  }
  // libraryModels() hands out the one shared map and some tests edit it, so the copy taken when
  // the fixture was built goes back.
  void TearDown() override { libraryModels() = savedLibrary; }

  // A local runner over `models`, as the start-up wires it to the page server and the
  // sharing manager.
  void withModels(std::vector<LocalModel> models) {
    runner = std::make_shared<LocalRunner>();
    runner->Dir = tmp.Path("data");
    // The scan returns a fixed list, so names, order and digests are what the test wrote, whatever
    // lies in the folder.
    runner->Scan = [models] { return models; };
    server->Local = runner;
    // The router is rebuilt because it takes the runner when constructed.
    server->router = std::make_shared<Router>(*store, server->platform, runner);
    manager->LocalModels = [r = runner] { return r->Models(); };
  }
  std::string gguf(const std::string& name) {
    fit::testing::GGUFBuilder b;
    // OverviewRows reads "8B" and "qwen3" back from this header as "params" and "family".
    b.text("general.architecture", "qwen3").text("general.size_label", "8B").u32("general.file_type", 15);
    std::string base = name;
    // A slash would make a subfolder that is not created here: "hf.co/org/m" becomes
    // "hf.co-org-m.gguf".
    std::replace(base.begin(), base.end(), '/', '-');
    const std::string file = tmp.Path("data/models/" + base + ".gguf");
    EXPECT_TRUE(base::fs::MkdirAll(tmp.Path("data/models")));
    EXPECT_TRUE(base::fs::WriteAtomic(file, b.bytes(), 0644));
    return file;
  }
  LocalModel plain(const std::string& name) {
    return {.Name = name, .File = gguf(name), .Size = 100, .Source = "duvra", .SHA256 = kDigest};
  }
  // The network lists `name` under another file.
  void conflicting(const std::string& name) {
    // The listing carries the same name with a digest of 64 times "f", which differs from kDigest.
    // The local model is then listed as "local/" plus its name.
    ASSERT_TRUE(store->SetKey("sk-test-1"));
    testing::Script(gateway, {{"path", "/v1/models"},
                              {"body", json{{"data", {{{"id", name}, {"sha256", std::string(64, 'f')}}}}}.dump()}});
  }
  // The answer with its keys in the order they were written.
  static nlohmann::ordered_json ordered(const testing::Reply& r) {
    // With exceptions off, a body that is not JSON gives a discarded value and fails the
    // comparison instead of throwing.
    return nlohmann::ordered_json::parse(r.body, nullptr, false);
  }
  static std::string err(const testing::Reply& r) { return asJSON(r)["error"].get<std::string>(); }
  std::string harnessFile() { return base::fs::ReadFile(tmp.Path("data/harness-local.json")).value_or(""); }

  testing::GPURig gpus{NVIDIA_SMI_STANDIN};
  std::shared_ptr<LocalRunner> runner;
  // Copied when the fixture is constructed, before the test body can change the library.
  std::map<std::string, libEntry> savedLibrary = libraryModels();
};

// Each model breaks one rule of ownWhyNot, and the table pins the text the page shows for it: a
// projector, a slash in the name, a file that is not GGUF, a digest still missing, and an MLX
// model.
TEST_F(ModelPage, OfferRefusesWhatCannotBeOffered) {
  LocalModel vision = plain("vis");
  vision.MMProj = tmp.Path("data/models/mmproj.gguf");
  LocalModel slash = plain("hf.co/org/m");
  slash.Source = "pulled";
  // The name has a slash too, yet the expected text is the one about GGUF, which pins that the
  // file is checked before the name.
  LocalModel blob{.Name = "ns/llama3:8b", .File = tmp.Path("ollama/blobs/sha256-ab"), .Source = "ollama", .SHA256 = kDigest};
  // Not on disk, so the hash cache does not fill the digest in the meantime.
  LocalModel hashing{.Name = "hashing", .File = tmp.Path("data/models/hashing.gguf"), .Source = "duvra"};
  LocalModel mlx{.Name = "mlxm", .Engine = "mlx"};
  withModels({vision, slash, blob, hashing, mlx});
  struct tc {
    std::string model;
    std::string why;
  };
  for (const tc& c : std::vector<tc>{{"vis", "带图像的模型暂不支持"},
                                     {"hf.co/org/m", "模型名只能用小写字母、数字和 . _ : -"},
                                     {"ns/llama3:8b", "只支持 GGUF 模型"},
                                     {"hashing", "正在计算文件校验值，稍后再试"},
                                     {"mlxm", "只支持 GGUF 模型"}}) {
    auto r = post("/api/ownmodel", {{"model", c.model}, {"on", true}});
    EXPECT_EQ(r.status, 409) << c.model;
    EXPECT_EQ(err(r), c.why) << c.model;
    // Switching off is always allowed.
    EXPECT_EQ(post("/api/ownmodel", {{"model", c.model}, {"on", false}}).status, 200) << c.model;
  }
  // The refused offers saved nothing, and switching off only erases.
  EXPECT_TRUE(store->Get().OwnModels.empty());
}

// The first request is well formed, so its 404 comes from the missing runner; the table then runs
// with one in place.
TEST_F(ModelPage, OfferBadRequests) {
  auto none = post("/api/ownmodel", {{"model", "x"}, {"on", true}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(err(none), "no local models");
  withModels({plain("m")});
  struct tc {
    std::string body;
    int status;
    std::string error;
  };
  // The padding alone is 4100 characters, over the 4096 the route reads, so a body that is
  // otherwise valid is refused.
  const std::string big = json{{"model", "m"}, {"on", true}, {"pad", std::string(4100, 'x')}}.dump();
  // The last row differs from the model "m" by case only, which shows that names are matched
  // exactly.
  for (const tc& c : std::vector<tc>{{R"({"on":true})", 400, "model needed"},
                                     {R"({"model":""})", 400, "model needed"},
                                     {"not json", 400, "model needed"},
                                     {big, 400, "model needed"},
                                     {R"({"model":"m","on":true,"discount":0})", 400, "discount must be above 0 and at most 1"},
                                     {R"({"model":"m","on":true,"discount":1.5})", 400, "discount must be above 0 and at most 1"},
                                     {R"({"model":"M","on":true})", 404, "no such model"}}) {
    // Sends the text as it stands, since post() takes JSON and could not carry the malformed body.
    // The failure message is cut to 60 characters because of the padded one.
    auto r = call("POST", "/api/ownmodel", page(), c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(err(r), c.error) << c.body.substr(0, 60);
  }
}

// The steps build on each other: each request starts from the settings the one before it saved.
TEST_F(ModelPage, OfferKeepsAndClearsTheSettings) {
  withModels({plain("m"), plain("other")});
  auto r = post("/api/ownmodel", {{"model", "m"}, {"on", true}, {"shared", true}, {"discount", 0.5}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ordered(r).dump(), R"({"model":"m","own":true,"shared":true,"discount":0.5})");
  // "on" alone keeps what was set.
  r = post("/api/ownmodel", {{"model", "m"}, {"on", true}});
  EXPECT_EQ(ordered(r).dump(), R"({"model":"m","own":true,"shared":true,"discount":0.5})");
  // Still one entry after two requests with "on", because the name is erased before it is added.
  EXPECT_EQ(store->Get().OwnModels, std::vector<std::string>{"m"});
  // A discount of 1 is no discount.
  r = post("/api/ownmodel", {{"model", "m"}, {"on", true}, {"discount", 1}});
  // The integer 1 is accepted as a number; the stored 0.5 goes away, and the answer reports 0 for
  // no discount.
  EXPECT_EQ(asJSON(r)["discount"], 0);
  EXPECT_TRUE(store->Get().ModelDiscounts.empty());
  // Sets a discount again so that switching off has one to clear, along with the sharing flag from
  // the first request.
  ASSERT_EQ(post("/api/ownmodel", {{"model", "m"}, {"on", true}, {"discount", 0.25}}).status, 200);
  r = post("/api/ownmodel", {{"model", "m"}, {"on", false}});
  EXPECT_EQ(ordered(r).dump(), R"({"model":"m","own":false,"shared":false,"discount":0})");
  const Config cfg = store->Get();
  EXPECT_TRUE(cfg.OwnModels.empty());
  EXPECT_TRUE(cfg.SharedModels.empty());
  EXPECT_TRUE(cfg.ModelDiscounts.empty());
}

// Follows an offer from the route to the list the manager writes. The conflict makes the listed
// name differ from the plain one, so the test can tell which of the two is kept where.
TEST_F(ModelPage, OfferFindsTheListedNameAndDrivesTheManager) {
  withModels({plain("qwen3-8b")});
  conflicting("qwen3-8b");
  auto r = post("/api/ownmodel", {{"model", "local/qwen3-8b"}, {"on", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer echoes the name as it was sent, while the config below holds the plain name.
  EXPECT_EQ(asJSON(r)["model"], "local/qwen3-8b");
  const Config cfg = store->Get();
  EXPECT_EQ(cfg.OwnModels, std::vector<std::string>{"qwen3-8b"});
  // Without consent the one offered model makes the manager run for it alone.
  EXPECT_TRUE(manager->ownOnly(cfg));
  const std::string path = manager->writeOwnModels(cfg);
  ASSERT_EQ(path, tmp.Path("data/own-models.json"));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The list is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto list = json::parse(*base::fs::ReadFile(path));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "qwen3-8b");
  EXPECT_EQ(list[0]["sha256"], kDigest);

  // Withdrawn by the plain name this time, which finds the same model; with no offer left the
  // manager has no reason to run for it alone.
  ASSERT_EQ(post("/api/ownmodel", {{"model", "qwen3-8b"}, {"on", false}}).status, 200);
  EXPECT_FALSE(manager->ownOnly(store->Get()));
}

// Covers a model with a built-in profile, one without, and a settings file the switch cannot read.
TEST_F(ModelPage, HarnessSwitch) {
  auto none = post("/api/localharness", {{"model", "x"}, {"on", false}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(err(none), "no local models");
  withModels({plain("Qwen3-8B"), plain("llama-x")});
  conflicting("Qwen3-8B");

  auto r = post("/api/localharness", {{"model", "local/Qwen3-8B"}, {"on", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(asJSON(r).dump(), R"({"has":true,"on":false})");
  // The model's name is written in lower case as the pattern to match.
  EXPECT_EQ(json::parse(harnessFile()).dump(), R"([{"match":["qwen3-8b"],"off":true}])");
  // The plain name is the same model.
  r = post("/api/localharness", {{"model", "Qwen3-8B"}, {"on", true}});
  EXPECT_EQ(asJSON(r).dump(), R"({"has":true,"on":true})");  // the built-in profile again
  // Switching on takes the "off" entry out, and as it was the last one the file goes too.
  EXPECT_FALSE(base::fs::Exists(tmp.Path("data/harness-local.json")));

  // No profile fits this model, so "on" succeeds but the answer still says there is nothing to
  // switch.
  r = post("/api/localharness", {{"model", "llama-x"}, {"on", true}});
  EXPECT_EQ(asJSON(r).dump(), R"({"has":false,"on":false})");

  // An object where a list is expected: the switch must answer 500 and leave the file as it was
  // rather than overwrite it.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/harness-local.json"), "{}"));
  r = post("/api/localharness", {{"model", "llama-x"}, {"on", false}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(err(r), "harness-local.json is not a list; fix it by hand first");
  EXPECT_EQ(harnessFile(), "{}");

  EXPECT_EQ(err(post("/api/localharness", {{"on", false}})), "model needed");
  EXPECT_EQ(err(post("/api/localharness", {{"model", "nope"}, {"on", false}})), "no such model");
}

// The fixture has no runner, speech or image part yet, so their keys must be absent, not null.
TEST_F(ModelPage, OverviewWithoutRunner) {
  // The empty piece and the unknown use are dropped without an error, which leaves "chat" as the
  // one use below.
  auto r = get("/api/localmodels?uses=chat,,bogus");
  ASSERT_EQ(r.status, 200) << r.body;
  const json v = asJSON(r);
  EXPECT_EQ(v["engine_ready"], false);
  EXPECT_EQ(v["models"], json::array());
  EXPECT_FALSE(v.contains("engine_status"));
  EXPECT_EQ(v["signed_in"], false);
  EXPECT_FALSE(v.contains("asr_ready"));
  EXPECT_FALSE(v.contains("image"));
  ASSERT_EQ(v["library"].size(), libraryModels().size());
  std::string last;
  for (const json& e : v["library"]) {
    const std::string name = e["name"];
    // Strictly rising names prove both the order and that no row comes twice; the first is
    // compared with an empty string.
    EXPECT_LT(last, name);
    last = name;
    EXPECT_FALSE(e.contains("here"));
    const libEntry& row = libraryModels().at(name);
    EXPECT_EQ(e["size"], row.Size + (row.MMProj ? row.MMProj->Size : 0));
    EXPECT_EQ(e["kind"], libKind(name, row));
  }
  EXPECT_EQ(v["recommend"]["uses"], json{"chat"});
  EXPECT_EQ(v["recommend"]["per_use"].size(), 1u);
  EXPECT_FALSE(v.contains("speech"));

  // The handlers read the server's parts on each request, so setting Speech now changes the next
  // answer.
  server->Speech = std::make_shared<LocalSpeech>(tmp.Path("data"));
  const nlohmann::ordered_json withSpeech = ordered(get("/api/localmodels"));
  EXPECT_EQ(withSpeech["tts_ready"], false);
  const auto& speech = withSpeech["speech"];
  EXPECT_EQ(speech["supported"], true) << "the table has this platform's runtime";
  EXPECT_EQ(speech["installing"], "");
  EXPECT_EQ(speech["asr_size"], findSpeechKind("asr")->Model.Size);
  EXPECT_EQ(speech["tts_size"], findSpeechKind("tts")->Model.Size);
  EXPECT_TRUE(speech["asr_shipped"].is_boolean());
  // No "uses" in this request, so the recommendation covers all four.
  EXPECT_EQ(withSpeech["recommend"]["uses"].size(), 4u);
}

// Pairs names and projectors so that two rules hold at once, which pins their order.
TEST(LibKind, FirstRuleThatHolds) {
  libEntry plain, vision;
  // Only the presence of a projector counts, so an empty entry will do.
  vision.MMProj = std::make_shared<const libEntry>();
  EXPECT_EQ(libKind("a-embed", vision), "embedding");
  EXPECT_EQ(libKind("a-coder", vision), "vision");
  EXPECT_EQ(libKind("a-coder", plain), "code");
  EXPECT_EQ(libKind("a", plain), "chat");
}

// Four models in a known order: one pulled and offered, one that is merely in SharedModels, and
// two MLX ones.
TEST_F(ModelPage, OverviewRows) {
  LocalModel here = plain("qwen3-1.7b-q8_0");
  LocalModel mlx1{.Name = "mlx-a", .Size = 5, .Source = "ollama", .Engine = "mlx"};
  LocalModel mlx2{.Name = "mlx-b", .Size = 6, .Source = "ollama", .Engine = "mlx"};
  withModels({here, plain("shared-only"), mlx1, mlx2});
  // The pulled list is what makes the first row "pulled"; the second model has the same digest but
  // no entry and stays false.
  ASSERT_TRUE(savePulled(tmp.Path("data"), {{.Name = "qwen3-1.7b-q8_0", .File = here.File, .SHA256 = kDigest}}));
  ASSERT_TRUE(store->Update([](Config& c) {
    c.SharedModels = {"shared-only"};
    c.OwnModels = {"qwen3-1.7b-q8_0"};
    c.ModelDiscounts = {{"qwen3-1.7b-q8_0", 0.5}};
  }));
  // The library row of the local file, with its digest filled in.
  libraryModels()["qwen3:1.7b"].SHA256 = kDigest;

  // Ollama's stand-in has stopped: nothing answers the readiness probe.
  testing::ollamaRig ollama;
  // Stopped before the request, so both MLX rows must come out as not ready.
  ollama.stop();
  auto r = get("/api/localmodels?uses=chat");
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::ordered_json v = ordered(r);
  ASSERT_EQ(v["models"].size(), 4u);
  for (const auto& m : v["models"]) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : m.items()) keys.push_back(k);
    // Cuts off what follows the fixed keys, such as "from_sharing" and the "engine" of MLX rows. A
    // row with fewer than 14 would be padded with empty strings and fail.
    keys.resize(14);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "source", "pulled", "params", "quant", "family",
                                              "capabilities", "ready", "harness", "own", "own_why", "shared",
                                              "discount"}));
  }
  // Rows come in the order of the scan, so the index picks the model.
  const auto& first = v["models"][0];
  EXPECT_EQ(first["pulled"], true);
  EXPECT_EQ(first["own"], true);
  EXPECT_EQ(first["discount"], 0.5);
  EXPECT_EQ(first["own_why"], "");
  EXPECT_EQ(first["params"], "8B");
  EXPECT_EQ(first["family"], "qwen3");
  const auto& sharedOnly = v["models"][1];
  EXPECT_EQ(sharedOnly["own"], false);
  // The name is in SharedModels, but without an offer the row must not claim it is shared.
  EXPECT_EQ(sharedOnly["shared"], false);
  EXPECT_EQ(sharedOnly["pulled"], false);
  for (int i : {2, 3}) {
    EXPECT_EQ(v["models"][i]["engine"], "mlx");
    EXPECT_EQ(v["models"][i]["ready"], false);
  }
  EXPECT_TRUE(v.contains("engine_status"));
  // Only the row whose digest was filled in is here; the comparison checks both directions for the
  // whole library.
  for (const auto& e : v["library"]) EXPECT_EQ(e["here"], e["name"] == "qwen3:1.7b") << e["name"];
  EXPECT_EQ(v["recommend"]["uses"].dump(), R"(["chat"])");

  // With only the local row left in the library, the recommendation downloads nothing.
  libraryModels() = {{"qwen3:1.7b", libraryModels().at("qwen3:1.7b")}};
  // An empty "uses" asks for all four, and the single row left has to serve as the one recommended
  // model.
  const json only = asJSON(get("/api/localmodels?uses="));
  EXPECT_EQ(only["recommend"]["uses"], (json{"chat", "code", "vision", "embedding"}));
  ASSERT_EQ(only["recommend"]["models"].size(), 1u) << only["recommend"].dump();
  EXPECT_EQ(only["recommend"]["models"][0]["here"], true);
  EXPECT_EQ(only["recommend"]["download_bytes"], 0);
}


// The runner's own scan over a data folder with pulled models and an Ollama-style store.
TEST_F(ModelPage, OfferOverTheScannedFolder) {
  // ASSERT_TRUE returns from this lambda alone, not from the test, and needs it to return void.
  auto put = [](const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(base::fs::WriteAtomic(path, bytes, 0644));
  };
  // 63 times "b" and a "c" make the 64 hex digits of a SHA-256 name.
  const std::string blob = std::string(63, 'b') + "c";
  put(tmp.Path("ollama/blobs/sha256-" + blob), "weights");
  // The path under manifests gives the model its name, "llama3:8b". The layer's digest has to
  // equal the blob's file name, and its size of 7 is the length of "weights".
  put(tmp.Path("ollama/manifests/registry.ollama.ai/library/llama3/8b"),
      R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" + blob + R"(","size":7}]})");
  fit::testing::GGUFBuilder b;
  b.text("general.architecture", "llama");
  put(tmp.Path("data/local-models/a.gguf"), b.bytes());
  put(tmp.Path("data/local-models/b.gguf"), b.bytes());
  // Two files with the same bytes, one pulled under a name with slashes and one under "good", so
  // the refusal depends on the name alone.
  ASSERT_TRUE(savePulled(tmp.Path("data"), {{.Name = "hf.co/org/m", .File = tmp.Path("data/local-models/a.gguf"), .SHA256 = kDigest},
                                            {.Name = "good", .File = tmp.Path("data/local-models/b.gguf"), .SHA256 = kDigest}}));
  runner = std::make_shared<LocalRunner>();
  runner->Dir = tmp.Path("data");
  runner->OllamaDir = tmp.Path("ollama");
  server->Local = runner;
  server->router = std::make_shared<Router>(*store, server->platform, runner);

  auto r = post("/api/ownmodel", {{"model", "hf.co/org/m"}, {"on", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(err(r), "模型名只能用小写字母、数字和 . _ : -");
  // The blob has no ".gguf" and that check comes first.
  r = post("/api/ownmodel", {{"model", "llama3:8b"}, {"on", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(err(r), "只支持 GGUF 模型");
  EXPECT_EQ(post("/api/ownmodel", {{"model", "good"}, {"on", true}}).status, 200);

  const json v = asJSON(get("/api/localmodels?uses=chat"));
  std::map<std::string, json> rows;
  // Keyed by name, since the order of a real scan is not what is tested here.
  for (const json& m : v["models"]) rows[m["name"]] = m;
  // Two pulled files and one Ollama model; the weights blob adds no row of its own.
  ASSERT_EQ(rows.size(), 3u) << v["models"].dump();
  EXPECT_EQ(rows["good"]["pulled"], true);
  EXPECT_EQ(rows["good"]["own"], true);
  EXPECT_EQ(rows["llama3:8b"]["source"], "ollama");
  EXPECT_EQ(rows["llama3:8b"]["pulled"], false);
  EXPECT_EQ(rows["llama3:8b"]["own_why"], "只支持 GGUF 模型");
}

// Two MLX models in one answer must share a single probe, while the next answer must ask again.
TEST_F(ModelPage, MLXReadinessAskedOncePerAnswer) {
  withModels({{.Name = "mlx-a", .Source = "ollama", .Engine = "mlx"}, {.Name = "mlx-b", .Source = "ollama", .Engine = "mlx"}});
  testing::ollamaRig ollama;
  int asked = 0;
  const auto probe = ollamaRunning;
  // ollamaRunning is a replaceable function, wrapped here to count calls and still run the real
  // probe. It holds a reference to the local counter, so it has to be put back before the test
  // ends.
  ollamaRunning = [&asked, probe](const base::Context& ctx) {
    ++asked;
    return probe(ctx);
  };
  json v = asJSON(get("/api/localmodels?uses=chat"));
  for (const json& m : v["models"]) EXPECT_EQ(m["ready"], true) << m.dump();
  EXPECT_EQ(asked, 1);
  ollama.stop();
  v = asJSON(get("/api/localmodels?uses=chat"));
  // Put back right after the last request, ahead of the checks.
  ollamaRunning = probe;
  // One probe per answer: 1 after the first, 2 after the second. Had the earlier result been kept,
  // the rows below would still say ready.
  EXPECT_EQ(asked, 2);
  for (const json& m : v["models"]) {
    EXPECT_EQ(m["engine"], "mlx");
    EXPECT_EQ(m["ready"], false);
  }
}

}  // namespace
}  // namespace client
