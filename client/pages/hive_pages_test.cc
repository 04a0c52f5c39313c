// The hive console pages and the relays of briefings and approvals, through the page server
// and its guard, with the gateway stand-in on plain http on this computer as the dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/test_support/gateway_test_support.h"
#include "client/test_support/page_server_rig.h"

namespace client {
namespace {

using nlohmann::json;
using testing::Reply;

class HivePages : public testing::PageServer {
 protected:
  // The dispatcher on plain http (allowed on this computer), so its record can be read.
  testing::Gateway& dispatcher() {
    if (plain.url.empty()) {
      auto g = testing::StartPlainGateway();
      EXPECT_TRUE(g);
      plain = std::move(*g);
      server->platform->SetBase(plain.url);
    }
    return plain;
  }
  json asked(const std::string& path) {
    json out = json::array();
    for (const auto& q : testing::Requests(dispatcher())) {
      if (q["path"] == path) out.push_back(q);
    }
    return out;
  }
  testing::Gateway plain;
};

constexpr std::string_view kPreviewPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
    "media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; "
    "sandbox allow-scripts";

TEST_F(HivePages, ConsolePagesNeedTheKeyAndCarryTheClientsScript) {
  Reply out = call("GET", "/console/hive?x=1");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header.Get("Location"), "/chat/?then=%2Fconsole%2Fhive%3Fx%3D1");
  EXPECT_EQ(call("GET", "/console/agents").header.Get("Location"), "/chat/?then=%2Fconsole%2Fagents");

  ASSERT_TRUE(store->SetKey("sk-user"));
  Reply hive = call("GET", "/console/hive");
  EXPECT_EQ(hive.status, 200);
  EXPECT_EQ(hive.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(hive.header.Get("Set-Cookie"), "tamsel_session=" + server->session() + "; Path=/; HttpOnly; SameSite=Strict");
  const size_t first = hive.body.find("<script");
  EXPECT_EQ(hive.body.substr(first, 58), "<script src=\"/console/embed.js\"></script>\n<script src=\"/co");
  EXPECT_LT(first, hive.body.find("hivecrypto.js"));

  // Desktop mode: the script hands notifications to the desktop.
  server->OnNotify = [](const std::string&, const std::string&) {};
  EXPECT_NE(call("GET", "/console/agents").body.find("<script src=\"/console/embed.js?notify=app\"></script>\n<script"),
            std::string::npos);
}

TEST_F(HivePages, PreviewFilesAndRedirects) {
  Reply preview = call("GET", "/console/preview.html");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header.Get("Content-Security-Policy"), kPreviewPolicy);
  EXPECT_EQ(preview.header.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_NE(preview.body.find("preview-ready"), std::string::npos);

  for (const char* f : {"style.css", "try.css", "hive.css", "logo.svg", "hivecrypto.js", "vault.js", "library.js",
                        "hive.js", "agents.js", "embed.js"}) {
    Reply r = call("GET", std::string("/console/") + f);
    EXPECT_EQ(r.status, 200) << f;
    EXPECT_FALSE(r.body.empty()) << f;
    EXPECT_NE(r.header.Get("Content-Security-Policy"), kPreviewPolicy) << f;
  }
  EXPECT_EQ(call("GET", "/console/").header.Get("Location"), "/#/account");
  EXPECT_EQ(call("GET", "/console/try").header.Get("Location"), "/chat/");
  EXPECT_EQ(call("GET", "/console/hive.html").status, 404) << "the pages come only prepared";
}

TEST_F(HivePages, BriefingsAndApprovalsGoToTheDispatcherWithTheKey) {
  const json empty = json::parse(R"({"briefings":[],"approvals":[]})");
  dispatcher();
  EXPECT_EQ(asJSON(get("/api/hive/briefings")), empty) << "signed out";
  EXPECT_EQ(asJSON(get("/api/hive/approvals")), empty);
  EXPECT_TRUE(testing::Requests(plain).empty());

  ASSERT_TRUE(store->SetKey("sk-user"));
  testing::Script(plain, {{"path", "/hive/v1/briefings"}, {"status", 200}, {"body", R"({"briefings":[{"id":"b1"}]})"}});
  Reply got = get("/api/hive/briefings");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"briefings":[{"id":"b1"}]})");
  json q = asked("/hive/v1/briefings");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["method"], "GET");
  EXPECT_EQ(q[0]["query"], "unread=1");
  EXPECT_EQ(q[0]["header"]["Authorization"], "Bearer sk-user");

  // A POST forwards its first 16 KiB; the gateway's error status comes back as it is.
  const std::string body = "{\"note\":\"" + std::string(20 << 10, 'n') + "\"}";
  testing::Script(plain, {{"path", "/hive/v1/approvals/a1/resolve"}, {"status", 404}, {"body", R"({"error":"gone"})"}});
  Reply resolved = call("POST", "/api/hive/approvals/a1/resolve", page(), body);
  EXPECT_EQ(resolved.status, 404);
  EXPECT_EQ(resolved.body, R"({"error":"gone"})");
  q = asked("/hive/v1/approvals/a1/resolve");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["body"], body.substr(0, 16384));
  EXPECT_EQ(q[0]["header"]["Content-Type"], "application/json");

  // The ID stays one segment: nothing in it reaches another gateway path with the key.
  ASSERT_EQ(call("POST", "/api/hive/approvals/a%2F..%2Fb%3Fx%23y/resolve", page(), "{}").status, 404);
  ASSERT_EQ(call("POST", "/api/hive/briefings/../read", page(), "{}").status, 404) << "cleaned by the router";
  ASSERT_EQ(call("POST", "/api/hive/briefings/%2E%2E/read", page(), "{}").status, 404);
  json all = testing::Requests(plain);
  EXPECT_EQ(all[all.size() - 2]["raw_path"], "/hive/v1/approvals/a%2F%2E%2E%2Fb%3Fx%23y/resolve");
  EXPECT_EQ(all.back()["raw_path"], "/hive/v1/briefings/%2E%2E/read");

  // The answer is cut at 1 MiB.
  testing::Script(plain, {{"path", "/hive/v1/approvals"}, {"status", 200}, {"body", std::string((1 << 20) + 10, 'x')}});
  Reply big = get("/api/hive/approvals");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), size_t(1) << 20);
}

TEST_F(HivePages, AnAwayOrPlainDispatcherShowsNothing) {
  ASSERT_TRUE(store->SetKey("sk-user"));
  dispatcher();
  const json empty = json::parse(R"({"briefings":[],"approvals":[]})");
  // A dispatcher that holds its answer past the 8 seconds: until the page server has gone.
  testing::Script(plain, {{"path", "/hive/v1/approvals"}, {"status", 200}, {"body", "{}"}, {"hold", true}});
  EXPECT_EQ(asJSON(get("/api/hive/approvals")), empty);

  // The key never goes over plain http to another computer.
  server->platform->SetBase("http://192.0.2.1:9");
  Reply plainOut = get("/api/hive/briefings");
  EXPECT_EQ(plainOut.status, 502);
  EXPECT_NE(message(plainOut).find("https://"), std::string::npos);
}

}  // namespace
}  // namespace client
