// `garnock serve` as a program beside the real controller: enrolment, probe and
// registration, a refused registration, revocation by the operator, and a sealed model
// served from the engine's memory alone.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artifact/manifest.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/dial.h"
#include "base/http/server.h"
#include "base/proc.h"
#include "pki/enroll.h"
#include "pki/verifier.h"
#include "testing/fileserver/fileserver.h"
#include "testing/http_probe/other_user.h"
#include "testing/hub/served.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"

namespace {

using Args = std::vector<std::string>;

using garnocktest::program;

// Polls `done` on the real clock for up to a minute.
bool eventuallyOK(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

Args serveArgs(const std::string& controller, Args more) {
  Args a = {"serve", "-engine", "sd=sdcpp:/nonexistent", "-controller", controller, "-key", "node.key",
            "-port", "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(GarnockServe, AFirstRegistrationRefusedEndsTheNode) {
  base::http::Server ctl([](base::http::ResponseWriter& w, base::http::Request&) {
    base::http::WriteError(w, "no", 403);
  });
  ASSERT_TRUE(ctl.Listen("127.0.0.1:0"));
  const std::string url = "http://127.0.0.1:" + std::to_string(ctl.port());
  base::fs::TempDir dir;
  program node(dir.path(), serveArgs(url, {}));
  EXPECT_EQ(node.wait(), 1);
  EXPECT_TRUE(node.await("ERROR serve err=\"register: " + url + "/v1/nodes: 403 Forbidden\"")) << node.output();
  // The key was made on the way, with 64 bytes, readable by its owner only.
  auto key = base::fs::ReadFile(dir.Path("node.key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
}

// The probe is announced before its benchmarks run. A node without -ca cannot trust an
// https controller's own CA, ever: it says so and what to pass, and stops. A controller
// that does not answer is retried, and the node says it has no saved assignment to serve.
TEST(GarnockServe, SaysWhyItCannotReachTheController) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), "[]", 0644));
  program ctl(dir.path(), {"controller", "-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "operator=OP",
                           "-listen", "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();

  program untrusting(dir.path(), serveArgs("https://" + addr, {}));
  ASSERT_TRUE(untrusting.await("ERROR serve err=\"the controller's certificate is not trusted: pass its CA with -ca "
                               "(ca.pem in the controller's -tls-dir): "))
      << untrusting.output();
  EXPECT_EQ(untrusting.wait(), 1);
  const std::string out = untrusting.output();
  EXPECT_LT(out.find("INFO probing engines"), out.find("INFO probed engine=sd")) << out;
  EXPECT_EQ(out.find("serving the last assignment"), std::string::npos) << out;

  program waiting(dir.path(), serveArgs("http://127.0.0.1:" + std::to_string(standin::FreePort()), {}));
  ASSERT_TRUE(waiting.await("WARN controller unreachable; no saved assignment to serve, retrying until it answers"))
      << waiting.output();
  EXPECT_EQ(waiting.output().find("serving the last assignment"), std::string::npos) << waiting.output();
}

TEST(GarnockServe, EnrolsRegistersAndStopsWhenRevoked) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), "[]", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "  NODETOKEN\n", 0600));
  program ctl(dir.path(), {"controller", "-catalog", "cat.json", "-state", "s.json", "-tls-dir", "tls",
                           "-join-tokens", "operator=OP,node=NODETOKEN", "-listen", "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();
  const std::string url = "https://" + addr;

  program node(dir.path(), serveArgs(url, {"-ca", "tls/ca.pem", "-join-token", "@tok"}));
  const std::string id = node.field("INFO enrolled", "id");
  ASSERT_EQ(id.size(), 32u) << node.output();
  EXPECT_TRUE(node.await("INFO enrolled role=node id=" + id));
  EXPECT_TRUE(node.await("INFO probed engine=sd status=fail"));
  EXPECT_TRUE(node.await("INFO registered node_id=" + id)) << node.output();
  EXPECT_EQ(node.output().find("NODETOKEN"), std::string::npos) << "the join token is never logged";
  EXPECT_TRUE(base::fs::Exists(dir.Path("node.identity.json")));

  auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
  ASSERT_TRUE(caPEM);
  auto op = pki::Enroll(base::Background(), url, *caPEM, "operator", base::crypto::Ed25519GenerateKey(), "OP");
  ASSERT_TRUE(op) << op.error().message();
  auto resp = (*op)->HTTPClient(pki::ExpectRole("controller"))
                  ->Post(base::Background(), url + "/v1/revoke", "application/json", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(resp);
  EXPECT_LT(resp->status(), 300);
  EXPECT_TRUE(node.await("ERROR identity revoked by the operator; stopping id=" + id)) << node.output();
  EXPECT_EQ(node.wait(), 1);
  EXPECT_TRUE(node.await("ERROR serve err=\"this node's identity has been revoked\""));
}

TEST(GarnockServe, AnInterruptStopsAnIdleNodeCleanly) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), "[]", 0644));
  program ctl(dir.path(), {"controller", "-catalog", "cat.json", "-listen", "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();
  for (int sig : {SIGINT, SIGTERM}) {
    program node(dir.path(), serveArgs("http://" + addr, {}));
    ASSERT_TRUE(node.await("INFO registered")) << node.output();
    node.signal(sig);
    EXPECT_EQ(node.wait(), 0) << sig << node.output();
  }
}

}  // namespace

