// The reconciliation's whole road on real receipts: `garnock serve` on the real llama.cpp
// build signs a receipt for each request and posts it to the ledger stand-in, the test
// reports the usage as the gateway does, and the controller's loop reads the receipts back
// over mutual TLS and matches them before the hold ends. Also: a ledger that is no ledger.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"
#include "pki/pki_testing.h"
#include "pki/verifier.h"
#include "testing/gateway_upstream/gateway.h"
#include "testing/standin/child.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"

namespace {

using garnocktest::program;
namespace gwu = standin::gateway_upstream;

// Tries the condition at once and then every 200 ms for up to two minutes. The steady clock keeps
// the limit unaffected by changes to the system time.
bool eventually(const std::function<bool()>& f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The answer's status and body; status 0 when the call failed.
std::pair<int, std::string> call(base::http::Client& c, const std::string& method, const std::string& url,
                                 const std::string& body = "") {
  base::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  auto resp = c.Do(base::Background(), std::move(req));
  // The error text takes the body's place, so assertions that print the body also explain a failed
  // connection.
  if (!resp) return {0, resp.error().message()};
  auto text = resp->ReadAll();
  // An unreadable body becomes empty, but the status that did arrive is kept.
  return {resp->status(), text ? *text : ""};
}

// A controller whose CA, made first in "tls", also certifies the ledger; billing on, a
// 20-second hold, and alice's account ready to own a node.
class Recon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before any controller runs, so that a ledger can be certified and started first; its
    // URL is an argument of the controller. The controller then works from the same "tls"
    // directory.
    auto ca = pki::LoadOrCreateCA(dir.Path("tls"));
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("p.json"), R"({"default":{"in_per_m":1000,"out_per_m":1000}})", 0644));
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600));
    // Fixed in advance because ctlURL is handed to clients and to the node as well as to the
    // controller.
    ctlPort = standin::FreePort();
    ctlURL = "https://127.0.0.1:" + std::to_string(ctlPort);
    gateway = pki::testing::member(*ca_, "gateway");
    // This client refuses a server whose certificate lacks the controller role.
    gw = gateway->HTTPClient(pki::ExpectRole("controller"));
  }

  // Called by each test rather than by SetUp, since the ledger's URL and the hold differ and
  // cat.json has to be written first. A failed ASSERT in here ends only this helper, not the test
  // that called it.
  void startController(const std::string& ledgerURL, const std::string& hold) {
    ctl = std::make_unique<program>(
        dir.path(), std::vector<std::string>{"controller", "-catalog", "cat.json", "-state", "s.json", "-tls-dir", "tls",
                                             "-join-tokens", "operator=OP,node=NODETOKEN", "-listen",
                                             "127.0.0.1:" + std::to_string(ctlPort), "-prices", "p.json",
                                             "-ledger-url", ledgerURL, "-earn-hold", hold});
    ASSERT_TRUE(ctl->await("controller listening")) << ctl->output();
    auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
    ASSERT_TRUE(caPEM);
    // The operator enrolls over the network with the token "OP" given in -join-tokens above,
    // unlike the gateway, whose certificate is issued straight from the CA.
    auto op = pki::Enroll(base::Background(), ctlURL, *caPEM, "operator", base::crypto::Ed25519GenerateKey(), "OP");
    ASSERT_TRUE(op) << op.error().message();
    opc = (*op)->HTTPClient(pki::ExpectRole("controller"));
    ASSERT_EQ(call(*opc, "POST", ctlURL + "/v1/accounts/alice/credit", R"({"credits":1,"source":"gift"})").first, 200);
    // Paid for, so the node's share is earned credits rather than spend-only ones.
    ASSERT_EQ(call(*opc, "POST", ctlURL + "/v1/accounts/bob/credit", R"({"credits":10,"source":"purchase"})").first, 200);
  }

  // Makes alice the owner of the node, so that its earnings show up in her account, where alice()
  // looks for them.
  void own(const std::string& node) {
    auto [status, body] =
        call(*opc, "POST", ctlURL + "/v1/nodes/" + node + "/trust", R"({"trust":"volunteer","owner":"alice"})");
    ASSERT_LT(status, 300) << body;
  }

  void report(const std::string& id, const std::string& node, int64_t in, int64_t out) {
    // The request id links this report to the receipt the node signs, and the token counts are
    // what the two are compared on. The tenant bob is the one who pays.
    const std::string batch = R"([{"request_id":")" + id + R"(","tenant":"bob","model":"tiny","node_id":")" + node +
                              R"(","input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
                              std::to_string(out) + "}]";
    auto [status, body] = call(*gw, "POST", ctlURL + "/v1/usage", batch);
    // The exact body is compared, so a report that was not charged fails here and not later as an
    // earning that never appears.
    ASSERT_EQ(body, "{\"charged\":1}\n") << status;
  }

  nlohmann::json alice() {
    auto [status, body] = call(*opc, "GET", ctlURL + "/v1/accounts/alice");
    EXPECT_EQ(status, 200) << body;
    // Parsing without exceptions turns a malformed body into a discarded value, on which
    // contains() is false, so a polling caller just tries again.
    return nlohmann::json::parse(body, nullptr, false);
  }

  // The controller's journals sit beside its state file: ".recon.jsonl" reads s.json.recon.jsonl.
  // A file that does not exist yet reads as empty, which lets callers poll for it.
  std::string read(const std::string& suffix) {
    auto b = base::fs::ReadFile(dir.Path("s.json" + suffix));
    return b ? *b : "";
  }

  // Members are destroyed in reverse order, so ctl goes before the directory its process works in.
  base::fs::TempDir dir;
  int ctlPort = 0;
  std::string ctlURL;
  std::shared_ptr<const pki::CA> ca_;
  std::shared_ptr<pki::Identity> gateway;
  std::shared_ptr<base::http::Client> gw, opc;
  std::unique_ptr<program> ctl;
};

