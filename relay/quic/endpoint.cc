// The endpoint: one UDP socket, one loop thread that owns every ngtcp2 and nghttp3 object,
// and a pool of handler threads, one per running request. Handler threads reach the loop
// through a task queue and an eventfd.
#include <fcntl.h>
#include <nghttp3/nghttp3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/errno_text.h"
#include "relay/quic/h3_exchange.h"
#include "relay/quic/handler_pool.h"
#include "relay/quic/quic_internal.h"
#include "relay/quic/udp_batch.h"

namespace relay::quic {

namespace http = base::http;

namespace {

// Short-header packets carry no connection ID length, so it has to be known in advance. onDatagram
// decodes with this length, and an ID of ours with any other length would not be found in byCID_.
constexpr size_t kSCIDLen = 18;
constexpr size_t kMaxPacket = 1500;

ngtcp2_duration ns(base::Duration d) { return ngtcp2_duration(d.nanoseconds()); }

// Map key of raw bytes. The explicit length keeps zero bytes inside an ID from cutting the key
// short.
std::string cidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

class endpoint;

// One QUIC connection with its HTTP/3 session. The loop owns it; handler threads hold it
// only to queue work, which the loop skips once the connection is dead.
struct conn : streamOwner, std::enable_shared_from_this<conn> {
  // A plain pointer, because the endpoint already holds its connections in conns_ and a shared one
  // would close an ownership cycle. The job queued by dispatch holds the endpoint itself while a
  // handler runs.
  endpoint* ep = nullptr;
  ngtcp2_conn* q = nullptr;
  nghttp3_conn* h3 = nullptr;
  TLSSession tls;
  sockaddr_in remote{};
  // Its remote address points at the `remote` field of this same object, so a conn must stay where
  // it was allocated and not be copied or moved.
  ngtcp2_path path{};
  // Mirrors this connection's keys in byCID_, so that drop can erase them without scanning the
  // whole map. addCID and removeCID change both together.
  std::set<std::string> cids;
  // Owns the streams as far as the loop is concerned: nghttp3 has just the raw pointer set in
  // h3BeginHeaders, which stays valid while the entry is here.
  std::map<int64_t, std::shared_ptr<h3Stream>> streams;
  // Set once, in drop. A handler's job may keep the object alive long after that, so being able to
  // lock a pointer to it doesn't mean it can be used.
  bool dead = false;
  // Either pointer is null when accept or the handshake stopped halfway. The tls member is
  // destroyed after this body, so it outlives the ngtcp2 object that refers to its session.
  ~conn() override {
    if (h3 != nullptr) nghttp3_conn_del(h3);
    if (q != nullptr) ngtcp2_conn_del(q);
  }

  void submitHead(int64_t id, std::vector<std::pair<std::string, std::string>> fields) override;
  void submitTrailers(int64_t id, std::vector<std::pair<std::string, std::string>> fields) override;
  void resume(int64_t id) override;
  void consumed(int64_t id, size_t n) override;
  void reset(int64_t id) override;
  // Runs `f` on the loop thread while the connection lives.
  void onLoop(std::function<void(conn&)> f);
};

class endpoint : public Endpoint, public std::enable_shared_from_this<endpoint> {
 public:
  endpoint(int fd, int efd, sockaddr_in local) : fd_(fd), efd_(efd), local_(local) { sender_.probe(fd_); }
  ~endpoint() override {
    Close();
    // Closed only here: a late handler thread may still wake the loop or send.
    ::close(fd_);
    ::close(efd_);
  }

  void start() {
    loop_ = std::thread([this] { run(); });
  }

  int LocalPort() const override { return ntohs(local_.sin_port); }

  // The loop thread copies the reader under mu_ and calls it after unlocking, so a replaced reader
  // may still be running when this returns. A reader that blocks holds up every QUIC connection
  // too.
  void SetPlainReader(std::function<void(std::string_view, const sockaddr_in&)> reader) override {
    std::lock_guard lock(mu_);
    plain_ = std::move(reader);
  }

  // Sends straight from the caller's thread without passing through the loop. The socket is
  // non-blocking, so a full send buffer comes back as an error instead of a wait.
  base::Result<void> SendPlain(const sockaddr_in& to, std::string_view data) override {
    if (closed_) return base::Error("udp: endpoint closed");
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) return base::Errorf("udp send to {}: {}", AddrText(to), base::ErrnoText(errno));
    return base::Ok();
  }

  // Starts nothing by itself: the loop already runs, and setting serving_ is what lets accept take
  // new connections. Failures after this point reach the caller through Wait.
  base::Result<void> Serve(ServerOptions options, http::Handler handler) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("quic: endpoint closed");
    if (serving_) return base::Error("quic: already serving");
    if (!options.certificate) return base::Error("quic: no certificate");
    serving_ = true;
    stopping_ = false;
    serveErr_.reset();
    opts_ = std::move(options);
    handler_ = std::move(handler);
    return base::Ok();
  }

