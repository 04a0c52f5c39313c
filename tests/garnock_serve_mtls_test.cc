// `garnock serve` on mutual TLS beside the real controller, the real llama.cpp build and
// the ledger stand-in: the whole road of a gateway's chat to a signed receipt, the callers
// the node API turns away, revocation, and a restart while the controller is down.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"
#include "pki/pki_testing.h"
#include "pki/verifier.h"
#include "receipt/receipt.h"
#include "testing/gateway_upstream/gateway.h"
#include "testing/standin/child.h"
#include "testing/standin/free_port.h"
#include "testing/tee_evidence/tee_evidence.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"

namespace {

using garnocktest::program;
namespace gwu = standin::gateway_upstream;

// Conditions may store what they saw in the caller's variables, as the tests below do with rows
// and receipts. After a timeout those hold the values of the last try, ready for the failure
// message.
bool eventually(const std::function<bool()>& f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The closing brace is left off so that each caller can add fields: a tail of "}" gives a plain
// request, and a tail starting with a comma adds stream options.
const std::string kChat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":4)";

// A controller with a CA in "tls", the tiny model in its catalog with its digest and
// size, a node join token in "tok", and the ledger stand-in holding a ledger certificate
// from the controller's CA.
class ServeMTLS : public ::testing::Test {
 protected:
  // The order matters: the controller creates the CA, the CA certifies the ledger, and the
  // ledger's port completes the URL that startNode passes on. Derived fixtures set controllerFlags
  // before they call this.
  void SetUp() override {
    testmodel::QuietThreads();
    auto model = base::fs::ReadFile(testmodel::TestModel());
    ASSERT_TRUE(model);
    nlohmann::json cat = nlohmann::json::array(
        {{{"name", "tiny"}, {"file", testmodel::TestModel()}, {"sha256", base::HexEncode(base::crypto::SHA256(*model))},
          {"size", model->size()}, {"vram_gib", 0}, {"cpu_ok", true}, {"replicas", 1}}});
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), cat.dump(), 0644));
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600));
    // The port is chosen once and kept in the fixture, so the controller's address is known
    // without reading its log.
    ctlPort = standin::FreePort();
    startController();

    // startController has waited until the controller listens, so this loads the CA the controller
    // made and does not create a second one.
    auto ca = pki::LoadOrCreateCA(dir.Path("tls"));
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    const std::string lkey = base::crypto::Ed25519GenerateKey();
    // Issued by the same CA, with the role that clients of the ledger ask for through
    // ExpectRole("ledger").
    auto lcert = ca_->Issue(base::crypto::Ed25519PublicOf(lkey), "ledger", base::kHour);
    ASSERT_TRUE(lcert);
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("ledger.pem"), *lcert, 0600));
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("ledger.key"), lkey, 0600));
    auto ledger = standin::Start(LEDGER_STANDIN, {"-tls-cert", dir.Path("ledger.pem"), "-tls-key",
                                                  dir.Path("ledger.key"), "-tls-roots", dir.Path("tls/ca.pem")});
    ASSERT_TRUE(ledger) << ledger.error().message();
    // Moved into the fixture because the handle has to outlive SetUp; the tests read from the
    // ledger afterwards.
    ledger_ = std::move(*ledger);
    ledgerURL = "https://127.0.0.1:" + std::to_string(ledger_.port);

    gateway = member("gateway");
    // Picks a port whose engine port, 1000 higher, is free too; the revocation test probes that
    // second port.
    nodePort = standin::NodePortWithFreeEngine();
    nodeURL = "https://127.0.0.1:" + std::to_string(nodePort);
  }

  void startController() {
    std::vector<std::string> args{"controller", "-catalog", "cat.json", "-state", "s.json", "-tls-dir",
                                  "tls", "-join-tokens", "operator=OP,node=NODETOKEN", "-listen",
                                  "127.0.0.1:" + std::to_string(ctlPort)};
    // Added last, after the flags that every controller here gets. The vector is empty unless a
    // derived fixture filled it.
    args.insert(args.end(), controllerFlags.begin(), controllerFlags.end());
    ctl = std::make_unique<program>(dir.path(), args);
    ASSERT_TRUE(ctl->await("controller listening")) << ctl->output();
    ctlURL = "https://127.0.0.1:" + std::to_string(ctlPort);
  }

  // Every start uses the same port, key file and directory, so a second start finds what the first
  // one saved. It returns without waiting; callers must await the log line they depend on.
  std::unique_ptr<program> startNode(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model",
                                  testmodel::TestModel(), "-controller", ctlURL, "-key", "node.key",
                                  "-port", std::to_string(nodePort), "-ca", "tls/ca.pem", "-join-token",
                                  "@tok", "-ledger", ledgerURL,
                                  "-model-bench=false"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<program>(dir.path(), args);
  }

  std::shared_ptr<pki::Identity> member(const std::string& role) { return pki::testing::member(*ca_, role); }

  // A gateway's chat through the node API; the answer's body, empty when it failed.
  std::string chat(gwu::Gateway& gw, const std::string& tail) {
    // The row carries just the node's URL, so the request goes to this node whatever the routing
    // table says.
    auto resp = gw.Send(base::Background(), gwu::Row{.url = nodeURL}, {.body = kChat + tail, .dataClass = "public"});
    if (!resp) return "";
    auto body = resp->ReadAll();
    // Any status but 200 gives an empty answer, which lets a caller search the text directly or
    // poll until the engine is ready.
    if (!body || resp->status() != 200) return "";
    return *body;
  }

  std::vector<std::string> controllerFlags;
  // Declared before ctl and ledger_, so it is destroyed after them and the directory outlasts both
  // handles.
  base::fs::TempDir dir;
  int ctlPort = 0, nodePort = 0;
  std::string ctlURL, nodeURL, ledgerURL;
  std::unique_ptr<program> ctl;
  std::shared_ptr<const pki::CA> ca_;
  standin::Child ledger_;
  std::shared_ptr<pki::Identity> gateway;
};

