// Charging of usage batches: prices, buckets, own use, merges, prepaid records, repeats,
// refusals that leave every file as it was, and a failed save taken back whole.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/log_capture.h"
#include "base/strings.h"
#include "garnock/test_support/controller_testing.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Entries of the account journal by kind, and the request IDs of its "usage" lines.
std::map<std::string, int> kindsOf(const std::string& text) {
  // A line that holds two entries glued together, or one without a kind, makes the parse or the
  // get throw, so a damaged journal fails the test instead of being miscounted.
  std::map<std::string, int> kinds;
  for (std::string_view line : base::Split(text, "\n")) {
    // The text ends in a newline, which leaves an empty last piece.
    if (line.empty()) continue;
    ++kinds[nlohmann::json::parse(line)["entry"]["kind"].get<std::string>()];
  }
  return kinds;
}

std::map<std::string, int> journalKinds(ledgerRig& rig) { return kindsOf(rig.read(".accounts.jsonl")); }

// Balances after the batch. What was spent equals what left gift and purchased plus what was added
// to owed.
struct bucketWant {
  std::string tenant;
  double gift, purchased, owed, spent;
};

// `charged` is the number of records taken into account, not an amount: own use and prepaid
// records count as well. An empty `want` means that no account may have been created.
struct chargeCase {
  std::string name;
  std::function<void(Controller&)> setup;
  std::string batch;
  int64_t charged;
  std::vector<bucketWant> want;
  std::map<std::string, int> kinds;  // journal entries by kind
};