  base::Result<void> Wait(const base::Context& ctx) override {
    // Registered before mu_ is taken because the callback locks mu_ itself. That lock also keeps a
    // cancellation from slipping in between the predicate check and the sleep below, where its
    // notify would be lost.
    base::DoneCallback hook = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      waitCv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // An ended context gives success and a recorded serveErr_ gives that error. If both hold, the
    // error wins.
    waitCv_.wait(lock, [&] { return ctx.Done() || serveErr_.has_value(); });
    if (serveErr_) return *serveErr_;
    return base::Ok();
  }

  // Works in stages that share one deadline: refuse new work, wait for running handlers, wait for
  // acknowledgements, then close what is left. With a grace of 0 both waits end at once and the
  // connections are closed directly. The loop and the socket stay up, so plain datagrams still
  // flow and Serve may be called again.
  void Shutdown(base::Duration grace) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(grace.nanoseconds());
    // From here on accept ignores new connections and dispatch answers new requests with 503,
    // while requests already running carry on.
    post([this] {
      stopping_ = true;
      for (auto& c : conns_) {
        if (c->h3 != nullptr) (void)nghttp3_conn_submit_shutdown_notice(c->h3);
      }
    });
    {
      std::unique_lock lock(mu_);
      activeCv_.wait_until(lock, deadline, [&] { return active_ == 0; });
    }
    // Answers whose handlers have returned may still be on their way: wait, within the
    // grace, until the peer has acknowledged every answer's bytes.
    while (std::chrono::steady_clock::now() < deadline && !onLoopSync([this] {
      // One unfinished stream is enough to keep waiting. A stream whose handler has returned with
      // `out` empty but one chunk still in `sent` counts as unfinished, since the peer hasn't
      // acknowledged that chunk.
      for (auto& c : conns_) {
        for (auto& [id, st] : c->streams) {
          std::lock_guard lock(st->mu);
          if (!st->closed && !(st->handlerDone && st->out.empty() && st->sent.empty())) return false;
        }
      }
      return true;
    })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    onLoopSync([this] {
      // Iterates over a copy because closeConn ends in drop, which erases from conns_.
      for (auto& c : std::vector<std::shared_ptr<conn>>(conns_.begin(), conns_.end())) closeConn(c);
      std::lock_guard lock(mu_);
      serving_ = false;
      return true;
    });
  }

  // The exchange lets one caller through and makes repeated calls, including the destructor's,
  // return at once. closed_ must be set before the wake, or the loop could wake, see it false and
  // go back to sleep. Joining waits for run to say goodbye to the remaining connections.
  void Close() override {
    if (closed_.exchange(true)) return;
    wake();
    if (loop_.joinable()) loop_.join();
    std::lock_guard lock(mu_);
    // After a Shutdown serving_ is already false, so an orderly stop followed by Close leaves no
    // error behind.
    if (!serveErr_ && serving_) serveErr_ = base::Error("quic: endpoint closed");
    waitCv_.notify_all();
  }

