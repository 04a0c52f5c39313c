// Reconciliation with the receipt ledger: readings fed page by page on a moved clock, the
// fetch against the ledger stand-in, and the loop saving what a reading changed before it
// failed.
#include "garnock/ledger/reconcile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "base/strings.h"
#include "garnock/test_support/ledger_testing.h"
#include "testing/ledger/ledger.h"

namespace garnock {
namespace {

// Settlement notes show just the first 12 characters, 0123456789ab here, while the log and journal
// lines carry all 32.
const std::string kNode = "0123456789abcdef0123456789abcdef";
constexpr base::Duration kDay = base::kHour * 24;

// Size and DSize are set to the cursors the page hands back, so a page built here looks like the
// end of a ledger that has not shrunk. A case about a shrunk ledger lowers Size itself.
ledgerPage page(std::vector<ledgerRecord> records, uint64_t next, std::vector<ledgerDispute> disputes = {},
                int64_t dnext = 0) {
  return {.Records = std::move(records), .Next = next, .Disputes = std::move(disputes), .DNext = dnext,
          .Size = next, .DSize = dnext};
}

// The default counts equal those of charge(), so a record and a charge with the same ID match
// unless the case changes a number.
ledgerRecord rec(const std::string& id, int64_t in = 1000, int64_t out = 20, const std::string& node = kNode) {
  return {.RequestID = id, .NodeID = node, .InputTokens = in, .OutputTokens = out};
}

// A billing controller with a ledger configured, whose node is alice's (of "uni"), and a
// ledger that answers the pages queued for it; once they run out it has nothing new.
struct reconRig {
  reconRig() {
    // read() hands ReconcileOnce its own fetch, so the readings here do not ask this address;
    // .invalid is a reserved name that does not resolve.
    c.LedgerURL = "https://ledger.invalid";
    c.owners[kNode] = "alice";
    // The span starts a day before the rig's clock, so work charged at the start time falls inside
    // it and the expected journal lines name uni.
    c.orgSpans = {{.Account = "alice", .Org = "uni", .From = rig.now - kDay}};
    rig.account("bob").Purchased = 100;
  }

  // Goes through the usage endpoint, so a waiting record meets its charge the way a reported one
  // would. A failed ASSERT here ends this function, not the case that called it.
  void charge(const std::string& id, int64_t in = 1000, int64_t out = 20) {
    const std::string body = R"([{"request_id":")" + id + R"(","tenant":"bob","model":"m","node_id":")" + kNode +
                             R"(","input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
                             std::to_string(out) + "}]";
    ASSERT_EQ(rig.call("POST", "/v1/usage", body).body(), "{\"charged\":1}\n");
  }
  // One reading may fetch several times: it takes the queued pages in order until one brings
  // nothing new or is an error, and asked keeps the cursor pair of each fetch. The cursors live in
  // the controller, so a second read() resumes where the first stopped.
  reconcileRun read() {
    return c.ReconcileOnce(base::Background(), [this](const base::Context&, uint64_t next, int64_t dnext) {
      asked.emplace_back(next, dnext);
      // Echoing both cursors moves nothing and keeps Size equal to the cursor, so the reading ends
      // here and does not start over.
      if (pages.empty()) return base::Result<ledgerPage>(page({}, next, {}, dnext));
      auto p = std::move(pages.front());
      pages.pop_front();
      return p;
    });
  }
  Earning& earning() {
    Account& a = rig.account("alice");
    EXPECT_EQ(a.Pending.size(), 1u);
    // EXPECT_EQ does not stop the test, and front() on an empty container is undefined, so a blank
    // earning takes the missing one's place.
    if (a.Pending.empty()) a.Pending.emplace_back();
    return a.Pending.front();
  }