TEST_F(ServeMTLS, AGatewaysChatIsAnsweredByTheEngineAndReceiptedUntilTheNodeIsRevoked) {
  auto node = startNode();
  const std::string id = node->field("INFO enrolled role=node", "id");
  ASSERT_EQ(id.size(), 32u) << node->output();
  EXPECT_TRUE(node->await("INFO probed engine=cpu status=ok")) << node->output();
  EXPECT_TRUE(node->await("INFO registered node_id=" + id)) << node->output();
  // The endpoint in the log has to be the address the gateway will be given; the routing table is
  // checked against it below.
  ASSERT_TRUE(node->await("INFO assignment accepted model=tiny engine=cpu endpoint=" + nodeURL)) << node->output();

  gwu::Gateway gw(ctlURL, gateway->HTTPClient(pki::ExpectRole("controller")),
                  gateway->HTTPClient(pki::ExpectRole("node"), base::kSecond * 60), gateway->Self.ID);
  std::optional<gwu::Row> row;
  ASSERT_TRUE(eventually([&] {
    auto rows = gw.Clusters(base::Background());
    for (const gwu::Row& r : rows ? *rows : std::vector<gwu::Row>{}) {
      // Keeps the row for the check after the loop; a failed fetch gives no rows and leads to
      // another try.
      if (r.nodeID == id) row = r;
    }
    return row.has_value();
  })) << node->output();
  EXPECT_EQ(row->url, nodeURL);

  const std::string plain = chat(gw, "}");
  ASSERT_NE(plain.find("\"model\":\"tiny\""), std::string::npos) << plain << node->output();
  // A stream carries the engine's counts only when the caller asks for them.
  const std::string streamed = chat(gw, R"(,"stream":true,"stream_options":{"include_usage":true}})");
  // The closing event shows that the stream was read to its end, which the comparison of hashes
  // below depends on.
  ASSERT_NE(streamed.find("data: [DONE]"), std::string::npos) << streamed;

  // The ledger admits nodes only, so the test reads it as one.
  auto reader = member("node")->HTTPClient(pki::ExpectRole("ledger"));
  nlohmann::json received;
  // The receipts may reach the ledger after the answers have reached the caller, so the test polls
  // until both are there.
  ASSERT_TRUE(eventually([&] {
    auto r = reader->Get(base::Background(), ledgerURL + "/standin/received");
    if (!r) return false;
    auto body = r->ReadAll();
    received = nlohmann::json::parse(body ? *body : "{}", nullptr, false);
    return received.contains("received") && received["received"].size() >= 2;
  })) << received.dump() << node->output();
  // The node keeps its private key in this file; its public half must be the one in each receipt.
  auto key = base::fs::ReadFile(dir.Path("node.key"));
  ASSERT_TRUE(key);
  const nlohmann::json usage = nlohmann::json::parse(plain)["usage"];
  int checked = 0;
  // The receipts may come in either order, so each is matched to its answer by the hash of the
  // response.
  for (const auto& j : received["received"]) {
    receipt::Attestation a;
    ASSERT_TRUE(base::json::Decode(j.dump(), a));
    EXPECT_TRUE(receipt::Verify(a));
    // Verify is given the attestation alone, which carries its own key. This comparison ties that
    // key to the node.
    EXPECT_EQ(a.PublicKey, base::crypto::Ed25519PublicOf(*key));
    EXPECT_EQ(a.receipt.NodeID, id);
    EXPECT_EQ(a.receipt.GatewayID, gateway->Self.ID);
    // Equal hashes mean that the receipt covers exactly the bytes the gateway received, and its
    // counts must then equal those in the answer.
    if (a.receipt.ResponseHash == receipt::Hash(plain)) {
      EXPECT_EQ(a.receipt.InputTokens, usage["prompt_tokens"].get<int64_t>());
      EXPECT_EQ(a.receipt.OutputTokens, usage["completion_tokens"].get<int64_t>());
      ++checked;
    } else if (a.receipt.ResponseHash == receipt::Hash(streamed)) {
      // Both requests carry the same prompt, so the input count of the plain answer applies here
      // as well. The output may differ in length and is checked only against the range 1 to 4 that
      // max_tokens sets.
      EXPECT_EQ(a.receipt.InputTokens, usage["prompt_tokens"].get<int64_t>()) << streamed;
      EXPECT_GT(a.receipt.OutputTokens, 0) << streamed;
      EXPECT_LE(a.receipt.OutputTokens, 4);
      ++checked;
    }
  }
  // One receipt for each answer. A receipt that matched neither would leave the count short.
  EXPECT_EQ(checked, 2) << received.dump();

  // Only gateways may call: another node's or an operator's certificate gets 403, and a
  // caller without a certificate does not get through the handshake.
  for (const std::string role : {"node", "operator"}) {
    // These certificates come from the same CA, so the handshake succeeds and the role is refused
    // in an HTTP answer.
    auto other = member(role)->HTTPClient(pki::ExpectRole("node"));
    auto resp = other->Post(base::Background(), nodeURL + "/v1/chat/completions", "application/json", kChat + "}");
    ASSERT_TRUE(resp) << role << ": " << resp.error().message();
    auto body = resp->ReadAll();
    EXPECT_EQ(resp->status(), 403) << role;
    EXPECT_NE(body->find("only gateways may call a node"), std::string::npos) << role << ": " << *body;
  }
  // A copy of the gateway's own settings with just the certificate taken out, so nothing else can
  // explain the refusal.
  base::http::TLSClientConfig bare = gateway->ClientConfig(pki::ExpectRole("node"));
  bare.certificate = nullptr;
  base::http::Client anonymous({.timeout = base::kSecond * 10, .tls = bare});
  auto refused = anonymous.Post(base::Background(), nodeURL + "/v1/chat/completions", "application/json", kChat + "}");
  // The call itself must fail. A status of any kind, even 403, would mean that the handshake had
  // let the caller in.
  EXPECT_FALSE(refused) << "a caller without a certificate got " << refused->status();

  // Revoked by the operator: the node stops, and its engine with it.
  auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
  ASSERT_TRUE(caPEM);
  // Revoking is done as an operator, enrolled with the token from startController.
  auto op = pki::Enroll(base::Background(), ctlURL, *caPEM, "operator", base::crypto::Ed25519GenerateKey(), "OP");
  ASSERT_TRUE(op) << op.error().message();
  auto revoke = (*op)->HTTPClient(pki::ExpectRole("controller"))
                    ->Post(base::Background(), ctlURL + "/v1/revoke", "application/json", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(revoke);
  EXPECT_LT(revoke->status(), 300);
  EXPECT_TRUE(node->await("ERROR identity revoked by the operator; stopping id=" + id)) << node->output();
  // Revocation ends the process with status 1, where the SIGINT in the restart test ends it with
  // 0.
  EXPECT_EQ(node->wait(), 1);
  // The engine is asked directly on its own port, over plain HTTP and without the node in between;
  // no answer means it is gone.
  base::http::Client probe({.timeout = base::kSecond * 5});
  EXPECT_FALSE(probe.Get(base::Background(), "http://127.0.0.1:" + std::to_string(nodePort + 1000) + "/health"))
      << "the engine outlived the node";
}

TEST_F(ServeMTLS, ARestartWhileTheControllerIsDownServesTheSavedAssignment) {
  {
    // The inner scope ends the first node before the second starts, since both use the same port
    // and files.
    auto node = startNode();
    ASSERT_TRUE(node->await("INFO assignment accepted model=tiny")) << node->output();
    // The saved assignment is what the second start lives on, so it is checked before the node is
    // stopped.
    ASSERT_TRUE(base::fs::Exists(dir.Path("node.assignment.json")));
    node->signal(SIGINT);
    ASSERT_EQ(node->wait(), 0) << node->output();
  }
  // Destroys the controller's handle before the second start; ctlURL keeps its value and now leads
  // to nothing.
  ctl.reset();

  // Nobody can enroll this node or assign it a model now, so it depends on what the first run left
  // in the directory.
  auto node = startNode();
  EXPECT_TRUE(node->await("WARN controller unreachable; serving the last assignment until it answers"))
      << node->output();
  EXPECT_TRUE(node->await("INFO controller unreachable; resuming the saved assignment model=tiny")) << node->output();
  ASSERT_TRUE(node->await("INFO assignment accepted model=tiny")) << node->output();
  // The controller's URL is needed only to build the object: the test asks for no routing table
  // and sends straight to the node.
  gwu::Gateway gw(ctlURL, gateway->HTTPClient(pki::ExpectRole("controller")),
                  gateway->HTTPClient(pki::ExpectRole("node"), base::kSecond * 60), gateway->Self.ID);
  std::string answer;
  // An accepted assignment does not mean that the engine has loaded the model, so failed chats are
  // repeated.
  EXPECT_TRUE(eventually([&] {
    answer = chat(gw, "}");
    return answer.find("\"model\":\"tiny\"") != std::string::npos;
  })) << answer << node->output();
}

// A controller that takes attested nodes, and a node whose GPU command works but which runs
// outside a confidential VM: it serves its model all the same and says why each attempt
// to attest failed.
class ServeMTLSAttest : public ServeMTLS {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which starts the controller with these flags; set afterwards they
    // would have no effect.
    controllerFlags = {"-attest-verifiers", "v1=" + std::string(64, 'a'), "-attest-quorum", "1"};
    ServeMTLS::SetUp();
  }
};