 public:
  // Runs `f` on the loop thread and returns its answer; false once the endpoint is closed.
  bool onLoopSync(std::function<bool()> f) {
    // The task refers to these locals, and the caller sleeps until it has run. Calling this on the
    // loop thread would make the loop wait for a task that it alone can run.
    std::mutex m;
    std::condition_variable cv;
    bool done = false, answer = false;
    post([&] {
      bool a = f();
      std::lock_guard lock(m);
      answer = a;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    while (!done && !closed_) cv.wait_for(lock, std::chrono::milliseconds(50));
    return done && answer;
  }

  // Queues work for the loop thread. Only the first task of a batch wakes it: the loop
  // takes the whole queue once awake.
  void post(std::function<void()> f) {
    bool first;
    {
      std::lock_guard lock(mu_);
      // Tested under the same lock as the loop's swap. If the queue already held a task, the wake
      // sent for that one is still pending or the loop is about to take the queue, so a second is
      // not needed.
      first = tasks_.empty();
      tasks_.push_back(std::move(f));
    }
    if (first) wake();
  }
  void wake() {
    // An eventfd adds up what is written: three wakes before the loop gets round to it are cleared
    // by one read returning 3.
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }

  void run();
  void onDatagram(const uint8_t* data, size_t len, const sockaddr_in& from);
  void accept(const uint8_t* data, size_t len, const sockaddr_in& from);
  void writeConn(const std::shared_ptr<conn>& c);
  void closeConn(const std::shared_ptr<conn>& c);
  void sendClose(const std::shared_ptr<conn>& c, const ngtcp2_connection_close_error& ccerr);
  void fail(const std::shared_ptr<conn>& c, int liberr);
  void drop(const std::shared_ptr<conn>& c);
  std::shared_ptr<Credentials> credentials();

 public:
  // Loop thread only, for the connection callbacks.
  bool setupH3(conn& c);
  void dispatch(conn& c, const std::shared_ptr<h3Stream>& st);
  // The connection must already be held by a shared_ptr, or shared_from_this fails. Several IDs
  // may lead to one connection; accept registers two from the start.
  void addCID(conn& c, const uint8_t* data, size_t len) {
    auto k = cidKey(data, len);
    c.cids.insert(k);
    byCID_[k] = c.shared_from_this();
  }
  void removeCID(conn& c, const uint8_t* data, size_t len) {
    auto k = cidKey(data, len);
    c.cids.erase(k);
    byCID_.erase(k);
  }
  bool stopping() const { return stopping_; }
  size_t maxHeaderBytes() const { return opts_.maxHeaderBytes; }

 private:
  const int fd_, efd_;
  const sockaddr_in local_;
  std::thread loop_;
  // Atomic because handler threads, callers and the loop read it without mu_.
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards the fields up to activeCv_
  std::vector<std::function<void()>> tasks_;
  std::function<void(std::string_view, const sockaddr_in&)> plain_;
  bool serving_ = false;
  ServerOptions opts_;
  http::Handler handler_;
  std::optional<base::Error> serveErr_;
  std::condition_variable waitCv_;
  // Requests handed to the pool and not yet finished. Shutdown waits for it to reach 0.
  int active_ = 0;
  std::condition_variable activeCv_;

  // Loop thread only.
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<conn>> byCID_;
  std::set<std::shared_ptr<conn>> conns_;
  // Built from the last certificate seen and shared by the connections accepted while that chain
  // stays the same.
  std::shared_ptr<Credentials> cred_;
  udpSender sender_;

  // Declared last and therefore destroyed first, while the mutex and the other members still
  // exist.
  handlerPool pool_;
};

// --- the connection's side of a request, called on handler threads ---

void conn::onLoop(std::function<void(conn&)> f) {
  // The weak pointer keeps a queued task from prolonging the connection's life. The dead check
  // covers the other case, where a running handler still holds a connection that drop has already
  // taken out. Tasks run in the order they were posted, so a head submitted before its trailers is
  // also processed first.
  ep->post([w = weak_from_this(), f = std::move(f)] {
    auto c = w.lock();
    if (c && !c->dead) f(*c);
  });
}

// nghttp3 calls this on the loop thread when it wants body bytes. With room for 8 vectors, 3
// chunks in `out` and `finished` set, it returns 3 and EOF. If trailers are wanted but not
// submitted, the same call returns 3 without EOF and the next one finds nothing and blocks the
// stream.
nghttp3_ssize readData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                       void* sud) {
  auto* st = static_cast<h3Stream*>(sud);
  std::lock_guard lock(st->mu);
  size_t n = 0;
  while (n < veccnt && !st->out.empty()) {
    // nghttp3 doesn't copy body bytes, so a chunk has to stay put until it is acknowledged. The
    // pointer is taken after the move into `sent`, because moving a string can change the address
    // of its bytes.
    st->sent.push_back(std::move(st->out.front()));
    st->out.pop_front();
    vec[n].base = reinterpret_cast<uint8_t*>(st->sent.back().data());
    vec[n].len = st->sent.back().size();
    n++;
  }
  // EOF waits for submitted trailers, since it would otherwise end the stream before they could be
  // added.
  if (st->out.empty() && st->finished && (!st->wantTrailers || st->trailersSubmitted)) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    return nghttp3_ssize(n);
  }
  // nghttp3 won't ask again for this stream until nghttp3_conn_resume_stream is called. Whoever
  // adds output or sets `finished` later has to follow it with resume, or the answer stalls.
  if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
  return nghttp3_ssize(n);
}

