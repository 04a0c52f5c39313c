// The metering proxy as a program under many streamed requests at once: every receipt
// reaches the ledger exactly once, and a SIGKILL in the middle of the traffic loses no
// receipt the node had taken.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "garnock/node/meterload/load.h"
#include "testing/standin/child.h"

namespace {

constexpr int kAtOnce = 1000;

struct Rig {
  base::fs::TempDir dir;
  standin::Child engine, ledger, node;

  base::Result<void> startNode() {
    auto n = standin::Start(METERING_NODE, {"-engine", engine.url, "-ledger", ledger.url, "-key", dir.Path("node.key")});
    if (!n) return n.error();
    node = std::move(*n);
    return base::Ok();
  }
  void kill() {
    (void)node.process->Kill(SIGKILL);
    (void)node.process->Wait();
  }
  std::string spool() { return dir.Path("node.attestations.spool"); }
};

void startRig(Rig& rig, std::vector<std::string> ledgerArgs = {}) {
  // Pieces with a pause between them keep all the requests open at once.
  auto engine = standin::Start(ENGINE_STANDIN, {"-chunks", "20", "-delay", "2ms"});
  ASSERT_TRUE(engine) << engine.error().message();
  rig.engine = std::move(*engine);
  ledgerArgs.push_back("-refuse-repeats");
  auto ledger = standin::Start(LEDGER_STANDIN, std::move(ledgerArgs));
  ASSERT_TRUE(ledger) << ledger.error().message();
  rig.ledger = std::move(*ledger);
  auto started = rig.startNode();
  ASSERT_TRUE(started) << started.error().message();
}

TEST(MeteringNode, ManyStreamsAtOnceEachLeaveOneReceipt) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(startRig(rig));
  auto run = garnock::meterload::RunStreams({.url = rig.node.url, .prefix = "a-", .count = kAtOnce});
  EXPECT_EQ(run.completed.size(), size_t(kAtOnce)) << run.firstError;
  garnock::meterload::LedgerView view;
  for (int i = 0; i < 3000 && view.counts.size() < run.completed.size(); ++i) {
    auto v = garnock::meterload::ReadLedger(rig.ledger.url);
    ASSERT_TRUE(v) << v.error().message();
    view = *v;
    if (view.counts.size() < run.completed.size()) ::usleep(20'000);
  }
  for (const auto& id : run.completed) EXPECT_EQ(view.counts[id], 1) << id;
  EXPECT_EQ(view.counts.size(), run.completed.size());
  // Posts go out at most eight at a time on kept connections, not one connection each.
  EXPECT_LE(view.connections, 16) << view.posts << " posts";
}

TEST(MeteringNode, SigkillMidwayLosesNoTakenReceiptAndRepeatsNone) {
  constexpr int kWaiting = 50;
  Rig rig;
  // The first receipts meet a busy ledger and wait in the spool for their next try, so
  // the kill finds some the node has taken but not delivered.
  ASSERT_NO_FATAL_FAILURE(startRig(rig, {"-status", "503", "-count", std::to_string(kWaiting)}));
  auto waiting = garnock::meterload::RunStreams({.url = rig.node.url, .prefix = "w-", .count = kWaiting});
  ASSERT_EQ(waiting.completed.size(), size_t(kWaiting)) << waiting.firstError;
  bool refused = false;
  for (int i = 0; i < 3000 && !refused; ++i) {
    auto v = garnock::meterload::ReadLedger(rig.ledger.url);
    auto spooled = garnock::meterload::SpooledIDs(rig.spool());
    ASSERT_TRUE(v && spooled);
    // Every waiting receipt is taken: refused and spooled, or delivered by a retry once the
    // retries of others used up the ledger's refusals (on a loaded machine they can).
    bool taken = true;
    for (const auto& id : waiting.completed) taken = taken && (spooled->count(id) > 0 || v->counts.count(id) > 0);
    refused = v->posts >= kWaiting && taken;
    if (!refused) ::usleep(20'000);
  }
  ASSERT_TRUE(refused) << "the first receipts were not refused and spooled";

  garnock::meterload::Node handle{.kill = [&] { rig.kill(); }, .restart = [&] { return rig.startNode(); }};
  auto c = garnock::meterload::KillMidway({.url = rig.node.url, .prefix = "k-", .count = kAtOnce}, handle,
                                          rig.ledger.url, rig.spool(), base::kSecond * 60);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GE(c->run.completed.size(), size_t(kAtOnce / 2)) << c->run.firstError;
  EXPECT_TRUE(c->drained) << "taken receipts still missing at the ledger after the restart";
  for (const auto& id : waiting.completed) EXPECT_EQ(c->ledger.counts[id], 1) << id;
  for (const auto& id : c->taken) EXPECT_EQ(c->ledger.counts[id], 1) << id;
  for (const auto& [id, n] : c->ledger.counts) {
    EXPECT_TRUE(id.starts_with("k-") || id.starts_with("w-")) << id;
    EXPECT_EQ(n, 1) << id;
  }
}

}  // namespace
