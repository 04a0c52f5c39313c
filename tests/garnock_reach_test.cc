// How a node is reached and how it reaches its controller, with the built programs: a node
// that serves only through a relay, and a node that reaches its controller over fronts.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/dial.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "pki/verifier.h"
#include "testing/standin/child.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"

namespace {

using Args = std::vector<std::string>;
using garnocktest::program;

// A controller with mutual TLS and join tokens for nodes, in `dir`.
struct mtlsController {
  // The process starts when this member is built; url and ca are filled afterwards, in the
  // constructor body. If the controller never reports its address, url stays empty and ca stays
  // null, so a test must assert on one of them before it calls member.
  program proc;
  std::string url;
  std::shared_ptr<const pki::CA> ca;
  mtlsController(const std::string& dir, Args more = {})
      : proc(dir, [&] {
          // Port 0 lets the kernel choose, and the chosen address is read back from the log. Flags
          // in `more` come last: the fronts test passes a second -listen there and relies on the
          // later one taking effect.
          Args a = {"controller", "-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens",
                    "operator=OP,node=NODETOKEN", "-listen", "127.0.0.1:0"};
          a.insert(a.end(), more.begin(), more.end());
          return a;
        }()) {
    const std::string addr = proc.field("controller listening", "addr");
    // A constructor cannot use ASSERT, so the failure is left for the test to notice through the
    // empty url or null ca.
    if (addr.empty()) return;
    url = "https://" + addr;
    // The CA the controller made; loading it again changes nothing on disk.
    if (auto c = pki::LoadOrCreateCA(dir + "/tls")) ca = *c;
  }
  // A component of `role` under the controller's CA, with its key and certificate files.
  std::shared_ptr<pki::Identity> member(const std::string& role, const std::string& dir, const std::string& name) {
    // The key and certificate go to <name>.key and <name>.pem for a child process, while the
    // returned object holds the same identity for use inside the test. The certificate lasts one
    // hour.
    std::string key = base::crypto::Ed25519GenerateKey();
    auto pem = ca->Issue(base::crypto::Ed25519PublicOf(key), role, base::kHour);
    if (!pem || !base::fs::WriteAtomic(dir + "/" + name + ".key", key) ||
        !base::fs::WriteAtomic(dir + "/" + name + ".pem", *pem)) {
      // This function returns a value, so ASSERT, which needs a void function, is not available; a
      // failure ends the whole test binary.
      abort();
    }
    return *pki::NewIdentity(key, *pem, ca->PEM);
  }
};

// The TCP ports the process `pid` listens on, from ss.
std::string listeningSockets(pid_t pid) {
  std::string out;
  FILE* f = ::popen("ss -Htlnp", "r");
  // The text is not empty on purpose: the caller expects an empty list, and a failed popen must
  // not pass for one.
  if (f == nullptr) return "ss failed";
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The comma belongs to the match: without it pid 12 would also match the line of pid 123.
    if (std::string(line).find("pid=" + std::to_string(pid) + ",") != std::string::npos) out += line;
  }
  ::pclose(f);
  return out;
}

// Every TCP socket of any state on local port `port`, with its process where ss can tell:
// who held a port that an engine could not bind.
std::string socketsOnPort(int port) {
  std::string out;
  FILE* f = ::popen(("ss -Htanp 'sport = :" + std::to_string(port) + "'").c_str(), "r");
  if (f == nullptr) return "ss failed";
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) out += line;
  ::pclose(f);
  // Used in failure messages, where a plain "none" can be told from output that got lost.
  return out.empty() ? "none\n" : out;
}

