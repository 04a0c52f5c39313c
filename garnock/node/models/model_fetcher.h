// The node's model store: keeps the files that the node's assignment names present in its
// model folder. The assignment loop asks on every pass whether a file is ready; a missing
// one is fetched by a background job from the assignment's addresses (ranked, with a speed
// watchdog, resuming a ".part" file), checked against the expected size and SHA-256, and
// only then moved to its final name. A budget caps the folder: idle models (unused for
// 30 minutes, by their markers in ".tembra-used") make room, oldest first. A folder model
// is a folder of files described by a signed bundle index (bundle.h).
//
//   garnock::modelFetcher f(modelDir, budgetBytes);
//   auto [sha, size] = garnock::catalogSums(caPEM, a);
//   auto r = f.Ensure(nodeCtx, sha, size, a);   // never waits for the network
//   if (r.err) report(*r.err); else if (!r.ready) log(r.progress); else start engine;
//   f.touchAssignment(a);                        // while its engine runs
//
// The fetcher owns its jobs: destroying it ends their contexts and waits for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "garnock/records/records.h"

namespace base::http {
class Client;
}

namespace garnock {

// The record of one download job, read and written only under the fetcher's `mu`.
struct fetchState {
  bool done = false;
  std::optional<base::Error> err;  // the outcome once done; none: success
  int64_t got = 0;                 // bytes of the file on disk so far
  int64_t total = 0;               // expected bytes; 0: unknown
};

// The answer of Ensure: ready; or not ready with a progress text ("42%", or empty when the
// size is unknown); or the error of the job that failed (the next call starts a new one).
struct readiness {
  bool ready = false;
  std::string progress{};
  std::optional<base::Error> err{};
};

// "33%" for 1 GiB of 3 GiB (truncated); empty when the total is unknown.
std::string progressText(int64_t got, int64_t total);

// The expected digest and size of the assignment's model from its signed manifest when
// the signature verifies under `caPEM`; otherwise "" and 0.
std::pair<std::string, int64_t> catalogSums(std::string_view caPEM, const Assignment& a);

// The final check of a downloaded file: its length (when `size` > 0) and its digest.
base::Result<void> verifyFile(const std::string& path, const std::string& sha256, int64_t size);

// The sum of the sizes of the regular files at or under `path`; 0 when it does not exist.
// Symbolic links are not followed.
int64_t sizeOf(const std::string& path);

// Redirects a download and a probe follow, each to https (or http with `allowTCP`), the
// Range kept on every hop.
extern const int kRedirects;

// The watchdog floor of each ranked address: none with one address; otherwise `minRate`,
// raised to half the speed of the next address when that is higher.
std::vector<int64_t> watchFloors(const std::vector<int64_t>& speeds, int64_t minRate);

class modelFetcher {
 public:
  // `budget` in bytes; 0 or less: no cap.
  modelFetcher(std::string dir, int64_t budget);
  ~modelFetcher();
  modelFetcher(const modelFetcher&) = delete;
  modelFetcher& operator=(const modelFetcher&) = delete;

  const std::string dir;
  const int64_t budget;
  // Settable before the first Ensure.
  std::shared_ptr<base::http::Client> client;
  bool allowTCP = false;
  // Host name (no port) -> base URL of a mirror of that whole host.
  std::map<std::string, std::string> mirrors;
  int64_t minRate = 32768;
  base::Duration window = base::kSecond * 20;
  base::Duration probeFor = base::kSecond * 5;
  int64_t probeMin = int64_t(64) << 20;
  // The clock of the usage marks, the watchdog's windows and the progress lines; unset:
  // the system clock.
  const base::Clock* now = nullptr;

  readiness Ensure(const base::Context& ctx, const std::string& sha256, int64_t size, const Assignment& a);
  // Refreshes the usage marks of the assignment's file and its auxiliary files.
  void touchAssignment(const Assignment& a);
  // Blocks until the job of `file` (started by Ensure) has ended; at once when it has none.
  void awaitDone(const std::string& file);

  // The parts below are the fetcher's own steps, open to its tests.
  base::Time clock() const;
  const base::Clock& waits() const;
  int64_t usedBytes() const;
  void finish(const std::shared_ptr<fetchState>& job, std::optional<base::Error> err);
  void setProgress(const std::shared_ptr<fetchState>& job, int64_t got, int64_t total);
  void run(const base::Context& ctx, const std::shared_ptr<fetchState>& job, const std::string& sha256, int64_t size,
           const Assignment& a);
  base::Result<void> download(const base::Context& ctx, const std::shared_ptr<fetchState>& job,
                              const std::string& url, const std::string& path, int64_t size, int64_t minRate);

  // Sources (model_sources.cc).
  std::vector<std::string> sources(const std::string& url) const;
  std::vector<std::string> sourcesOf(const Assignment& a) const;
  std::pair<std::vector<std::string>, std::vector<int64_t>> rank(const base::Context& ctx,
                                                                 const std::vector<std::string>& list,
                                                                 const std::string& partial, int64_t size,
                                                                 const std::string& what);
  int64_t probe(const base::Context& ctx, const std::string& url, int64_t offset);
  base::Result<void> fetchAny(const base::Context& ctx, const std::shared_ptr<fetchState>& job,
                              const std::vector<std::string>& list, const std::string& partial, int64_t size,
                              const std::string& what);

  // Eviction (model_evict.cc).
  std::string topName(const std::string& path) const;
  void mark(const std::string& path, bool force);
  base::Result<void> makeRoom(const std::string& model, const std::string& path, int64_t need);
  base::Error noRoom(const std::string& model, int64_t need) const;

  // Folder models (bundle.cc).
  void runBundle(const base::Context& ctx, const std::shared_ptr<fetchState>& job, const std::string& sha256,
                 int64_t size, const Assignment& a);

 // Guards `jobs`, every fetchState and `touched`.
  mutable std::mutex mu;
  // At most one job per local file path.
  std::map<std::string, std::shared_ptr<fetchState>> jobs;

 private:
  // The top-level names of the files whose jobs still run; they are never evicted.
  std::vector<std::string> runningNames();
  base::http::Client& http();

  std::map<std::string, base::Time> touched;
  std::condition_variable finished_;
  struct task {
    std::thread thread;
    base::CancelFunc cancel;
  };
  std::vector<task> tasks_;
};

}  // namespace garnock