TEST_F(ServeMTLSAttest, ANodeOutsideAConfidentialVMServesAndSaysWhyItCannotAttest) {
  // The evidence command gets this key through its -key argument, so the file has to exist before
  // the node runs it.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("nras.pem"), tee_evidence::Key::P384().privatePEM()));
  // The report path lies inside the test's own directory, under a parent that does not exist.
  // Creating an entry there fails on any host, even inside a confidential VM.
  auto node = startNode({"-attest-verifiers", "http://127.0.0.1:1", "-attest-gpu-cmd",
                         std::string(GPU_EVIDENCE) + " -key nras.pem", "-attest-tsm", dir.Path("no/tsm/report"),
                         "-attest-e2e"});
  // The assignment is required although attestation fails: a node that cannot attest still serves.
  ASSERT_TRUE(node->await("INFO assignment accepted model=tiny")) << node->output();
  ASSERT_TRUE(node->await("WARN attestation failed err=\"cpu evidence: tsm: mkdir " + dir.Path("no/tsm/report/duvra-")))
      << node->output();
  EXPECT_TRUE(node->await("(is this a confidential VM with configfs-tsm?)\"")) << node->output();

  // With -attest-e2e the node API takes envelopes itself rather than passing them on to
  // the engine, and refuses them while no accepted attestation has cleared it for them.
  auto client = gateway->HTTPClient(pki::ExpectRole("node"));
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = nodeURL + "/v1/e2e";
  // The model and the path travel as headers, outside the envelope.
  req.header.Set("X-Duvra-Model", "tiny");
  req.header.Set("X-Duvra-Path", "/v1/chat/completions");
  req.body = R"({"v":1,"kem":32,"ref":"0123456789abcdef0123456789abcdef","enc":"AAAA","ct":"AAAA"})";
  auto resp = client->Do(base::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  // The text checked below is about clearance, so this 403 has another cause than the refusal of
  // callers that are no gateways; the caller here is one.
  EXPECT_EQ(resp->status(), 403);
  EXPECT_NE(resp->ReadAll().value_or("").find("this node is not cleared for data class secret"), std::string::npos);
}

// An owner's own node token, behind the controller's minimum deposit.
class ServeMTLSDeposit : public ServeMTLS {
 protected:
  void SetUp() override {
    // Must be in place before the base SetUp starts the controller. The sums in the test below are
    // chosen around this 10.
    controllerFlags = {"-min-deposit", "10"};
    ServeMTLS::SetUp();
  }
  // The status and body of a call to the controller.
  std::pair<int, std::string> call(const std::shared_ptr<pki::Identity>& as, const std::string& method,
                                   const std::string& path, const std::string& body = "") {
    auto client = as->HTTPClient(pki::ExpectRole("controller"));
    // Only GET is told apart; any other method is sent as a POST with a JSON content type, even
    // when the body is empty.
    auto resp = method == "GET" ? client->Get(base::Background(), ctlURL + path)
                                : client->Post(base::Background(), ctlURL + path, "application/json", body);
    // Status 0 marks a call that got no answer, with the error text in place of the body.
    if (!resp) return {0, resp.error().message()};
    auto text = resp->ReadAll();
    return {resp->status(), text ? *text : ""};
  }
};

TEST_F(ServeMTLSDeposit, ANodeEnrolledWithTheOwnersTokenIsAVolunteerOfTheOwner) {
  auto op = member("operator");
  // 20 credits cover the deposit of 10 and the further 1 made at the end.
  ASSERT_EQ(call(op, "POST", "/v1/accounts/alice/credit", R"({"credits":20,"source":"purchase"})").first, 200);
  // Status and text are compared as a pair, and the same refusal is expected twice: before any
  // deposit and while a withdrawal is pending.
  const std::pair<int, std::string> refused{
      403, "lock a deposit of at least 10 credits first (POST /v1/deposit); it is returned when you withdraw it, "
           "after the hold\n"};
  EXPECT_EQ(call(gateway, "POST", "/v1/tenants/alice/node-token"), refused);

  // Exactly the minimum is enough: 10 against a required 10 passes.
  ASSERT_EQ(call(gateway, "POST", "/v1/tenants/alice/deposit", R"({"credits":10})").first, 200);
  auto [status, body] = call(gateway, "POST", "/v1/tenants/alice/node-token");
  ASSERT_EQ(status, 200) << body;
  auto token = nlohmann::json::parse(body);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(token["token"].get<std::string>().rfind("jt1.", 0), 0u);
  EXPECT_TRUE(token.contains("expires"));
  // Replaces the shared token written by SetUp. It has to happen before startNode, whose
  // -join-token reads this file, or the node would not enroll as one of alice's.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), token["token"].get<std::string>() + "\n", 0600));

  auto node = startNode();
  const std::string id = node->field("INFO enrolled role=node", "id");
  ASSERT_EQ(id.size(), 32u) << node->output();
  ASSERT_TRUE(node->await("INFO registered node_id=" + id)) << node->output();
  // One byte is kept back from gethostname and the array is zeroed, so the name ends in a zero
  // byte even if it was cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  nlohmann::json listed;
  ASSERT_TRUE(eventually([&] {
    auto [st, view] = call(op, "GET", "/v1/tenants/alice/contributions");
    if (st != 200) return false;
    auto got = nlohmann::json::parse(view);
    // The name and the serving field need not appear together, so the poll goes on until the
    // single node has both; only then is the entry kept for the checks below.
    if (got["nodes"].size() != 1 || got["nodes"][0]["name"] != host || !got["nodes"][0].contains("serving")) {
      return false;
    }
    listed = got["nodes"][0];
    return true;
  })) << call(op, "GET", "/v1/tenants/alice/contributions").second << ctl->output();
  EXPECT_EQ(listed["id"], id);
  // Nobody called the trust endpoint in this test: the trust level and the owner both follow from
  // the token used to enroll.
  EXPECT_EQ(listed["trust"], "volunteer");
  EXPECT_EQ(listed["online"], true);
  EXPECT_EQ(listed["serving"], "tiny");
  // A CPU build of llama.cpp lists no devices, so no backend has GPUs to stand ready with.
  EXPECT_EQ(listed["standby"], "gpu-failed") << listed.dump();
  EXPECT_NE(ctl->output().find("node token issued to an account tenant=alice"), std::string::npos);

  // The withdrawal only has to be accepted. From then on the deposit no longer counts, though it
  // is returned only after the hold.
  ASSERT_EQ(call(gateway, "POST", "/v1/tenants/alice/deposit/withdraw").first, 200);
  EXPECT_EQ(call(gateway, "POST", "/v1/tenants/alice/node-token"), refused) << "a withdrawal is pending";
  // One credit is far below the minimum by itself, so the token granted next shows that the 10
  // credits already locked count again: 10 + 1 = 11.
  ASSERT_EQ(call(gateway, "POST", "/v1/tenants/alice/deposit", R"({"credits":1})").first, 200);
  EXPECT_EQ(call(gateway, "POST", "/v1/tenants/alice/node-token").first, 200);
}

}  // namespace
