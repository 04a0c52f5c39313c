#include "client/platform/platform.h"

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/http/unreachable.h"
#include "client/platform/failover.h"
#include "client/test_support/gateway_test_support.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

using testing::Requests;
using testing::Script;
using testing::StartGateway;
using testing::Trusting;

TEST(Platform, CallsAgainstTheGateway) {
  base::fs::TempDir tmp;
  auto gw = StartGateway(tmp);
  ASSERT_TRUE(gw) << gw.error().message();
  // The slashes at the end of the base must be dropped, or the joined paths would begin with more
  // than one.
  Platform p(gw->url + "//", DefaultTransport(Trusting({&*gw})));
  EXPECT_EQ(p.Base(), gw->url);
  const base::Context ctx = base::Background();

  // No key, no Authorization field at all.
  auto anon = p.Do(ctx, "GET", "/v1/account", "", nullptr, nullptr);
  // The call fails, but only after it reached the gateway: the next check reads the recorded
  // request.
  ASSERT_FALSE(anon);
  EXPECT_FALSE(Requests(*gw).back()["header"].contains("Authorization"));
  ASSERT_TRUE(p.Do(ctx, "GET", "/v1/account", "k", nullptr, nullptr));
  EXPECT_EQ(Requests(*gw).back()["header"]["Authorization"], "Bearer k");

  const std::string longText(1000, 'x');
  struct Case {
    std::string name, path;
    int status;
    std::string body, want;
  };
  // The message is the JSON error text if there is one, otherwise the body. In the second row two
  // spaces, 1000 letters and a newline give exactly 300 letters, so the body is trimmed before it
  // is cut; cutting first would leave 298.
  for (const Case& c : std::vector<Case>{
           {"error body", "/v1/install", 409, R"({"error":{"message":"this computer is installed already"}})",
            "this computer is installed already"},
           {"plain text, cut at 300 bytes", "/v1/install", 500, "  " + longText + "\n", longText.substr(0, 300)},
           {"empty body", "/v1/install", 503, "", ""},
           {"error body without a message", "/v1/install", 400, R"({"error":{}})", R"({"error":{}})"},
       }) {
    Script(*gw, {{"path", c.path}, {"status", c.status}, {"body", c.body}});
    auto r = p.Install(ctx, "dev", "a@example.com", "123456", "pc");
    ASSERT_FALSE(r) << c.name;
    auto api = AsAPIError(r.error());
    ASSERT_TRUE(api) << c.name;
    EXPECT_EQ(api->Status, c.status) << c.name;
    EXPECT_EQ(api->Message, c.want) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name << ": the text is the message alone";
    // The status must still be found after a caller has wrapped the error in its own context.
    EXPECT_EQ(statusForPlatformError(r.error().wrap("install")), c.status) << c.name;
  }

  Script(*gw, {{"path", "/v1/signup"}, {"body", R"({"api_key":"sk-only-api-key","recovery_code":"rc"})"}});
  auto signup = p.Signup(ctx, "invite", "alice");
  ASSERT_TRUE(signup) << signup.error().message();
  EXPECT_EQ(signup->Key, "sk-only-api-key");
  // Parsed before comparing, so the order of fields and the spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(std::string(Requests(*gw).back()["body"])),
            (nlohmann::json{{"invite_code", "invite"}, {"account", "alice"}}));
  Script(*gw, {{"path", "/v1/signup"}, {"body", R"({"recovery_code":"rc"})"}});
  EXPECT_EQ(p.Signup(ctx, "invite", "alice").error().message(), "the platform's reply carries no key");

  auto recovered = p.Recover(ctx, "alice", "code");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->Key, "sk-recovered");
  EXPECT_EQ(recovered->RevokedKeys, 2);
  auto merged = p.Merge(ctx, "k", "other");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->To, "acct-main");
  EXPECT_EQ(merged->KeysDisabled, 3);
  EXPECT_DOUBLE_EQ(merged->Gift, 0.25);
  Script(*gw, {{"path", "/v1/account/merge"}, {"body", R"({"earned":1})"}});
  EXPECT_EQ(p.Merge(ctx, "k", "other").error().message(), "the platform's reply names no account");
  EXPECT_EQ(*p.NewRecoveryCode(ctx, "k"), "rc-fresh");
  EXPECT_EQ(statusForPlatformError(p.NewRecoveryCode(ctx, "").error()), 401);

  auto ca = p.CA(ctx, "/ca.pem");
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_EQ(*ca, gw->caPEM);
  // The reply is judged by its content here, and by its status in the "/no-ca" case below.
  Script(*gw, {{"path", "/ca.pem"}, {"body", "just some words"}});
  EXPECT_EQ(p.CA(ctx, "/ca.pem").error().message(), "platform CA: not a certificate");
  EXPECT_EQ(p.CA(ctx, "/no-ca").error().message(), "platform CA: 404 Not Found");
}

TEST(Platform, UnreachableAndRefusedBases) {
  const standin::ClosedPort refusing;
  const std::string dead = "https://" + refusing.addr();
  Platform p(dead, DefaultTransport());
  auto r = p.Do(base::Background(), "GET", "/v1/account", "k", nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它");
  EXPECT_TRUE(r.error().is(base::http::ErrUnreachable)) << "the mark stays for callers further up";
  // No answer came, so there is no API error to read a status from, and the mapping gives 502.
  EXPECT_FALSE(AsAPIError(r.error()));
  EXPECT_EQ(statusForPlatformError(r.error()), 502);

  // The key and the answers' secrets never cross plain http beyond this computer.
  int sent = 0;
  // This transport fails each call and counts it, so `sent` staying 0 shows that the refusal came
  // before the transport.
  Platform plain("http://gateway.example", [&sent](const base::Context&, base::http::ClientRequest) {
    sent++;
    return base::Result<base::http::ClientResponse>(base::Error("sent"));
  });
  auto refused = plain.Do(base::Background(), "GET", "/v1/account", "k", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("网关地址要以 https:// 开头"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(plain.CA(base::Background(), "/ca.pem"));
  EXPECT_EQ(sent, 0);
  Platform local("http://127.0.0.1:1", [&sent](const base::Context&, base::http::ClientRequest) {
    sent++;
    return base::Result<base::http::ClientResponse>(base::Error("sent"));
  });
  // The call fails here too, because the transport returns an error; the count is what shows that
  // the request was let through.
  EXPECT_FALSE(local.Do(base::Background(), "GET", "/v1/account", "k", nullptr, nullptr));
  EXPECT_EQ(sent, 1) << "plain http to this computer is allowed";

  for (const char* ok : {"https://gw.example", "http://127.0.0.1:9000", "http://localhost:9000", "http://[::1]:9000"}) {
    EXPECT_TRUE(checkGatewayAddress(ok)) << ok;
  }
  // A private network address is refused like a public name, since it is not this computer; an
  // address without a scheme is refused too.
  for (const char* bad : {"http://gw.example", "http://10.0.0.1", "ftp://gw.example", "gw.example", ""}) {
    EXPECT_FALSE(checkGatewayAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace client