// Runs each case on a fresh ledger, checks the answer, the balances and the journal, then posts
// the same batch again. Unless a case sets other prices, a million input tokens cost 2.
TEST(Usage, WorkedCases) {
  // Makes a setup step that registers ref1 for node n1, valid an hour either side of now, and
  // prices model m at 2 in and 6 out per million.
  auto attested = [](const std::string& cls) {
    return [cls](Controller& c) {
      AttestRecord rec;
      rec.Ref = "ref1";
      rec.Claims.NodeID = "n1";
      rec.Claims.Class = cls;
      rec.Since = c.Now() - base::kHour;
      rec.Until = c.Now() + base::kHour;
      c.attestRefs["ref1"] = rec;
      // Starts from a copy so that the default price stays in place for other models.
      garnock::Prices p = *c.Prices;
      p.Models["m"] = ModelPrice{.InPerM = 2, .OutPerM = 6};
      c.Prices = std::make_shared<garnock::Prices>(p);
    };
  };
  // The first case costs 1 x 2 + 0.5 x 6 = 5. The second multiplies that by 1.5 to 7.5: the factor
  // follows the request's class, confidential, while the attestation need only rank at least as
  // high. With a fixed part, own use is no longer free and pays 2 + 0.5 = 2.5.
  const std::vector<chargeCase> cases = {
      {"cost of tokens in and out", attested("secret"),
       R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1000000,"output_tokens":500000}])", 1,
       {{"alice", 0, 0, 5, 5}}, {{"usage", 1}}},
      {"confidential under a secret attestation", attested("secret"),
       R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1000000,"output_tokens":500000,
            "data_class":"confidential","node_id":"n1","attestation":"ref1"}])",
       1, {{"alice", 0, 0, 7.5, 7.5}}, {{"usage", 1}}},
      {"gift first, then purchased, then debt",
       [](Controller& c) {
         // Two million tokens cost 4: the gift covers 1, the purchased credits 2, and the last 1
         // becomes debt.
         auto& a = c.accountLocked("bob");
         a.Gift = 1;
         a.Purchased = 2;
       },
       R"([{"request_id":"r1","tenant":"bob","model":"x","input_tokens":2000000}])", 1, {{"bob", 0, 0, 1, 4}},
       {{"usage", 1}}},
      {"own use is free", [](Controller& c) { c.owners["n1"] = "carol"; },
       R"([{"request_id":"r1","tenant":"carol","model":"x","input_tokens":1000000,"node_id":"n1"}])", 1,
       {{"carol", 0, 0, 0, 0}}, {{"own-use", 1}}},
      {"own use with a fixed part pays all", [](Controller& c) { c.owners["n1"] = "carol"; },
       R"([{"request_id":"r1","tenant":"carol","model":"x","input_tokens":1000000,"node_id":"n1","fixed":0.5}])", 1,
       {{"carol", 0, 0, 2.5, 2.5}}, {{"usage", 1}}},
      {"platform accounts own each other's nodes",
       [](Controller& c) {
         // n1 belongs to a, and b is listed beside a, so b's request counts as own use. c is not
         // listed and pays 2 on the same node.
         c.owners["n1"] = "a";
         c.PlatformAccounts = {"a", "b"};
       },
       R"([{"request_id":"r1","tenant":"b","model":"x","input_tokens":1000000,"node_id":"n1"},
           {"request_id":"r2","tenant":"c","model":"x","input_tokens":1000000,"node_id":"n1"}])",
       2, {{"b", 0, 0, 0, 0}, {"c", 0, 0, 2, 2}}, {{"own-use", 1}, {"usage", 1}}},
      {"a merge chain is followed to its end",
       [](Controller& c) {
         // The request names x, but the charge lands on z; x and y must stay at zero.
         c.accountLocked("x").MergedInto = "y";
         c.accountLocked("y").MergedInto = "z";
       },
       R"([{"request_id":"r1","tenant":"x","model":"x","input_tokens":1000000}])", 1,
       {{"x", 0, 0, 0, 0}, {"y", 0, 0, 0, 0}, {"z", 0, 0, 2, 2}}, {{"usage", 1}}},
      {"prepaid charges nobody", nullptr,
       R"([{"request_id":"r1","tenant":"dan","model":"x","input_tokens":1000000,"fixed":3,"prepaid":true}])", 1, {},
       {}},
      {"a fixed amount out of range uses up its ID", nullptr,
       R"([{"request_id":"r1","tenant":"eve","model":"x","fixed":-1},
           {"request_id":"r1","tenant":"eve","model":"x","fixed":1},
           {"request_id":"r2","tenant":"eve","model":"x","fixed":2000000000}])",
       0, {}, {}},
      {"the same ID twice in one batch counts once", nullptr,
       R"([{"request_id":"r1","tenant":"eve","model":"x","input_tokens":1000000},
           {"request_id":"r1","tenant":"eve","model":"x","input_tokens":1000000}])",
       1, {{"eve", 0, 0, 2, 2}}, {{"usage", 1}}},
      {"malformed records are dropped", nullptr,
       R"([{"tenant":"eve","model":"x","input_tokens":1},{"request_id":"r1","tenant":"Eve","model":"x"},
           {"request_id":"r2","tenant":"e ve","model":"x"},{"request_id":"r3","tenant":"eve","images":-1}])",
       0, {}, {}},
  };
  for (const chargeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ledgerRig rig;
    if (tc.setup) {
      // Setup steps call accountLocked, which needs mu. The lock ends with this block because the
      // handler behind rig.call takes mu itself.
      std::lock_guard lock(rig.c->mu);
      tc.setup(*rig.c);
    }
    auto w = rig.call("POST", "/v1/usage", tc.batch);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), "{\"charged\":" + std::to_string(tc.charged) + "}\n");
    for (const bucketWant& b : tc.want) {
      SCOPED_TRACE(b.tenant);
      // Fetched by the case's own name, so in the merge case x and y are checked as well as z.
      Account& a = rig.account(b.tenant);
      EXPECT_DOUBLE_EQ(a.Gift, b.gift);
      EXPECT_DOUBLE_EQ(a.Purchased, b.purchased);
      EXPECT_DOUBLE_EQ(a.Owed, b.owed);
      EXPECT_DOUBLE_EQ(a.Spent, b.spent);
    }
    // These are the prepaid, out-of-range and malformed cases. In the out-of-range one, the record
    // with fixed -1 is refused but still uses up r1, so the next r1 with a valid fixed 1 is a
    // repeat and nothing is charged.
    if (tc.want.empty()) {
      EXPECT_TRUE(rig.c->accounts.empty()) << "no account is touched";
    }
    // The whole map is compared, so an extra entry of another kind fails too. Prepaid records
    // leave nothing in this journal.
    EXPECT_EQ(journalKinds(rig), tc.kinds);
    // Every batch is a repeat the second time.
    EXPECT_EQ(rig.call("POST", "/v1/usage", tc.batch).body(), "{\"charged\":0}\n");
  }
}