namespace {

// A plain controller that places the tiny model on a node running the real llama.cpp
// build: the node's API answers a chat from the engine, and an interrupt ends the engine
// with the node.
TEST(GarnockServe, ServesTheAssignedModelWithTheRealEngineAndStopsOnInterrupt) {
  testmodel::QuietThreads();
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"),
                                    R"([{"name":"tiny","file":")" + testmodel::TestModel() +
                                        R"(","vram_gib":0,"cpu_ok":true,"replicas":1}])",
                                    0644));
  program ctl(dir.path(), {"controller", "-catalog", "cat.json", "-listen", "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();
  const int port = standin::NodePortWithFreeEngine();
  program node(dir.path(), {"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel(),
                            "-controller", "http://" + addr, "-key", "node.key", "-port", std::to_string(port),
                            "-search"});
  EXPECT_TRUE(node.await("INFO probed engine=cpu status=ok")) << node.output();
  EXPECT_TRUE(node.await("INFO registered")) << node.output();
  ASSERT_TRUE(node.await("INFO assignment accepted model=tiny engine=cpu endpoint=http://127.0.0.1:" +
                         std::to_string(port)))
      << node.output();
  ASSERT_TRUE(node.await("INFO model benchmark model=tiny")) << node.output();

  base::http::Client client({.timeout = base::kSecond * 60});
  const std::string chat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":4)";
  for (const std::string& tail : {std::string("}"), std::string(R"(,"stream":true})")}) {
    auto resp = client.Post(base::Background(), "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions",
                            "application/json", chat + tail);
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = resp->ReadAll();
    ASSERT_TRUE(body);
    EXPECT_EQ(resp->status(), 200) << *body;
    EXPECT_NE(body->find("\"model\":\"tiny\""), std::string::npos) << *body;
  }
  // With -search the web search routes sit beside the engine's on the node API.
  auto models = client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port) + "/svc/search/v1/models");
  ASSERT_TRUE(models) << models.error().message();
  auto list = models->ReadAll();
  ASSERT_TRUE(list);
  EXPECT_EQ(models->status(), 200) << *list;
  EXPECT_NE(list->find("web-search"), std::string::npos) << *list;
  // The instance reached the controller: its routing table lists the node.
  auto rows = client.Get(base::Background(), "http://" + addr + "/v1/clusters");
  ASSERT_TRUE(rows);
  auto table = rows->ReadAll();
  ASSERT_TRUE(table);
  EXPECT_NE(table->find("http://127.0.0.1:" + std::to_string(port)), std::string::npos) << *table;

  node.signal(SIGINT);
  EXPECT_EQ(node.wait(), 0) << node.output();
  // The engine went with the node.
  auto gone = client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port + 1000) + "/health");
  EXPECT_FALSE(gone);
}

