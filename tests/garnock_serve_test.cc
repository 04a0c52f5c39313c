// `garnock serve` as a program beside the real controller: enrolment, probe and
// registration, a refused registration, and revocation by the operator.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/proc.h"
#include "pki/enroll.h"
#include "pki/verifier.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"

namespace {

using Args = std::vector<std::string>;

using garnocktest::program;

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
  const int port = standin::FreePort();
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

}  // namespace

namespace {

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
  const int portA = standin::FreePort(), portB = standin::FreePort();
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
  const std::string url = "http://127.0.0.1:" + std::to_string(headPort + 1000);
  bool answered = false;
  std::string last;
  for (int i = 0; i < 600 && !answered; i++) {
    auto resp = client.Post(base::Background(), url + "/v1/chat/completions", "application/json",
                            R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})");
    if (resp) {
      auto body = resp->ReadAll();
      last = body ? *body : "";
      answered = resp->status() == 200;
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(answered) << last << "\n" << head->output() << "\n----\n" << worker->output();

  a->signal(SIGINT);
  b->signal(SIGINT);
  EXPECT_EQ(a->wait(), 0) << a->output();
  EXPECT_EQ(b->wait(), 0) << b->output();
}

}  // namespace