// One record has to show up in four places: the account's log, the key's spending, the key's last
// use and the tenant's tokens for the day.
TEST(Usage, AUsageEntryCarriesTheRequest) {
  ledgerRig rig;
  rig.c->apiKeys["k1"] = APIKey{.ID = "k1", .Tenant = "alice", .Device = "d"};
  auto w = rig.call("POST", "/v1/usage",
                    R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1200,"output_tokens":300,
                         "images":2,"key_id":"k1"}])");
  ASSERT_EQ(w.status(), 200);
  Account& a = rig.account("alice");
  ASSERT_EQ(a.Log.size(), 1u);
  // Charges are negative: 1200 x 2 / 1,000,000 = 0.0024. Output tokens and images appear in the
  // note but have no price here.
  EXPECT_EQ(a.Log[0], (AccountEntry{.At = rig.now, .Kind = "usage", .Credits = -0.0024, .Model = "m",
                                    .Request = "r1", .Note = "1200 in, 300 out tokens, 2 images", .Key = "k1"}));
  EXPECT_DOUBLE_EQ(rig.c->keySpent["k1"], 0.0024);
  EXPECT_EQ(rig.c->keyLastUsed["k1"], rig.now);
  // Input and output both count, 1200 + 300; images do not.
  EXPECT_EQ(rig.c->tokDay["alice"].Tokens, 1500);
}

// The batch is answered 204 and its ID is not kept, so the same request can still be charged once
// prices are set.
TEST(Usage, WithoutPricesNothingIsRecorded) {
  ledgerRig rig(false);
  auto w = rig.call("POST", "/v1/usage", R"([{"request_id":"r1","tenant":"alice","model":"m"}])");
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(rig.c->chargedLocked().Len(), 0u);
  // The body is checked before the prices are, so a missing price list does not hide a malformed
  // batch.
  EXPECT_EQ(rig.call("POST", "/v1/usage", "{}").status(), 400) << "a bad body is refused all the same";
}

// The ordinary price applies in every case; what differs is whether the node is counted and logged
// as unattested. That happens only when its base clearance is also below the request's class.
TEST(Usage, AConfidentialRequestWithoutAValidAttestationIsBilledAsOrdinary) {
  struct attestCase {
    std::string name, node, ref, trust;
    int64_t unattested;
  };
  // ref1 speaks for n1 only, so it does not help n2. In the last case n2 is an owned node, and
  // with OwnedConfidential set its base clearance already covers confidential, so nothing is
  // counted.
  const std::vector<attestCase> cases = {
      {"unknown reference", "n1", "nope", "", 1},
      {"reference of another node", "n2", "ref1", "", 1},
      {"owned node cleared for confidential", "n2", "nope", "owned", 0},
  };
  for (const attestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ledgerRig rig;
    rig.c->OwnedConfidential = true;
    if (!tc.trust.empty()) rig.c->trust[tc.node] = tc.trust;
    AttestRecord rec;
    rec.Claims.NodeID = "n1";
    rec.Claims.Class = "secret";
    rec.Since = rig.now - base::kHour;
    rec.Until = rig.now + base::kHour;
    rig.c->attestRefs["ref1"] = rec;
    base::log::CapturedDefaultLog log;
    auto w = rig.call("POST", "/v1/usage",
                      R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1000000,"data_class":"confidential","node_id":")" +
                          tc.node + R"(","attestation":")" + tc.ref + R"("}])");
    ASSERT_EQ(w.status(), 200);
    // One million tokens at 2. A valid attestation would have made it 3.
    EXPECT_DOUBLE_EQ(rig.account("alice").Spent, 2) << "multiplier 1";
    EXPECT_EQ(rig.c->unattested[tc.node], tc.unattested);
    // paidClassLocked raises the counter and logs the warning together, so both must match.
    EXPECT_EQ(log.count("confidential request served without a valid attestation; billed as ordinary"),
              tc.unattested);
  }
  // An attestation that ran out before the request was served does not count either.
  ledgerRig rig;
  AttestRecord rec;
  rec.Claims.NodeID = "n1";
  rec.Claims.Class = "confidential";
  // The attestation ran from 03:46:40 to 04:46:40, and the request says it was served at 05:00.
  // Validity is judged at that time, not at the time of the report.
  rec.Since = rig.now - base::kHour * 2;
  rec.Until = rig.now - base::kHour;
  rig.c->attestRefs["ref1"] = rec;
  rig.call("POST", "/v1/usage",
           R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1000000,"data_class":"secret",
                "node_id":"n1","attestation":"ref1","at":"2025-12-06T05:00:00Z"}])");
  // The secret factor would have made this 4.
  EXPECT_DOUBLE_EQ(rig.account("alice").Spent, 2);
}

