// The server's moving parts (private to base/http): the shared server state, one
// connection, and one exchange (a request with its answer, the ResponseWriter that
// handlers see). Connections do all socket work on their strand; a handler runs on one
// of the I/O threads outside any strand, and hands each read and write to its
// connection, waiting for it. While handlers hold threads, more threads join (see
// server.cc), so blocking handlers never starve the sockets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/http/server.h"

namespace base::http::internal {

class Exchange;

// How many bytes of this TCP socket's sending the peer has acknowledged so far; none where
// the socket or the kernel cannot say.
std::optional<uint64_t> BytesAcked(int fd);

// A connection as exchanges and the server see it; every call may come from any thread.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Reads up to n body bytes into buf; 0 at the end of the body.
  virtual void readBody(char* buf, size_t n, std::function<void(Result<size_t>)> done) = 0;
  // Writes bytes of the answer; after the final piece the connection goes on with the
  // next request, or closes when `keepAlive` is false.
  virtual void send(std::string bytes, bool final, bool keepAlive, std::function<void(Result<void>)> done) = 0;
  // From a handler's thread, before `send`: writes what the socket takes at once, so a
  // small answer needs no hand-over to the connection's strand; returns how many bytes
  // went out (0 where the connection cannot write this way). The bytes left go by `send`.
  virtual size_t sendDirect(std::string_view bytes) { return (void)bytes, 0; }
  // Whether the request asked for 100-continue and no 100 was sent: the client may then
  // never send the body, so the connection cannot be kept.
  virtual bool unsentContinue() = 0;
  // Whether more of the request body is known to be unread than the server reads away
  // after an answer to keep the connection: an answer that starts now announces the close,
  // so a caller still sending stops instead of sending a body nobody reads.
  virtual bool largeBodyLeft() = 0;
  // Whether the server is closing this connection after the current answer.
  virtual bool closing() = 0;
  // Closes now when no request is being served, else after the current answer.
  virtual void closeIdle() = 0;
  virtual void forceClose() = 0;
  // The exchange being served, if any; read only once the I/O threads have stopped.
  virtual std::shared_ptr<Exchange> current() = 0;
};

// Around a handler's wait for its connection, so the server's threads make up for it.
int64_t EnterBlocking();
void LeaveBlocking(int64_t token);

// Runs handler tasks; implemented by the server's threads.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void Run(std::function<void()> task) = 0;
  // Which of the server's counts (ServerState::Counts) this runner's exchanges use.
  size_t slot = 0;
};

struct ServerState {
  Handler handler;
  ServerOptions opts;
  Context base;
  CancelFunc cancelBase;

  // Cleared once the server has stopped: then nothing is dispatched. A dispatch counts
  // itself as running before it looks, and shutdown clears it before it waits for the
  // running count, so no dispatch slips between the two.
  std::atomic<bool> accepting{false};

  // Handler runs in progress and open exchanges, counted per runner, each runner's on a
  // cache line of its own: every request changes them, and one count for all threads
  // would move its line between processors at each change. Shutdown sums them.
  struct alignas(64) Counts {
    std::atomic<int64_t> running{0};
    std::atomic<int64_t> open{0};
  };
  std::unique_ptr<Counts[]> counts;
  size_t slots = 0;
  int64_t running() const;
  int64_t openExchanges() const;

  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  size_t openConns = 0;  // accepted and not yet closed
  std::atomic<bool> shuttingDown{false};
  // Bytes that connections hold of heads, counted against opts.headBudget.
  std::atomic<size_t> headBytes{0};

  // Places of bodies that wait for their callers (opts.maxBodyWaits), in all and by the
  // peer's address; taking one fails when either bound has none left.
  std::mutex bodyMu;
  int bodyWaits = 0;
  std::unordered_map<std::string, int> bodyWaitsByPeer;
  bool takeBodyPlace(const std::string& peer);
  void leaveBodyPlace(const std::string& peer);

