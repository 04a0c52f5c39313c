// Gateway sites: a name held by the gateway that keeps it fresh, the refusals of a
// registration, and the signed list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "garnock/access/signup_testing.h"
#include "garnock/records/signed_list.h"
#include "pki/certs.h"

namespace garnock {
namespace {

using testing::answer;
using testing::component;
using testing::inProcess;
using testing::tlsRig;

// Over the rig's mutual TLS.
answer send(const tlsRig& rig, const component& as, const std::string& method, const std::string& path,
            std::string body = "") {
  // A failed connection comes back as status -1 with the error text as the body, so no HTTP status
  // a test expects can match it.
  base::http::ClientRequest req;
  req.method = method;
  req.url = rig.url + path;
  req.body = std::move(body);
  auto resp = as.client->Do(base::Background(), std::move(req));
  if (!resp) return {-1, resp.error().message()};
  // At most 1 MiB is asked for; if the read fails, the real status is kept and the body is empty.
  auto b = resp->ReadAll(1 << 20);
  return {resp->status(), b ? *b : ""};
}

// The same request without a network: the handler is called directly and its answer recorded, so
// the rig need not be serving. `as` may be null for a caller that is no member.
answer inside(Controller& c, const component* as, const std::string& method, const std::string& path,
              std::string body = "") {
  const auto h = c.Handler();
  auto req = inProcess(method, path, as, std::move(body));
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  return {w.status(), w.body()};
}

std::string site(const std::string& name, const std::string& url, const std::string& region = "") {
  nlohmann::json o{{"name", name}, {"url", url}};
  // An empty region is left out of the JSON altogether; validSite accepts a site without one.
  if (!region.empty()) o["region"] = region;
  return o.dump();
}

// The list inside an envelope whose signature checks out against `anchors`.
SiteList opened(const std::string& anchors, const std::string& body, SignedRelayList* env = nullptr) {
  SignedRelayList e;
  // EXPECT rather than ASSERT, since ASSERT_* only compiles in a function returning void. After a
  // failure the helper carries on and may return an empty list.
  EXPECT_TRUE(base::json::Decode(body, e)) << body;
  // The signature covers the body's exact text, so the string is verified as it arrived and only
  // then decoded as the list.
  EXPECT_TRUE(pki::VerifyChainSigned(anchors, e.Chain, e.Body, e.Signature));
  SiteList list;
  EXPECT_TRUE(base::json::Decode(e.Body, list)) << e.Body;
  if (env != nullptr) *env = e;
  return list;
}

TEST(Sites, ANameBelongsToTheGatewayThatKeepsItFresh) {
  base::log::CapturedDefaultLog log;
  tlsRig rig(false);
  base::Time now = base::Time::Unix(1'800'000'000);
  // Captured by reference: each later assignment to `now` moves the controller's clock as well.
  rig.c->Now = [&now] { return now; };
  rig.serve();
  // Two gateways of one role differ only in their certificate's ID, which is what registerSite
  // compares.
  const component a = rig.member("gateway"), b = rig.member("gateway"), op = rig.member("operator");
  // Asked as the operator, so that the view still works once gateway `a` has been revoked.
  auto names = [&] {
    std::vector<std::pair<std::string, std::string>> out;  // name, gateway
    for (const Site& s : opened(rig.ca->PEM, send(rig, op, "GET", "/v1/sites").body).Sites) {
      out.emplace_back(s.Name, s.Gateway);
    }
    return out;
  };

  const std::string eu1 = site("eu1", "https://eu1.example.net/", "eu");
  ASSERT_EQ(send(rig, a, "POST", "/v1/sites", site("eu1", "https://eu1.example.net/", "eu")).status, 204);
  SiteList list = opened(rig.ca->PEM, send(rig, a, "GET", "/v1/sites").body);
  ASSERT_EQ(list.Sites.size(), 1u);
  // The stored URL has lost its trailing slash, and the gateway is the ID from the client
  // certificate; the request body names none.
  EXPECT_EQ(list.Sites[0], (Site{.Name = "eu1", .URL = "https://eu1.example.net", .Region = "eu", .Gateway = a.id}));

  answer held = send(rig, b, "POST", "/v1/sites", site("eu1", "https://eu1.example.org"));
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body, "site name held by another gateway\n");
  // 100 s is within the 180 s hold, and the holder's own registration restarts the count.
  now = now + base::kSecond * 100;
  ASSERT_EQ(send(rig, a, "POST", "/v1/sites", eu1).status, 204) << "a refresh";
  // Now 280 s after the first registration but exactly 180 s after the refresh. The hold uses <=
  // and the list drops only what is older than 180 s, so at this instant the name is both refused
  // to `b` and still listed.
  now = now + base::kSecond * 180;
  EXPECT_EQ(send(rig, b, "POST", "/v1/sites", site("eu1", "https://eu1.example.org")).status, 409)
      << "held for 180 s after the last registration";
  EXPECT_EQ(names().size(), 1u);
  // At 181 s both comparisons flip together: the site leaves the list and its name is free for
  // another gateway.
  now = now + base::kSecond * 1;
  EXPECT_TRUE(names().empty()) << "stale sites are not listed";
  ASSERT_EQ(send(rig, b, "POST", "/v1/sites", site("eu1", "https://eu1.example.org")).status, 204);
  EXPECT_EQ(names(), (std::vector<std::pair<std::string, std::string>>{{"eu1", b.id}}));
  EXPECT_EQ(send(rig, a, "POST", "/v1/sites", eu1).status, 409) << "now B holds it";
  // The stale entry was never erased from the map, so the takeover by `b` found the name present
  // and logged nothing; neither did the refresh.
  EXPECT_EQ(log.count("site registered name=eu1"), 1) << "logged for a new name only";

  // Registered out of order on purpose: the list below comes sorted by name, whichever gateway
  // holds each one.
  ASSERT_EQ(send(rig, a, "POST", "/v1/sites", site("de1", "https://de1.example.net")).status, 204);
  ASSERT_EQ(send(rig, b, "POST", "/v1/sites", site("at1", "https://at1.example.net")).status, 204);
  EXPECT_EQ(names(), (std::vector<std::pair<std::string, std::string>>{{"at1", b.id}, {"de1", a.id}, {"eu1", b.id}}));
  // Revoking does not touch the site map; siteList skips revoked gateways each time it is asked.
  // So de1 goes although it was registered a moment ago, while eu1, taken over by `b`, stays.
  ASSERT_EQ(send(rig, op, "POST", "/v1/revoke", nlohmann::json{{"id", a.id}}.dump()).status, 204);
  EXPECT_EQ(names(), (std::vector<std::pair<std::string, std::string>>{{"at1", b.id}, {"eu1", b.id}}))
      << "a revoked gateway's sites leave at once";
}

TEST(Sites, RegistrationRefusals) {
  tlsRig rig(false);
  const component gw = rig.member("gateway");
  const std::string refused = "need name (a-z 0-9 -), url https://<name>.<domain>, region\n";
  const std::string long255 = "https://eu1." + std::string(255 - 16, 'a') + ".net";
  ASSERT_EQ(long255.size(), 255u);
  struct siteCase {
    std::string body;
    int status;
  };
  const std::vector<siteCase> cases = {
      {site("eu1", "https://eu1.example.net/"), 204},
      {site("eu1", "https://eu1.example.net:8443"), 204},
      {site("eu1", long255), 204},
      {site("a", "https://a.example.net", std::string(32, 'r')), 204},
      {site(std::string(32, 'n'), "https://" + std::string(32, 'n') + ".example.net"), 204},
      {site("eu1", "https://eu1.example.net/?a=1"), 400},
      {site("eu1", "https://eu1.example.net/?"), 400},
      {site("eu1", "https://me@eu1.example.net/"), 400},
      {site("eu1", "https://eu1.example.net/v1"), 400},
      {site("eu1", "https://eu1.example.net//"), 400},
      {site("eu1", "https://us1.example.net/"), 400},
      {site("eu1", "https://eu1/"), 400},
      {site("eu1", "http://eu1.example.net/"), 400},
      {site("eu1", long255 + "/"), 400},
      {site("eu1", "eu1.example.net"), 400},
      {site("-eu1", "https://-eu1.example.net"), 400},
      {site("eu1-", "https://eu1-.example.net"), 400},
      {site("Eu1", "https://Eu1.example.net"), 400},
      {site(std::string(33, 'n'), "https://" + std::string(33, 'n') + ".example.net"), 400},
      {site("eu1", "https://eu1.example.net", std::string(33, 'r')), 400},
      {site("eu1", "https://eu1.example.net", "EU"), 400},
      {"[1]", 400},
  };
  for (const siteCase& tc : cases) {
    SCOPED_TRACE(tc.body);
    answer a = inside(*rig.c, &gw, "POST", "/v1/sites", tc.body);
    EXPECT_EQ(a.status, tc.status);
    // "[1]" already fails to decode as a site; the other refused bodies decode and are turned down
    // by validSite, with its own text.
    if (tc.status == 400) {
      EXPECT_EQ(a.body, tc.body == "[1]" ? "bad request\n" : refused);
    }
  }
  // The third row was the last one accepted for eu1. The refusals after it left the map as it was.
  EXPECT_EQ(rig.c->sites.at("eu1").site.URL, long255) << "the last accepted URL of eu1";
}

TEST(Sites, TheListIsSignedForTenMinutes) {
  tlsRig rig(false);
  const base::Time t0 = base::Time::Unix(1'800'000'000);
  rig.c->Now = [t0] { return t0; };
  const component gw = rig.member("gateway"), op = rig.member("operator");
  // An empty list is still signed, and "sites" is then an empty array, not a missing member.
  // 1,800,000,000 is 08:00:00 UTC, and the expiry lies ten minutes on.
  EXPECT_EQ(base::json::Canonical(opened(rig.ca->PEM, inside(*rig.c, &op, "GET", "/v1/sites").body).ToJSON()),
            R"({"issued":"2027-01-15T08:00:00Z","expires":"2027-01-15T08:10:00Z","sites":[]})");
  for (const char* name : {"b1", "a1", "c1"}) {
    ASSERT_EQ(inside(*rig.c, &gw, "POST", "/v1/sites", site(name, std::string("https://") + name + ".example.net"))
                  .status,
              204);
  }

  SignedRelayList env;
  SiteList list = opened(rig.ca->PEM, inside(*rig.c, &op, "GET", "/v1/sites").body, &env);
  EXPECT_TRUE(env.Chain.empty()) << "a single-tier CA signs alone";
  EXPECT_EQ(list.Issued, t0);
  EXPECT_EQ(list.Expires, t0 + base::kMinute * 10);
  ASSERT_EQ(list.Sites.size(), 3u);
  EXPECT_EQ(list.Sites[0].Name, "a1");
  EXPECT_EQ(list.Sites[2].Name, "c1");

  // Under an intermediate the chain travels along and leads to the offline root.
  rig.c->CA = testing::twoTierCA(rig.dir.Path("two-tier"));
  auto root = base::fs::ReadFile(rig.dir.Path("two-tier/root.pem"));
  ASSERT_TRUE(root);
  // The site map does not depend on the CA and the clock stands still, so the same three sites
  // return under the new signer.
  list = opened(*root, inside(*rig.c, &op, "GET", "/v1/sites").body, &env);
  EXPECT_FALSE(env.Chain.empty());
  EXPECT_EQ(list.Sites.size(), 3u);
  EXPECT_FALSE(pki::VerifyChainSigned(rig.ca->PEM, env.Chain, env.Body, env.Signature)) << "not under the old CA";

  // Without a CA there is nothing to sign with: the body travels alone.
  rig.c->CA = nullptr;
  // Decoded by hand, since opened() insists on a valid signature.
  ASSERT_TRUE(base::json::Decode(inside(*rig.c, nullptr, "GET", "/v1/sites").body, env));
  EXPECT_TRUE(env.Signature.empty());
  EXPECT_TRUE(base::json::Decode(env.Body, list));
  EXPECT_EQ(list.Sites.size(), 3u);
}

}  // namespace
}  // namespace garnock