// Refused and repeated batches leave the spool, the journal and the state file byte for byte.
TEST(Usage, RefusalsChangeNothing) {
  // One accepted charge first puts content into all three files; each refusal is then compared
  // with that content.
  ledgerRig rig;
  ASSERT_EQ(rig.call("POST", "/v1/usage", R"([{"request_id":"r0","tenant":"alice","model":"m","input_tokens":1000000}])")
                .status(),
            200);
  // One record over the limit of 10,000.
  std::string many = "[";
  for (int i = 0; i < 10001; ++i) many += std::string(i ? "," : "") + R"({"request_id":"x)" + std::to_string(i) + R"(","tenant":"bob"})";
  many += "]";
  // The padding is 4 << 20 = 4,194,304 spaces inside an otherwise valid array, so size is the only
  // reason left to refuse it.
  std::string over = R"([{"request_id":"y","tenant":"bob"})" + std::string(4 << 20, ' ') + "]";
  struct refusal {
    std::string name, body;
    int status;
    std::string answer;
  };
  const std::vector<refusal> cases = {
      {"not an array", R"({"request_id":"y","tenant":"bob"})", 400, "bad request\n"},
      {"over 4 MiB", over, 413, "request body too large\n"},
      {"10,001 records", many, 400, "bad request\n"},
      {"a replayed request ID", R"([{"request_id":"r0","tenant":"alice","model":"m","input_tokens":5}])", 200,
       "{\"charged\":0}\n"},
  };
  // The empty suffix reads the state file itself.
  const std::string state = rig.read(""), spool = rig.read(".charged"), journal = rig.read(".accounts.jsonl");
  // If these files were empty, the comparisons below would pass without proving anything.
  ASSERT_FALSE(spool.empty());
  ASSERT_FALSE(journal.empty());
  for (const refusal& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = rig.call("POST", "/v1/usage", tc.body);
    EXPECT_EQ(w.status(), tc.status);
    EXPECT_EQ(w.body(), tc.answer);
    EXPECT_EQ(rig.read(""), state);
    EXPECT_EQ(rig.read(".charged"), spool);
    EXPECT_EQ(rig.read(".accounts.jsonl"), journal);
  }
  // The replay of r0 named 5 tokens instead of a million. The ID alone decides, so neither amount
  // is charged again.
  EXPECT_DOUBLE_EQ(rig.account("alice").Spent, 2);
  EXPECT_EQ(rig.account("bob").Spent, 0);
}

