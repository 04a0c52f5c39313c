#include "testing/ledger/ledger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/pem.h"
#include "base/http/client.h"
#include "pki/verifier.h"
#include "testing/ledger/tls_testing.h"
#include "testing/standin/child.h"

namespace {

int postStatus(base::http::Client& c, const std::string& url, const std::string& body) {
  auto resp = c.Post(base::Context(), url, "application/json", body);
  EXPECT_TRUE(resp);
  if (!resp) return 0;
  (void)resp->ReadAll();
  return resp->status();
}

TEST(LedgerStandin, FailsTheNextPostsWhenToldThenRecords) {
  auto ledger = standin::Start(LEDGER_STANDIN, {"-status", "503", "-count", "1"});
  ASSERT_TRUE(ledger) << ledger.error().message();
  base::http::Client c;
  const std::string url = ledger->url + "/v1/attestations";
  EXPECT_EQ(postStatus(c, url, R"({"n":1})"), 503);
  EXPECT_EQ(postStatus(c, url, R"({"n":2})"), 200);
  EXPECT_EQ(postStatus(c, ledger->url + "/standin/fail", R"({"status":409,"count":2})"), 204);
  EXPECT_EQ(postStatus(c, url, R"({"n":3})"), 409);
  EXPECT_EQ(postStatus(c, url, R"({"n":4})"), 409);
  EXPECT_EQ(postStatus(c, url, R"({"n":5})"), 200);

  auto got = c.Get(base::Context(), ledger->url + "/standin/received");
  ASSERT_TRUE(got);
  auto j = nlohmann::json::parse(*got->ReadAll());
  EXPECT_EQ(j["posts"], 5);
  ASSERT_EQ(j["received"].size(), 2u);
  EXPECT_EQ(j["received"][0]["n"], 2);
  EXPECT_EQ(j["received"][1]["n"], 5);
}

TEST(LedgerStandin, MutualTLSAdmitsNodesOnly) {
  standin::ledger::TLSFiles tls;
  auto ledger = standin::Start(LEDGER_STANDIN, tls.args);
  ASSERT_TRUE(ledger) << ledger.error().message();
  const std::string url = "https://127.0.0.1:" + std::to_string(ledger->port) + "/v1/attestations";

  // The node checks that it reached a ledger; the ledger that a node called.
  auto node = tls.identity("node")->HTTPClient(pki::ExpectRole("ledger"));
  EXPECT_EQ(postStatus(*node, url, R"({"n":1})"), 200);
  auto wantsController = tls.identity("node")->HTTPClient(pki::ExpectRole("controller"));
  EXPECT_FALSE(wantsController->Post(base::Context(), url, "application/json", "{}"));
  auto gateway = tls.identity("gateway")->HTTPClient(pki::ExpectRole("ledger"));
  EXPECT_FALSE(gateway->Post(base::Context(), url, "application/json", "{}")) << "only nodes post receipts";

  // The stand-in serves only a ledger's certificate.
  auto other = tls.identity("node");
  EXPECT_FALSE(standin::ledger::MutualTLS(base::crypto::PEMEncode("CERTIFICATE", other->Cert()->leaf.der()), other->Key(),
                                          tls.ca->PEM));
}

}  // namespace
