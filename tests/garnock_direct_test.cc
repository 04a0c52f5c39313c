// A node behind a relay serves HTTP/3 on its direct UDP path: garnock serve with a relay
// stand-in and a controller, called with h3_client as a gateway would after punching.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "testing/standin/child.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"

namespace {

using Args = std::vector<std::string>;
using garnocktest::program;

// exit stays -1 when the client could not be started or was ended by a signal, so a check for 0 or
// 1 cannot pass by accident.
struct Answer {
  int exit = -1;
  std::string out;
  // Reads the number after the 7 characters of "status ": output starting "status 204" gives 204.
  // Output that starts otherwise, such as an error message, gives 0, which is no HTTP status.
  int status() const { return out.rfind("status ", 0) == 0 ? std::atoi(out.c_str() + 7) : 0; }
  std::string body() const {
    // The first blank line ends the head. Without one the result is empty, the same as for an
    // empty body, so an empty body means something only together with the status.
    auto at = out.find("\n\n");
    return at == std::string::npos ? "" : out.substr(at + 2);
  }
};

// h3_client as `who` (files <who>.pem and <who>.key in `dir`; empty: no certificate).
Answer h3(const std::string& dir, const std::string& who, int port, const std::string& path,
          const std::string& data = "") {
  // The shell sees path and data in single quotes, which keeps the double quotes of JSON intact;
  // neither may contain a single quote.
  std::string cmd = std::string(H3_CLIENT) + " -addr 127.0.0.1:" + std::to_string(port) + " -path '" + path + "'";
  if (!who.empty()) cmd += " -cert " + dir + "/" + who + ".pem -key " + dir + "/" + who + ".key -ca " + dir + "/tls/ca.pem";
  if (!data.empty()) cmd += " -method POST -header 'Content-Type: application/json' -data '" + data + "'";
  Answer a;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return a;
  char buf[4096];
  // Reads to the end of the output before pclose, so the client is not left writing to a closed
  // pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) a.out.append(buf, n);
  int st = ::pclose(f);
  a.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return a;
}

// Members are destroyed in reverse order, node first and dir last, so the folder with the keys and
// certificates outlives the objects that hold the processes using it.
struct rig {
  base::fs::TempDir dir;
  std::unique_ptr<program> ctl;
  std::shared_ptr<const pki::CA> ca;
  std::optional<standin::Child> relay;
  std::unique_ptr<program> node;
  int udpPort = 0;

  // Each stage needs the one before it. An early return leaves udpPort at 0 and node null, which
  // is why the tests check udpPort first and print the controller's output when there is no node.
  explicit rig(const std::string& catalog) {
    if (!base::fs::WriteAtomic(dir.Path("cat.json"), catalog, 0644) ||
        !base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600)) {
      abort();
    }
    ctl = std::make_unique<program>(dir.path(), Args{"controller", "-catalog", "cat.json", "-tls-dir", "tls",
                                                     "-join-tokens", "operator=OP,node=NODETOKEN", "-listen",
                                                     "127.0.0.1:0"});
    const std::string addr = ctl->field("controller listening", "addr");
    if (addr.empty()) return;
    // Loaded after the controller has reported its address, from the folder it was given as
    // -tls-dir, so certificates issued here belong to the tls/ca.pem that the node gets as -ca.
    ca = *pki::LoadOrCreateCA(dir.path() + "/tls");
    member("relay");
    member("gateway");
    member("othernode", "node");
    auto r = standin::Start(RELAY_STANDIN, {"-cert", dir.Path("relay.pem"), "-key", dir.Path("relay.key"), "-ca",
                                            dir.Path("tls/ca.pem")});
    if (!r) return;
    relay = std::move(*r);
    const int nodePort = standin::NodePortWithFreeEngine();
    node = std::make_unique<program>(
        dir.path(), Args{"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel(),
                         "-controller", "https://" + addr, "-ca", "tls/ca.pem", "-join-token", "@tok", "-key",
                         "node.key", "-port", std::to_string(nodePort), "-relay", "127.0.0.1:" + std::to_string(relay->port)});
    std::string port = node->field("INFO direct path ready", "udp_port");
    udpPort = port.empty() ? 0 : std::stoi(port);
  }
  // An empty role means that the name doubles as the role; "othernode" passes one to be a node
  // under another name.
  void member(const std::string& name, const std::string& role = "") {
    std::string key = base::crypto::Ed25519GenerateKey();
    auto pem = ca->Issue(base::crypto::Ed25519PublicOf(key), role.empty() ? name : role, base::kHour);
    if (!pem || !base::fs::WriteAtomic(dir.Path(name + ".key"), key) ||
        !base::fs::WriteAtomic(dir.Path(name + ".pem"), *pem)) {
      abort();
    }
  }
};