// Goes through real TLS clients, one for each way a caller can be turned away, and leaves the
// accepted gateway until last so that the refused ones can be shown to have created no account.
TEST(Usage, OnlyALiveGatewayCertificateMayReport) {
  testing::tlsRig rig;
  // Without a price list the accepted batch would be answered 204 instead of 200.
  rig.c->Prices = std::make_shared<garnock::Prices>();
  auto gw = rig.member("gateway");
  auto node = rig.member("node");
  auto gone = rig.member("gateway");
  // gone holds a gateway certificate from the same rig; only this entry sets it apart from gw.
  rig.c->revoked[gone.id] = rig.c->Now();
  const std::string batch = R"([{"request_id":"r1","tenant":"alice","model":"m"}])";
  // A status of -1 means that no HTTP response arrived, with the client's error as text.
  auto post = [&](base::http::Client& client) -> std::pair<int, std::string> {
    auto resp = client.Post(base::Background(), rig.url + "/v1/usage", "application/json", batch);
    if (!resp) return {-1, resp.error().message()};
    auto body = resp->ReadAll();
    return {resp->status(), body ? *body : ""};
  };
  // A certificate of another CA, offered to a client that trusts this controller.
  testing::tlsRig other(false);
  auto stranger = other.member("gateway");
  // Keeps this rig's trust settings and swaps in only the foreign certificate. The client
  // therefore accepts the controller, and a refusal has to come from the controller's side.
  base::http::TLSClientConfig tls = rig.self.identity->ClientConfig(pki::ExpectRole("controller"));
  tls.certificate = stranger.identity->ClientConfig(pki::ExpectRole("controller")).certificate;
  base::http::ClientOptions o;
  o.timeout = base::kSecond * 10;
  o.tls = tls;
  base::http::Client strangerClient(std::move(o));
  auto s = post(strangerClient);
  // The refusal may come as a broken connection or as an HTTP 401, so both are accepted.
  EXPECT_TRUE(s.first == -1 || (s.first == 401 && s.second == "client certificate required\n")) << s.first << s.second;

  EXPECT_EQ(post(*node.client), std::make_pair(403, std::string("role node may not call this\n")));
  EXPECT_EQ(post(*gone.client), std::make_pair(403, std::string("identity revoked\n")));
  // Checked before the good post, which creates alice.
  EXPECT_EQ(rig.c->accounts.size(), 0u);
  EXPECT_EQ(post(*gw.client), std::make_pair(200, std::string("{\"charged\":1}\n")));
  // The server is still running, so its accounts are read under mu.
  std::lock_guard lock(rig.c->mu);
  ASSERT_EQ(rig.c->accounts["alice"]->Log.size(), 1u);
  EXPECT_EQ(rig.c->accounts["alice"]->Log[0].By, gw.id) << "the gateway is named as the cause";
}

// A batch whose save fails is taken back whole and answered 500; once the fault clears,
// the gateway's resend is charged exactly once.
TEST(Usage, AFailedSaveUndoesTheBatch) {
  ledgerRig rig;
  // This reference is used up to the end of the test, so the undo has to put the old values back
  // into the same Account object.
  Account& a = rig.account("alice");
  a.Gift = 3;
  // Fills the log so far that the batch's new entries push out the oldest ones, which the undo
  // must then bring back.
  for (int i = 0; i < 200; ++i) a.Log.push_back(AccountEntry{.Kind = "gift", .Note = std::to_string(i)});
  const std::vector<AccountEntry> logBefore = a.Log;
  // Dated the day before, so the charge starts a new day count and the undo has to restore both
  // the date and the 9.
  rig.c->tokDay["alice"] = dayTokens{.Day = "2025-12-05", .Tokens = 9};
  rig.c->apiKeys["k1"] = APIKey{.ID = "k1", .Tenant = "alice"};
  // The records reach each kind of state the undo covers: alice's balance, log, key and day
  // tokens, a new account for bob, and the unattested count of n9.
  const std::string batch = R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1000000,"key_id":"k1"},
      {"request_id":"r2","tenant":"alice","model":"m","input_tokens":1000000,"key_id":"k1"},
      {"request_id":"r3","tenant":"bob","model":"m","input_tokens":1000000,"data_class":"secret","node_id":"n9"}])";
  const std::string folder = rig.dir.Path("state");
  ASSERT_TRUE(base::fs::MkdirAll(folder, 0700));
  rig.c->StatePath = folder + "/s.json";
  // This save succeeds and opens the journal, which is why one usage line is there before the
  // failure.
  ASSERT_EQ(rig.call("POST", "/v1/usage", R"([{"request_id":"r0","tenant":"carl","model":"m"}])").status(), 200);
  ASSERT_TRUE(base::fs::RemoveAll(folder));  // every save fails now; a read-only folder would not stop root
  auto w = rig.call("POST", "/v1/usage", batch);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "could not persist\n");
  EXPECT_DOUBLE_EQ(a.Gift, 3);
  EXPECT_EQ(a.Spent, 0);
  EXPECT_EQ(a.Log, logBefore) << "entries that fell out of the log are back";
  // bob has to be gone, not just back at zero. The check uses count because operator[] would
  // create the entry it looks for.
  EXPECT_EQ(rig.c->accounts.count("bob"), 0u);
  EXPECT_EQ(rig.c->tokDay["alice"], (dayTokens{.Day = "2025-12-05", .Tokens = 9}));
  EXPECT_EQ(rig.c->keySpent.count("k1"), 0u);
  EXPECT_EQ(rig.c->keyLastUsed.count("k1"), 0u);
  EXPECT_EQ(rig.c->unattested.count("n9"), 0u);
  // An ID left here or in the spool would make the resend look like a repeat, and the charge would
  // be lost.
  EXPECT_TRUE(rig.c->legacyCharged.empty());
  EXPECT_FALSE(rig.c->chargedLocked().Get("r1"));

  // The journal stays open on the removed folder's file.
  auto journal = [&] { return kindsOf(*base::fs::ReadFile("/proc/self/fd/" + std::to_string(rig.c->jfile))); };
  EXPECT_EQ(journal(), (std::map<std::string, int>{{"usage", 1}})) << "no line of the failed batch";

  ASSERT_TRUE(base::fs::MkdirAll(folder, 0700));
  w = rig.call("POST", "/v1/usage", batch);
  EXPECT_EQ(w.body(), "{\"charged\":3}\n");
  // alice's two records cost 2 each. Her gift of 3 covers part of the 4, and the remaining 1 is
  // owed.
  EXPECT_DOUBLE_EQ(a.Spent, 4);
  EXPECT_DOUBLE_EQ(a.Owed, 1);
  EXPECT_EQ(rig.c->unattested["n9"], 1);
  EXPECT_TRUE(rig.c->legacyCharged.empty()) << "the IDs are safe in the spool";
  // One line from r0 and three from the resend.
  EXPECT_EQ(journal(), (std::map<std::string, int>{{"usage", 4}}));
  EXPECT_EQ(rig.call("POST", "/v1/usage", batch).body(), "{\"charged\":0}\n");
}

