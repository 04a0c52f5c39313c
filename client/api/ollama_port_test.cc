// The Ollama port listener: it opens only with no Ollama about, serves the router behind
// its guard, and gives way, switching the setting off, to an Ollama that runs or is
// installed, or to another program on the port.
#include "client/api/ollama_port.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/server.h"
#include "client/api/api_rig_test.h"
#include "client/test_support/ollama_rig.h"
#include "testing/http_probe/other_user.h"
#include "testing/standin/closed_port.h"
#include "testing/standin/free_port.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// An OllamaPort cut off from the machine the tests run on: the listener takes a port the system
// picks, the probe goes to a closed port, and both install lookups are replaced, so a real Ollama
// here cannot change a result.
struct portRig {
  apiRig api{LLAMA_STANDIN};
  standin::ClosedPort noOllama;  // where Ollama is looked for: nothing answers
  OllamaPort port{*api.store, *api.router, *api.presets, "0.4.31"};
  // Read again at each detection, so a test can make an install appear between two syncs.
  std::vector<std::string> installed;
  portRig() {
    port.ListenAddr = "127.0.0.1:0";
    port.ProbeAddr = noOllama.addr();
    // Captures the rig's address, so a rig must stay where it was built.
    port.InstallPaths = [this] { return installed; };
    port.LookPath = [] { return std::string(); };
  }
  // Writes the store only; the listener follows at the next sync.
  void setting(bool on) { ASSERT_TRUE(api.store->Update([on](Config& c) { c.OllamaPort = on; })); }
  // Asks the open listener, so sync must have succeeded first: port() is 0 while closed. A failed
  // connection is recorded as a test failure and gives an empty reply, which lets the test go on.
  testing::apiReply call(const std::string& path, base::http::Header header = {}) {
    base::http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port.port()) + path;
    req.header = std::move(header);
    auto resp = api.client.Do(base::Background(), req);
    if (!resp) {
      ADD_FAILURE() << resp.error().message();
      return {};
    }
    testing::apiReply r{resp->status(), resp->header(), resp->ReadAll(1 << 20).value_or("")};
    return r;
  }
};

// Takes one listener through its whole life: setting off, opened, guarded, then closed by an
// install that turns up later.
TEST(OllamaPort, OpensWithNoOllamaAboutAndGuardsItsAddress) {
  portRig rig;
  EXPECT_EQ(rig.port.sync(base::Background()), "") << "off: nothing to do";
  EXPECT_FALSE(rig.port.open());
  rig.setting(true);
  EXPECT_EQ(rig.port.sync(base::Background()), "");
  ASSERT_TRUE(rig.port.open());
  const std::string p = std::to_string(rig.port.port());

  auto root = rig.call("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "Tembra is running (Ollama-compatible API)\n");
  auto version = rig.call("/api/version");
  EXPECT_EQ(version.json(), (json{{"version", "0.4.31"}}));
  EXPECT_EQ(version.header.Get("X-Duvra"), "1");
  // Nobody is signed in, so the router's own error shows that the route is registered; an unknown
  // path would not give this message.
  EXPECT_EQ(rig.call("/v1/models").json()["error"]["message"], "sign in first") << "the OpenAI routes are there too";

  base::http::Header localhost, lan, origin;
  localhost.Set("Host", "localhost:" + p);
  lan.Set("Host", "192.168.1.20:" + p);
  // The listener's own address as Origin: refused all the same, because the guard looks for the
  // header and not at its value.
  origin.Set("Origin", "http://127.0.0.1:" + p);
  EXPECT_EQ(rig.call("/api/version", localhost).status, 200);
  auto far = rig.call("/api/version", lan);
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, "this address is for programs on this computer\n");
  auto page = rig.call("/api/version", origin);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "web pages may not use this address\n");

  // An install found while open: closed, and the setting off with the reason.
  rig.installed = {rig.api.tmp.Path("home/.ollama")};
  // Detection asks only whether the path exists, so an empty directory counts as an install.
  ASSERT_TRUE(base::fs::MkdirAll(rig.installed[0]));
  EXPECT_EQ(rig.port.sync(base::Background()),
            "这台电脑上装了 Ollama（" + rig.installed[0] +
                "）。为了不和它冲突，不会占用 11434 端口；本机接口的 Ollama 兼容仍可用在客户端自己的端口上。");
  EXPECT_FALSE(rig.port.open());
  EXPECT_FALSE(rig.api.store->Get().OllamaPort);
}