// A model that the node lacks comes from the catalog's https address: a hub resolve
// address, which the hub stand-in answers with a 302 to its storage on another origin,
// both under a test authority of their own. The node runs under a private mount whose
// system trust store holds that authority beside the system's, as on a machine whose
// operator added it; nothing in the node is told of it.
TEST(GarnockServe, DownloadsTheAssignedModelOverHTTPS) {
  testmodel::QuietThreads();
  auto probe = base::proc::Run(base::Background(), {.path = "/usr/bin/unshare", .args = {"-rm", "true"},
                                                    .output = base::proc::Output::kCombined});
  if (!probe.ok()) GTEST_SKIP() << "no user and mount namespaces here: " << probe.output;
  base::fs::TempDir dir;
  auto model = base::fs::ReadFile(testmodel::TestModel());
  ASSERT_TRUE(model);
  standin::ServedHub host;
  ASSERT_TRUE(host.ok());
  host.steer("hf", {{"repo", "Owner/Tiny-GGUF"}, {"files", {{{"path", "tiny.gguf"}, {"file", testmodel::TestModel()}}}}});
  const std::string sha = base::HexEncode(base::crypto::SHA256(*model));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"),
                                    R"([{"name":"tiny","file":"tiny.gguf","url":")" + host.url +
                                        "/Owner/Tiny-GGUF/resolve/main/tiny.gguf" +
                                        R"(","sha256":")" + sha + R"(","size":)" + std::to_string(model->size()) +
                                        R"(,"vram_gib":0,"cpu_ok":true,"replicas":1}])",
                                    0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("roots.pem"),
                                    base::fs::ReadFile("/etc/ssl/certs/ca-certificates.crt").value_or("") + "\n" +
                                        host.caPEM,
                                    0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600));
  // Mutual TLS, so the assignment carries the signed manifest whose digest the download
  // is checked against.
  program ctl(dir.path(), {"controller", "-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "node=NODETOKEN",
                           "-listen", "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();
  const int port = standin::NodePortWithFreeEngine();
  program node(dir.path(),
               {"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel(),
                "-controller", "https://" + addr, "-ca", "tls/ca.pem", "-join-token", "@tok", "-key", "node.key",
                "-port", std::to_string(port), "-model-dir", "models", "-model-bench=false"},
               {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", dir.Path("roots.pem")});
  ASSERT_TRUE(node.await("INFO assignment accepted model=tiny")) << node.output() << ctl.output();
  int fromStorage = 0;
  const nlohmann::json seen = host.steer("requests");
  for (const auto& r : seen["requests"]) fromStorage += r["path"].get<std::string>().starts_with("/repos/Owner/Tiny-GGUF/");
  EXPECT_GE(fromStorage, 1) << seen.dump();
  auto got = base::fs::ReadFile(dir.Path("models/tiny.gguf"));
  ASSERT_TRUE(got) << node.output();
  EXPECT_EQ(base::HexEncode(base::crypto::SHA256(*got)), sha);

  base::http::Client client({.timeout = base::kSecond * 60});
  std::string body;
  ASSERT_TRUE(eventuallyOK([&] {
    auto resp = client.Do(base::Background(), testmodel::EngineRequest(port + 1000, "POST", "/v1/chat/completions",
                                                                        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})"));
    auto b = resp ? resp->ReadAll() : base::Result<std::string>(std::string());
    body = b ? *b : "";
    return resp && resp->status() == 200;
  })) << body << node.output();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.output();
}

}  // namespace

namespace {

// Owners' own models over mutual TLS: two nodes list a copy of the tiny model by its
// absolute path and enrol with one-time tokens naming their owner, one keeping the model
// to its owner and one sharing it. The controller places each on its own node with a
// manifest of the one-tier CA, and the real engine runs from the owner's file.
TEST(GarnockServe, RunsTheOwnersOwnModelsFromTheirFiles) {
  testmodel::QuietThreads();
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), "[]", 0644));
  auto tiny = base::fs::ReadFile(testmodel::TestModel());
  ASSERT_TRUE(tiny);
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("models")));
  const std::string path = dir.Path("models/tiny.gguf");
  ASSERT_TRUE(base::fs::WriteAtomic(path, *tiny, 0644));
  const std::string sha = base::HexEncode(base::crypto::SHA256(*tiny));
  for (const auto& [file, entry] : {std::pair{"own-a.json", R"({"name":"mine")"},
                                    std::pair{"own-b.json", R"({"name":"ours","shared":true)"}}) {
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path(file),
                                      std::string("[") + entry + R"(,"path":")" + path + R"(","sha256":")" + sha + R"("}])"));
  }

  program ctl(dir.path(), {"controller", "-catalog", "cat.json", "-state", "s.json", "-tls-dir", "tls",
                           "-join-tokens", "operator=OP,gateway=GW", "-listen", "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();
  const std::string url = "https://" + addr;
  auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
  ASSERT_TRUE(caPEM);
  std::vector<std::shared_ptr<pki::Identity>> ids;  // alive as long as their clients
  auto client = [&](const std::string& role, const std::string& token) -> std::shared_ptr<base::http::Client> {
    auto id = pki::Enroll(base::Background(), url, *caPEM, role, base::crypto::Ed25519GenerateKey(), token);
    if (!id) {
      ADD_FAILURE() << id.error().message();
      return nullptr;
    }
    ids.push_back(*id);
    return (*id)->HTTPClient(pki::ExpectRole("controller"));
  };
  auto op = client("operator", "OP");
  auto gw = client("gateway", "GW");
  ASSERT_TRUE(op && gw);
  auto text = [](base::Result<base::http::ClientResponse> r) -> std::string {
    if (!r) return "";
    auto body = r->ReadAll();
    return body && r->status() == 200 ? *body : "";
  };

  std::vector<std::unique_ptr<program>> nodes;
  std::vector<int> ports;
  for (const std::string n : {"a", "b"}) {
    auto token = nlohmann::json::parse(text(op->Post(base::Background(), url + "/v1/tokens", "application/json",
                                                     R"({"role":"node","ttl":3600000000000,"owner":"alice"})")));
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path(n + ".tok"), token["token"].get<std::string>()));
    ports.push_back(standin::NodePortWithFreeEngine());
    nodes.push_back(std::make_unique<program>(
        dir.path(), Args{"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel(),
                         "-controller", url, "-key", n + ".key", "-port", std::to_string(ports.back()), "-ca",
                         "tls/ca.pem", "-join-token", "@" + n + ".tok", "-own-models", "own-" + n + ".json"}));
  }
  EXPECT_TRUE(ctl.await("INFO placed own model model=mine")) << ctl.output();
  EXPECT_TRUE(ctl.await("INFO placed own model model=ours")) << ctl.output();
  // The registered descriptors, as the controller's state file keeps them, list the models.
  std::vector<nlohmann::json> reported;
  std::function<void(const nlohmann::json&)> find = [&](const nlohmann::json& v) {
    if (v.is_object() && v.contains("own_models")) reported.push_back(v["own_models"]);
    if (v.is_structured()) {
      for (const auto& e : v) find(e);
    }
  };
  base::Result<std::string> saved = std::string();
  for (int tries = 0; tries < 600 && reported.size() < 2; tries++) {  // saved after the answer
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reported.clear();
    saved = base::fs::ReadFile(dir.Path("s.json"));
    ASSERT_TRUE(saved);
    find(nlohmann::json::parse(*saved));
  }
  ASSERT_EQ(reported.size(), 2u) << *saved;
  EXPECT_EQ(reported[0].size() + reported[1].size(), 2u) << *saved;
  for (const auto& list : reported) {
    EXPECT_EQ(list[0]["file"], "tiny.gguf");
    EXPECT_EQ(list[0]["sha256"], sha);
    EXPECT_EQ(list[0]["size"], tiny->size());
  }

  for (size_t i = 0; i < nodes.size(); i++) {
    program& node = *nodes[i];
    const std::string model = i == 0 ? "mine" : "ours";
    ASSERT_TRUE(node.await("INFO assignment accepted model=" + model)) << node.output();
    // The assignment as the controller sent it: own, with a manifest of the controller's CA.
    auto cached = base::fs::ReadFile(dir.Path(std::string(i == 0 ? "a" : "b") + ".assignment.json"));
    ASSERT_TRUE(cached);
    auto a = nlohmann::json::parse(*cached)["assignment"];
    EXPECT_EQ(a["own"], true) << *cached;
    EXPECT_EQ(a["file"], "tiny.gguf") << *cached;
    auto manifest = a["manifest"];
    ASSERT_TRUE(manifest.is_object()) << *cached;
    artifact::Signed s;
    ASSERT_TRUE(base::json::Decode(manifest.dump(), s));
    auto m = artifact::Verify(s, *caPEM);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Model, model);
    EXPECT_EQ(m->SHA256, sha);
    // The engine runs from the owner's file.
    base::http::Client plain({.timeout = base::kSecond * 30});
    std::string models;
    for (int tries = 0; tries < 1200 && models.empty(); tries++) {  // until the engine is up
      if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      models = text(plain.Do(base::Background(), testmodel::EngineRequest(ports[i] + 1000, "GET", "/v1/models")));
    }
    EXPECT_NE(models.find("\"id\":\"" + model + "\""), std::string::npos) << models;
  }
  // Both engines were started on the owner's file itself.
  int fromPath = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto cmdline = base::fs::ReadFile(e.path().string() + "/cmdline");
    if (!cmdline || cmdline->find("llama-server") == std::string::npos) continue;
    fromPath += cmdline->find(std::string("\0-m\0", 4) + path + '\0') != std::string::npos;
  }
  EXPECT_EQ(fromPath, 2);

  // The routing table: the unshared copy serves its owner only.
  const std::string idA = nodes[0]->field("INFO enrolled", "id"), idB = nodes[1]->field("INFO enrolled", "id");
  std::string rows;
  for (int tries = 0; tries < 1200; tries++) {
    rows = text(gw->Get(base::Background(), url + "/v1/clusters"));
    if (rows.find(idA) != std::string::npos && rows.find(idB) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto table = nlohmann::json::parse(rows.empty() ? "[]" : rows);
  std::map<std::string, bool> privacy;
  for (const auto& row : table) privacy[row["node_id"].get<std::string>()] = row.value("private", false);
  EXPECT_EQ(privacy, (std::map<std::string, bool>{{idA, true}, {idB, false}})) << rows;

  // Nothing was downloaded or written beside the owner's file.
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("models"))) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"tiny.gguf"});
  auto after = base::fs::ReadFile(path);
  EXPECT_TRUE(after && *after == *tiny);
}

