#include "client/cli/cli_share.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/server.h"
#include "client/cli/cli.h"
#include "client/system/folder_lock.h"
#include "client/test_support/gpu_rig.h"
#include "testing/gateway/gateway.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

using nlohmann::json;

// Both streams are kept apart because the tests also check which of the two a message went to.
struct Ran {
  int code;
  std::string out, err;
};

// A data folder with its store, and the computer the commands see: no GPU and, unless a
// test puts one there, no running client.
struct Fixture {
  Fixture() : rig(NVIDIA_SMI_STANDIN) {
    rig.NoSMI();
    store = std::move(*OpenStore(tmp.Path("data"), "https://gateway.example"));
  }
  // Copies the tools at the time of the call, so a test may change the rig between two commands
  // and the next one sees the change.
  cliReach reach() const { return cliReach{.tools = rig.tools}; }
  // A client runs at `addr` and holds the data folder, as a client does; empty: none does.
  void runningAt(const std::string& addr) {
    // The earlier hold is let go before the folder is taken again, so a test can swap one client
    // for another or, with an empty address, end with none.
    held.reset();
    if (addr.empty()) return;
    auto taken = HoldFolder(tmp.Path("data"));
    // Two checks, because the call may fail and may also succeed without handing over a lock.
    ASSERT_TRUE(taken && *taken);
    held = std::move(*taken);
    // Recorded with a final slash, while the commands print the address without one; the expected
    // texts below rely on that.
    ASSERT_TRUE(held->Record("http://" + addr + "/"));
  }
  Ran share(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = cliShare(*store, args, out, err, reach());
    return {code, out.str(), err.str()};
  }
  Ran login(std::vector<std::string> args, const std::string& input = "") {
    // Without `input` the stream is at its end at once, so a login that wants a key from it gets
    // an empty line and does not wait.
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = cliLogin(*store, args, in, out, err, reach());
    return {code, out.str(), err.str()};
  }
  // A missing file reads as an empty string.
  std::string config() const { return base::fs::ReadFile(tmp.Path("data/config.json")).value_or(""); }
  // Parsing an empty string throws, so call this only after something has written the settings.
  json stored() const { return json::parse(config()); }

  base::fs::TempDir tmp;
  testing::GPURig rig;
  std::unique_ptr<Store> store;
  std::unique_ptr<FolderLock> held;
};

// Written out a second time and not built from the constants of the command, so that an edited or
// dropped sentence of the consent fails a test. It ends with the last point's line break; what
// follows depends on the flags.
constexpr std::string_view kConsentShown =
    "把闲置的 GPU 接入共享网络。共享时会发生什么：\n"
    "  · 你的电脑会下载一个 GPU 引擎（约 0.3–0.7 GB）和测速用的小模型（约 1.1 GB），之后按平台分配下载模型文件（每个约 "
    "2–3 GB 或更大），保存在本机，占用不超过磁盘上限。\n"
    "  · 其他用户的请求会在你的电脑上由模型处理，你的 GPU 和电力会被用掉。志愿者节点只会收到“公开”级别的请求，平台不会把机"
    "密数据交给它；请求里不带用户的账户名和密钥。\n"
    "  · 你能看到自己节点的运行情况和收益，但看不到别人请求的内容与身份。\n"
    "  · 你的电脑只主动连出去，不开放任何入站端口，也不会读取你的文件。\n"
    "  · 赚到的积分先有几天确认期（期间平台会抽查结果），之后可用于这些应用；超出自用的部分可以申请兑付，需要实名和审核。\n";

