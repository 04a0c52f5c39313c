// The account, sign-in, settings, search and diagnostics routes against the gateway
// stand-in, as the pages call them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/crypto/hash.h"
#include "client/platform/trial.h"
#include "client/test_support/page_server_rig.h"

namespace client {
namespace {

using nlohmann::json;
using testing::Reply;
using Routes = testing::PageServer;

// Used in both directions: as the body a scripted gateway returns and as the body a page should
// receive, where a newline follows.
std::string errorBody(const std::string& message) { return json{{"error", {{"message", message}}}}.dump(); }

// A file that is missing gives -1, which no permission value can equal. The mask drops the file
// type bits, so a regular file of mode 0600 gives just 0600.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

TEST_F(Routes, TrialKeepsTheKeyAndNamesTheTrialAccount) {
  // The e-mail address of an earlier account is put in first, so that the empty Email below shows
  // the trial clearing it.
  ASSERT_TRUE(store->Update([](Config& c) { c.Email = "old@example.com"; }));
  Reply r = post("/api/trial");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string account = asJSON(r)["account"];
  EXPECT_TRUE(account.starts_with("try-")) << account;
  EXPECT_TRUE(store->Key().starts_with("sk-tam-trial-"));
  EXPECT_EQ(modeOf(tmp.Path("data/api.key")), 0600);
  EXPECT_EQ(store->Get().Account, account);
  EXPECT_EQ(store->Get().Email, "");
  json state = asJSON(get("/api/state"));
  EXPECT_EQ(state["trial"], true);
  EXPECT_EQ(state["signed_in"], true);

  const size_t asked = seen("/v1/trial").size();
  Reply again = post("/api/trial");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message(again), "这台电脑已经登录过了");
  EXPECT_EQ(seen("/v1/trial").size(), asked) << "no gateway request";
}

TEST_F(Routes, TrialWithoutAUsableChallenge) {
  testing::Script(gateway, {{"path", "/v1/trial"}, {"body", R"({"challenge":"abc","bits":41})"}});
  Reply r = post("/api/trial");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(message(r), "the platform's reply carries no usable challenge");
  EXPECT_EQ(store->Key(), "") << "nothing kept";
}

TEST_F(Routes, InstallByEmailCode) {
  // A bare address is sent in lower case; anything else is refused before the gateway.
  for (const char* bad : {"Alice <a@b.c>", "a@b.c, d@e.f"}) {
    Reply r = post("/api/account/install", {{"email", bad}, {"code", "123456"}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(message(r), "an e-mail address and its code are needed") << bad;
    Reply code = post("/api/account/code", {{"email", bad}});
    EXPECT_EQ(code.status, 400) << bad;
    EXPECT_EQ(message(code), "an e-mail address is needed") << bad;
  }
  Reply sent = post("/api/account/code", {{"email", " Alice@Example.ORG "}});
  EXPECT_EQ(sent.body, "{\"sent\":true}\n");
  EXPECT_EQ(json::parse(seen("/v1/email/code").back()["body"].get<std::string>()),
            json({{"email", "alice@example.org"}, {"lang", "zh"}}));

  Reply first = post("/api/account/install", {{"email", " Alice@Example.ORG "}, {"code", " 123456 "}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(asJSON(first), json({{"account", "acct-alice@example.org"}, {"email", "alice@example.org"}}))
      << "no trial was signed in before";
  EXPECT_EQ(store->Key(), "sk-install");
  // The recovery code does not appear in the reply above. It goes to a file that only its owner
  // can read or write.
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("data/recovery-code.txt")), "rc-install\n");
  EXPECT_EQ(modeOf(tmp.Path("data/recovery-code.txt")), 0600);
  // The device id is 32 lowercase hex digits, kept in the settings and sent with the install. The
  // rotation further down must send the same value, so it is remembered here.
  const std::string device = store->Get().InstallID;
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{32}"))) << device;
  json installed = json::parse(seen("/v1/install").back()["body"].get<std::string>());
  EXPECT_EQ(installed["device"], device);
  EXPECT_EQ(installed["email"], "alice@example.org");

  // Installed before: the same code and device rotate the key instead.
  testing::Script(gateway, {{"path", "/v1/install"}, {"status", 409}, {"body", errorBody("this install exists")}});
  // The 409 makes the route turn to /v1/key/rotate with the same e-mail address, code and device.
  // The page sees an ordinary 200, and the new key replaces the old one.
  Reply rotated = post("/api/account/install", {{"email", "alice@example.org"}, {"code", "123456"}});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(store->Key(), "sk-rotated");
  json rotation = json::parse(seen("/v1/key/rotate").back()["body"].get<std::string>());
  EXPECT_EQ(rotation, json({{"email", "alice@example.org"}, {"code", "123456"}, {"device", device}}));
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("data/recovery-code.txt")), "rc-install\n") << "left alone";

  // The status is 409 again and only the message differs, so the route must tell the two apart by
  // the text. Taking each 409 for an existing install would hide a used code.
  testing::Script(gateway, {{"path", "/v1/install"}, {"status", 409}, {"body", errorBody("code already used")}});
  Reply conflict = post("/api/account/install", {{"email", "alice@example.org"}, {"code", "123456"}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(message(conflict), "code already used");
  EXPECT_EQ(store->Key(), "sk-rotated") << "a failed install changes nothing";

  Reply rotate = post("/api/account/rotate", {{"email", "alice@example.org"}, {"code", "123456"}});
  EXPECT_EQ(rotate.status, 200);
  EXPECT_EQ(asJSON(rotate), json({{"account", "acct-alice@example.org"}, {"email", "alice@example.org"}}));
}

TEST_F(Routes, InstallAfterATrialFoldsTheTrialIn) {
  ASSERT_EQ(post("/api/trial").status, 200);
  // Has to be read before the install, which replaces the stored key. It is compared below with
  // the from_key of the fold request.
  const std::string trialKey = store->Key();
  Reply r = post("/api/account/install", {{"email", "bob@example.org"}, {"code", "123456"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(asJSON(r)["trial"], "merged");
  auto folds = seen("/v1/trial/merge");
  ASSERT_EQ(folds.size(), 1u);
  // The fold is authorised by the newly installed key, while the trial key travels in the body as
  // the one to fold in.
  EXPECT_EQ(folds[0]["header"]["Authorization"], "Bearer sk-install");
  EXPECT_EQ(json::parse(folds[0]["body"].get<std::string>()), json({{"from_key", trialKey}}));
}

TEST_F(Routes, SignupAndItsGatewayErrors) {
  // The spaces are trimmed before the prefix is tested, so " sk-tam-x " counts as a trial key: it
  // is claimed with itself as the bearer, and /v1/signup stays unused.
  Reply claimed = post("/api/signup", {{"invite_code", " sk-tam-x "}, {"account", "alice"}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(claimed.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(asJSON(claimed), json({{"account", "alice"}, {"recovery_code", "rc-claim"}}));
  auto claims = seen("/v1/trial/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["header"]["Authorization"], "Bearer sk-tam-x");
  EXPECT_TRUE(seen("/v1/signup").empty());
  EXPECT_EQ(store->Key(), "sk-claimed");

  struct Case {
    int gatewayStatus, status;
  };
  // A 409 goes through as it is. 600 is outside the HTTP status range, so the page gets 502
  // instead, with the gateway's message in both cases.
  for (Case c : {Case{409, 409}, Case{600, 502}}) {
    testing::Script(gateway, {{"path", "/v1/signup"}, {"status", c.gatewayStatus}, {"body", errorBody("taken")}});
    Reply r = post("/api/signup", {{"invite_code", "inv-12345678"}, {"account", "bob"}});
    EXPECT_EQ(r.status, c.status) << c.gatewayStatus;
    EXPECT_EQ(message(r), "taken") << c.gatewayStatus;
  }
  EXPECT_EQ(store->Get().Account, "alice") << "a failed signup keeps the account";
  EXPECT_EQ(message(post("/api/signup", {{"invite_code", " "}, {"account", "bob"}})),
            "要填邀请码和账户名");
}

TEST_F(Routes, MergeThatLostItsAnswerIsCheckedAndKept) {
  ASSERT_TRUE(store->SetKey("sk-old"));
  // "apply" makes the gateway carry out the merge and still answer 500. The route then finds
  // sk-old refused with 401 and sk-main naming acct-sk-main, and reports success.
  testing::Script(gateway, {{"path", "/v1/account/merge"}, {"action", "apply"}, {"status", 500}, {"body", "oops"}});
  Reply r = post("/api/account/merge", {{"target_key", "sk-main"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(asJSON(r), json({{"account", "acct-sk-main"},
                           {"earned", 0},
                           {"purchased", 0},
                           {"nodes", 0},
                           {"keys_disabled", 0},
                           {"gift_left_behind", 0}}));
  EXPECT_EQ(store->Key(), "sk-main");
  EXPECT_EQ(store->Get().Account, "acct-sk-main");

  // A 500 before anything moved: the old key still works, so the failure stands.
  testing::Script(gateway, {{"path", "/v1/account/merge"}, {"status", 500}, {"body", "down"}});
  // The current key is sk-main by now, left from the merge above. It still names its account, so
  // the target's name is not even looked up.
  Reply failed = post("/api/account/merge", {{"target_key", "sk-other"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(message(failed), "down");
  EXPECT_EQ(store->Key(), "sk-main");
  EXPECT_EQ(message(post("/api/account/merge", {{"target_key", "sk-main"}})), "这是本账户自己的密钥");
}

TEST_F(Routes, MergeWhoseNewKeyCannotBeKeptSaysToSignInAgain) {
  ASSERT_TRUE(store->SetKey("sk-old"));
  ASSERT_TRUE(store->Update([](Config& c) { c.Account = "acct-sk-old"; }));
  // "hold" keeps back the gateway's answer after the merge until /standin/release is called, which
  // leaves the test time to change the key file in between.
  testing::Script(gateway, {{"path", "/v1/account/merge"},
                            {"action", "apply"},
                            {"hold", true},
                            {"body", json{{"to", "acct-main"}}.dump()}});
  const testing::Fields asPage = page();
  Reply r;
  // The call blocks on the held answer, so it needs its own thread. The main thread goes on only
  // when the gateway has seen the merge request, and must not touch r until the join.
  std::thread merging([&] { r = call("POST", "/api/account/merge", asPage, json{{"target_key", "sk-main"}}.dump()); });
  while (seen("/v1/account/merge").empty()) std::this_thread::yield();
  // The merge has gone through on the platform; now the key file cannot be replaced.
  const std::string keyFile = tmp.Path("data") + "/api.key";
  ASSERT_TRUE(base::fs::Remove(keyFile));
  // A directory with an entry in it now sits where the key file belongs, so a file can be neither
  // written there nor moved over it.
  ASSERT_TRUE(base::fs::MkdirAll(keyFile + "/held", 0700));
  (void)testing::Call(gateway, "POST", "/standin/release");
  merging.join();
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string text = message(r);
  EXPECT_TRUE(text.starts_with("merged, but the new key could not be kept (")) << text;
  EXPECT_TRUE(text.ends_with("): sign in again with the target account's key")) << text;
  EXPECT_NE(text.find("api.key"), std::string::npos) << "the cause is named: " << text;
  EXPECT_EQ(store->Get().Account, "acct-sk-old") << "the account name follows the key";
}

TEST_F(Routes, SignInTakesAnObjectBeforeAnyGatewayCall) {
  const testing::Fields fields = page();
  const size_t asked = testing::Requests(gateway).size();
  // Each body is valid JSON but not an object. They go out through call, since they must reach the
  // route exactly as written.
  for (const std::string body : {R"("sk-x")", R"(["sk-x"])", "null", "42"}) {
    Reply r = call("POST", "/api/signin", fields, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, errorBody("请求的内容读不懂（格式不对或太长）") + "\n") << body;
  }
  EXPECT_EQ(testing::Requests(gateway).size(), asked) << "no gateway request";
  EXPECT_EQ(store->Key(), "");
}

TEST_F(Routes, SignOutAndState) {
  ASSERT_EQ(post("/api/trial").status, 200);
  EXPECT_EQ(post("/api/signout").body, "{\"ok\":true}\n");
  json state = asJSON(get("/api/state"));
  EXPECT_EQ(state["signed_in"], false);
  EXPECT_EQ(state["account"], "");
  EXPECT_EQ(state["trial"], false);
  EXPECT_EQ(state["update"], json::object());
  EXPECT_EQ(state["autostart"], false);
  // Null tells the page that nobody has answered yet. The defaults come separately, with the zero
  // time as their date, since they were never agreed to.
  EXPECT_EQ(state["consent"], nullptr);
  EXPECT_EQ(state["consent_default"], json({{"version", 2},
                                            {"at", "0001-01-01T00:00:00Z"},
                                            {"share", true},
                                            {"share_vram_gib", 0},
                                            {"idle_only", true},
                                            {"idle_minutes", 5},
                                            {"max_disk_gib", 20}}));
  EXPECT_EQ(state["share"]["state"], "off");
  EXPECT_EQ(state["share_refused"], "") << "nothing to fetch that cannot be checked";
  EXPECT_EQ(state["voice_refused"], "");
  EXPECT_EQ(state["version"], "1.2.3");
  EXPECT_FALSE(base::fs::Exists(tmp.Path("data/api.key")));
  EXPECT_EQ(message(post("/api/key/reveal")), "还没有登录");
}

// An updater that answers as it was told, and records the time limit it was given.
struct toldUpdater : ReleaseUpdater {
  // Both calls return this and store the deadline of the context they were given, so a test can
  // switch from failure to success between requests and read the limit the route chose.
  base::Result<void> answer = base::Ok();
  UpdateView view;
  std::optional<base::Time> deadline;
  base::Result<void> Check(const base::Context& ctx) override {
    deadline = ctx.Deadline();
    return answer;
  }
  base::Result<void> Install(const base::Context& ctx) override {
    deadline = ctx.Deadline();
    return answer;
  }
  UpdateView View() const override { return view; }
};

TEST_F(Routes, UpdateRoutesAskTheUpdater) {
  auto u = std::make_shared<toldUpdater>();
  server->Updater = u;
  u->view = {.Available = "0.2.0", .Error = "the feed is down"};
  u->answer = base::Error("the feed is down");
  // Taken before the request, so the differences below include the time to reach the route. The
  // check must end within 31 seconds of it, while the install must get more than 19 minutes.
  const base::Time before = base::SystemClock().Now();
  Reply check = post("/api/update/check");
  EXPECT_EQ(check.status, 200) << "a failed check still shows the view";
  EXPECT_EQ(check.body, "{\"available\":\"0.2.0\",\"error\":\"the feed is down\"}\n");
  ASSERT_TRUE(u->deadline);
  EXPECT_LE(*u->deadline - before, base::kSecond * 31);
  EXPECT_EQ(asJSON(get("/api/state"))["update"], json::parse(check.body));

  // A failed install is an error for the page, unlike the failed check above, which answers 200
  // and carries the error inside the view.
  Reply failed = post("/api/update/apply");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(message(failed), "the feed is down");
  EXPECT_GT(*u->deadline - before, base::kMinute * 19);
  u->answer = base::Ok();
  // The whole view is replaced, so Available and Error are empty again and are left out of the
  // JSON.
  u->view = {.Staged = "0.2.0"};
  EXPECT_EQ(post("/api/update/apply").body, "{\"staged\":\"0.2.0\"}\n");
  EXPECT_EQ(message(post("/api/update/migrate")), "没有可以换过去的桌面应用");
}

TEST_F(Routes, GatewayAddress) {
  Reply ok = post("/api/gateway", {{"gateway", " https://gw.example/// "}});
  EXPECT_EQ(ok.body, "{\"gateway\":\"https://gw.example\"}\n");
  EXPECT_EQ(store->Get().Gateway, "https://gw.example");
  EXPECT_EQ(server->platform->Base(), "https://gw.example");
  // Three different reasons: a scheme other than http or https, no host once the slashes are cut,
  // and plain http to another computer, which parses but fails checkGatewayAddress.
  for (const char* bad : {"ftp://x", "https://", "http://gw.example"}) {
    Reply r = post("/api/gateway", {{"gateway", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(store->Get().Gateway, "https://gw.example") << bad << ": nothing saved";
  }
  EXPECT_EQ(message(post("/api/gateway", {{"gateway", "ftp://x"}})), "网关地址要写成 https://主机名 这样");
  EXPECT_EQ(message(post("/api/gateway", {{"gateway", "http://gw.example"}})),
            checkGatewayAddress("http://gw.example").error().message());
  EXPECT_EQ(post("/api/gateway", {{"gateway", "http://127.0.0.1:9"}}).status, 200) << "plain http on this computer";
}

TEST_F(Routes, ConsentShareAndUpdates) {
  Reply early = post("/api/share", {{"share", true}});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(message(early), "请先在同意书页面作答");

  // 1025 is one above the 1024 accepted below. Since a refused answer stores nothing, Consent is
  // still empty after all three.
  for (const json& bad : {json{{"idle_minutes", 1441}}, json{{"cpu_threads", -1}}, json{{"share_vram_gib", 1025}}}) {
    Reply r = post("/api/consent", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(message(r), "有个数字超出了范围") << bad;
  }
  EXPECT_FALSE(store->Get().Consent) << "nothing stored";
  EXPECT_EQ(post("/api/consent", {{"share_vram_gib", 1024}, {"max_disk_gib", 0}}).status, 200);
  EXPECT_EQ(post("/api/consent", {{"share", true}, {"idle_only", true}, {"idle_minutes", 0}}).body, "{\"ok\":true}\n");
  Consent c = *store->Get().Consent;
  // idle_minutes 0 sent with idle_only comes back as 5. The page sent no version and no time, so
  // those are filled in on this side.
  EXPECT_EQ(c.IdleMinutes, 5);
  EXPECT_EQ(c.Version, 2);
  EXPECT_FALSE(c.At.IsZero());

  EXPECT_EQ(post("/api/share", {{"share", false}}).body, "{\"share\":false}\n");
  EXPECT_FALSE(store->Get().Consent->Share);

  EXPECT_EQ(post("/api/update/check").body, "{}\n");
  Reply apply = post("/api/update/apply");
  EXPECT_EQ(apply.status, 404);
  EXPECT_EQ(message(apply), "这个版本不带自动更新");
  EXPECT_EQ(message(post("/api/update/migrate")), "没有可以换过去的桌面应用");

  std::vector<bool> told;
  server->OnAutoUpdate = [&told](bool on) { told.push_back(on); };
  EXPECT_EQ(post("/api/autoupdate", {{"on", false}}).body, "{\"auto_update\":false}\n");
  // The setting is stored the other way round: "on": false sets AutoUpdateOff to true, and
  // OnAutoUpdate is told the false once.
  EXPECT_TRUE(store->Get().AutoUpdateOff);
  EXPECT_EQ(told, std::vector<bool>{false});
  EXPECT_EQ(asJSON(get("/api/state"))["auto_update"], false);
}

TEST_F(Routes, ChatSearch) {
  // The address ends in a slash, yet requests must still arrive at /api/search and not at a path
  // with two slashes.
  server->ChatSearch = gateway.url + "/";
  EXPECT_EQ(message(get("/api/chat/search?q=x")), "请先登录");
  ASSERT_TRUE(store->SetKey("sk-user"));
  std::string q200, q201;
  // Each character takes three bytes in UTF-8, so 200 of them are 600 bytes. That this passes and
  // 201 fails shows that the limit counts characters.
  for (int i = 0; i < 200; i++) q200 += "搜";
  q201 = q200 + "索";
  Reply ok = get("/api/chat/search?q=" + base::http::QueryEscape(q200));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(asJSON(ok)["q"], q200);
  EXPECT_EQ(ok.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(seen("/api/search").back()["header"]["Authorization"], "Bearer sk-user");
  for (const std::string& bad : {q201, std::string("  ")}) {
    Reply r = get("/api/chat/search?q=" + base::http::QueryEscape(bad));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message(r), "搜索内容为空或太长");
  }

  const std::string slow = R"({"error":"slow down","retry":3})";
  // The search service's own 429 and body reach the page unchanged, not wrapped in the usual error
  // shape.
  testing::Script(gateway, {{"path", "/api/search"}, {"status", 429}, {"body", slow}, {"content_type", "application/json"}});
  Reply limited = get("/api/chat/search?q=a+b");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, slow);
  EXPECT_EQ(seen("/api/search").back()["query"], "q=a+b");

  // No answer at all, unlike the 429 above, becomes a 502 with a fixed text.
  server->ChatSearch = "https://127.0.0.1:1";
  Reply closed = get("/api/chat/search?q=x");
  EXPECT_EQ(closed.status, 502);
  EXPECT_EQ(message(closed), "搜索暂时不可用");
}

TEST_F(Routes, DiagnosticsAndTheNodeLogAreRedacted) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // The lines cover different rules: a bearer token, two network addresses (the port stays), a
  // loopback address that is kept, and a path under the home directory, which is shortened to ~.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/client.log"),
                                    std::string("Authorization: Bearer abcdefghij\nfrom 192.168.1.20 to 10.0.0.5:443\n"
                                                "page 127.0.0.1:18650\nopened ") +
                                        home + "/models/a.gguf\n\n"));
  // The hidden part ends at the &, so x=1 is still there in the diagnostics and in /api/log.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/node.log"), "joined with token=abc&x=1\n"));
  // An account name without a key still counts as signed out, as the 未登录 line expects.
  ASSERT_TRUE(store->Update([](Config& c) { c.Account = "alice"; }));
  Reply r = get("/api/diagnostics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  for (const char* want : {"Authorization: [已隐去]\n", "from [已隐去] to [已隐去]:443\n", "page 127.0.0.1:18650\n",
                           "opened ~/models/a.gguf\n", "账户：未登录\n", "系统：linux/amd64\n", "版本：1.2.3\n",
                           "同意书：版本 2，没有同意当前版本\n", "共享状态：off\n", "开机自启：false　自动更新：true\n",
                           "--- 节点日志（最后 40 行） ---\njoined with [已隐去]&x=1\n"}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want << "\n" << r.body;
  }
  EXPECT_TRUE(r.body.starts_with("Tembra 诊断信息\n生成时间：")) << r.body;
  EXPECT_EQ(r.body.find("abcdefghij"), std::string::npos);

  Reply log = get("/api/log");
  EXPECT_EQ(log.body, "joined with [已隐去]&x=1\n");
  EXPECT_EQ(log.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace client