// Ollama's clients send no token, so whoever reaches the port would act on the owner's
// account and models: another user's programs get nothing, on any route, whatever they send.
TEST(OllamaPort, AnotherUserOfThisComputerGetsNothing) {
  if (!standin::CanActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv to connect as another user (uid 65534)";
  portRig rig;
  // Signed in, so that a request slipping past the guard would have an account to act on; without
  // this the empty gateway log below would prove little.
  rig.api.signIn();
  rig.setting(true);
  ASSERT_EQ(rig.port.sync(base::Background()), "");
  const std::string base = "http://127.0.0.1:" + std::to_string(rig.port.port());
  // A well-formed blob name: a SHA-256 digest is written as 64 hex digits.
  const std::string blob = "/api/blobs/sha256:" + std::string(64, 'a');
  struct Case {
    std::string method, path;
    std::vector<std::string> fields;
  };
  // Covers reading, writing and deleting routes, one with a bearer token and one path that does
  // not exist. The guard runs before the mux, so the last one gets 403 as well and not 404.
  for (const Case& c : std::vector<Case>{
           {"GET", "/", {}},
           {"GET", "/api/version", {}},
           {"GET", "/api/tags", {}},
           {"POST", "/api/show", {"Content-Type: application/json"}},
           {"POST", "/api/chat", {"Content-Type: application/json"}},
           {"POST", "/api/generate", {}},
           {"POST", "/api/copy", {}},
           {"DELETE", "/api/delete", {}},
           {"POST", "/api/pull", {}},
           {"POST", blob, {}},
           {"HEAD", blob, {}},
           {"GET", "/v1/models", {}},
           {"POST", "/v1/chat/completions", {"Authorization: Bearer anything"}},
           {"GET", "/nothing-here", {}},
       }) {
    auto r = standin::CallAsAnotherUser(c.method, base + c.path, c.fields);
    ASSERT_TRUE(r) << c.method << " " << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, 403) << c.method << " " << c.path;
    // A HEAD reply carries no body, so only its status and header can be compared.
    if (c.method != "HEAD") {
      EXPECT_EQ(r->body, "这个客户端属于这台电脑上的另一个用户\n") << c.path;
    }
    EXPECT_EQ(r->header.Get("X-Duvra"), "1") << c.path;
  }
  EXPECT_TRUE(testing::Requests(rig.api.gateway).empty()) << "nothing reached the gateway with the owner's key";
  // The same listener still answers this user, so the refusals above came from who was calling and
  // not from a listener that refuses everyone.
  EXPECT_EQ(rig.call("/api/version").status, 200) << "the owner's programs are served";
}

// Drives the settings route through three states: an Ollama on the port, another program on it,
// and the setting switched off.
TEST(OllamaPort, GivesWayToOllamaAndToAnotherProgram) {
  portRig rig;
  // A real Ollama's stand-in, and a program that is neither Ollama nor this client.
  testing::ollamaRig ollama;
  // Answers every path with a version object plus the X-Duvra header. The port must then count as
  // taken, yet not as an Ollama's, which shows in the reason returned below.
  base::http::Server client([](base::http::ResponseWriter& w, base::http::Request&) {
    w.header().Set("X-Duvra", "1");
    w.WriteHeader(200);
    (void)w.Write(R"({"version":"0.4.31"})");
  });
  ASSERT_TRUE(client.Listen("127.0.0.1:0"));

  // The settings route, as the page server mounts it.
  base::http::Server route([&](base::http::ResponseWriter& w, base::http::Request& r) { rig.port.api(w, r); });
  ASSERT_TRUE(route.Listen("127.0.0.1:0"));
  auto post = [&](const json& body) {
    auto resp = rig.api.client.Post(base::Background(), "http://127.0.0.1:" + std::to_string(route.port()) + "/api/ollama",
                                    "application/json", body.dump());
    EXPECT_TRUE(resp);
    return testing::apiReply{resp->status(), resp->header(), resp->ReadAll(1 << 20).value_or("")};
  };

  // ProbeAddr is read at each detection, so moving it between requests is enough; the rig need not
  // be rebuilt.
  rig.port.ProbeAddr = ollama.addr;
  auto running = post({{"on", true}});
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.json()["error"]["message"], "这台电脑上的 Ollama 正在运行，11434 端口是它的。");
  // The route stored true before sync ran, so false here shows that sync switched it back.
  EXPECT_FALSE(rig.api.store->Get().OllamaPort);
  EXPECT_FALSE(rig.port.open());

  rig.port.ProbeAddr = "127.0.0.1:" + std::to_string(client.port());
  auto busy = post({{"on", true}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["error"]["message"], "11434 端口已被别的程序占用。") << "a version with X-Duvra is no Ollama";

  // Switching off succeeds although the port is still taken: sync returns before probing. The view
  // then probes for itself, which is why it reports the busy port and the reason.
  auto off = post({{"on", false}});
  EXPECT_EQ(off.status, 200);
  const json view = off.json();
  EXPECT_EQ(view["on"], false);
  EXPECT_EQ(view["open"], false);
  // No "where" is expected, since to_json leaves an empty path out.
  EXPECT_EQ(view["detected"], (json{{"installed", false}, {"running", false}, {"port_busy", true}}));
  EXPECT_EQ(view["blocked"], "11434 端口已被别的程序占用。");
}

