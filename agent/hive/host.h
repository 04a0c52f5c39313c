// A hive host: a machine that lends its sandboxes to the hive dispatcher. The builder (the
// VM share worker) enrols it once with EnrollHost, fills a HiveHost and runs Run in a
// background task until it is stopped; Run says hello, optionally attests the machine every
// 20 minutes, then polls for work every PollEvery and runs each task it is given in a task
// of its own, waiting for all of them on its way out.
//
//   auto en = agent::EnrollHost(ctx, base, client, apiKey, key, facts);
//   agent::HiveHost h;
//   h.Dispatcher = base; h.Token = en->Token; h.Key = key; h.StoreFor = ...;
//   h.NewCell = ...; h.WorkDir = dir; h.Name = "host-1"; h.Facts = facts;
//   auto stopped = h.Run(ctx);   // returns once ctx ended and every task finished
//
// Every dispatcher request goes through call (after enrolment) or HiveClient (enrolment).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/hive/bundle.h"
#include "agent/hive/progress.h"
#include "agent/hive/protocol.h"
#include "agent/seal/seal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"

namespace base::http {
class Client;
}

namespace agent {

class Cell;
class Fetcher;
class MCPClient;
class Model;
class Store;
struct BreakerConfig;
struct Result;

inline constexpr base::Duration kHiveClientTimeout = base::kSecond * 120;
inline constexpr base::Duration kHiveAttestEvery = base::kSecond * 1200;
inline constexpr int64_t kDefaultMaxResult = int64_t(32) << 20;

// The hardware quote over the host's key and the dispatcher's nonce: (kind, quote).
using QuoteFunc =
    std::function<base::Result<std::pair<std::string, std::string>>(const std::string& guestKey, const std::string& nonce)>;

// What a decoding reply does with a 2xx body.
using ReplyDecoder = std::function<base::Result<void>(std::string_view body)>;

template <typename T>
ReplyDecoder decodeInto(T& out) {
  return [&out](std::string_view body) { return base::json::Decode(body, out); };
}

// The store permit of one running task: beats replace it, the task's store reads it at
// every request.
class permitToken {
 public:
  std::string get() const {
    std::lock_guard lock(mu);
    return v;
  }
  void set(std::string permit) {
    std::lock_guard lock(mu);
    v = std::move(permit);
  }

 private:
  mutable std::mutex mu;
  std::string v;
};

// The answer to an enrolment call outside 200 to 299.
struct HiveHTTPError {
  int Code = 0;
  std::string Msg;  // the body, trimmed
  // "dispatcher: %d %s"
  base::Error error() const;
};

// The client of enrolment, before the host has a host token.
struct HiveClient {
  std::string Base;
  std::string Token;
  std::shared_ptr<base::http::Client> Client;  // absent: a new one with a 120 s time-out

  base::Result<void> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                         const nlohmann::ordered_json* request, const ReplyDecoder& reply) const;
  base::Result<void> doAt(const base::Context& ctx, std::string_view base, std::string_view method,
                          std::string_view path, const nlohmann::ordered_json* request,
                          const ReplyDecoder& reply) const;
};

struct Enrolment {
  std::string ID;
  std::string Token;
  std::string State;
  std::string Why;
};

// Enrols the machine: the bearer token is the credential that admits it.
base::Result<Enrolment> EnrollHost(const base::Context& ctx, std::string_view dispatcher,
                                   std::shared_ptr<base::http::Client> client, std::string_view bearer,
                                   const SealKey& key, const HostFacts& facts);

class HiveHost {
 public:
  HiveHost() = default;
  // Waits for the tasks that pollOnce started, when Run did not already.
  virtual ~HiveHost() { waitTasks(); }
  HiveHost(const HiveHost&) = delete;
  HiveHost& operator=(const HiveHost&) = delete;

  QuoteFunc Quote;          // absent: no attestation
  std::string Dispatcher;   // one trailing "/" is dropped
  std::string Token;        // the host token
  std::shared_ptr<base::http::Client> Client;       // absent: a new one with a 120 s time-out per call
  std::shared_ptr<base::http::Client> GrantClient;  // absent: one that reaches no private address
  std::optional<SealKey> Key;                       // required
  std::shared_ptr<agent::Store> Store;                     // one store for every task; or StoreFor
  std::function<std::shared_ptr<agent::Store>(std::function<std::string()> permit)> StoreFor;
  std::string WorkDir;  // required
  std::string Name;     // required: the holder of each task's lease and journal
  HostFacts Facts;
  std::function<base::Result<std::shared_ptr<Cell>>(const std::string& workspace, const std::string& state)>
      NewCell;  // required
  std::function<std::shared_ptr<Model>(const std::string& base, const std::string& key)> NewModel;
  std::vector<std::string> ModelURLs;
  // The platform gateway's model address (with its version path), which tasks use when
  // ModelURLs is empty; the builder fills it.
  std::string PlatformGateway;
  std::shared_ptr<agent::Fetcher> Fetcher;
  std::shared_ptr<MCPClient> MCP;
  base::Duration LeaseTTL;   // not positive: 60 s
  base::Duration PollEvery;  // not positive: 5 s
  base::Duration BeatEvery;  // not positive: 5 s
  int64_t MaxResult = 0;     // not positive: 32 MiB
  int64_t CapSteps = 0, CapTokens = 0, IdleCapTokens = 0;
  base::Duration CapToolTimeout;
  std::function<std::string()> Hold;        // a reason to take no work now, or empty
  std::function<ReleaseReport()> Release;   // called with mu held
  std::function<void()> Polled;             // after each successful poll
  const BreakerConfig* Breaker = nullptr;
  const base::Clock* Clock = nullptr;       // absent: the system clock
  base::log::Logger* Log = nullptr;         // absent: the process logger