// The entries point into `fields`, which must outlive their use. Without a no-copy flag nghttp3
// copies names and values during the submit call, so the callers' captured vectors live long
// enough.
std::vector<nghttp3_nv> nvs(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp3_nv> nva;
  for (const auto& [k, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
  }
  return nva;
}

void conn::submitHead(int64_t id, std::vector<std::pair<std::string, std::string>> fields) {
  onLoop([id, fields = std::move(fields)](conn& c) {
    // The stream may have closed between the handler's call and this task. The answer is then
    // dropped without an error.
    if (!c.streams.count(id)) return;
    auto nva = nvs(fields);
    nghttp3_data_reader dr{readData};
    if (nghttp3_conn_submit_response(c.h3, id, nva.data(), nva.size(), &dr) != 0) {
      (void)ngtcp2_conn_shutdown_stream(c.q, id, NGHTTP3_H3_INTERNAL_ERROR);
    }
  });
}

void conn::submitTrailers(int64_t id, std::vector<std::pair<std::string, std::string>> fields) {
  onLoop([id, fields = std::move(fields)](conn& c) {
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return;
    auto nva = nvs(fields);
    if (nghttp3_conn_submit_trailers(c.h3, id, nva.data(), nva.size()) != 0) {
      (void)ngtcp2_conn_shutdown_stream(c.q, id, NGHTTP3_H3_INTERNAL_ERROR);
      return;
    }
    {
      // Set after the submit has succeeded and before the resume, because the resumed stream leads
      // back to readData, which gives EOF only if it sees this flag.
      std::lock_guard lock(it->second->mu);
      it->second->trailersSubmitted = true;
    }
    (void)nghttp3_conn_resume_stream(c.h3, id);
  });
}

void conn::resume(int64_t id) {
  onLoop([id](conn& c) {
    if (c.streams.count(id)) (void)nghttp3_conn_resume_stream(c.h3, id);
  });
}

// Returns flow control credit as the handler takes body bytes, which is what lets the peer send
// more. There is no check for the stream, unlike in resume: the connection's window is shared and
// must get its bytes back even if this stream has gone.
void conn::consumed(int64_t id, size_t n) {
  onLoop([id, n](conn& c) {
    (void)ngtcp2_conn_extend_max_stream_offset(c.q, id, n);
    ngtcp2_conn_extend_max_offset(c.q, n);
  });
}

void conn::reset(int64_t id) {
  onLoop([id](conn& c) { (void)ngtcp2_conn_shutdown_stream(c.q, id, NGHTTP3_H3_INTERNAL_ERROR); });
}

// --- ngtcp2 callbacks ---

conn& of(void* user) { return *static_cast<conn*>(user); }

int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* user,
                     void*) {
  conn& c = of(user);
  // h3 is created by setupH3 when the handshake completes, so the callbacks have to allow for null
  // before that.
  if (c.h3 == nullptr) return 0;
  // The result counts framing and header bytes but not body payload. A DATA frame with 1000 bytes
  // of body has a 3-byte frame header, so n is 3 and the credit below covers just those. The 1000
  // are credited later, by consumed or, when no handler will read them, by h3RecvData.
  nghttp3_ssize n = nghttp3_conn_read_stream(c.h3, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  (void)ngtcp2_conn_extend_max_stream_offset(c.q, id, uint64_t(n));
  ngtcp2_conn_extend_max_offset(c.q, uint64_t(n));
  return 0;
}

// Acknowledgements travel from here through nghttp3, which strips its framing, to h3AckedData and
// the stream's own count of body bytes.
int onAcked(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* user, void*) {
  conn& c = of(user);
  if (c.h3 != nullptr && nghttp3_conn_add_ack_offset(c.h3, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  conn& c = of(user);
  // A close without an application code counts as a normal one, so nghttp3 gets the HTTP/3 "no
  // error" code instead of an unset value.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (c.h3 != nullptr) {
    int rv = nghttp3_conn_close_stream(c.h3, id, code);
    // nghttp3 may have no record of a stream that ngtcp2 closes, so that result must not bring the
    // connection down.
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Gives the client a new stream for the one that ended. With maxStreams at 100, the client would
  // otherwise be stuck after its 100th request on a connection.
  if (ngtcp2_is_bidi_stream(id)) (void)ngtcp2_conn_extend_max_streams_bidi(c.q, 1);
  return 0;
}

int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  conn& c = of(user);
  if (c.h3 != nullptr && nghttp3_conn_shutdown_stream_read(c.h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int onStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  conn& c = of(user);
  if (c.h3 != nullptr && nghttp3_conn_shutdown_stream_read(c.h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int onExtendRemoteStreams(ngtcp2_conn*, uint64_t max, void* user) {
  conn& c = of(user);
  if (c.h3 != nullptr) nghttp3_conn_set_max_client_streams_bidi(c.h3, max);
  return 0;
}

int onExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  conn& c = of(user);
  // The peer has enlarged this stream's window, so nghttp3 may schedule it for writing again.
  if (c.h3 != nullptr && nghttp3_conn_unblock_stream(c.h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int onHandshakeDone(ngtcp2_conn*, void* user) {
  conn& c = of(user);
  // HTTP/3 is the one protocol spoken here. A failure returned from this callback comes out of
  // ngtcp2_conn_read_pkt and ends in fail.
  if (negotiatedALPN(c.tls) != "h3") return NGTCP2_ERR_CALLBACK_FAILURE;
  return c.ep->setupH3(c) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int onNewCID(ngtcp2_conn* q, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  // Must come first, as addCID reads the ID that this call generates.
  ngNewConnectionID(q, cid, token, len, user);
  conn& c = of(user);
  c.ep->addCID(c, cid->data, cid->datalen);
  return 0;
}

int onRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  conn& c = of(user);
  c.ep->removeCID(c, cid->data, cid->datalen);
  return 0;
}

// --- nghttp3 callbacks ---

h3Stream* stream(void* sud) { return static_cast<h3Stream*>(sud); }

// The map entry owns the stream, and nghttp3 passes the raw pointer back as `sud` in later
// callbacks. Streams that never got this far have a null `sud`, which is why those callbacks test
// for it.
int h3BeginHeaders(nghttp3_conn* h3, int64_t id, void* cud, void*) {
  conn& c = of(cud);
  auto st = std::make_shared<h3Stream>();
  st->id = id;
  c.streams[id] = st;
  nghttp3_conn_set_stream_user_data(h3, id, st.get());
  return 0;
}

int h3RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* cud,
                 void* sud) {
  h3Stream* st = stream(sud);
  if (st == nullptr) return 0;
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
  std::string_view k(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
  // Each field costs its name, its value and 4 bytes more: ":method" with "GET" counts 7 + 3 + 4 =
  // 14.
  st->headBytes += k.size() + val.size() + 4;
  if (st->headBytes > of(cud).ep->maxHeaderBytes()) {
    // Returning 0 lets nghttp3 finish decoding the block, so that dispatch can still answer with
    // 431. The count only grows, so later fields are dropped as well.
    st->headTooLarge = true;
    return 0;
  }
  if (k == ":method") st->method = val;
  else if (k == ":path") st->path = val;
  else if (k == ":authority") st->authority = val;
  else if (k == ":scheme") st->scheme = val;
  else if (!k.empty() && k[0] != ':') st->header.Add(k, val);
  return 0;
}

int h3EndHeaders(nghttp3_conn*, int64_t, int fin, void* cud, void* sud) {
  h3Stream* st = stream(sud);
  if (st == nullptr) return 0;
  conn& c = of(cud);
  // No body will follow. This has to be set before dispatch, which reads it to choose the content
  // length.
  if (fin) st->inEnd = true;
  auto it = c.streams.find(st->id);
  if (it != c.streams.end()) c.ep->dispatch(c, it->second);
  return 0;
}

// Stores body bytes for the handler and gives no credit for them yet, so the peer's window bounds
// how much can pile up behind a slow reader.
int h3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* cud, void* sud) {
  h3Stream* st = stream(sud);
  conn& c = of(cud);
  bool discard = st == nullptr;
  if (st != nullptr) {
    std::lock_guard lock(st->mu);
    // Once the handler has returned nobody will read the bytes, so they are credited here. Left
    // uncredited, they would shrink the window that all streams of the connection share.
    discard = st->handlerDone;
    if (!discard) {
      st->in.append(reinterpret_cast<const char*>(data), len);
      st->cv.notify_all();
    }
  }
  if (discard) {
    (void)ngtcp2_conn_extend_max_stream_offset(c.q, id, len);
    ngtcp2_conn_extend_max_offset(c.q, len);
  }
  return 0;
}

// Bytes that nghttp3 held back while a stream waited for QPACK table updates weren't in the result
// of nghttp3_conn_read_stream. They are reported and credited here.
int h3DeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* cud, void*) {
  conn& c = of(cud);
  (void)ngtcp2_conn_extend_max_stream_offset(c.q, id, n);
  ngtcp2_conn_extend_max_offset(c.q, n);
  return 0;
}

int h3EndStream(nghttp3_conn*, int64_t, void*, void* sud) {
  if (h3Stream* st = stream(sud)) {
    std::lock_guard lock(st->mu);
    // Wakes a handler that is waiting for more body, so that it sees the end instead of sleeping
    // on.
    st->inEnd = true;
    st->cv.notify_all();
  }
  return 0;
}

int h3StreamClose(nghttp3_conn*, int64_t id, uint64_t, void* cud, void* sud) {
  conn& c = of(cud);
  // Marked before the erase, which may release the last reference. A handler still running holds
  // its own and finds the stream closed.
  if (h3Stream* st = stream(sud)) st->markClosed();
  c.streams.erase(id);
  return 0;
}

int h3AckedData(nghttp3_conn*, int64_t, uint64_t n, void*, void* sud) {
  if (h3Stream* st = stream(sud)) st->acked(n);
  return 0;
}

int h3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* cud, void*) {
  (void)ngtcp2_conn_shutdown_stream_write(of(cud).q, id, code);
  return 0;
}

int h3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* cud, void*) {
  (void)ngtcp2_conn_shutdown_stream_read(of(cud).q, id, code);
  return 0;
}

// --- the endpoint ---

bool endpoint::setupH3(conn& c) {
  // nghttp3 copies this table when the session is created, so a local is enough. The `&c` passed
  // along with it is what `of` turns back into the connection.
  nghttp3_callbacks cb{};
  cb.acked_stream_data = h3AckedData;
  cb.stream_close = h3StreamClose;
  cb.recv_data = h3RecvData;
  cb.deferred_consume = h3DeferredConsume;
  cb.begin_headers = h3BeginHeaders;
  cb.recv_header = h3RecvHeader;
  cb.end_headers = h3EndHeaders;
  cb.stop_sending = h3StopSending;
  cb.end_stream = h3EndStream;
  cb.reset_stream = h3ResetStream;
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  s.qpack_max_dtable_capacity = 4096;
  // Permits the peer to send header blocks that wait for table updates; h3DeferredConsume accounts
  // for the bytes held meanwhile.
  s.qpack_blocked_streams = 100;
  // Answers are encoded without the dynamic table, so no answer waits on our encoder
  // stream at the peer.
  s.qpack_encoder_max_dtable_capacity = 0;
  if (nghttp3_conn_server_new(&c.h3, &cb, &s, nullptr, &c) != 0) return false;
  nghttp3_conn_set_max_client_streams_bidi(c.h3, uint64_t(opts_.maxStreams));
  // HTTP/3 needs three streams of our own: one for control and two for QPACK. All must be bound
  // before nghttp3 has anything to write. If one can't be opened, false fails the handshake
  // callback and with it the connection.
  int64_t ctrl = -1, qenc = -1, qdec = -1;
  if (ngtcp2_conn_open_uni_stream(c.q, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(c.h3, ctrl) != 0) {
    return false;
  }
  if (ngtcp2_conn_open_uni_stream(c.q, &qenc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(c.q, &qdec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(c.h3, qenc, qdec) != 0) {
    return false;
  }
  return true;
}

// Asks for the certificate on every new connection, so a renewed one takes effect with the next
// client and no restart. An unchanged chain reuses the built credentials. On failure it returns
// null, and accept then ignores the packet.
std::shared_ptr<Credentials> endpoint::credentials() {
  CertKey ck = opts_.certificate();
  if (cred_ && cred_->chain() == ck.chain) return cred_;
  auto made = Credentials::New(&ck);
  std::fill(ck.key.begin(), ck.key.end(), '\0');
  if (!made) return nullptr;
  cred_ = *made;
  return cred_;
}

void endpoint::dispatch(conn& c, const std::shared_ptr<h3Stream>& st) {
  // A stream gets one handler at most, even if the end of headers is reported again.
  if (st->dispatched) return;
  st->dispatched = true;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  st->ctx = ctx;
  st->cancel = cancel;

  http::RequestParts p;
  p.method = st->method;
  p.target = st->path.empty() ? "/" : st->path;
  p.proto = "HTTP/3";
  p.header = std::move(st->header);
  // HTTP/3 clients name the host in :authority, while handlers look for Host. A Host header that
  // the client sent itself is kept.
  if (!st->authority.empty() && !p.header.Has("Host")) p.header.Set("Host", st->authority);
  std::string cl = p.header.Get("Content-Length");
  // -1 means the length is unknown. A Content-Length replaces this value only if the whole text
  // parses and isn't negative: "12" gives 12, while "12a" stops at the "a" and "-5" is below 0, so
  // both leave it alone.
  p.contentLength = st->inEnd ? 0 : -1;
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && v >= 0) p.contentLength = v;
  }
  p.remoteAddr = AddrText(c.remote);
  http::TLSState tls;
  tls.version = "TLSv1.3";
  tls.alpn = "h3";
  tls.group = "x25519";
  tls.peerCertificates = c.tls.peerChain;
  p.tls = std::move(tls);
  p.context = [ctx = ctx] { return ctx; };

  http::Handler h;
  // The two refusals are ordinary handlers run by the pool, so they go through the same sending
  // path and count in active_. An oversized head gets its 431 even during a shutdown.
  if (st->headTooLarge) {
    h = [](http::ResponseWriter& w, http::Request&) { http::WriteError(w, "Request Header Fields Too Large", 431); };
  } else if (stopping_) {
    h = [](http::ResponseWriter& w, http::Request&) { http::WriteError(w, "server shutting down", 503); };
  } else {
    std::lock_guard lock(mu_);
    h = handler_;
  }
  {
    std::lock_guard lock(mu_);
    // Counted on the loop before the job is queued. If the job did it, Shutdown could see 0 while
    // a request was still waiting for a thread.
    active_++;
  }
  // The captured pointers keep the endpoint, connection and stream alive until the handler
  // returns, even if the connection is dropped meanwhile.
  pool_.run([self = shared_from_this(), c = c.shared_from_this(), st, p = std::move(p), h = std::move(h)]() mutable {
    serveStream(st, *c, std::move(p), h);
    std::lock_guard lock(self->mu_);
    if (--self->active_ == 0) self->activeCv_.notify_all();
  });
}

// Each turn sleeps until a timer, a datagram or a wake, then runs tasks, reads packets, fires
// timers and finally writes. Writing comes last so that whatever the earlier steps produced leaves
// in the same turn.
void endpoint::run() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
  udpReader reader;
  while (!closed_) {
    ngtcp2_tstamp now = nowNS(), next = UINT64_MAX;
    for (auto& c : conns_) next = std::min(next, ngtcp2_conn_get_expiry(c->q));
    // To the nanosecond: ngtcp2's pacing and acknowledgement timers are far finer than 1 ms.
    uint64_t wait = next <= now ? 0 : std::min<uint64_t>(next - now, NGTCP2_SECONDS);
    timespec ts{time_t(wait / NGTCP2_SECONDS), long(wait % NGTCP2_SECONDS)};
    ::ppoll(fds, 2, &ts, nullptr);
    if (closed_) break;
    // Cleared before the queue is taken. The other way round, a task posted between the two steps
    // would have its wake swallowed and wait for the next timeout.
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(efd_, &v, sizeof v);
    }
    // Run after unlocking, since tasks may take mu_ themselves or post more. Those land in the
    // emptied queue and wake the loop again.
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    (void)reader.read(fd_, [this](const uint8_t* data, size_t len, const sockaddr_in& from) {
      onDatagram(data, len, from);
    });
    now = nowNS();
    // A copy, because drop and fail erase from conns_ during the walk.
    for (auto& c : std::vector<std::shared_ptr<conn>>(conns_.begin(), conns_.end())) {
      if (ngtcp2_conn_get_expiry(c->q) > now) continue;
      int rv = ngtcp2_conn_handle_expiry(c->q, now);
      if (rv != 0) {
        // An idle timeout ends the connection silently on both sides, so no close packet is sent.
        if (rv == NGTCP2_ERR_IDLE_CLOSE) drop(c);
        else fail(c, rv);
      }
    }
    for (auto& c : std::vector<std::shared_ptr<conn>>(conns_.begin(), conns_.end())) {
      if (!c->dead) writeConn(c);
    }
  }
  for (auto& c : std::vector<std::shared_ptr<conn>>(conns_.begin(), conns_.end())) closeConn(c);
}

void endpoint::onDatagram(const uint8_t* data, size_t len, const sockaddr_in& from) {
  // A peer may grease the fixed bit (RFC 9287, which ngtcp2 always allows), so one of its
  // short-header packets in 64 begins with 0: one that names a connection of ours is QUIC.
  if (data[0] == 0 && !(len > kSCIDLen && byCID_.count(cidKey(data + 1, kSCIDLen)))) {
    std::function<void(std::string_view, const sockaddr_in&)> r;
    {
      std::lock_guard lock(mu_);
      // Copied so that it runs without mu_ held; a reader that calls SetPlainReader would
      // otherwise deadlock.
      r = plain_;
    }
    if (r) r(std::string_view(reinterpret_cast<const char*>(data), len), from);
    return;
  }
  ngtcp2_version_cid vc;
  // The length matters for short headers alone, as long headers state their own. What can't be
  // decoded is dropped without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kSCIDLen) != 0) return;
  auto it = byCID_.find(cidKey(vc.dcid, vc.dcidlen));
  if (it == byCID_.end()) {
    accept(data, len, from);
    return;
  }
  // Holds its own reference, because drop erases the map entry that `it` points to.
  auto c = it->second;
  c->remote = from;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->q, &c->path, &pi, data, len, nowNS());
  if (rv == 0) return;
  // The peer has closed, or ngtcp2 asks for a silent end, so no close packet goes out.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) {
    drop(c);
    return;
  }
  fail(c, rv);
}

void endpoint::accept(const uint8_t* data, size_t len, const sockaddr_in& from) {
  {
    std::lock_guard lock(mu_);
    if (!serving_) return;
  }
  // The client gets no answer in these cases. It sees a timeout, or gets in if room appears while
  // it retransmits.
  if (stopping_ || int(conns_.size()) >= opts_.maxConnections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto cred = credentials();
  if (!cred) return;

  // Created as a shared_ptr before ngtcp2 gets the raw pointer, since the callbacks go through
  // addCID and need shared_from_this.
  auto c = std::make_shared<conn>();
  c->ep = this;
  c->remote = from;
  c->path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_in*>(&local_));
  c->path.local.addrlen = sizeof local_;
  c->path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote);
  c->path.remote.addrlen = sizeof c->remote;

  ngtcp2_callbacks cb{};
  setCryptoCallbacks(cb, true);
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAcked;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.stream_stop_sending = onStopSending;
  cb.extend_max_stream_data = onExtendStreamData;
  cb.extend_max_remote_streams_bidi = onExtendRemoteStreams;
  cb.handshake_completed = onHandshakeDone;
  cb.get_new_connection_id = onNewCID;
  cb.remove_connection_id = onRemoveCID;

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  // Must come from the same clock as the later nowNS calls, because ngtcp2 compares them.
  s.initial_ts = nowNS();
  s.handshake_timeout = ns(opts_.handshakeTimeout);
  // Ceilings for window growth: a connection starts at 4 MiB below and may grow to 24, a single
  // stream to 6.
  s.max_window = 24 << 20;
  s.max_stream_window = 6 << 20;
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = 1 << 20;
  // Above the head limit, so that a head just over it arrives whole and is answered 431;
  // nghttp3 holds a header block until it ends.
  p.initial_max_stream_data_bidi_remote = 2 * std::max<uint64_t>(opts_.maxHeaderBytes, 1 << 20);
  p.initial_max_stream_data_uni = 1 << 20;
  p.initial_max_data = 4 << 20;
  p.initial_max_streams_bidi = uint64_t(opts_.maxStreams);
  // A client needs three as well: its control stream and its two QPACK streams.
  p.initial_max_streams_uni = 3;
  p.max_idle_timeout = ns(opts_.idleTimeout);
  p.active_connection_id_limit = 7;
  p.stateless_reset_token_present = 1;
  fillRandom(p.stateless_reset_token, sizeof p.stateless_reset_token);
  // The client checks this against the ID it first sent to and abandons the handshake if they
  // differ.
  p.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kSCIDLen;
  fillRandom(scid.data, kSCIDLen);
  // Returning here or after a failed initSession just frees the connection, as nothing refers to
  // it yet.
  if (ngtcp2_conn_server_new(&c->q, &hd.scid, &scid, &c->path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0) {
    return;
  }
  c->tls.cred = cred;
  c->tls.requireCert = true;
  c->tls.verifyPeer = opts_.verifyPeer;
  c->tls.conn = c->q;
  if (!initSession(c->tls, true, opts_.alpn)) return;
  ngtcp2_conn_set_tls_native_handle(c->q, c->tls.s);
  ngtcp2_conn_set_keep_alive_timeout(c->q, ns(opts_.keepAlive));
  // Registered after the last step that can fail but before the first packet is read, so that fail
  // and drop find a complete entry to remove.
  conns_.insert(c);
  // The client keeps using the ID it made up until it learns ours. Without this entry, a
  // retransmitted first packet would reach accept again and create a second connection.
  addCID(*c, hd.dcid.data, hd.dcid.datalen);
  addCID(*c, scid.data, scid.datalen);

  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->q, &c->path, &pi, data, len, nowNS());
  if (rv != 0) fail(c, rv);
}

void endpoint::writeConn(const std::shared_ptr<conn>& c) {
  int rv = writePackets(c->q, c->h3, &c->path,
                        [&](const uint8_t* p, size_t n, size_t seg) { sender_.send(fd_, &c->remote, p, n, seg); });
  if (rv != 0) fail(c, rv);
}

void endpoint::fail(const std::shared_ptr<conn>& c, int liberr) {
  if (c->dead) return;
  ngtcp2_connection_close_error ccerr;
  // A TLS failure is reported as its alert: handshake_failure, alert 40, goes out as QUIC error
  // 0x128, which is 0x100 plus 0x28. Other library errors are mapped to transport codes by ngtcp2.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->q), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  sendClose(c, ccerr);
}

void endpoint::closeConn(const std::shared_ptr<conn>& c) {
  if (c->dead) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  sendClose(c, ccerr);
}

// Sends one close packet at most and forgets the connection whether or not it went out. The packet
// isn't repeated if it gets lost; the peer then finds out through its own idle timeout.
void endpoint::sendClose(const std::shared_ptr<conn>& c, const ngtcp2_connection_close_error& ccerr) {
  uint8_t buf[kMaxPacket];
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c->q, &c->path, &pi, buf, sizeof buf, &ccerr, nowNS());
  if (n > 0) (void)::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&c->remote), sizeof c->remote);
  drop(c);
}