  // Must stay above c: members are initialized in the order they are declared, and c is bound to
  // *rig.c.
  testing::ledgerRig rig;
  Controller& c = *rig.c;
  std::deque<base::Result<ledgerPage>> pages;
  std::vector<std::pair<uint64_t, int64_t>> asked;
  base::log::CapturedDefaultLog log;
};

TEST(Reconcile, Cases) {
  struct reconCase {
    std::string name;
    std::function<void(reconRig&)> run;
  };
  const std::vector<reconCase> cases = {
      {"a record before its charge, then again, then alone for 72 hours",
       [](reconRig& r) {
         r.pages.push_back(page({rec("r1")}, 1));
         EXPECT_TRUE(r.read().changed);
         EXPECT_EQ(r.c.ahead.count("r1"), 1u);
         r.charge("r1");
         EXPECT_EQ(r.earning().VerifiedRequests, 1) << "the charge settles the waiting record";
         EXPECT_TRUE(r.c.ahead.empty());
         // Settling drops the request's entry here too, which is why the same receipt, read again
         // below, finds no charge and waits.
         EXPECT_TRUE(r.c.earnReq.empty());
         r.pages.push_back(page({rec("r1")}, 2));
         r.read();
         EXPECT_EQ(r.c.ahead.count("r1"), 1u) << "its charge is gone, so it waits";
         // One second short of 72 hours after the second reading, so the reaper must leave the
         // record waiting and write no line. The two seconds added below cross the limit.
         r.rig.now = r.rig.now + kDay * 3 - base::kSecond;
         r.c.Reap();
         EXPECT_EQ(r.rig.read(".recon.jsonl"), "");
         r.rig.now = r.rig.now + base::kSecond * 2;
         r.c.Reap();
         EXPECT_TRUE(r.c.ahead.empty());
         // The day is that of the reading, and the time is when the wait was given up: 05:46:40 on
         // the 6th plus three days and one second is 2025-12-09T05:46:41Z.
         EXPECT_EQ(r.rig.read(".recon.jsonl"),
                   R"({"kind":"ledger_only","day":"2025-12-06","node":")" + kNode +
                       R"(","org":"uni","ledger_only":1,"at":"2025-12-09T05:46:41Z"})"
                       "\n");
         EXPECT_NE(r.rig.read("").find("\"ledger_next\": 2"), std::string::npos) << "the reaper saved its line's change";
       }},
      {"an early record of a node without owner is not kept; a dispute is",
       [](reconRig& r) {
         r.pages.push_back(page({rec("r1", 1, 1, "stranger")}, 1, {{.RequestID = "r2", .NodeID = "stranger"}}, 1));
         r.read();
         EXPECT_EQ(r.c.ahead.count("r1"), 0u);
         EXPECT_TRUE(r.c.ahead.at("r2").Dispute);
       }},
      {"a dispute replaces a record, a second record does not",
       [](reconRig& r) {
         r.pages.push_back(page({rec("r1"), rec("r2")}, 2));
         // Both waiting records get a rival: r2 a record with 5/5, which is ignored, and r1 a
         // dispute, which takes the record's place.
         r.pages.push_back(page({rec("r2", 5, 5)}, 3, {{.RequestID = "r1", .NodeID = kNode}}, 1));
         r.read();
         // The third fetch, from (3, 1), finds nothing new and ends the reading.
         EXPECT_EQ(r.asked, (std::vector<std::pair<uint64_t, int64_t>>{{0, 0}, {2, 0}, {3, 1}}));
         EXPECT_EQ(r.c.ahead.at("r2").Out, 20) << "the first record stays";
         r.charge("r1");
         r.charge("r2");
         // Both charges are 1000/20 and share one earning. Had the 5/5 record replaced the first
         // one of r2, this would be 2 disputed and 0 verified.
         EXPECT_EQ(r.earning().DisputedRequests, 1);
         EXPECT_EQ(r.earning().VerifiedRequests, 1);
         EXPECT_EQ(r.log.count("earning disputed request=r1"), 1);
         // A dispute carries no token counts, hence 0/0 on the receipt side.
         EXPECT_EQ(r.log.count("dispute=true usage_in_out=1000/20 receipt_in_out=0/0"), 1);
       }},
      {"counts that differ dispute the request",
       [](reconRig& r) {
         r.charge("r1");
         r.pages.push_back(page({rec("r1", 1000, 21)}, 1));
         r.read();
         EXPECT_EQ(r.earning().DisputedRequests, 1);
         // The whole amount of the request is disputed, not the share of the one extra token:
         // 0.0014 is also what a matching 1000/20 request earns in the cases below.
         EXPECT_DOUBLE_EQ(r.earning().Disputed, 0.0014);
         EXPECT_EQ(r.earning().VerifiedRequests, 0);
         // dispute=false tells a mismatch of counts from a dispute the ledger itself sent.
         EXPECT_EQ(r.log.count("earning disputed request=r1 node=" + kNode + " ledger_node=" + kNode +
                               " dispute=false usage_in_out=1000/20 receipt_in_out=1000/21"),
                   1);
       }},
      {"an empty first page marks the ledger read and changes nothing",
       [](reconRig& r) {
         const reconcileRun run = r.read();
         EXPECT_FALSE(run.changed);
         EXPECT_FALSE(run.err);
         // The time moves even though no cursor did: the reaper holds due earnings when the last
         // good reading is too old, so a quiet ledger must still count as read.
         EXPECT_EQ(r.c.ledgerSynced, r.rig.now);
         EXPECT_EQ(r.rig.read(""), "") << "no state file was written";
       }},
      {"a ledger smaller than the cursor is read again from the start",
       [](reconRig& r) {
         r.c.ledgerNext = 50;
         r.c.ledgerDNext = 4;
         ledgerPage shrunk = page({}, 50, {}, 4);
         // Only the record count falls below its cursor (10 against 50); DSize stays at 4. That
         // alone sends both cursors back to 0.
         shrunk.Size = 10;
         r.pages.push_back(shrunk);
         r.pages.push_back(page({rec("r1")}, 1));
         EXPECT_TRUE(r.read().changed);
         EXPECT_EQ(r.asked, (std::vector<std::pair<uint64_t, int64_t>>{{50, 4}, {0, 0}, {1, 0}}));
         EXPECT_EQ(r.log.count("ledger is behind the reconciliation cursor; starting over cursor=50 ledger_size=10"),
                   1);
         EXPECT_EQ(r.c.ledgerNext, 1u);
       }},
      {"pages read before a failure stay read and count as changed",
       [](reconRig& r) {
         r.pages.push_back(page({rec("r1")}, 1));
         r.pages.push_back(base::Error("ledger: 503 Service Unavailable"));
         const reconcileRun run = r.read();
         // The change is reported along with the error, so a caller can save the first page's
         // work; the next reading then goes on from 1.
         EXPECT_TRUE(run.changed);
         ASSERT_TRUE(run.err);
         EXPECT_EQ(run.err->message(), "ledger: 503 Service Unavailable");
         EXPECT_EQ(r.c.ledgerNext, 1u);
       }},
      {"without a state file receipts match, but no lines are kept",
       [](reconRig& r) {
         r.c.StatePath.clear();
         r.charge("r1");
         r.pages.push_back(page({rec("r1")}, 1));
         r.read();
         EXPECT_EQ(r.earning().VerifiedRequests, 1);
         r.rig.now = r.rig.now + kDay * 8;
         // The clock has jumped 8 days, so this empty reading is needed to make the ledger fresh
         // again; without it the reaper would hold the earning.
         r.read();
         r.c.Reap();
         EXPECT_DOUBLE_EQ(r.rig.account("alice").Earned, 0.0014);
         // Lines are not queued in memory for later either, and readRecon below succeeds with
         // nothing to hand over.
         EXPECT_TRUE(r.c.heldRecon.empty());
         int lines = 0;
         EXPECT_TRUE(r.c.readRecon([&](const ReconLine&) { ++lines; }));
         EXPECT_EQ(lines, 0);
       }},
      {"a failing ledger holds due earnings until a page is read again",
       [](reconRig& r) {
         r.charge("r1");
         // Same node and day as r1, so both requests share one pending earning; no receipt for r2
         // follows.
         r.charge("r2", 5, 5);
         r.pages.push_back(page({rec("r1")}, 1));
         r.read();
         r.rig.now = r.rig.now + kDay * 8;
         r.pages.push_back(base::Error("ledger: 503 Service Unavailable"));
         EXPECT_TRUE(r.read().err);
         r.c.Reap();
         EXPECT_EQ(r.rig.account("alice").Pending.size(), 1u) << "the last page is days old";
         // Five seconds later an empty page is enough to release the earning; no new record has to
         // arrive.
         r.rig.now = r.rig.now + base::kSecond * 5;
         EXPECT_FALSE(r.read().err);
         r.c.Reap();
         Account& a = r.rig.account("alice");
         EXPECT_TRUE(a.Pending.empty());
         EXPECT_DOUBLE_EQ(a.Earned, 0.0014) << "the verified request only";
         EXPECT_EQ(a.Log.back().Note, "2025-12-06, node " + kNode.substr(0, 12) +
                                          ": 1 of 2 requests matched by signed receipts");
         // The clock stands 8 days and 5 seconds after 05:46:40 on the 6th, which gives the time
         // 2025-12-14T05:46:45Z.
         EXPECT_EQ(r.rig.read(".recon.jsonl"),
                   R"({"kind":"settled","day":"2025-12-06","node":")" + kNode +
                       R"(","org":"uni","requests":2,"verified":1,"unmatched":1,"at":"2025-12-14T05:46:45Z"})"
                       "\n");
         r.c.Reap();
         // One line with its line feed splits into two parts, the second one empty; a repeated
         // line would make three.
         EXPECT_EQ(base::Split(r.rig.read(".recon.jsonl"), "\n").size(), 2u) << "written once";
       }},
  };
  for (const reconCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh rig for each case, so clock, cursors, queued pages and captured log do not carry
    // over.
    reconRig r;
    tc.run(r);
  }
}