// Gateways posting at once share the change record's syncs: each batch is charged once,
// its journal and daily lines arrive whole (one per record, none glued to another), and a
// controller started on the files holds every answered charge and refuses the resends.
TEST(Usage, ConcurrentBatchesAreEachSavedWholeAndOnce) {
  // The threads only collect answers; balances and files are checked after all of them have been
  // joined.
  ledgerRig rig;
  constexpr int kGateways = 16, kBatches = 4, kRecords = 5;
  // Every gateway has its own tenant and every record its own ID, so a charge that is lost,
  // doubled or booked to the wrong account shows up in a total. Each record costs 2.
  auto body = [](int g, int b) {
    nlohmann::json batch = nlohmann::json::array();
    for (int i = 0; i < kRecords; ++i) {
      batch.push_back({{"request_id", fmt::format("g{}b{}r{}", g, b, i)}, {"tenant", fmt::format("t{}", g)},
                       {"model", "m"}, {"input_tokens", 1000000}});
    }
    return batch.dump();
  };
  ASSERT_EQ(rig.call("POST", "/v1/usage", body(99, 0)).status(), 200);  // the first save is whole
  std::vector<std::thread> gws;
  // Sized before the threads start, and each thread touches only its own list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> answers(kGateways);
  for (int g = 0; g < kGateways; ++g) {
    gws.emplace_back([&, g] {
      for (int b = 0; b < kBatches; ++b) answers[g].push_back(rig.call("POST", "/v1/usage", body(g, b)).body());
      // Sent after this gateway's first batch was answered, so it must be refused even while other
      // gateways are still saving.
      answers[g].push_back(rig.call("POST", "/v1/usage", body(g, 0)).body());  // a resend
    });
  }
  for (auto& t : gws) t.join();
  for (int g = 0; g < kGateways; ++g) {
    std::vector<std::string> want(kBatches, "{\"charged\":5}\n");
    want.push_back("{\"charged\":0}\n");
    EXPECT_EQ(answers[g], want) << g;
    // 2 x 4 batches x 5 records = 40 for each tenant; the resend adds nothing.
    EXPECT_DOUBLE_EQ(rig.c->accounts[fmt::format("t{}", g)]->Spent, 2.0 * kBatches * kRecords) << g;
  }
  // (16 x 4 + 1) x 5 = 325 lines; the extra batch is the one from t99.
  const int lines = (kGateways * kBatches + 1) * kRecords;
  EXPECT_EQ(journalKinds(rig), (std::map<std::string, int>{{"usage", lines}}));
  std::map<std::string, int> daily;
  // Kept in a named string because the pieces from Split are views into it.
  const std::string dailyText = rig.read(".usage.jsonl");
  for (std::string_view line : base::Split(dailyText, "\n")) {
    if (!line.empty()) ++daily[nlohmann::json::parse(line)["tenant"].get<std::string>()];
  }
  EXPECT_EQ(daily.size(), size_t(kGateways + 1));
  // 4 x 5 = 20 lines for each gateway's tenant and 5 for t99.
  for (const auto& [tenant, n] : daily) EXPECT_EQ(n, tenant == "t99" ? kRecords : kBatches * kRecords) << tenant;

  // Has nothing but the files to go on, so it shows what a restart would know. The 40 per tenant
  // must be there, and the last batch of each gateway must be recognised as charged.
  auto again = NewController({});
  again->Now = rig.c->Now;
  again->Prices = rig.c->Prices;
  ASSERT_TRUE(again->LoadState(rig.c->StatePath));
  for (int g = 0; g < kGateways; ++g) {
    EXPECT_DOUBLE_EQ(again->accounts[fmt::format("t{}", g)]->Spent, 2.0 * kBatches * kRecords) << g;
    auto req = base::http::NewRequest("POST", "/v1/usage", body(g, kBatches - 1));
    base::http::ResponseRecorder w(req.get());
    again->Handler()(w, *req);
    EXPECT_EQ(w.body(), "{\"charged\":0}\n") << g;
  }
}