TEST(GarnockReach, ANodeBehindARelayOpensNoPortAndAnswersGatewaysThroughIt) {
  testmodel::QuietThreads();
  // In the first round the node is given the relay's address; in the second the relay registers
  // with the controller and the node has to find it by itself. Each round has its own directory,
  // so no key or enrollment carries over.
  for (const bool autoRelay : {false, true}) {
    SCOPED_TRACE(autoRelay ? "-relay auto" : "-relay host:port");
    base::fs::TempDir dir;
    // With mutual TLS every catalog model carries its digest and size.
    auto model = base::fs::ReadFile(testmodel::TestModel());
    ASSERT_TRUE(model);
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"),
                                      R"([{"name":"tiny","file":")" + testmodel::TestModel() +
                                          R"(","vram_gib":0,"cpu_ok":true,"replicas":1,"sha256":")" +
                                          base::HexEncode(base::crypto::SHA256(*model)) +
                                          R"(","size":)" + std::to_string(model->size()) + "}]",
                                      0644));
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600));
    mtlsController ctl(dir.path());
    ASSERT_TRUE(ctl.ca) << ctl.proc.output();
    // The relay's files must exist before the relay process starts below, because it gets their
    // paths as arguments.
    auto relayID = ctl.member("relay", dir.path(), "relay");
    auto gateway = ctl.member("gateway", dir.path(), "gateway");
    Args relayArgs = {"-cert", dir.Path("relay.pem"), "-key", dir.Path("relay.key"), "-ca", dir.Path("tls/ca.pem")};
    if (autoRelay) relayArgs.insert(relayArgs.end(), {"-register", ctl.url});
    auto relay = standin::Start(RELAY_STANDIN, relayArgs);
    ASSERT_TRUE(relay) << relay.error().message();
    auto line = [&] {
      // Reads byte by byte so that nothing past the newline is consumed and the next call starts
      // exactly at the next line. End of output or a read error ends the line early.
      std::string l;
      for (char c; ::read(relay->process->outputFd(), &c, 1) == 1 && c != '\n';) l.push_back(c);
      return l;
    };
    const std::string second = line();
    // Takes the number after the first space. Without a space, npos + 1 wraps to 0 and the whole
    // line is parsed.
    const int gatewayPort = std::stoi(second.substr(second.find(' ') + 1));
    const std::string relayAddr = "127.0.0.1:" + std::to_string(relay->port);
    if (autoRelay) {
      // The relay must be known to the controller before the node starts, or the node could find
      // no relay to rank.
      ASSERT_EQ(line(), "registered 204");
    }

    // The engine uses the node's port plus 1000, so both ports have to be free; socketsOnPort
    // below relies on the same offset.
    const int nodePort = standin::NodePortWithFreeEngine();
    program node(dir.path(), {"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel(),
                              "-controller", ctl.url, "-ca", "tls/ca.pem", "-join-token", "@tok", "-key", "node.key",
                              "-port", std::to_string(nodePort), "-relay",
                              autoRelay ? "auto" : relayAddr});
    const std::string nodeID = node.field("INFO enrolled", "id");
    ASSERT_EQ(nodeID.size(), 32u) << node.output();
    if (autoRelay) {
      EXPECT_TRUE(node.await("INFO relays ranked nearest=" + relayAddr + " reachable=1")) << node.output();
    }
    // Waiting for this line first gives the socket check below its meaning: before it, an empty
    // list could just mean that the node was still starting.
    ASSERT_TRUE(node.await("INFO serving through relay; no inbound port open relay=" + relayAddr)) << node.output();
    ASSERT_TRUE(node.await("endpoint=https://" + nodeID + ".relay")) << node.output();
    // Only sockets held by the node's own pid count here, not those of a separate engine process.
    EXPECT_EQ(listeningSockets(node.pid()), "");
    // The controller certainly listens, so an empty answer here means that ss cannot name
    // processes and that the empty list above proved nothing.
    EXPECT_NE(listeningSockets(ctl.proc.pid()), "") << "ss names the processes of sockets";

    // Gateways reach the node only by way of the relay's gateway port.
    auto through = [&](const pki::Identity& caller) {
      // TLS still runs between the caller and the node: the client demands a certificate with the
      // node role, whatever carries the bytes.
      base::http::ClientOptions o{.timeout = base::kSecond * 60, .tls = caller.ClientConfig(pki::ExpectRole("node"))};
      // The host and port from the URL are ignored. The name <id>.relay needs no resolver, since
      // each connection goes to the relay's gateway port.
      o.dial = [gatewayPort](const base::Context& ctx, std::string_view, std::string_view) {
        return base::http::DialTCP(ctx, "127.0.0.1:" + std::to_string(gatewayPort), base::kSecond * 10, {});
      };
      return std::make_shared<base::http::Client>(o);
    };
    const std::string url = "https://" + nodeID + ".relay/v1/chat/completions";
    const std::string chat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":4})";
    ASSERT_TRUE(node.await("INFO model benchmark model=tiny"))
        << node.output() << "\nsockets on the engine's port:\n" << socketsOnPort(nodePort + 1000);
    auto resp = through(*gateway)->Post(base::Background(), url, "application/json", chat);
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = resp->ReadAll();
    ASSERT_TRUE(body);
    EXPECT_EQ(resp->status(), 200) << *body;
    EXPECT_NE(body->find("\"model\":\"tiny\""), std::string::npos) << *body;

    // The relay's certificate comes from the same CA, so the handshake succeeds and the refusal is
    // an HTTP answer. Carrying a node's traffic does not entitle the relay to call it.
    auto refused = through(*relayID)->Post(base::Background(), url, "application/json", chat);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status(), 403);
    EXPECT_EQ(*refused->ReadAll(), "only gateways may call a node\n");
  }
}