// As in the program, the listener listens where Ollama is looked for: once open, what
// answers there is the listener itself, not another program.
TEST(OllamaPort, ItsOwnListenerIsNoOtherProgram) {
  portRig rig;
  // A fixed number is needed because the probe must aim at the listener's own port before it is
  // open; with ":0" the port would be known only afterwards.
  const int free = standin::FreePort();
  ASSERT_NE(free, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(free);
  rig.port.ListenAddr = addr;
  rig.port.ProbeAddr = addr;
  base::http::Server route([&](base::http::ResponseWriter& w, base::http::Request& r) { rig.port.api(w, r); });
  ASSERT_TRUE(route.Listen("127.0.0.1:0"));
  auto resp = rig.api.client.Post(base::Background(), "http://127.0.0.1:" + std::to_string(route.port()) + "/api/ollama",
                                  "application/json", R"({"on":true})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 200);
  const json view = json::parse(resp->ReadAll(1 << 20).value_or(""));
  EXPECT_EQ(view["open"], true) << view;
  // The listener does accept connections on the probed address, but detect is given its port and
  // clears PortBusy; otherwise the view would name our own listener as the obstacle.
  EXPECT_EQ(view["detected"], (json{{"installed", false}, {"running", false}, {"port_busy", false}})) << view;
  EXPECT_EQ(view["blocked"], "") << view;
  EXPECT_EQ("127.0.0.1:" + std::to_string(rig.port.port()), addr);

  // The watcher's next round leaves it open and the setting on.
  EXPECT_EQ(rig.port.sync(base::Background()), "");
  EXPECT_TRUE(rig.port.open());
  EXPECT_TRUE(rig.api.store->Get().OllamaPort);
}

TEST(OllamaPort, TheSettingTakesOnlyAPlainSwitch) {
  portRig rig;
  // Starts from on and open, so that a bad body taken for false would show as a change in the
  // setting or the listener.
  rig.setting(true);
  ASSERT_EQ(rig.port.sync(base::Background()), "");
  ASSERT_TRUE(rig.port.open());
  base::http::Server route([&](base::http::ResponseWriter& w, base::http::Request& r) { rig.port.api(w, r); });
  ASSERT_TRUE(route.Listen("127.0.0.1:0"));
  // Some bodies are not JSON, some are JSON but no object, and some are objects without a boolean
  // "on". The values "false" and 0 must not be taken for a switch to off.
  for (const std::string body : {"", "not json", "true", "[true]", "{}", R"({"on":null})", R"({"on":"false"})", R"({"on":0})",
                                 R"({"off":true})"}) {
    auto resp = rig.api.client.Post(base::Background(), "http://127.0.0.1:" + std::to_string(route.port()) + "/api/ollama",
                                    "application/json", body);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status(), 400) << body;
    EXPECT_EQ(resp->ReadAll(1 << 20).value_or(""), "{\"error\":{\"message\":\"请求的内容读不懂（格式不对或太长）\"}}\n") << body;
    EXPECT_TRUE(rig.api.store->Get().OllamaPort) << body << ": the setting stays";
    EXPECT_TRUE(rig.port.open()) << body;
  }
}

TEST(DetectOllama, InstallPathsThenTheSearchPath) {
  base::fs::TempDir tmp;
  const std::string there = tmp.Path(".ollama");
  ASSERT_TRUE(base::fs::MkdirAll(there));
  // Makes no connection, so only the order of the lookups is tested.
  auto none = [](const base::Context&) { return probeResult{}; };
  // The missing path is passed over and the existing one wins, although the search path would find
  // an Ollama too.
  auto s = DetectOllama(base::Background(), none, {tmp.Path("missing"), there}, [] { return std::string("/usr/bin/ollama"); });
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Where, there);
  // With no install path on disk, the answer comes from the search path.
  s = DetectOllama(base::Background(), none, {tmp.Path("missing")}, [] { return std::string("/usr/bin/ollama"); });
  EXPECT_EQ(s.Where, "/usr/bin/ollama");
  s = DetectOllama(base::Background(), none, {}, [] { return std::string(); });
  EXPECT_FALSE(s.Installed);
}

}  // namespace
}  // namespace client