  ServerState(Handler h, ServerOptions o, size_t runners);
  // Counted for shutdown, which waits for them.
  void exchangeOpened(size_t slot) { counts[slot].open++; }
  void exchangeClosed(size_t slot);
  // Wakes a shutdown waiting for the counts above.
  void countChanged();
  // Runs a resumed handler, or the server's own when `h` is empty, for an exchange; false
  // once the server stopped.
  bool dispatch(std::shared_ptr<Exchange> ex, Handler h);
};

// What the connection knows of a request when it hands it over.
struct ExchangeInit {
  RequestParts parts;
  bool isHead = false;
  bool http11 = true;
  bool keepAlive = true;
};

class Exchange : public ResponseWriter, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<ServerState> srv, std::shared_ptr<ConnBase> conn, TaskRunner* runner);
  TaskRunner* runner() const { return runner_; }
  ~Exchange() override;
  // Builds the request; fails on a malformed target.
  Result<void> init(ExchangeInit&& init);
  Request& request() { return *req_; }

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  Result<void> End() override;
  void DeclareTrailer(std::string_view name) override;
  void SetTrailer(std::string_view name, std::string_view value) override;
  Resumer Suspend() override;
  void Abort() override;
  int status() const override { return status_; }

  // Called by the server around each run of a handler on this exchange.
  void activationStarted();
  void activationEnded(bool threw);
  // Continues after Suspend; `next` empty finishes the answer as it stands.
  void resume(uint64_t generation, Handler next);
  // Ends the request's context (the caller went away or the server stops).
  void cancelContext();
  Result<size_t> readBody(char* buf, size_t n);
  // The whole body, read by the connection before the handler runs.
  void setBody(std::string body) { body_ = std::move(body); }
  // Lets go of the connection once the server has stopped, so no socket outlives the
  // server's I/O context even when a Resumer is still held somewhere.
  void detach();

  // A run that ServerState::dispatch queued and that has not started yet.
  std::shared_ptr<Exchange> queuedSelf;
  Handler queuedHandler;

 private:
  // Runs `f` with the connection unless the exchange was detached; false then.
  template <typename F>
  bool withConn(F&& f) {
    std::lock_guard lock(connMu_);
    if (!conn_) return false;
    f(*conn_);
    return true;
  }
  class Body : public BodyReader {
   public:
    explicit Body(Exchange* ex) : ex_(ex) {}
    Result<size_t> Read(char* buf, size_t n) override { return ex_->readBody(buf, n); }

   private:
    Exchange* ex_;
  };
  enum class Framing { Unknown, None, Length, Chunked, Close };
  Context makeContext();
  Result<void> sendBuffered(bool final);
  std::string headLocked(bool final);
  void finish(bool threw);

  std::shared_ptr<ServerState> srv_;
  TaskRunner* runner_;
  size_t slot_;  // kept: the runner may be gone before a held exchange is
  std::mutex connMu_;
  std::shared_ptr<ConnBase> conn_;
  Body bodyReader_{this};
  std::unique_ptr<Request> req_;
  bool isHead_ = false, http11_ = true, keepAlive_ = true;

  // Used by one handler run at a time.
  Header header_, trailer_;
  int status_ = 0;
  bool headSent_ = false;
  bool finished_ = false;
  Framing framing_ = Framing::Unknown;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::optional<base::Error> failure_;
  bool bodyEOF_ = false;
  std::optional<std::string> body_;  // set before the handler runs: no reads from the connection
  size_t bodyPos_ = 0;
  bool aborted_ = false;
  bool registered_ = false;

  // Suspension, guarded by mu_.
  std::mutex mu_;
  bool running_ = false;
  bool suspended_ = false;
  uint64_t generation_ = 0;
  std::optional<Handler> pending_;
  bool pendingSet_ = false;

  // The request's context, made on first use; guarded by ctxMu_.
  std::mutex ctxMu_;
  std::optional<Context> ctx_;
  CancelFunc cancel_;
  bool canceled_ = false;
};

}  // namespace base::http::internal