TEST_F(Recon, SignedReceiptsVerifyEarningsAndAMismatchIsDisputed) {
  testmodel::QuietThreads();
  auto model = base::fs::ReadFile(testmodel::TestModel());
  ASSERT_TRUE(model);
  nlohmann::json cat = nlohmann::json::array(
      {{{"name", "tiny"}, {"file", testmodel::TestModel()}, {"sha256", base::HexEncode(base::crypto::SHA256(*model))},
        {"size", model->size()}, {"vram_gib", 0}, {"cpu_ok", true}, {"replicas", 1}}});
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), cat.dump(), 0644));

  // The ledger role in this certificate matters: the other test shows the controller turning away
  // a server with a different one.
  const std::string lkey = base::crypto::Ed25519GenerateKey();
  auto lcert = ca_->Issue(base::crypto::Ed25519PublicOf(lkey), "ledger", base::kHour);
  ASSERT_TRUE(lcert);
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("ledger.pem"), *lcert, 0600));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("ledger.key"), lkey, 0600));
  auto ledger = standin::Start(LEDGER_STANDIN, {"-tls-cert", dir.Path("ledger.pem"), "-tls-key", dir.Path("ledger.key"),
                                                "-tls-roots", dir.Path("tls/ca.pem")});
  ASSERT_TRUE(ledger) << ledger.error().message();
  const std::string ledgerURL = "https://127.0.0.1:" + std::to_string(ledger->port);
  // The hold has to leave time for the receipt to be read and matched while the earning is still
  // pending.
  startController(ledgerURL, "20s");

  const int nodePort = standin::NodePortWithFreeEngine();
  const std::string nodeURL = "https://127.0.0.1:" + std::to_string(nodePort);
  program node(dir.path(), {"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel(),
                            "-controller", ctlURL, "-key", "node.key", "-port", std::to_string(nodePort), "-ca",
                            "tls/ca.pem", "-join-token", "@tok", "-ledger", ledgerURL, "-model-bench=false"});
  const std::string id = node.field("INFO enrolled role=node", "id");
  ASSERT_EQ(id.size(), 32u) << node.output();
  ASSERT_TRUE(node.await("INFO assignment accepted model=tiny")) << node.output();
  // Ownership is set before the first usage report, because the test looks for the resulting
  // earning in alice's account.
  own(id);

  // Two clients, one per kind of server: gw accepts only a controller, the other only a node, with
  // 60 seconds for the model to answer.
  gwu::Gateway through(ctlURL, gw, gateway->HTTPClient(pki::ExpectRole("node"), base::kSecond * 60), gateway->Self.ID);
  // The routing table lists the node once its engine is up.
  ASSERT_TRUE(eventually([&] {
    auto rows = through.Clusters(base::Background());
    // A failed fetch counts as an empty table, so the next poll asks again.
    for (const gwu::Row& r : rows ? *rows : std::vector<gwu::Row>{}) {
      if (r.nodeID == id) return true;
    }
    return false;
  })) << node.output();
  // One request through the node, reported with the counts its answer gave.
  auto chat = [&](const std::string& requestID) {
    // Only the URL of the row is filled in, which sends the request straight to this node. The
    // same requestID must be given to report() afterwards.
    auto resp = through.Send(base::Background(), gwu::Row{.url = nodeURL},
                             {.body = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":4})",
                              .dataClass = "public", .tenant = "bob", .requestID = requestID});
    EXPECT_TRUE(resp);
    if (!resp) return nlohmann::json();
    auto body = resp->ReadAll();
    EXPECT_EQ(resp->status(), 200) << *body;
    const nlohmann::json answer = nlohmann::json::parse(*body, nullptr, false);
    // Without usage the result is a null value, which the callers' is_object() assertions catch.
    return answer.is_object() && answer.contains("usage") ? answer["usage"] : nlohmann::json();
  };
  // The first ten characters of an RFC 3339 time are its date. With the first 12 characters of the
  // node's id they form the start of the journal text searched for below.
  const std::string day = base::Time::FromSystem(std::chrono::system_clock::now()).RFC3339().substr(0, 10);
  const std::string earned = day + ", node " + id.substr(0, 12) + ": ";
  auto journalHas = [&](const std::string& text) { return read(".accounts.jsonl").find(text) != std::string::npos; };

  const nlohmann::json u1 = chat("req-1");
  ASSERT_TRUE(u1.is_object()) << node.output();
  report("req-1", id, u1["prompt_tokens"].get<int64_t>(), u1["completion_tokens"].get<int64_t>());
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json a = alice();
    // The earning must be verified while it is still listed as pending, which is to say before the
    // 20-second hold ends.
    return a.contains("pending_earnings") && a["pending_earnings"][0].value("verified_requests", 0) == 1;
  })) << alice().dump() << ctl->output();
  // The closing quote is part of the search: it rules out a line that goes on with ", 1 disputed".
  ASSERT_TRUE(eventually([&] { return journalHas(earned + "1 of 1 requests matched by signed receipts\""); }))
      << read(".accounts.jsonl") << ctl->output();
  // The reconciliation line is written after the journal's.
  const std::string settled = R"("kind":"settled","day":")" + day + R"(","node":")" + id + R"(","requests":1,"verified":1,)";
  EXPECT_TRUE(eventually([&] { return read(".recon.jsonl").find(settled) != std::string::npos; })) << read(".recon.jsonl");
  // One line ending in a newline splits into two pieces, the line and an empty rest, so 2 means
  // exactly one record.
  EXPECT_EQ(base::Split(read(".recon.jsonl"), "\n").size(), 2u) << read(".recon.jsonl");

  // The same kind of request reported with one output token more than the node counted.
  const nlohmann::json u2 = chat("req-2");
  ASSERT_TRUE(u2.is_object());
  // If the node counted 4 output tokens, 5 are reported. The receipt itself is valid; only the
  // counts differ.
  report("req-2", id, u2["prompt_tokens"].get<int64_t>(), u2["completion_tokens"].get<int64_t>() + 1);
  // Both node ids are the same, so the dispute comes from the counts and not from a receipt of
  // another node.
  EXPECT_TRUE(ctl->await("WARN earning disputed request=req-2 node=" + id + " ledger_node=" + id + " dispute=false"))
      << ctl->output();
  // It says 0 of 1, not 1 of 2, because the first request was settled before the second was sent.
  // Sending both at once would change the text.
  ASSERT_TRUE(eventually([&] { return journalHas(earned + "0 of 1 requests matched by signed receipts, 1 disputed"); }))
      << read(".accounts.jsonl") << ctl->output();
  EXPECT_TRUE(eventually([&] { return read(".recon.jsonl").find(R"("requests":1,"disputed":1,)") != std::string::npos; }))
      << read(".recon.jsonl");

  // The daily file took both charges, and agrees with the account journal.
  auto [status, daily] = call(*opc, "GET", ctlURL + "/v1/usage/daily");
  ASSERT_EQ(status, 200) << daily;
  const nlohmann::json rep = nlohmann::json::parse(daily);
  // The disputed request counts here too: a dispute concerns the node's earning, not the charge to
  // the tenant.
  EXPECT_EQ(rep["rows"][0]["requests"], 2) << daily;
  EXPECT_EQ(rep["reconciled"], true) << daily;
}

