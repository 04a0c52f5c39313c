// Many streamed requests at once through a node's metering proxy, and what they left at
// the receipt ledger and in the node's spool: the driver of the crash test and of the load
// program that kill a node in the middle of its traffic.
//
//   auto run = garnock::meterload::RunStreams({.url = node.url, .prefix = "a-", .count = 1000});
//   auto ledger = garnock::meterload::ReadLedger(ledgerURL);
//   for (const auto& id : run.completed) EXPECT_EQ(ledger.counts[id], 1);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace garnock::meterload {

struct Options {
  std::string url;     // the node's base address
  std::string prefix;  // request IDs are prefix + index
  int count = 0;       // requests, all started at once, each on a thread of its own
  base::Duration timeout = base::kSecond * 60;  // per request
  // Called after each request that completed, with the number completed so far.
  std::function<void(int completed)> onComplete = nullptr;
};

struct Outcome {
  std::vector<std::string> completed;  // request IDs whose whole answer arrived
  std::vector<std::string> failed;
  std::string firstError;
  std::vector<double> millis;  // time of each completed request, sorted
  double seconds = 0;          // the whole run
};

// Sends `count` streamed chat requests at once and waits for all of them.
Outcome RunStreams(const Options& o);

struct LedgerView {
  std::map<std::string, int> counts;  // receipts recorded per request ID
  int64_t posts = 0;
  int64_t repeats = 0;  // posts of a request ID recorded before
  int64_t connections = 0;
};

// What the ledger stand-in at `url` holds now.
base::Result<LedgerView> ReadLedger(const std::string& url);

// The request IDs whose receipts the spool at `path` holds, read without changing it.
base::Result<std::set<std::string>> SpooledIDs(const std::string& path);

// A node that can be killed and started again on the same spool.
struct Node {
  std::function<void()> kill;                      // SIGKILL, and reap
  std::function<base::Result<void>()> restart;     // same key and spool
};

struct Crash {
  Outcome run;
  // Receipts the node had taken when it was killed: delivered, or in its spool.
  std::set<std::string> taken;
  // Requests answered in full whose receipts were not yet taken at the kill: their answer
  // ended in the instant before it, and they are lost with the process.
  std::set<std::string> untaken;
  LedgerView ledger;  // after the restart, once every taken receipt arrived or `drain` ran out
  bool drained = false;
};

// Runs `o` against the node and kills it once half the requests have completed; then
// reads what the node had taken, restarts it and waits up to `drain` for the ledger to
// hold every taken receipt.
base::Result<Crash> KillMidway(Options o, const Node& node, const std::string& ledgerURL, const std::string& spoolPath,
                               base::Duration drain);

// The value at `q` (0 to 1) of sorted `v`; 0 for none.
double Quantile(const std::vector<double>& v, double q);

}  // namespace garnock::meterload