// The IDs of a saved batch that did not reach the spool (a kill in between) come back
// from the state file and are still refused.
TEST(Usage, SavedIDsThatMissedTheSpoolAreStillRefused) {
  ledgerRig rig;
  {
    // Builds by hand the state between the save and the spool write: the charge of 2 and the ID
    // are saved, while the spool has not seen r1.
    std::lock_guard lock(rig.c->mu);
    rig.c->legacyCharged["r1"] = rig.now;
    rig.c->accountLocked("alice").Spent = 2;
    ASSERT_TRUE(rig.c->saveLocked());
  }
  auto again = NewController({});
  again->Now = rig.c->Now;
  again->Prices = rig.c->Prices;
  ASSERT_TRUE(again->LoadState(rig.c->StatePath));
  auto req = base::http::NewRequest("POST", "/v1/usage", R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1000000}])");
  base::http::ResponseRecorder w(req.get());
  again->Handler()(w, *req);
  // The ID has to come from the loaded state file; otherwise alice would pay a second time and
  // stand at 4.
  EXPECT_EQ(w.body(), "{\"charged\":0}\n");
  EXPECT_DOUBLE_EQ(again->accounts["alice"]->Spent, 2);
}

// Charges old at hour 0 and new at hour 71, then prunes at hour 73. old is then past 72 hours and
// dropped, while new is 2 hours old and stays.
TEST(Usage, ChargedIDsAreForgottenAfter72Hours) {
  ledgerRig rig;
  rig.call("POST", "/v1/usage", R"([{"request_id":"old","tenant":"alice","model":"m","input_tokens":1000000}])");
  rig.now = rig.now + base::kHour * 71;
  rig.call("POST", "/v1/usage", R"([{"request_id":"new","tenant":"alice","model":"m","input_tokens":1000000}])");
  rig.now = rig.now + base::kHour * 2;
  {
    // Released at the end of the block, before the handler below needs mu.
    std::lock_guard lock(rig.c->mu);
    rig.c->pruneReconLocked(rig.now);
    EXPECT_FALSE(rig.c->chargedLocked().Get("old"));
    EXPECT_TRUE(rig.c->chargedLocked().Get("new"));
  }
  // Once forgotten, the ID counts as new and is charged again, so repeats are caught only within
  // the 72 hours.
  EXPECT_EQ(rig.call("POST", "/v1/usage", R"([{"request_id":"old","tenant":"alice","model":"m","input_tokens":1000000}])")
                .body(),
            "{\"charged\":1}\n");
}

}  // namespace
}  // namespace garnock