// The one place where a connection leaves the endpoint. Callers must pass a reference of their own
// and not the element inside conns_, which the erase at the end destroys. The object itself lives
// on until the last handler job releases it.
void endpoint::drop(const std::shared_ptr<conn>& c) {
  if (c->dead) return;
  c->dead = true;
  for (const auto& k : c->cids) byCID_.erase(k);
  // Tells handlers still running that their stream is gone. They hold their own references, so
  // clearing the map doesn't free a stream under them.
  for (auto& [id, st] : c->streams) st->markClosed();
  c->streams.clear();
  conns_.erase(c);
}

}  // namespace

// With port 0 the system picks a free one. getsockname then reads it back into `a`, which is how
// LocalPort knows the real number.
base::Result<std::shared_ptr<Endpoint>> Endpoint::Open(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Errorf("udp socket: {}", base::ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errorf("listen udp 0.0.0.0:{}: bind: {}", port, base::ErrnoText(e));
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  tuneSocket(fd);
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    ::close(fd);
    return base::Errorf("eventfd: {}", base::ErrnoText(errno));
  }
  auto ep = std::make_shared<endpoint>(fd, efd, a);
  // Separate from the constructor because dispatch calls shared_from_this on the loop thread,
  // which needs the shared_ptr to exist already.
  ep->start();
  return std::shared_ptr<Endpoint>(ep);
}

}  // namespace relay::quic