  // Until ctx ends; then waits for every running task. Fails at once on missing settings
  // or a failed first hello.
  base::Result<void> Run(const base::Context& ctx);
  int Running() const;
  // One hello and one attestation.
  base::Result<void> Attest(const base::Context& ctx, const QuoteFunc& quote);

  // Internal, open to the host's own parts and tests.
  base::Result<void> pollOnce(const base::Context& ctx);
  base::Result<void> call(const base::Context& ctx, std::string_view method, std::string_view path,
                          const nlohmann::ordered_json* request, const ReplyDecoder& reply);
  std::string holdReason() const;
  std::shared_ptr<base::http::Client> client() const;
  bool isIdle() const;
  base::log::Logger& log() const { return Log ? *Log : base::log::Default(); }
  const base::Clock& clock() const { return Clock ? *Clock : base::SystemClock(); }
  // Prepares and runs one task on the task's context (virtual so that a test can stand a
  // task of its own length in for it).
  virtual base::Result<void> runTask(const base::Context& ctx, const HostTask& task);
  // Envelopes of the task key for the hosts that may wake a sleeping task; none when the
  // dispatcher lists none or cannot be asked.
  std::optional<std::map<std::string, std::string>> rekey(const base::Context& ctx, std::string_view taskID,
                                                          size_t bundleBytes, const TaskKey& key);
  // The gateway a task's model key may go to: the task's own when this host accepts it.
  std::string modelURL(std::string_view taskURL) const;

  // Progress and reports of one task; `reply` is the owner's raw public key. Reports that
  // must arrive after the run stopped detach from the context's cancellation themselves.
  TaskProgress progressOf(const base::Context& ctx, const std::shared_ptr<agent::Store>& store,
                          const std::shared_ptr<const Keyring>& keys, std::string_view taskID, std::string_view state);
  // Until `run` ends: the live progress, from the journal whenever its head moved.
  void refreshProgress(const base::Context& run, liveProgress& live, const std::shared_ptr<agent::Store>& store,
                       const std::shared_ptr<const Keyring>& keys, std::string_view taskID);
  // Until `run` ends: a beat every BeatEvery; cancels the run when the owner cancelled.
  void watchBeats(const base::Context& run, permitToken* permit, const HostTask& task, const std::string& reply,
                  const liveProgress& live, const base::CancelFunc& cancel);
  // Whether the owner cancelled the task.
  bool sendBeat(const base::Context& ctx, const std::shared_ptr<agent::Store>& store, permitToken* permit,
                std::string_view taskID, const std::shared_ptr<const Keyring>& keys, const std::string& reply,
                std::string_view state, std::string_view recommended);
  bool sendBeatWith(const base::Context& ctx, permitToken* permit, std::string_view taskID, const std::string& reply,
                    TaskProgress progress, std::string_view state, std::string_view recommended);
  base::Result<void> sendResult(const base::Context& ctx, const std::shared_ptr<agent::Store>& store,
                                std::string_view taskID, const std::shared_ptr<const Keyring>& keys,
                                const std::string& reply, const TaskResult& result);
  base::Result<void> reportSleep(const base::Context& ctx, const std::shared_ptr<agent::Store>& store,
                                 std::string_view taskID, const std::shared_ptr<const Keyring>& keys,
                                 size_t bundleBytes, const std::string& reply, const agent::Result& result,
                                 const TaskKey& key);
  base::Result<void> reportWait(const base::Context& ctx, const std::shared_ptr<agent::Store>& store,
                                std::string_view taskID, const std::shared_ptr<const Keyring>& keys,
                                const std::string& reply, const agent::Result& result);
  // Tells the dispatcher to hand the task out again after `until`; a failure is logged
  // with `failed` as the message.
  void deferTask(const base::Context& ctx, std::string_view taskID, base::Time until, std::string_view failed);

 private:
  base::Duration beatEvery() const { return BeatEvery.nanoseconds() > 0 ? BeatEvery : base::kSecond * 5; }
  std::string publicText() const { return Key ? Key->PublicB64() : std::string(); }
  void taskEnded();
  void waitTasks();

  mutable std::mutex mu;
  std::map<std::string, base::CancelFunc> running;
  std::string refusal;
  bool reports = false;
  // The wait group of the tasks started for hive tasks.
  int tasks = 0;
  std::condition_variable tasksDone;
};

}  // namespace agent