TEST_F(Recon, ALedgerThatIsNoLedgerIsNotReadAndEarningsStayHeld) {
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), "[]", 0644));
  // A server on the right CA, but with a node's certificate.
  auto impostor = pki::testing::member(*ca_, "node");
  // It answers any request with "{}" and its certificate is valid under the CA, so its role is the
  // one thing that can give it away.
  base::http::Server fake([](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write("{}"); },
                          {.tls = impostor->ServerConfig(base::http::ClientAuth::Require)});
  ASSERT_TRUE(fake.Listen("127.0.0.1:0"));
  // A hold of one second is over long before the last check, so an earning that is still pending
  // then was kept back by the failed reading.
  startController("https://127.0.0.1:" + std::to_string(fake.port()), "1s");

  // No node runs in this test; an id of the usual 32 characters is enough to own and to report
  // usage for.
  const std::string node(32, 'a');
  own(node);
  report("req-1", node, 1000, 10);
  const std::string warning = "WARN ledger not read; earnings stay held err=";
  ASSERT_TRUE(ctl->await(warning)) << ctl->output();
  const std::string out = ctl->output();
  // Cuts out the first warning, from its start to the end of its line, so that the reason is
  // looked for in that line alone.
  const std::string line = out.substr(out.find(warning), out.find('\n', out.find(warning)) - out.find(warning));
  EXPECT_NE(line.find("server is a node, want ledger"), std::string::npos) << line;
  // The next reading fails again, long after the hold: the earning is still held.
  ASSERT_TRUE(eventually([&] { return base::Split(ctl->output(), warning).size() >= 3; })) << ctl->output();
  // Two warnings cut the output into three pieces, so at this point the ledger has been tried at
  // least twice.
  EXPECT_EQ(alice()["pending_earnings"].size(), 1u) << alice().dump();
}

}  // namespace