TEST(Reconcile, FetchReadsTheLedgersPagesAndStatus) {
  standin::ledger::Ledger ledger({});
  base::http::Server srv(ledger.handler(), {});
  // Port 0 lets the system pick a free port, which srv.port() then tells.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port());
  base::http::Client client;
  auto post = [&](const std::string& path, const std::string& body) {
    auto resp = client.Post(base::Background(), url + path, "application/json", body);
    ASSERT_TRUE(resp);
    EXPECT_LT(resp->status(), 300);
  };
  post("/v1/attestations", R"({"receipt":{"request_id":"r1","node_id":"n1","input_tokens":12,"output_tokens":3,
      "time":"2025-12-06T00:00:00Z"}})");
  // The disputed request has no receipt in this ledger. Records and disputes are counted apart, so
  // one of each gives Next 1 and DNext 1.
  post("/standin/dispute", R"({"request_id":"r0","node_id":"n2"})");

  auto got = fetchLedger(base::Background(), client, url, 0, 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Records.size(), 1u);
  EXPECT_EQ(got->Records[0].RequestID, "r1");
  EXPECT_EQ(got->Records[0].NodeID, "n1");
  EXPECT_EQ(got->Records[0].InputTokens, 12);
  EXPECT_EQ(got->Records[0].OutputTokens, 3);
  EXPECT_EQ(got->Next, 1u);
  EXPECT_EQ(got->Size, 1u);
  ASSERT_EQ(got->Disputes.size(), 1u);
  EXPECT_EQ(got->Disputes[0].NodeID, "n2");
  EXPECT_EQ(got->DNext, 1);

  // With a count of 1 the failure is used up by the next fetch, so the one after it is answered
  // normally.
  post("/standin/fail", R"({"route":"GET /v1/records","status":503,"count":1})");
  auto failed = fetchLedger(base::Background(), client, url, 1, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ledger: 503 Service Unavailable");
  // Asking from the end of both lists is a success with an empty page, not an error.
  auto after = fetchLedger(base::Background(), client, url, 1, 1);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Records.empty());

  EXPECT_FALSE(fetchLedger(base::Background(), client, url + "/nothing", 0, 0)) << "a 404 is no page";
}