// Walks through the gates in the order the command has them: no key, then no --yes, then a stored
// consent. The later calls also show that each consent replaces the one before.
TEST(ShareCommand, OnWithoutARunningClientStoresTheConsent) {
  Fixture f;
  Ran noKey = f.share({"on", "--yes"});
  EXPECT_EQ(noKey.code, 1);
  EXPECT_EQ(noKey.err, "还没有登录。先 echo 你的API密钥 | tembra login\n");
  ASSERT_TRUE(f.store->SetKey("sk-1"));

  // The extra list for the processor is shown although nothing has been agreed to yet, since the
  // person has to read it before adding --yes.
  Ran ask = f.share({"on", "--cpu"});
  EXPECT_EQ(ask.code, 2);
  EXPECT_TRUE(ask.out.starts_with(kConsentShown)) << ask.out;
  EXPECT_NE(ask.out.find("\n  · 同样会占用磁盘（模型文件，受上面的磁盘上限约束）、网络流量和一些电力。\n"), std::string::npos);
  EXPECT_TRUE(ask.out.ends_with("\n\n你读过上面的内容并同意，就加上 --yes 再运行一次。不加 --yes 什么也不会改变。\n"));
  EXPECT_FALSE(base::fs::Exists(f.tmp.Path("data/config.json"))) << "nothing is changed without --yes";
  EXPECT_EQ(f.share({"on"}).out.find("这台电脑没有可用的显卡"), std::string::npos) << "the processor list needs --cpu";

  // Taken before the command so that the stored time can be checked from below without knowing it
  // exactly.
  const base::Time before = base::SystemClock().Now();
  Ran yes = f.share({"on", "--yes"});
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(yes.out, std::string(kConsentShown) +
                         "\n已记下同意。客户端没有在运行：用 tembra -no-browser 启动它（或 tembra service install "
                         "开机自启），它启动后就会共享。\n提示：默认只在显卡空闲时共享，在没有人使用的服务器上建议加 --always。\n");
  json c = f.stored()["consent"];
  // The current consent version as a plain number: raising kConsentVersion means changing this
  // line as well.
  EXPECT_EQ(c["version"], 2);
  EXPECT_EQ(c["share"], true);
  EXPECT_EQ(c["idle_only"], true);
  EXPECT_EQ(c["idle_minutes"], 5);
  EXPECT_EQ(c["max_disk_gib"], 20);
  ASSERT_TRUE(f.store->Get().Consent);
  EXPECT_GE(f.store->Get().Consent->At, before);

  // Mixes "--flag value" with "--flag=value" to show that both forms parse. 8.5 is exact in
  // binary, so it can be compared with == after its way through the file.
  Ran always = f.share({"on", "--yes", "--always", "--idle-minutes=0", "--cpu", "--cpu-threads", "4", "--search",
                        "--vram-gib", "8.5", "--disk-gib=200000"});
  EXPECT_EQ(always.code, 0) << always.err;
  EXPECT_EQ(always.out.find("提示："), std::string::npos);
  // `c` is a parsed copy, so the file has to be read again after each command.
  c = f.stored()["consent"];
  EXPECT_EQ(c["idle_only"], false);
  EXPECT_EQ(c["idle_minutes"], 0) << "the five-minute default is for the idle rule only";
  EXPECT_EQ(c["share_cpu"], true);
  EXPECT_EQ(c["cpu_threads"], 4);
  EXPECT_EQ(c["share_search"], true);
  EXPECT_EQ(c["share_vram_gib"], 8.5);
  EXPECT_EQ(c["max_disk_gib"], 200000) << "the command sets no upper limit on the disk";

  // Idle rule with a wait of 0 minutes: the default wait.
  ASSERT_EQ(f.share({"on", "--yes", "--idle-minutes", "0"}).code, 0);
  EXPECT_EQ(f.stored()["consent"]["idle_minutes"], 5);
}