TEST(GarnockReach, ANodeReachesItsControllerOverFrontsAndSwitchesWhenOneDies) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), "[]", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600));
  // The fronts come first, so that the controller can publish them.
  const std::string core = "127.0.0.1:" + std::to_string(standin::FreePort());
  auto a = standin::Start(FRONT_STANDIN, {"-to", core});
  auto b = standin::Start(FRONT_STANDIN, {"-to", core});
  ASSERT_TRUE(a && b);
  const std::string aAddr = "127.0.0.1:" + std::to_string(a->port), bAddr = "127.0.0.1:" + std::to_string(b->port);
  // The published list names b first and the node's seed list names a first; the node is expected
  // to start on a.
  mtlsController ctl(dir.path(), {"-listen", core, "-fronts", bAddr + "=b," + aAddr});
  ASSERT_FALSE(ctl.url.empty()) << ctl.proc.output();

  // The engine path does not exist and the catalog is empty, because this test needs only the
  // traffic between node and controller.
  program node(dir.path(), {"serve", "-engine", "sd=sdcpp:/nonexistent", "-controller", "auto", "-fronts-seed",
                            aAddr + "," + bAddr, "-ca", "tls/ca.pem", "-join-token", "@tok", "-key", "node.key",
                            "-port", "0"});
  ASSERT_TRUE(node.await("INFO controller paths current=" + aAddr)) << node.output();
  ASSERT_TRUE(node.await("INFO enrolled")) << node.output();
  ASSERT_TRUE(node.await("INFO registered")) << node.output();
  // The controller's signed list is cached beside the key.
  for (int i = 0; i < 300 && !base::fs::Exists(dir.Path("node.fronts.json")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(base::fs::Exists(dir.Path("node.fronts.json")));

  // Front b's connections so far: the probes of the first round.
  std::atomic<int> bConns{0};
  std::thread counter([&] {
    // Counts the lines front b prints. The read blocks, hence the separate thread and the atomic
    // counter.
    for (char c; ::read(b->process->outputFd(), &c, 1) == 1;) bConns += c == '\n';
  });
  struct joiner {
    std::thread& t;
    standin::Child& c;
    // Runs on every exit from the test, failed assertions included. Killing the child first ends
    // its output and so the read loop; joining first would wait forever, and leaving the thread
    // unjoined would terminate the program.
    ~joiner() {
      (void)c.process->Kill();
      t.join();
    }
  } join{counter, *b};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int before = bConns.load();

  (void)a->process->Kill();
  // The assignment poll every 2 seconds finds the dead front and moves to the other.
  ASSERT_TRUE(node.await("WARN controller path switched from=" + aAddr + " to=" + bAddr)) << node.output();
  for (int i = 0; i < 300 && bConns.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(bConns.load(), before) << "the next request went through the other front";
  // Longer than one 2-second poll, so a node that kept hopping between fronts would log a second
  // switch.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string out = node.output();
  size_t n = 0;
  for (size_t at = out.find("controller path switched"); at != std::string::npos;
       at = out.find("controller path switched", at + 1)) {
    n++;
  }
  EXPECT_EQ(n, 1u) << out;
}

}  // namespace