TEST(Reconcile, TheLoopSavesWhatAReadingChangedThenLogsWhyItStopped) {
  base::log::CapturedDefaultLog log;
  testing::ledgerRig rig;
  std::atomic<int> calls = 0;
  base::http::Mux mux;
  mux.Handle("GET /v1/records", [&](base::http::ResponseWriter& w, base::http::Request&) {
    // The first fetch gets a page and later ones fail. Since the page moves the cursor, the same
    // reading asks again and meets the 503 after it has changed something. The counter is atomic
    // because the server answers outside the test's thread.
    if (calls++ > 0) return base::http::WriteError(w, "down", 503);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"records":[{"index":0,"request_id":"r1","node_id":"n","input_tokens":1,"output_tokens":1}],
        "next":1,"size":1,"disputes":[],"dnext":0,"dsize":0})");
  });
  base::http::Server srv(mux, {});
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  rig.c->LedgerURL = "http://127.0.0.1:" + std::to_string(srv.port());
  // Without an owner for the node the early record would be dropped, and r1 would not reach the
  // state file.
  rig.c->owners["n"] = "alice";

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // With an hour between readings, the page and the failure awaited below both come from the first
  // one. The thread takes its own copy of the context.
  std::thread loop([&, ctx = ctx] { rig.c->ReconcileLoop(ctx, base::kHour); });
  while (!log.has("ledger not read; earnings stay held")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must come before join(), which would otherwise wait on a loop that has not been told to stop.
  cancel();
  loop.join();
  EXPECT_EQ(log.count("ledger not read; earnings stay held err=\"ledger: 503 Service Unavailable\""), 1)
      << fmt::format("{}", fmt::join(log.lines, "\n"));
  const std::string saved = rig.read("");
  EXPECT_NE(saved.find("\"ledger_next\": 1"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"r1\""), std::string::npos) << "the early record is saved: " << saved;
}

}  // namespace
}  // namespace garnock