// Two kinds of refusal with the same exit code: numbers that parse but lie outside the range, and
// flags that do not parse at all.
TEST(ShareCommand, NumbersOutOfRangeAndBadFlags) {
  Fixture f;
  ASSERT_TRUE(f.store->SetKey("sk-1"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--vram-gib", "2000"},
           {"--vram-gib=-1"},
           {"--vram-gib", "nan"},
           {"--disk-gib=-0.5"},
           {"--cpu-threads=-1"},
           {"--cpu-threads", "1025"},
           {"--idle-minutes", "1441"},
           {"-idle-minutes=-1"},
       }) {
    // --yes is needed here: without it the command would also end with 2, but before it looks at
    // any number.
    std::vector<std::string> all = {"on", "--yes"};
    all.insert(all.end(), args.begin(), args.end());
    Ran r = f.share(all);
    EXPECT_EQ(r.code, 2) << args[0];
    // The whole error text is compared, which shows that a number out of range does not bring up
    // the list of flags.
    EXPECT_EQ(r.err, "有数字超出范围\n") << args[0];
  }
  EXPECT_FALSE(base::fs::Exists(f.tmp.Path("data/config.json")));
  // These fail in the flag parser, before the consent text is printed. That is why `out` has to be
  // empty here, while the cases above do print the consent.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"on", "--yes=maybe"}, {"on", "--vram-gib", "lots"}, {"on", "--nope"}}) {
    Ran r = f.share(args);
    EXPECT_EQ(r.code, 2) << args[1];
    // The word in backquotes in the flag's description becomes the name of its value, and the
    // quotes themselves are not shown. The default is added at the end.
    EXPECT_NE(r.err.find("  -idle-minutes 分钟\n    \t默认规则下，显卡要空闲这么多分钟才开始共享（默认：5）\n"),
              std::string::npos)
        << "the flag list: " << r.err;
    EXPECT_TRUE(r.err.find("用法：tembra share status") != std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(base::fs::Exists(f.tmp.Path("data/config.json")));
}

TEST(ShareCommand, OffAndStatusWithoutARunningClient) {
  Fixture f;
  // The extra word is ignored, since `off` takes no arguments.
  Ran off = f.share({"off", "extra"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out, "已记下：不共享（客户端没有在运行，下次启动也不会共享）。\n");
  EXPECT_FALSE(base::fs::Exists(f.tmp.Path("data/config.json"))) << "no consent, nothing to change";

  EXPECT_EQ(f.share({"status"}).out, "没有登录。先 echo 你的API密钥 | tembra login\n");
  ASSERT_TRUE(f.store->SetKey("sk-1"));
  // Sets the account directly, because no sign-in runs in this test.
  ASSERT_TRUE(f.store->Update([](Config& c) { c.Account = "acct-1"; }));
  // The last two lines of the report for a computer without cards and without a running client,
  // shared by the full comparisons below.
  const std::string noClient = "显卡：0 张\n客户端：没有在运行（tembra -no-browser 启动，或 tembra service install 开机自启）\n";
  Ran st = f.share({"status"});
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.out, "账户：acct-1\n共享：没有问过（tembra share on --yes 同意并开始）\n" + noClient);

  // 20.4 is there for the rounding: the report has to say 20 GB.
  ASSERT_EQ(f.share({"on", "--yes", "--disk-gib", "20.4"}).code, 0);
  EXPECT_EQ(f.share({"status"}).out,
            "账户：acct-1\n共享：开；显卡空闲 5 分钟后才共享；最多借出显存 全部空闲显存；磁盘上限 20 GB；联网搜索 关；没有显卡时共享"
            "处理器 关\n" +
                noClient);
  // Only the switch changes. The consent itself stays recorded, so the version and the limits are
  // still in the file.
  ASSERT_EQ(f.share({"off"}).code, 0);
  EXPECT_EQ(f.stored()["consent"]["share"], false);
  ASSERT_EQ(f.share({"on", "--yes", "--always", "--vram-gib", "12", "--search", "--cpu"}).code, 0);
  EXPECT_NE(f.share({"status"}).out.find("共享：开；随时共享；最多借出显存 12 GB 每张卡；磁盘上限 20 GB；联网搜索 开；没有"
                                         "显卡时共享处理器 开\n"),
            std::string::npos);
  // Puts an older version into a consent that is otherwise complete. The report then asks for a
  // new agreement and prints none of the terms.
  ASSERT_TRUE(f.store->Update([](Config& c) { c.Consent->Version = 1; }));
  EXPECT_NE(f.share({"status"}).out.find("\n共享：同意书有了新版本，要重新同意（tembra share on --yes）\n"), std::string::npos);

  // Two large NVIDIA cards get a node each, unless the setting keeps one node.
  f.rig.tools.nvidiaSMI = NVIDIA_SMI_STANDIN;
  // 24576 MiB is 24 GiB and 8192 MiB is 8 GiB. Both cards are above the 4 GiB bound and both are
  // NVIDIA, so the report promises one node per card.
  f.rig.Machine(R"({"gpus": [{"name": "NVIDIA RTX 4090", "memory_mib": 24576}, {"name": "NVIDIA RTX 4060", "memory_mib": 8192}]})");
  EXPECT_NE(f.share({"status"}).out.find("\n显卡：2 张 NVIDIA，共享时每张卡一个代理\n"), std::string::npos);
  // The cards stay the same and only the setting changes: the node count drops to 0 and the report
  // falls back to the plain number of cards.
  ASSERT_TRUE(f.store->Update([](Config& c) { c.GPUSplit = "one"; }));
  EXPECT_NE(f.share({"status"}).out.find("\n显卡：2 张\n"), std::string::npos);
}

TEST(ShareCommand, NodesPerGPU) {
  // Sets only the maker and the memory; the other fields keep their defaults.
  auto card = [](std::string vendor, double gib) { return MachineGPU{.Vendor = vendor, .TotalGiB = gib}; };
  std::vector<MachineGPU> twenty(20, card("nvidia", 24));
  struct Case {
    const char* name;
    std::vector<MachineGPU> gpus;
    std::string split;
    int nodes;
  };
  // The cases sit on the edges of the rule. Cards of 24, 2 and 4 GiB give 2, so 4 GiB itself still
  // counts. Cards of 24 and 3.9 GiB leave a single one, which gives 0 and not 1, because one card
  // needs no split. One card of another maker turns the split off for the whole computer, and
  // twenty cards are cut to 16.
  for (const Case& c : std::vector<Case>{
           {"two cards", {card("nvidia", 24), card("nvidia", 8)}, "", 2},
           {"kept as one", {card("nvidia", 24), card("nvidia", 8)}, "one", 0},
           {"another value splits", {card("nvidia", 24), card("nvidia", 8)}, "per-gpu", 2},
           {"a small card is passed over", {card("nvidia", 24), card("nvidia", 2), card("nvidia", 4)}, "", 2},
           {"one large card left", {card("nvidia", 24), card("nvidia", 3.9)}, "", 0},
           {"another maker", {card("nvidia", 24), card("amd", 16)}, "", 0},
           {"at most sixteen", twenty, "", 16},
           {"none", {}, "", 0},
       }) {
    EXPECT_EQ(perGPUNodes(c.gpus, c.split), c.nodes) << c.name;
  }
}

// The client's side as the commands see it: a page server that records each call.
struct FakeClient {
  FakeClient() {
    srv = std::make_unique<base::http::Server>([this](base::http::ResponseWriter& w, base::http::Request& r) {
      // Every answer carries this header, while the cookie comes only with the page at "/". That
      // page returns before anything is recorded, so a visit to it does not show up among the
      // calls.
      w.header().Set("X-Duvra", "1");
      if (r.path() == "/") {
        w.header().Add("Set-Cookie", "tamsel_session=abc; Path=/");
        return w.WriteHeader(200);
      }
      std::string body(r.ReadBody(1 << 20).value_or(""));
      // The handler works while the test thread waits for its answer, so `calls` is guarded here
      // and in taken().
      std::lock_guard lock(mu);
      // Parsing is told not to throw: a body that is not JSON is recorded as a discarded value and
      // does not break the handler.
      calls.push_back({{"call", std::string(r.method()) + " " + std::string(r.path())},
                       {"body", json::parse(body, nullptr, false)}});
      // A path with a prepared answer gets that status and body, whatever the method; any other
      // path gets 200. The call has been recorded by then, so refused calls are counted too.
      if (auto it = answers.find(std::string(r.path())); it != answers.end()) {
        w.WriteHeader(it->second.first);
        (void)w.Write(it->second.second);
        return;
      }
      w.WriteHeader(200);
      (void)w.Write(R"({"ok":true})");
    });
    // Port 0 lets the system pick a free one, which is why the address is put together only after
    // Listen.
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    addr = "127.0.0.1:" + std::to_string(srv->port());
  }
  // Hands over the calls and forgets them, so each check sees only what came in since the last
  // one.
  json taken() {
    std::lock_guard lock(mu);
    json out = calls;
    calls.clear();
    return out;
  }
  std::unique_ptr<base::http::Server> srv;
  std::string addr;
  std::mutex mu;
  std::vector<json> calls;
  std::map<std::string, std::pair<int, std::string>> answers;
};

TEST(ShareCommand, ARunningClientTakesTheConsentAndTheSwitch) {
  Fixture f;
  ASSERT_TRUE(f.store->SetKey("sk-1"));
  FakeClient client;
  f.runningAt(client.addr);
  const std::string base = "http://" + client.addr;

  // --idle-minutes is left out, so its default of 5 is sent along even though --always makes it
  // unused.
  Ran on = f.share({"on", "--yes", "--always", "--cpu", "--disk-gib", "30"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_TRUE(on.out.ends_with("\n\n已同意，客户端（" + base + "）开始共享；tembra share status 看状态。\n")) << on.out;
  json calls = client.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["call"], "POST /api/consent");
  json sent = calls[0]["body"];
  EXPECT_EQ(sent["share"], true);
  EXPECT_EQ(sent["idle_only"], false);
  EXPECT_EQ(sent["idle_minutes"], 5);
  EXPECT_EQ(sent["max_disk_gib"], 30);
  EXPECT_EQ(sent["share_cpu"], true);
  EXPECT_EQ(sent["version"], 0) << "the client dates and versions the record itself";
  // The consent went to the client alone; a second write from the command could clash with the
  // client's own settings.
  EXPECT_FALSE(base::fs::Exists(f.tmp.Path("data/config.json"))) << "the running client owns the settings";

  ASSERT_EQ(f.share({"off"}).out, "已停止共享。\n");
  calls = client.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["call"], "POST /api/share");
  EXPECT_EQ(calls[0]["body"], (json{{"share", false}}));

  // From here on the client refuses. The message inside `error` is what the command has to print
  // after its own prefix.
  client.answers["/api/consent"] = {400, R"({"error":{"message":"有个数字超出了范围"}})"};
  client.answers["/api/share"] = {409, R"({"error":{"message":"answer the consent page first"}})"};
  // 200000 passes the command's own check, which has no upper limit for the disk, so the refusal
  // can only come from the client.
  Ran refused = f.share({"on", "--yes", "--disk-gib", "200000"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "出错： 有个数字超出了范围\n");
  Ran offRefused = f.share({"off"});
  EXPECT_EQ(offRefused.code, 1);
  EXPECT_EQ(offRefused.err, "出错： answer the consent page first\n");

  client.answers["/api/state"] = {200, R"({"share":{"state":"preparing","detail":"连接平台"}})"};
  Ran st = f.share({"status"});
  EXPECT_TRUE(st.out.ends_with("\n客户端：运行中（" + base + "），节点状态 preparing 连接平台\n")) << st.out;
  // A 500 with a body that is not JSON. The lines before the call stay and no line about the
  // client follows.
  client.answers["/api/state"] = {500, "broken"};
  st = f.share({"status"});
  EXPECT_TRUE(st.out.ends_with("\n显卡：0 张\n")) << "a failed state call ends the report: " << st.out;
}

// The platform as the gateway stand-in serves it, over plain http on this computer.
struct Gateway {
  Gateway() : srv(gw.handler()) {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    url = "http://127.0.0.1:" + std::to_string(srv.port());
  }
  void script(const json& s) {
    base::http::Client c;
    base::http::ClientRequest req{.method = "POST", .url = url + "/standin/script", .header = {}, .body = s.dump()};
    auto r = c.Do(base::Background(), req);
    ASSERT_TRUE(r && r->status() == 200);
  }
  json requests() {
    base::http::Client c;
    auto r = c.Get(base::Background(), url + "/standin/requests");
    return json::parse(r->ReadAll(1 << 20).value_or("{}"))["requests"];
  }
  // Has to stand before `srv`: members are built in this order, and the server takes its handler
  // from here. It is also destroyed after the server that uses it.
  standin::gateway::Gateway gw;
  base::http::Server srv;
  std::string url;
};

TEST(LoginCommand, SignsInWithAKeyThePlatformAccepts) {
  Fixture f;
  Gateway gw;
  // Stored with a final slash on purpose; the path seen below still has to be "/v1/account"
  // without a doubled slash.
  ASSERT_TRUE(f.store->Update([&](Config& c) { c.Gateway = gw.url + "/"; }));

  // Only the first line counts and the spaces around it are cut off, so the platform and the key
  // file both get "sk-piped".
  Ran piped = f.login({}, "  sk-piped \nsecond line\n");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "已登录：acct-sk-piped\n");
  EXPECT_EQ(*base::fs::ReadFile(f.tmp.Path("data/api.key")), "sk-piped\n");
  EXPECT_EQ(f.stored()["account"], "acct-sk-piped");
  json seen = gw.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/account");
  EXPECT_EQ(seen[0]["header"]["Authorization"], "Bearer sk-piped");

  // The flag wins, and standard input stays unread.
  std::istringstream in("sk-stdin\n");
  std::ostringstream out, err;
  // Calls cliLogin directly, because Fixture::login keeps its input stream to itself and the
  // position is checked below.
  EXPECT_EQ(cliLogin(*f.store, {"--key", " sk-flag "}, in, out, err, f.reach()), 0) << err.str();
  EXPECT_EQ(out.str(), "已登录：acct-sk-flag\n");
  // Position 0 means that not one character was read.
  EXPECT_EQ(in.tellg(), 0);
  EXPECT_EQ(f.store->Key(), "sk-flag");

  // A running client keeps its key until it starts again.
  FakeClient client;
  f.runningAt(client.addr);
  EXPECT_EQ(f.login({"-key=sk-2"}).out, "已登录：acct-sk-2\n客户端正在运行，要重新启动它才会用新的密钥。\n");
  EXPECT_EQ(client.taken().size(), 0u) << "the client is only found, not called";

  // An answer without a tenant signs in with an empty account.
  gw.script({{"path", "/v1/account"}, {"status", 200}, {"body", R"({"tenant": 7})"}});
  // The client is taken away again so that the output is the single line about the sign-in.
  f.runningAt("");
  EXPECT_EQ(f.login({"-key=sk-3"}).out, "已登录：\n");
  // Accepts both a missing entry and an empty one, so the test does not depend on how an empty
  // account is saved.
  EXPECT_EQ(f.stored().value("account", ""), "");
}

// Every way of failing is tried with "sk-old" in place, and the key is read back to show that a
// failed sign-in does not touch it.
TEST(LoginCommand, RefusalsLeaveTheKeyAsItWas) {
  Fixture f;
  Gateway gw;
  ASSERT_TRUE(f.store->Update([&](Config& c) { c.Gateway = gw.url; }));
  ASSERT_TRUE(f.store->SetKey("sk-old"));

  for (int status : {401, 403}) {
    // The body's own message must not appear: for 401 and 403 the command has one fixed sentence.
    gw.script({{"path", "/v1/account"}, {"status", status}, {"body", R"({"error":{"message":"invalid api key"}})"}});
    Ran r = f.login({}, "sk-bad\n");
    EXPECT_EQ(r.code, 1) << status;
    EXPECT_EQ(r.err, "平台不接受这个密钥\n") << status;
  }
  // With any other status the message from the body is shown, since the fault is not the key's.
  gw.script({{"path", "/v1/account"}, {"status", 500}, {"body", R"({"error":{"message":"database down"}})"}});
  Ran failed = f.login({}, "sk-bad\n");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "登录失败： database down\n");
  EXPECT_EQ(*base::fs::ReadFile(f.tmp.Path("data/api.key")), "sk-old\n");

  // Blank input counts as no key and ends with the usage, before the platform is asked.
  Ran empty = f.login({}, "  \n");
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "用法：echo 你的API密钥 | tembra login      （没有账户的话，先在有浏览器的电脑上用客户端注册）\n");
  Ran badFlag = f.login({"--nope"});
  EXPECT_EQ(badFlag.code, 2);
  EXPECT_TRUE(badFlag.err.starts_with("没有 -nope 这个选项。\n用法：echo 你的API密钥 | tembra login\n  -key 密钥\n"))
      << badFlag.err;

  // Nothing answers at the gateway address.
  const standin::ClosedPort refusing;
  // An address where connections are refused, kept to check further down that it does not leak
  // into the message.
  const std::string gone = refusing.url();
  ASSERT_TRUE(f.store->Update([&](Config& c) { c.Gateway = gone; }));
  Ran unreachable = f.login({}, "sk-new\n");
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_TRUE(unreachable.err.starts_with("登录失败： 连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它")) << unreachable.err;
  // The person gets a plain sentence; the raw address belongs to the transport's text and has to
  // stay out of it.
  EXPECT_EQ(unreachable.err.find(gone), std::string::npos) << "no transport text: " << unreachable.err;
  EXPECT_EQ(f.store->Key(), "sk-old");
}

}  // namespace
}  // namespace client
