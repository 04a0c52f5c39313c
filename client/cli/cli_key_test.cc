#include "client/cli/cli_key.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "client/cli/account_test_rig.h"
#include "client/test_support/scoped_env.h"
#include "testing/standin/child.h"

namespace client {
namespace keytest {

using accountrig::Folder;
using accountrig::json;
using accountrig::Ran;
using accountrig::StandIn;

// Captures both streams in strings, so a test can check that an error left standard output empty.
Ran key(Folder& f, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = cliKey(*f.store, args, out, err);
  return {code, out.str(), err.str()};
}

// The variable holds a different key from the store, so the Authorization check shows which one
// won. The slash added to the gateway address would give "//v1/keys" if keyClient didn't strip it.
TEST(KeyCommand, EachSubcommandMakesOneCallWithTheStoredKey) {
  testing::ScopedEnv env("TEMBRA_API_KEY", "sk-env");
  StandIn gw;
  Folder f(gw.url + "/");
  ASSERT_TRUE(f.store->SetKey("sk-a"));
  struct Case {
    std::vector<std::string> args;
    // The answers that are passed on end in two newlines: one belongs to the platform's body and
    // cliKey adds the other.
    std::string out;
    std::string call;  // method and raw path
    std::string body;
  };
  // These run in order against one gateway. LIST expects k1 to k3 from the three creates before
  // it, and still sees "laptop" because the rename to "desk" comes afterwards. The surplus words
  // "more" and "k3" must change nothing.
  for (const Case& c : std::vector<Case>{
           {{"create", "--note", "laptop"}, R"({"id":"k1","key":"sk-made-1","note":"laptop"})" "\n\n", "POST /v1/keys",
            R"({"note":"laptop"})"},
           {{"create"}, R"({"id":"k2","key":"sk-made-2","note":"cli-generated"})" "\n\n", "POST /v1/keys",
            R"({"note":"cli-generated"})"},
           {{"create", "--note", "a", "x", "--note", "b"}, R"({"id":"k3","key":"sk-made-3","note":"b"})" "\n\n",
            "POST /v1/keys", R"({"note":"b"})"},
           {{"LIST"}, R"({"keys":[{"id":"k1","note":"laptop"},{"id":"k2","note":"cli-generated"},{"id":"k3","note":"b"}]})" "\n\n",
            "GET /v1/keys", ""},
           {{" Rename ", "k1", "--note", "desk", "more"}, R"({"id":"k1","note":"desk"})" "\n\n", "POST /v1/keys/k1/note",
            R"({"note":"desk"})"},
           {{"revoke", "k2", "k3"}, "已吊销密钥 k2\n", "DELETE /v1/keys/k2", ""},
           {{"revoke-others"}, "其他密钥都已吊销，只留下这一把\n", "POST /v1/keys/revoke-others", ""},
       }) {
    Ran r = key(f, c.args);
    EXPECT_EQ(r.code, 0) << accountrig::shown(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << accountrig::shown(c.args);
    // The size is 1 on every round, which holds only if requests() hands over what came since it
    // was last read. A second read in the same round would therefore find nothing.
    json seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u) << accountrig::shown(c.args);
    EXPECT_EQ(seen[0]["method"].get<std::string>() + " " + seen[0]["raw_path"].get<std::string>(), c.call);
    EXPECT_EQ(seen[0]["body"], c.body) << accountrig::shown(c.args);
    EXPECT_EQ(seen[0]["header"]["Authorization"], "Bearer sk-a") << "the stored key comes before the variable";
  }
}

TEST(KeyCommand, WrongWordsAndFailedCalls) {
  StandIn gw;
  Folder f(gw.url);
  {
    // Lives only in this inner block, so the variable set below applies to the rest of the test.
    testing::ScopedEnv env("TEMBRA_API_KEY", nullptr);
    Ran none = key(f, {"list"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "还没有 API 密钥：先登录（tembra 你的邮箱），或者设置环境变量 TEMBRA_API_KEY\n");
  }
  // Blanks and a newline surround the key, yet the header checked below must read "Bearer sk-env".
  // Folder's store gets no key in this test, so the variable is the one used.
  testing::ScopedEnv env("TEMBRA_API_KEY", " sk-env \n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The first five are stopped by cliKey itself with code 2. Only the last is well formed; it
  // reaches the gateway, which knows no k9, and so ends with 1.
  for (const Case& c : std::vector<Case>{
           {{}, 2, "用法：tembra key <list|create|rename|revoke|revoke-others>\n"},
           {{"rename", "k1", "desk"}, 2, "用法：tembra key rename <id> --note <备注>\n"},
           {{"rename", "--note", "desk", "k1"}, 2, "用法：tembra key rename <id> --note <备注>\n"},
           {{"revoke"}, 2, "用法：tembra key revoke <id>\n"},
           {{"bogus"}, 2, "未知子命令：bogus（可用 list、create、rename、revoke、revoke-others）\n"},
           {{"rename", "k9", "--note", "x"}, 1, "没能改密钥备注：平台拒绝了（状态码 404）：no such key\n"},
       }) {
    Ran r = key(f, c.args);
    EXPECT_EQ(r.code, c.code) << accountrig::shown(c.args);
    EXPECT_EQ(r.err, c.err) << accountrig::shown(c.args);
    EXPECT_EQ(r.out, "") << accountrig::shown(c.args);
  }
  // Read once after the loop, so the single request counted is the rename of k9.
  json seen = gw.requests();
  ASSERT_EQ(seen.size(), 1u) << "a wrong command line calls nothing";
  EXPECT_EQ(seen[0]["header"]["Authorization"], "Bearer sk-env");

  // A body that isn't JSON takes platformSaid's plain-text path, and its surrounding blanks must
  // be gone from the message.
  gw.script({{"path", "/v1/keys"}, {"status", 403}, {"body", "  not for this key \n"}});
  Ran refused = key(f, {"create"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "没能创建密钥：平台拒绝了（状态码 403）：not for this key\n");

  // A plain http gateway elsewhere never sees the key.
  ASSERT_TRUE(f.store->Update([](Config& c) { c.Gateway = "http://gateway.example"; }));
  Ran plain = key(f, {"list"});
  // The message comes from the address check, which runs before anything is sent.
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err,
            "没能列出密钥：网关地址要以 https:// 开头（只有这台电脑上的网关才用 http）："
            "\"http://gateway.example\"\n");
  // Puts the working address back, so that the next failure comes from the stopped gateway and not
  // from the address check.
  ASSERT_TRUE(f.store->Update([&](Config& c) { c.Gateway = gw.url; }));

  gw.stop();
  Ran down = key(f, {"create"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err, "没能创建密钥：连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它\n")
      << "the cause in the person's words, not the transport's";
}

TEST(KeyCommand, AnIDIsOnePathSegment) {
  StandIn gw;
  Folder f(gw.url);
  ASSERT_TRUE(f.store->SetKey("sk-a"));
  // Unescaped, "?" would begin a query, "#" a fragment, and "/" a further segment. For "a/../b"
  // only the slashes are escaped, while ".." on its own has its dots escaped as well.
  for (const auto& [id, raw] : std::vector<std::pair<std::string, std::string>>{
           {"a/../b", "/v1/keys/a%2F..%2Fb"},
           {"..", "/v1/keys/%2E%2E"},
           {"?x=1", "/v1/keys/%3Fx=1"},
           {"k 1#", "/v1/keys/k%201%23"},
       }) {
    Ran r = key(f, {"revoke", id});
    // No such keys exist, so 404 is expected; the test is about the address that arrived.
    EXPECT_EQ(r.code, 1) << id;
    EXPECT_EQ(r.err, "没能吊销密钥：平台拒绝了（状态码 404）：no such key\n") << id;
    json seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u) << id;
    EXPECT_EQ(seen[0]["raw_path"], raw);
    // Decoding the path must give the id back unchanged, and the empty query shows that no part of
    // it leaked out of the segment.
    EXPECT_EQ(seen[0]["path"], "/v1/keys/" + id);
    EXPECT_EQ(seen[0]["query"], "");
  }
}

TEST(KeyCommand, WithTorOnTheCallsGoThroughTheProxy) {
  StandIn gw;
  Folder f(gw.url);
  ASSERT_TRUE(f.store->SetKey("sk-a"));
  const std::string log = f.tmp.Path("socks.log");
  // The proxy relays to the gateway and writes its targets to the log, which makes the route
  // visible to the test.
  auto socks = standin::Start(SOCKS_STANDIN, {"-relay", gw.host, "-log", log});
  ASSERT_TRUE(socks) << socks.error().message();
  // Both settings must be in the store before key() runs, since keyClient builds its transport
  // from the store on each command.
  ASSERT_TRUE(f.store->Update([&](Config& c) {
    c.Tor = true;
    c.TorSocks = "127.0.0.1:" + std::to_string(socks->port);
  }));
  Ran r = key(f, {"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"keys\":[]}\n\n");
  EXPECT_EQ(base::TrimSpace(base::fs::ReadFile(log).value_or("")), gw.host) << "one CONNECT, to the gateway";
  EXPECT_EQ(gw.requests().size(), 1u);

  // With the proxy gone the call fails; it never goes out directly.
  *socks = standin::Child();
  Ran down = key(f, {"list"});
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("没能列出密钥：")) << down.err;
  // The gateway is still running, so a direct attempt would have been counted here.
  EXPECT_EQ(gw.requests().size(), 0u);
}

}  // namespace keytest
}  // namespace client
