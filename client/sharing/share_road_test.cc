// The whole road of sharing: consent from the command line through the page server's route, preparation against
// the gateway stand-in (join token minted by a real controller, its CA at "ca_url"), the
// real llama.cpp build and the tiny model installed over HTTPS under a test-key registry,
// the real `garnock serve` as the node, enrolment, restarts, share off, and a fresh join
// token for a node that never enrolled.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "client/cli/cli_share.h"
#include "client/install/install.h"
#include "client/pages/server.h"
#include "client/platform/failover.h"
#include "client/platform/platform.h"
#include "client/registry/registry.h"
#include "client/sharing/contrib.h"
#include "client/system/folder_lock.h"
#include "client/test_support/gateway_test_support.h"
#include "client/test_support/hub_rig.h"
#include "client/test_support/registry_rig.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "pki/pki_testing.h"
#include "pki/verifier.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_archives.h"
#include "testing/fileserver/test_files.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"
#include "tests/garnock_program.h"
#include "testing/standin/seen_process.h"

namespace client {
namespace {

using nlohmann::json;

// Polls f every 50 ms until it holds or the time is up. The deadline is looked at only between
// calls, so a slow f can run past it, and a limit of 0 seconds never calls f.
bool eventually(const std::function<bool()>& f, int seconds = 180) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The kernel ends each argument with a NUL byte, so "a\0b\0" gives "a" and "b", and empty
// arguments are kept. A last piece without its NUL still counts. A process that is gone gives an
// empty list, so callers check the size before indexing.
std::vector<std::string> cmdline(pid_t pid) {
  std::vector<std::string> out;
  auto raw = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return out;
  size_t at = 0;
  while (at < raw->size()) {
    size_t end = raw->find('\0', at);
    if (end == std::string::npos) end = raw->size();
    out.push_back(raw->substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class ShareRoad : public ::testing::Test {
 protected:
  // The order matters: the controller comes first because its CA signs the test's own clients and
  // is handed to the gateway, and the file server and hub must be up before the registry and the
  // reference model can name their addresses.
  void SetUp() override {
    testmodel::QuietThreads();
    data = tmp.Path("data");
    ctlDir = tmp.Path("ctl");
    ASSERT_TRUE(base::fs::MkdirAll(ctlDir));
    ASSERT_TRUE(base::fs::WriteAtomic(ctlDir + "/cat.json", "[]"));
    // Picked once and kept, so a controller started again later answers at the URL the node was
    // already given.
    ctlPort = standin::FreePort();
    startController();
    // Loaded from the directory the controller was started with as its -tls-dir, so the identities
    // issued by member() chain to the same CA.
    auto ca = pki::LoadOrCreateCA(ctlDir + "/tls");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    // Two roles are needed: mint() asks for tokens as the operator, and enrolled() reads the
    // controller's state as the gateway.
    op = member("operator")->HTTPClient(pki::ExpectRole("controller"));
    gw = member("gateway")->HTTPClient(pki::ExpectRole("controller"));

    auto g = testing::StartGateway(tmp);
    ASSERT_TRUE(g) << g.error().message();
    gateway = std::move(*g);
    (void)testing::Call(gateway, "POST", "/standin/contribute", {{"controller", ctlURL}, {"ca_pem", ca_->PEM}});

    // The llama.cpp build and the tiny model from a loopback HTTPS host, pinned by a
    // registry signed with a test key.
    standin::pack(tmp.Path("llama.tar.gz"),
                  {{"llama-b11439/llama-server", *base::fs::ReadFile(testmodel::LlamaBin() + "/llama-server")}});
    // The registry below takes its digest and size from these same bytes that are served, so the
    // pins match the download.
    const std::string archive = *base::fs::ReadFile(tmp.Path("llama.tar.gz"));
    files.put("llama.tar.gz", archive);
    // The reference model keeps its default row (no digest pinned) with the hub stand-in in
    // place of the hub: the digest checked is the one the hub declares.
    hub = testing::StartHub(tmp);
    ASSERT_FALSE(hub.url.empty());
    const std::string model = testmodel::TestModel();
    (void)testing::Steer(hub, "hf",
                         {{"repo", "Qwen/Qwen2.5-1.5B-Instruct-GGUF"},
                          {"files", {{{"path", std::string(kRefModelFile)}, {"file", model}, {"lfs", true}}}}});
    // refModelAsset() gives a reference that is overwritten below and outlives this fixture, so
    // the default is kept for TearDown to put back.
    savedRef = refModelAsset();
    ASSERT_EQ(savedRef.SHA256, "") << "the default build pins no digest";
    // Keeps the path from "/Qwen/" onward and drops the scheme and host, so the address below
    // differs from the default only in its server. The size is that of the tiny model, not of the
    // real one.
    const std::string path = savedRef.URL.substr(savedRef.URL.find("/Qwen/"));
    refModelAsset() = asset{.URL = hub.url + path, .SHA256 = "", .Size = int64_t(base::fs::ReadFile(model)->size())};
    auto reg = testing::SignedRegistry(
        files,
        {{"serial", 1},
         {"runtimes",
          {{"llamacpp/linux/cpu",
            {{"version", "b11439"},
             {"assets", {{{"url", files.url("/file/llama.tar.gz")}, {"sha256", standin::digestOf(archive)},
                          {"size", archive.size()}}}}}}}}},
        data);
    base::http::ClientOptions trusting;
    trusting.tls = base::http::TLSClientConfig{};
    // The fetcher downloads the engine archive from one server and the model from the other, each
    // with its own CA, so both roots are needed.
    trusting.tls->rootsPEM = files.caPEM() + hub.caPEM;
    auto http = std::make_shared<base::http::Client>(trusting);

    auto s = OpenStore(data, gateway.url);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    ASSERT_TRUE(store->SetKey("sk-road"));
    auto platform = std::make_shared<Platform>(gateway.url, DefaultTransport(testing::Trusting({&gateway})));
    manager = NewManager(*store, platform, data, GARNOCK_PATH);
    manager->Registry = reg;
    manager->fetcher.Client = http;
    // No graphics cards are reported, whatever the test machine has, and the fixed host name below
    // is the one the tests expect after -name and look for in the controller's state.
    manager->Detect = [] { return std::vector<GPU>{}; };
    manager->HostName = [] { return "road-box"; };
    server = NewServer(*store, platform, manager, "1.2.3");
    server->Drain = NewDrainTracker();
    // The real handler needs the port, which is known only after Listen. The lambda reads the
    // handler member at each request, so it can be filled in afterwards, before the first request
    // is sent.
    page = std::make_unique<base::http::Server>([this](base::http::ResponseWriter& w, base::http::Request& r) { handler(w, r); });
    ASSERT_TRUE(page->Listen("127.0.0.1:0"));
    handler = server->Handler(std::to_string(page->port()));
    // Loading the front page hands out the cookie that call() sends with every request. Only the
    // part before the first semicolon is kept: "a=b; Path=/" becomes "a=b".
    base::http::ClientRequest root{.method = "GET", .url = pageURL("/")};
    auto resp = client.Do(base::Background(), root);
    ASSERT_TRUE(resp) << resp.error().message();
    const std::string set = resp->header().Get("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  }
  // This also runs when an assertion in SetUp failed, so the manager may still be null. It is
  // stopped here, while the temporary folder and the servers still exist.
  void TearDown() override {
    if (manager) manager->Stop();
    refModelAsset() = savedRef;
  }

  // Used by SetUp and again by the test that takes the controller down. Port, state file and TLS
  // directory are the same each time, so a second start carries on with the same CA and address.
  void startController() {
    ctl = std::make_unique<garnocktest::program>(
        ctlDir, std::vector<std::string>{"controller", "-catalog", "cat.json", "-state", "s.json", "-tls-dir", "tls",
                                         "-join-tokens", "operator=OP", "-listen",
                                         "127.0.0.1:" + std::to_string(ctlPort)});
    ASSERT_TRUE(ctl->await("controller listening")) << ctl->output();
    ctlURL = "https://127.0.0.1:" + std::to_string(ctlPort);
  }
  std::shared_ptr<pki::Identity> member(const std::string& role) { return pki::testing::member(*ca_, role); }
  // A one-time node token from the controller.
  std::string mint() {
    auto r = op->Post(base::Background(), ctlURL + "/v1/tokens", "application/json",
                      R"({"role":"node","ttl":3600000000000})");
    if (!r || r->status() != 200) return "";
    return json::parse(r->ReadAll().value_or("{}"))["token"].get<std::string>();
  }
  void tokens(std::vector<std::string> t) { (void)testing::Call(gateway, "POST", "/standin/contribute", {{"tokens", t}}); }
  // Whether the controller holds a node of this name.
  bool enrolled(const std::string& name) {
    auto r = gw->Get(base::Background(), ctlURL + "/v1/state");
    if (!r || r->status() != 200) return false;
    // The quotes are part of the search, so "road-box" is not found inside a longer name such as
    // "road-box2".
    return r->ReadAll().value_or("").find("\"" + name + "\"") != std::string::npos;
  }

  std::string pageURL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(page->port()) + path; }
  json call(const std::string& method, const std::string& path, const json& body = nullptr) {
    base::http::ClientRequest req{.method = method, .url = pageURL(path)};
    req.header.Set("Cookie", cookie);
    req.header.Set("X-Tamsel", "1");
    if (!body.is_null()) req.body = body.dump();
    auto resp = client.Do(base::Background(), req);
    if (!resp) return nullptr;
    // Parsing without exceptions: a body that is not JSON gives a discarded value instead of
    // throwing. No reply at all gives null above.
    return json::parse(resp->ReadAll(1 << 20).value_or(""), nullptr, false);
  }
  // When the page does not answer this is null, whose "state" equals no expected text, so a poll
  // simply tries again.
  json share() { return call("GET", "/api/state")["share"]; }
  // Gives 0 while there is no process-ID file, so callers wait for a value above 0.
  pid_t nodePid() {
    auto text = base::fs::ReadFile(data + "/node.pid");
    return text ? pid_t(std::stol(*text)) : 0;
  }

  // Members are destroyed in reverse order: the folder goes last, after the programs and servers
  // working in it, and the page server goes before the handler it calls.
  base::fs::TempDir tmp;
  std::string data, ctlDir, ctlURL, cookie;
  int ctlPort = 0;
  std::unique_ptr<garnocktest::program> ctl;
  std::shared_ptr<const pki::CA> ca_;
  std::shared_ptr<base::http::Client> op, gw;
  testing::Gateway gateway;
  standin::FileServer files{{.tls = true}};
  testing::Hub hub;
  asset savedRef;
  std::unique_ptr<Store> store;
  std::shared_ptr<Manager> manager;
  std::unique_ptr<Server> server;
  base::http::Handler handler;
  std::unique_ptr<base::http::Server> page;
  base::http::Client client;
};

// One node is followed through its whole life: consent, preparation, enrolment, a kill, the
// restart and share off. Each stage uses what the one before left behind, such as the process ID
// or the stored enrolment, so the steps cannot be reordered.
TEST_F(ShareRoad, ConsentPreparesRunsRestartsAndStops) {
  // The join answer is held back until the preparing state has been seen.
  const std::string first = mint();
  ASSERT_FALSE(first.empty());
  testing::Script(gateway, {{"path", "/v1/contribute"},
                            {"hold", true},
                            {"body", json{{"account", "acct-sk-road"}, {"join_token", first}, {"controller", ctlURL},
                                          {"ca_url", "/v1/contribute/ca.pem"}}
                                         .dump()}});
  // The consent comes from the command line, which finds this page server as the running
  // client: it holds the data folder as a client does.
  auto held = HoldFolder(data);
  // Two checks: the call gave no error, and the folder was really obtained.
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE((*held)->Record("http://127.0.0.1:" + std::to_string(page->port()) + "/"));
  // The nvidia-smi path and the root point at places in the temporary folder that the test never
  // fills, so the command does not look at the machine's own cards.
  const cliReach reach{.tools = {.nvidiaSMI = tmp.Path("no/nvidia-smi"), .root = tmp.Path("root")}};
  auto shareCmd = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = cliShare(*store, args, out, err, reach);
    return std::pair{code, out.str() + err.str()};
  };
  auto [code, said] = shareCmd({"on", "--yes", "--always", "--cpu"});
  ASSERT_EQ(code, 0) << said;
  ASSERT_TRUE(eventually([&] {
    json s = share();
    return s["state"] == "preparing" && s["detail"] == "连接平台";
  })) << share().dump() << manager->LogTail(4096);
  ASSERT_TRUE(eventually([&] {  // the held join has come, so the release is its own
    for (const json& q : testing::Requests(gateway)) {
      if (q["path"] == "/v1/contribute") return true;
    }
    return false;
  }));
  (void)testing::Call(gateway, "POST", "/standin/release");
  ASSERT_TRUE(eventually([&] { return share()["state"] == "running"; })) << share().dump() << manager->LogTail(4096);
  EXPECT_EQ(share()["engine"], "cpu");

  const pid_t pid = nodePid();
  // Must hold before the kill below: a process ID of 0 would send the signal to the test's own
  // process group.
  ASSERT_GT(pid, 0);
  std::vector<std::string> args = cmdline(pid);
  ASSERT_GE(args.size(), 14u);
  // The port is chosen at run time, so it is copied from the real command line into the expected
  // one and checked on its own to be a positive number. Index 13 is why at least 14 arguments are
  // required.
  const std::string port = args[13];
  EXPECT_EQ(args, (std::vector<std::string>{GARNOCK_PATH, "serve", "-controller", ctlURL, "-ca", data + "/ca.pem",
                                            "-relay", "auto", "-key", data + "/node.key", "-name", "road-box", "-port",
                                            port, "-model-dir", data + "/models", "-engine", "cpu=" + data + "/llama/cpu",
                                            "-ref-model", data + "/ref/qwen2.5-1.5b-instruct-q4_k_m.gguf",
                                            "-join-token", "@" + data + "/join.token", "-max-model-disk-gib", "20"}))
      << "the command's disk cap of 20 GiB is the last row";
  EXPECT_GT(std::stoi(port), 0);
  EXPECT_EQ(*base::fs::ReadFile(data + "/ca.pem"), ca_->PEM);
  ASSERT_TRUE(eventually([&] { return enrolled("road-box"); })) << manager->LogTail(8192);
  // The 30 seconds fit well inside the default limit of 180. The process ID is compared afterwards
  // to show that removing the token did not restart the node.
  ASSERT_TRUE(eventually([&] { return !base::fs::Exists(data + "/join.token"); })) << "gone 30 s after the start";
  EXPECT_EQ(nodePid(), pid) << "the same node still runs";

  // Killed: counted, reported with the signal, and back 5 seconds later without a token.
  ::kill(pid, SIGKILL);
  // The error state lasts only for the 5 seconds before the retry, so the detail and the restart
  // count are read from one snapshot taken right away.
  ASSERT_TRUE(eventually([&] { return share()["state"] == "error"; })) << share().dump();
  json s = share();
  EXPECT_EQ(s["detail"], "节点停了（signal: killed），5 秒后重试");
  EXPECT_EQ(s["restarts"], 1);
  // The process-ID file can still hold the killed node's number for a while, so a running state
  // alone does not prove a new process.
  ASSERT_TRUE(eventually([&] { return share()["state"] == "running" && nodePid() != pid && nodePid() > 0; }));
  const pid_t again = nodePid();
  // Taken while the restarted node is alive, so the check after share off is about this very
  // process.
  const standin::SeenProcess node(again);
  args = cmdline(again);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-join-token"), 0) << "enrolled already";

  // Share off stops the node and removes its process-ID file.
  const auto offAsked = std::chrono::steady_clock::now();
  // The checks that follow do not poll, so the command may return only once the node has ended and
  // its file is gone. The time taken is printed only on failure.
  std::tie(code, said) = shareCmd({"off"});
  EXPECT_EQ(code, 0) << said << "after "
                     << std::chrono::duration<double>(std::chrono::steady_clock::now() - offAsked).count() << " s\n"
                     << manager->LogTail(8192);
  EXPECT_EQ(said, "已停止共享。\n");
  EXPECT_EQ(share()["state"], "off");
  EXPECT_FALSE(base::fs::Exists(data + "/node.pid"));
  EXPECT_FALSE(node.Exists()) << "the node has ended";
}

// Covers the restart of a node whose first token was never used up: with no identity stored, it
// has to be given another token. The consent here goes straight to the page's route.
TEST_F(ShareRoad, ANodeThatNeverEnrolledGetsAFreshToken) {
  ctl.reset();  // the controller is down
  tokens({"jt1.never-used"});
  ASSERT_EQ(call("POST", "/api/consent", {{"share", true}, {"share_cpu", true}}), (json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return nodePid() > 0; })) << share().dump() << manager->LogTail(4096);
  // Confirms the starting point: the node runs but has no identity yet, since no controller was
  // there to enrol it.
  ASSERT_FALSE(base::fs::Exists(data + "/node.identity.json"));

  // The token is gone as after 30 s of running, the controller comes back, and the node
  // is killed: its restart carries a fresh token and enrols.
  startController();
  // The new token has to be with the gateway before the kill, or the restart could be handed the
  // old one, which this controller never issued.
  const std::string token = mint();
  ASSERT_FALSE(token.empty());
  tokens({token});
  ASSERT_TRUE(base::fs::Remove(data + "/join.token"));
  const pid_t pid = nodePid();
  ::kill(pid, SIGKILL);
  std::vector<std::string> args;
  ASSERT_TRUE(eventually([&] {
    const pid_t now = nodePid();
    // Skips both the moment without a process-ID file and the one where it still names the killed
    // node.
    if (now <= 0 || now == pid) return false;
    args = cmdline(now);
    return !args.empty();
  })) << share().dump();
  // Guards the subtraction below, which would wrap around on an unsigned size. This consent names
  // no disk cap, so the token is the last pair, unlike in the test above.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "-join-token");
  EXPECT_EQ(args.back(), "@" + data + "/join.token");
  ASSERT_TRUE(eventually([&] { return enrolled("road-box"); })) << manager->LogTail(8192);
}

// Lending the processor with the CPU build the client ships and none in the data folder:
// the node runs on the shipped programs, and no engine is downloaded.
TEST_F(ShareRoad, ACPUShareRunsTheShippedEngine) {
  const auto saved = shippedEngineDir;
  shippedEngineDir = [] { return testmodel::LlamaBin(); };
  // The destructor puts the function back even when a failed assertion leaves the test early. It
  // refers to the saved copy, which is declared first and so outlives it.
  struct restore {
    const std::function<std::string()>& saved;
    ~restore() { shippedEngineDir = saved; }
  } atEnd{saved};
  tokens({mint()});
  ASSERT_EQ(call("POST", "/api/consent", {{"share", true}, {"share_cpu", true}}), (json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return share()["state"] == "running"; })) << share().dump() << manager->LogTail(4096);
  const std::vector<std::string> args = cmdline(nodePid());
  // The value follows its flag, so both positions are checked against the end before the second is
  // read.
  const auto engine = std::find(args.begin(), args.end(), "-engine");
  ASSERT_NE(engine, args.end());
  ASSERT_NE(engine + 1, args.end());
  EXPECT_EQ(*(engine + 1), "cpu=" + testmodel::LlamaBin());
  ASSERT_TRUE(eventually([&] { return enrolled("road-box"); })) << manager->LogTail(8192);
  // The file server belongs to this test's own fixture, so its count starts at zero and shows any
  // download made here.
  EXPECT_EQ(files.count("/file/llama.tar.gz"), 0);
  EXPECT_FALSE(base::fs::Exists(data + "/llama/cpu"));
}

}  // namespace
}  // namespace client
