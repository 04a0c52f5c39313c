#include "testing/ledger/ledger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/pem.h"
#include "base/http/client.h"
#include "pki/verifier.h"
#include "testing/ledger/tls_testing.h"
#include "testing/standin/child.h"

namespace {

// Gives the status for any answer, error statuses included. Failing to get an answer fails the
// test and returns 0, which no expected status equals.
int postStatus(base::http::Client& c, const std::string& url, const std::string& body) {
  auto resp = c.Post(base::Context(), url, "application/json", body);
  EXPECT_TRUE(resp);
  if (!resp) return 0;
  (void)resp->ReadAll();
  return resp->status();
}

// The start flags cover the first post and the steering call covers posts three and four, so posts
// two and five get through.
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
  // Failed posts are counted too, while the call to /standin/fail is not: five posts, two of them
  // kept.
  EXPECT_EQ(j["posts"], 5);
  ASSERT_EQ(j["received"].size(), 2u);
  EXPECT_EQ(j["received"][0]["n"], 2);
  EXPECT_EQ(j["received"][1]["n"], 5);
}

// Parses without exceptions, so an answer that is not JSON gives a discarded value instead of
// ending the test. This lets callers check an error status and ignore the result.
nlohmann::json getJSON(base::http::Client& c, const std::string& url, int want = 200) {
  auto resp = c.Get(base::Context(), url);
  EXPECT_TRUE(resp) << url;
  if (!resp) return nullptr;
  auto body = resp->ReadAll();
  EXPECT_EQ(resp->status(), want) << url << ": " << *body;
  return nlohmann::json::parse(*body, nullptr, false);
}

// The ID is pasted in unescaped, so it must hold no quotes or backslashes. Tests vary the input
// tokens to tell records apart; the output tokens stay 2.
std::string receipt(const std::string& id, int in) {
  return R"({"receipt":{"request_id":")" + id + R"(","node_id":"n1","input_tokens":)" + std::to_string(in) +
         R"(,"output_tokens":2,"time":"2025-12-06T05:46:40Z"},"public_key":"","signature":""})";
}

TEST(LedgerStandin, ListsRecordsAndDisputesFromTheirCursorsUntilReset) {
  auto ledger = standin::Start(LEDGER_STANDIN, {});
  ASSERT_TRUE(ledger) << ledger.error().message();
  base::http::Client c;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(postStatus(c, ledger->url + "/v1/attestations", receipt("r" + std::to_string(i), i)), 200);
  // Valid JSON without a receipt is accepted but makes no record, so size stays 3 below after four
  // posts.
  EXPECT_EQ(postStatus(c, ledger->url + "/v1/attestations", R"({"not":"a receipt"})"), 200);
  EXPECT_EQ(postStatus(c, ledger->url + "/standin/dispute", R"({"request_id":"r1","node_id":"n1"})"), 204);
  EXPECT_EQ(postStatus(c, ledger->url + "/standin/dispute", R"({"node_id":"n1"})"), 400);

  // One limit cuts both lists: record 1 of three is returned and next points at 2, while the
  // single dispute brings dnext to 1.
  EXPECT_EQ(getJSON(c, ledger->url + "/v1/records?from=1&dfrom=0&limit=1"), nlohmann::json::parse(R"({
      "records":[{"index":1,"request_id":"r1","node_id":"n1","input_tokens":1,"output_tokens":2,
                  "time":"2025-12-06T05:46:40Z"}],"next":2,"size":3,
      "disputes":[{"index":0,"request_id":"r1","node_id":"n1"}],"dnext":1,"dsize":1})"));
  // Without a limit the rest is listed. The dispute cursor already equals the size, so the list is
  // an empty array, not null, and dnext stays put.
  auto rest = getJSON(c, ledger->url + "/v1/records?from=2&dfrom=1");
  EXPECT_EQ(rest["records"].size(), 1u);
  EXPECT_EQ(rest["next"], 3);
  EXPECT_EQ(rest["disputes"], nlohmann::json::array());
  EXPECT_EQ(rest["dnext"], 1);

  EXPECT_EQ(postStatus(c, ledger->url + "/standin/fail", R"({"route":"GET /v1/records","status":503,"count":1})"), 204);
  // A route other than the two that can fail is refused, so a mistyped steering call shows up at
  // once.
  EXPECT_EQ(postStatus(c, ledger->url + "/standin/fail", R"({"route":"GET /v1/other","status":503,"count":1})"), 400);
  getJSON(c, ledger->url + "/v1/records", 503);
  EXPECT_EQ(getJSON(c, ledger->url + "/v1/records")["size"], 3) << "one failure, as told";
  EXPECT_EQ(postStatus(c, ledger->url + "/v1/attestations", receipt("r9", 9)), 200) << "receipts were not told to fail";

  EXPECT_EQ(postStatus(c, ledger->url + "/standin/reset", ""), 204);
  // Cursors from before the reset come back unchanged next to sizes of 0, which is how a reader
  // can notice that the ledger started over.
  EXPECT_EQ(getJSON(c, ledger->url + "/v1/records?from=5&dfrom=1"), nlohmann::json::parse(R"({
      "records":[],"next":5,"size":0,"disputes":[],"dnext":1,"dsize":0})"));
}

TEST(LedgerStandin, MutualTLSAdmitsNodesToPostAndTheControllerToRead) {
  standin::ledger::TLSFiles tls;
  auto ledger = standin::Start(LEDGER_STANDIN, tls.args);
  ASSERT_TRUE(ledger) << ledger.error().message();
  const std::string base = "https://127.0.0.1:" + std::to_string(ledger->port);
  const std::string url = base + "/v1/attestations";

  // The node checks that it reached a ledger; the ledger that a node called.
  auto node = tls.identity("node")->HTTPClient(pki::ExpectRole("ledger"));
  EXPECT_EQ(postStatus(*node, url, receipt("r1", 1)), 200);
  // Here the client is the one to refuse: the server presents a ledger certificate while this node
  // expects a controller, so Post returns an error and no status.
  auto wantsController = tls.identity("node")->HTTPClient(pki::ExpectRole("controller"));
  EXPECT_FALSE(wantsController->Post(base::Context(), url, "application/json", "{}"));
  // A gateway certificate comes from the same CA but its role is not admitted, so the connection
  // fails and there is no 403 to read.
  auto gateway = tls.identity("gateway")->HTTPClient(pki::ExpectRole("ledger"));
  EXPECT_FALSE(gateway->Post(base::Context(), url, "application/json", "{}")) << "only nodes post receipts";

  auto controller = tls.identity("controller")->HTTPClient(pki::ExpectRole("ledger"));
  EXPECT_EQ(getJSON(*controller, base + "/v1/records")["size"], 1);
  // Node and controller both pass the handshake, so a wrong role is refused per route and arrives
  // as an ordinary 403.
  EXPECT_EQ(postStatus(*controller, url, receipt("r2", 1)), 403) << "the controller posts no receipts";
  getJSON(*node, base + "/v1/records", 403);

  // The stand-in serves only a ledger's certificate.
  auto other = tls.identity("node");
  // Key, certificate and CA belong together here, which leaves the role "node" as the reason for
  // the failure.
  EXPECT_FALSE(standin::ledger::MutualTLS(base::crypto::PEMEncode("CERTIFICATE", other->Cert()->leaf.der()), other->Key(),
                                          tls.ca->PEM));
}

}  // namespace