TEST(GarnockDirect, WithoutAModelPingAnswersAndEverythingElseIsUnassigned) {
  // The empty catalog leaves the controller nothing to assign.
  rig r("[]");
  ASSERT_NE(r.udpPort, 0) << (r.node ? r.node->output() : r.ctl->output());

  Answer ping = h3(r.dir.path(), "gateway", r.udpPort, "/.tamsel/ping");
  EXPECT_EQ(ping.exit, 0) << ping.out;
  EXPECT_EQ(ping.status(), 204) << ping.out;
  EXPECT_EQ(ping.body(), "");

  Answer other = h3(r.dir.path(), "gateway", r.udpPort, "/v1/models");
  EXPECT_EQ(other.status(), 503) << other.out;
  EXPECT_EQ(other.body(), "no model assigned\n");

  // An empty name leaves out -cert, -key and -ca together.
  Answer anonymous = h3(r.dir.path(), "", r.udpPort, "/.tamsel/ping");
  EXPECT_EQ(anonymous.exit, 1) << "the handshake needs a client certificate: " << anonymous.out;
}

TEST(GarnockDirect, AnAssignedModelAnswersGatewaysOverHTTP3AndRefusesOtherRoles) {
  testmodel::QuietThreads();
  auto model = base::fs::ReadFile(testmodel::TestModel());
  ASSERT_TRUE(model);
  rig r(R"([{"name":"tiny","file":")" + testmodel::TestModel() +
        R"(","vram_gib":0,"cpu_ok":true,"replicas":1,"sha256":")" + base::HexEncode(base::crypto::SHA256(*model)) +
        R"(","size":)" + std::to_string(model->size()) + "}]");
  ASSERT_NE(r.udpPort, 0) << (r.node ? r.node->output() : r.ctl->output());
  // A ready direct path does not say that the model is up, so the first chat waits for its
  // benchmark line.
  ASSERT_TRUE(r.node->await("INFO model benchmark model=tiny")) << r.node->output();

  const std::string chat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":4})";
  Answer done = h3(r.dir.path(), "gateway", r.udpPort, "/v1/chat/completions", chat);
  EXPECT_EQ(done.status(), 200) << done.out;
  EXPECT_NE(done.body().find("\"model\":\"tiny\""), std::string::npos) << done.out;

  const std::string streamed =
      R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":8,"stream":true})";
  Answer pieces = h3(r.dir.path(), "gateway", r.udpPort, "/v1/chat/completions", streamed);
  EXPECT_EQ(pieces.status(), 200) << pieces.out;
  EXPECT_NE(pieces.out.find("text/event-stream"), std::string::npos) << pieces.out;
  EXPECT_NE(pieces.body().find("data: [DONE]"), std::string::npos) << pieces.out;

  // The same request earned a gateway 200, so the role in the certificate is what makes the
  // difference.
  Answer node = h3(r.dir.path(), "othernode", r.udpPort, "/v1/chat/completions", chat);
  EXPECT_EQ(node.status(), 403) << node.out;
  EXPECT_EQ(node.body(), "only gateways may call a node\n");
}

}  // namespace