// Every process whose command line holds `text`, by PID.
std::vector<int> processesWith(const std::string& text) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto cmdline = base::fs::ReadFile(e.path().string() + "/cmdline");
    if (cmdline && cmdline->find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<std::string> sealedCopies(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("tamsel-weights-")) out.push_back(e.path().string());
  }
  return out;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until `p` has printed `what` at least `n` times.
bool awaitCount(program& p, const std::string& what, int n) {
  for (int i = 0; i < 1200; ++i) {
    if (countOf(p.output(), what) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A controller over mutual TLS with a master key and the tiny model sealed by `garnock
// seal` in its catalog, and a one-time node token of trust "owned" from its operator.
struct sealedRig {
  base::fs::TempDir dir;
  std::string tmp = dir.Path("tmp");
  std::string url;
  std::unique_ptr<program> ctl;

  void start() {
    ASSERT_TRUE(base::fs::MkdirAll(tmp, 0700));
    ASSERT_TRUE(base::fs::MkdirAll(dir.Path("models"), 0755));
    {
      program init(dir.path(), {"kek-init", "-shares", "3", "-threshold", "2", "-out", "kek"});
      ASSERT_EQ(init.wait(), 0) << init.output();
    }
    const std::string shares = "kek/kek-share-1.txt,kek/kek-share-3.txt";
    nlohmann::ordered_json entry = {{"name", "tiny"}, {"vram_gib", 0}, {"cpu_ok", true}, {"replicas", 1}};
    {
      program seal(dir.path(), {"seal", "-in", testmodel::TestModel(), "-out", "models/tiny.smf", "-model", "tiny",
                                "-kek-shares", shares});
      ASSERT_EQ(seal.wait(), 0) << seal.output();
      auto fields = nlohmann::ordered_json::parse(seal.output());
      for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
    }
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), nlohmann::ordered_json::array({entry}).dump(), 0644));

    ctl = std::make_unique<program>(dir.path(), Args{"controller", "-catalog", "cat.json", "-state", "s.json",
                                                     "-tls-dir", "tls", "-kek-shares", shares, "-join-tokens",
                                                     "operator=OP", "-listen", "127.0.0.1:0"});
    const std::string addr = ctl->field("controller listening", "addr");
    ASSERT_FALSE(addr.empty()) << ctl->output();
    EXPECT_TRUE(ctl->await("master key rebuilt from shares shares=2 encrypted_models=1")) << ctl->output();
    url = "https://" + addr;

    auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
    ASSERT_TRUE(caPEM);
    auto op = pki::Enroll(base::Background(), url, *caPEM, "operator", base::crypto::Ed25519GenerateKey(), "OP");
    ASSERT_TRUE(op) << op.error().message();
    auto issued = (*op)->HTTPClient(pki::ExpectRole("controller"))
                      ->Post(base::Background(), url + "/v1/tokens", "application/json",
                             R"({"role":"node","ttl":3600000000000,"trust":"owned"})");
    ASSERT_TRUE(issued);
    auto tokenBody = issued->ReadAll();
    ASSERT_EQ(issued->status(), 200) << *tokenBody;
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"),
                                      nlohmann::json::parse(*tokenBody)["token"].get<std::string>(), 0600));
  }

  // The node, with its temporary folder inside the test's own.
  std::unique_ptr<program> node(int port) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto p = std::make_unique<program>(
        dir.path(), Args{"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel(),
                         "-controller", url, "-ca", "tls/ca.pem", "-join-token", "@tok", "-key", "node.key", "-port",
                         std::to_string(port), "-model-dir", "models", "-model-bench=false"});
    ::unsetenv("TMPDIR");
    return p;
  }
};

