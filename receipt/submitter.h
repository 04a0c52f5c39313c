// Delivery of signed receipts to the receipt ledger.
//
// The metering proxy hands every receipt to Submit and goes on at once; a background task
// posts queued receipts to the ledger (at most 8 at a time), retries while the ledger is
// unreachable, busy or refusing the node's credentials, with pauses of 2, 4, 8, 16 and
// then 30 seconds, and gives up after 40 failed sends or once a receipt is older than TTL.
// The queue is mirrored in a spool file, so receipts survive a restart of the node.
//
//   auto sub = std::make_shared<receipt::Submitter>();
//   sub->Client = ledgerClient;               // mutual TLS with the ledger role
//   sub->URL = "https://ledger.example:9443";
//   sub->SpoolPath = "/var/lib/node/node.attestations.spool";
//   sub->Start();                              // sends what the spool kept from before
//   sub->Submit(receipt::Attest(nodeKey, r));
//   sub->SubmitLater([=] { return receipt::Attest(nodeKey, observe(...)); });  // off the caller's thread
//
// One running submitter per spool file: the spool expects a single owner, so a process
// that builds many proxies hands them the same submitter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/log.h"
#include "base/time.h"
#include "receipt/receipt.h"

namespace receipt {

namespace spool {
template <typename V>
class Spool;
}

class Submitter {
 public:
  // Set before the first Start or Submit.
  std::shared_ptr<base::http::Client> Client;
  std::string URL;
  base::Duration TTL;  // 0 or less: 30 minutes
  int Max = 0;         // 0 or less: 20000
  std::string SpoolPath;
  // The clock that ages entries and times back-off, the pause between passes and the log.
  const base::Clock* clock = &base::SystemClock();
  base::Duration tick = base::kSecond;
  base::log::Logger* logger = &base::log::Default();

  Submitter();
  // Stops the background task after its pass under way.
  ~Submitter();
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // Opens the spool, queues what it holds and starts the background task; once.
  void Start();
  // Queues one receipt; never waits for the ledger.
  void Submit(Attestation a);

  // Builds a receipt; none when the request earns none.
  using Maker = std::function<std::optional<Attestation>()>;
  // Queues the receipt that `make` builds, without waiting for it to be built, signed or
  // spooled: a task of the submitter runs the makers handed in while it was busy in one
  // go, spools their receipts with one synced write and queues them as Submit does (while
  // receipts keep coming, such a commit starts at most once a millisecond). A receipt
  // counts as taken once that write has returned.
  void SubmitLater(Maker make);
  // Returns once every receipt handed to SubmitLater before the call is queued (and
  // spooled).
  void Settle();

  // One delivery pass now, as the background task runs at every tick; returns when its
  // sends have ended. For tests that move a fake clock instead of waiting for ticks.
  void Flush();
  // Receipts queued.
  size_t Len() const;

 private:
  struct Entry {
    uint64_t id = 0;  // tells this entry from a later one with the same request ID
    Attestation a;
    std::string body;  // its JSON: the spool's line and the post to the ledger alike
    base::Time first;
    int tries = 0;
    base::Time next;
  };
  enum class Outcome { kDone, kRetry };

  void init();
  void run();
  void commit();
  // A receipt with its JSON, made once.
  struct Encoded {
    Attestation a;
    std::string body;
  };
  static Encoded encode(Attestation a);
  // Queues `batch`, dropping the oldest entries beyond Max, and spools it unless
  // `spooled` (spoolSynced has).
  void queueLocked(std::vector<Encoded> batch, bool spooled);
  // Spools a batch with one synced append, outside the queue's lock: a sync takes
  // milliseconds, and deliveries must not wait on it.
  void spoolSynced(const std::vector<Encoded>& batch);
  void flush();
  void help();
  Outcome send(const std::string& requestID, const std::string& body);
  struct Delivered {
    uint64_t id;
    std::string requestID;
  };
  void removeAllLocked(const std::vector<Delivered>& done);
  void persistLocked(const Entry& e);

  std::once_flag once_;
  mutable std::mutex mu_;
  std::list<Entry> q_;
  uint64_t nextID_ = 0;
  std::unique_ptr<spool::Spool<Attestation>> sp_;

  std::mutex passMu_;  // one pass at a time, the task's or a test's
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;
  bool stop_ = false;
  std::thread task_;

  // Makers waiting for the committing task, and how many were handed in and done.
  std::mutex pendMu_;
  std::condition_variable pendCv_, settledCv_;
  std::vector<Maker> pending_;
  uint64_t handed_ = 0, committed_ = 0;
  bool stopCommit_ = false;
  bool committerIdle_ = true;  // waiting without a time limit: SubmitLater wakes it
  bool hurry_ = false;         // Settle waits: commit without lingering
  std::thread committer_;

  // Threads that join a pass's sends, started at the first pass that has work for them
  // and kept: a thread per send would cost more than the send.
  std::mutex helpMu_;
  std::condition_variable helpCv_, helpIdleCv_;
  std::vector<std::thread> helpers_;
  std::function<void()> helpWork_;
  uint64_t helpGen_ = 0;
  size_t helpWanted_ = 0, helpBusy_ = 0;
  bool helpStop_ = false;
};

}  // namespace receipt