// A sealed model from `garnock seal` served over mutual TLS: the owned node gets the key,
// decrypts into a private folder, hands the engine that copy to read into memory, and
// removes it once the engine is up; a restarted engine asks for the key again.
TEST(GarnockServe, ASealedModelLivesOnlyInTheEnginesMemory) {
  testmodel::QuietThreads();
  sealedRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  program& ctl = *rig.ctl;
  const std::string& tmp = rig.tmp;
  const int port = standin::NodePortWithFreeEngine();
  auto nodeProc = rig.node(port);
  program& node = *nodeProc;
  ASSERT_TRUE(node.await("INFO assignment accepted model=tiny")) << node.output() << ctl.output();
  EXPECT_TRUE(ctl.await("INFO model key released model=tiny")) << ctl.output();
  const std::string dropped = "decrypted weights removed from disk; the model now lives only in the engine's memory";
  ASSERT_TRUE(awaitCount(node, dropped, 1)) << node.output();

  auto engines = processesWith(tmp + "/tamsel-weights-");
  ASSERT_EQ(engines.size(), 1u) << node.output();
  const std::string proc = "/proc/" + std::to_string(engines[0]);
  EXPECT_NE(base::fs::ReadFile(proc + "/cmdline")->find(tmp + "/tamsel-weights-"), std::string::npos);
  EXPECT_NE(base::fs::ReadFile(proc + "/environ")->find(std::string("LLAMA_ARG_NO_MMAP=1\0", 20)), std::string::npos);
  auto copies = sealedCopies(tmp);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(base::fs::Exists(copies[0] + "/model.gguf"));
  EXPECT_EQ(base::fs::ReadFile(proc + "/maps")->find("model.gguf"), std::string::npos) << "the copy is still mapped";

  base::http::Client client({.timeout = base::kSecond * 60});
  auto chat = client.Do(base::Background(), testmodel::EngineRequest(port + 1000, "POST", "/v1/chat/completions",
                                                                     R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})"));
  ASSERT_TRUE(chat) << chat.error().message();
  auto answer = chat->ReadAll();
  EXPECT_EQ(chat->status(), 200) << *answer;

  // A crashed engine starts again from a fresh copy, with the key asked for again.
  ::kill(engines[0], SIGKILL);
  EXPECT_TRUE(awaitCount(ctl, "INFO model key released model=tiny", 2)) << ctl.output();
  EXPECT_TRUE(awaitCount(node, dropped, 2)) << node.output();
  EXPECT_FALSE(base::fs::Exists(copies[0] + "/model.gguf"));

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.output();
  EXPECT_TRUE(sealedCopies(tmp).empty()) << "the private folder goes with the node";
}

// A pass that fails after the weights were opened closes them: a node whose API port is
// taken retries every 2 seconds, and no retry leaves a decrypted copy behind.
TEST(GarnockServe, AFailedPassLeavesNoDecryptedCopy) {
  testmodel::QuietThreads();
  sealedRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  base::http::Server taken([](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(204); });
  ASSERT_TRUE(taken.Listen("127.0.0.1:0"));
  auto node = rig.node(taken.port());
  ASSERT_TRUE(awaitCount(*node, "ERROR listen", 3)) << node->output();
  EXPECT_GE(countOf(rig.ctl->output(), "INFO model key released model=tiny"), 3) << rig.ctl->output();
  // At most the copy of a pass that is running now; each failed one took its own away.
  EXPECT_LE(sealedCopies(rig.tmp).size(), 1u);
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait(), 0) << node->output();
  EXPECT_TRUE(sealedCopies(rig.tmp).empty());
}

// Two nodes on this machine share a split model: the worker's real RPC server carries the
// model's layers through the tunnel, and the head's engine answers a completion.
TEST(GarnockServe, ASplitModelAnswersThroughTheWorkersRPCServer) {
  testmodel::QuietThreads();
  base::fs::TempDir dir;
  auto model = base::fs::ReadFile(testmodel::TestModel());
  ASSERT_TRUE(model);
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"),
                                    R"([{"name":"tiny","file":")" + testmodel::TestModel() + R"(","sha256":")" +
                                        base::HexEncode(base::crypto::SHA256(*model)) + R"(","size":)" +
                                        std::to_string(model->size()) +
                                        R"(,"vram_gib":0,"cpu_ok":true,"replicas":1,"split":2}])",
                                    0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600));
  program ctl(dir.path(), {"controller", "-catalog", "cat.json", "-state", "s.json", "-tls-dir", "tls",
                           "-join-tokens", "operator=OP,node=NODETOKEN", "-listen", "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();
  const int portA = standin::NodePortWithFreeEngine(), portB = standin::NodePortWithFreeEngine();
  auto node = [&](const std::string& key, int port) {
    return std::make_unique<program>(
        dir.path(), Args{"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel(),
                         "-controller", "https://" + addr, "-ca", "tls/ca.pem", "-join-token", "@tok", "-key", key,
                         "-port", std::to_string(port)});
  };
  auto a = node("a.key", portA);
  auto b = node("b.key", portB);
  ASSERT_TRUE(a->await("INFO registered")) << a->output();
  ASSERT_TRUE(b->await("INFO registered")) << b->output();

  // Whichever became the head starts its engine once the worker's RPC server is up.
  program* head = nullptr;
  int headPort = 0;
  for (int i = 0; i < 1200 && !head; i++) {
    if (a->output().find("pipeline head: tunnels to workers ready") != std::string::npos) head = a.get(), headPort = portA;
    if (b->output().find("pipeline head: tunnels to workers ready") != std::string::npos) head = b.get(), headPort = portB;
    if (!head) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(head, nullptr) << a->output() << "\n----\n" << b->output() << "\n----\n" << ctl.output();
  program* worker = head == a.get() ? b.get() : a.get();
  EXPECT_TRUE(worker->await("INFO pipeline worker assignment accepted model=tiny")) << worker->output();

  base::http::Client client({.timeout = base::kSecond * 60});
  bool answered = false;
  std::string last;
  for (int i = 0; i < 600 && !answered; i++) {
    auto resp = client.Do(base::Background(), testmodel::EngineRequest(headPort + 1000, "POST", "/v1/chat/completions",
                                                                        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})"));
    if (resp) {
      auto body = resp->ReadAll();
      last = body ? *body : "";
      answered = resp->status() == 200;
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(answered) << last << "\n" << head->output() << "\n----\n" << worker->output();

  // The RPC server takes no key, so nothing on this machine reaches it but the worker's
  // tunnel: at its port on loopback no program connects, this user's or another's.
  const std::string rpcAddr = "127.0.0.1:" + std::to_string((head == a.get() ? portB : portA) + 1000);
  auto direct = base::http::DialTCP(base::Background(), rpcAddr, base::kSecond * 5, base::Duration());
  EXPECT_FALSE(direct) << "this user's program reached the worker's RPC server at " << rpcAddr;
  if (direct) ::close(*direct);
  if (standin::CanActAsAnotherUser()) {
    EXPECT_FALSE(standin::ConnectsAsAnotherUser(rpcAddr)) << "another user reached the worker's RPC server";
  }
  EXPECT_EQ(worker->output().find("WARN rpc server listens on this machine's loopback"), std::string::npos)
      << worker->output();

  a->signal(SIGINT);
  b->signal(SIGINT);
  EXPECT_EQ(a->wait(), 0) << a->output();
  EXPECT_EQ(b->wait(), 0) << b->output();
}

}  // namespace
