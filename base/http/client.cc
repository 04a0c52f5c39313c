/*
 * Sends HTTP requests, mostly through libcurl, and returns answers whose bodies are read as they
 * arrive. Client::Do follows redirects when the request asks for it; each hop passes through the
 * layers added with Use and ends in send, which takes the plain wire path or builds a Transfer on
 * a pooled Slot. The transfer moves forward while the caller drives it: send runs it until the
 * head is in, then CurlSource::Read until body bytes are buffered. Curl's callbacks fill the
 * Transfer with status, fields and body. A slot returns to the idle list only after its body was
 * read to the end.
 */
#include "base/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/http/client_wire.h"
#include "base/http/tls_native.h"
#include "base/http/unreachable.h"
#include "base/http/url.h"

namespace base::http {
namespace {

using Steady = std::chrono::steady_clock;
// Unread bytes at which onBody pauses the transfer. The check comes before the append, so the
// buffer can pass this by one piece from curl.
constexpr size_t kBodyBuffer = 256 * 1024;
// Checked when acquire looks through a key's list; no timer runs.
constexpr auto kIdleSlotLife = std::chrono::seconds(90);

// call_once makes clients built at the same time on several threads wait until curl is set up, and
// keeps the setup to one run per process.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    internal::EnableTLSGroups();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// One multi handle driving one easy handle: a connection slot. Its multi handle keeps at
// most one idle connection, so a slot in the idle list is one pooled connection.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Steady::time_point idleSince;

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    // The easy handle goes first. The cached connection belongs to the multi handle and is closed
    // with it.
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

std::string_view trimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// State shared by a Client and its transfers. Transfers hold it by shared_ptr, so an open answer
// can still return its slot after the Client is gone. mu guards idle; layered is atomic, so hop
// reads it without the lock.
struct Client::Pool {
  ClientOptions opts;
  std::shared_ptr<internal::WirePool> wire;  // plainWire's connections
  std::atomic<std::shared_ptr<const RoundTripFunc>> layered;  // Use's chain; none: send
  std::mutex mu;
  // Keyed by scheme, host and port as send builds them. Each list is in order of release, newest
  // last.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Slot>>> idle;

  std::unique_ptr<Slot> acquire(const std::string& key) {
    // Declared outside the locked block, so expired connections are closed after the lock is
    // released.
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> got;
    {
      std::lock_guard lock(mu);
      auto now = Steady::now();
      auto it = idle.find(key);
      if (it != idle.end()) {
        auto& list = it->second;
        while (!list.empty()) {
          // The back of the list has been idle for the shortest time. If even that one is past its
          // life, the older ones are too, and the loop empties the list.
          auto s = std::move(list.back());
          list.pop_back();
          if (now - s->idleSince > kIdleSlotLife) {
            expired.push_back(std::move(s));
            continue;
          }
          got = std::move(s);
          break;
        }
      }
    }
    if (!got) got = std::make_unique<Slot>();
    got->key = key;
    return got;
  }

  void release(std::unique_ptr<Slot> s) {
    // Declared before the lock and so destroyed after it is released: closing a connection does
    // not hold up other threads.
    std::unique_ptr<Slot> drop;
    std::lock_guard lock(mu);
    auto& list = idle[s->key];
    // With maxIdlePerHost 0 this is 0 >= 0 at once, so no slot is kept.
    if (int(list.size()) >= opts.maxIdlePerHost) {
      drop = std::move(s);
      return;
    }
    s->idleSince = Steady::now();
    list.push_back(std::move(s));
  }
};

// Wakes a transfer's poll when its context ends; cleared before the slot goes away, as
// the context may end on another thread at any moment.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    // Called under the lock, so clear() cannot return while a wakeup on this handle is still
    // running.
    if (multi) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// One request and its answer on a curl slot. Curl holds this object's address as callback data, so
// it must not move while attached; it is passed around by unique_ptr for that reason.
struct Transfer {
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Slot> slot;
  Context ctx;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  DoneCallback onDone;
  ClientRequest req;
  URL url;
  std::string hostPort;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  bool attached = false;
  size_t sent = 0;
  std::optional<base::Error> bodyError;
  std::optional<base::Error> dialError;
  bool dialed = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  Duration timeout;
  // Set when the context's deadline comes before the request's own timeout, so that curl's timeout
  // is reported as ErrDeadlineExceeded and not as ErrTimedOut.
  bool deadlineFromContext = false;

  int status = 0;
  Header header, trailer;
  bool headDone = false;
  std::string body;
  // Bytes of body already handed to the reader; those from bodyPos to the end are still unread.
  size_t bodyPos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // The order matters. The context hook and the waker let go of the multi handle first, then the
  // easy handle is detached, and only then are the lists freed, as curl uses them without copying.
  ~Transfer() {
    onDone.reset();
    waker->clear();
    if (attached) curl_multi_remove_handle(slot->multi, slot->easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
  }

  base::Error fail(std::string_view why, const base::Error* cause = nullptr) {
    std::string text = fmt::format("{} \"{}\": {}", internal::OpName(req.method), req.url, why);
    return cause ? base::Error(text, *cause) : base::Error(text);
  }

  // The error for a transfer that ended with `result`.
  base::Error transportError() {
    if (auto refusal = internal::TakeThreadRefusal()) return fail(refusal->message(), &*refusal);
    // Causes kept by the callbacks come before curl's result code, which would say only that
    // connecting or reading the body failed. The context follows, so a cancelled request carries
    // the context's error instead of an aborted callback.
    if (dialError) return fail(dialError->message(), &*dialError);
    if (bodyError) return fail(bodyError->message(), &*bodyError);
    if (auto err = ctx.Err()) return fail(err->message(), &*err);
    if (result == CURLE_OPERATION_TIMEDOUT && deadlineFromContext) {
      return fail(ErrDeadlineExceeded.message(), &ErrDeadlineExceeded);
    }
    if (result == CURLE_OPERATION_TIMEDOUT) return fail(fmt::format("timeout after {}", timeout.String()), &ErrTimedOut);
    // Curl does not fill the buffer for every failure; its general text for the code stands in
    // then.
    std::string why = errbuf[0] ? std::string(trimCRLF(errbuf)) : curl_easy_strerror(result);
    const base::Error* mark = markOf(result);
    return mark ? fail(why, mark) : fail(why);
  }

  // Sorts curl's codes into the client's own errors, so callers can tell kinds of failure apart.
  // Null leaves the error with its text alone.
  const base::Error* markOf(CURLcode r) const {
    switch (r) {
      case CURLE_COULDNT_RESOLVE_HOST: return &ErrNoSuchHost;
      case CURLE_COULDNT_CONNECT: {
        // Refused means a computer answered; an unreachable network or host did not.
        long os = 0;
        curl_easy_getinfo(slot->easy, CURLINFO_OS_ERRNO, &os);
        return os == ECONNREFUSED ? &ErrRefused : &ErrUnreachable;
      }
      case CURLE_COULDNT_RESOLVE_PROXY: return &ErrUnreachable;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS: return &ErrCertificate;
      // A handshake that failed before any certificate was judged, as when the port
      // speaks plain HTTP: calling it a certificate mismatch would send the person
      // looking for the wrong fault.
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_USE_SSL_FAILED: return &ErrTLS;
      case CURLE_TOO_MANY_REDIRECTS: return &ErrTooManyRedirects;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE: return &ErrCutOff;
      default: return nullptr;
    }
  }

  // Curl calls this once for each header line, the empty line that ends a head included. Every
  // path returns the full length, as curl takes any other count for a failure.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line = trimCRLF(std::string_view(data, size * n));
    // A status line starts a new head. After a 100 or a followed redirect the earlier answer's
    // fields are dropped, so the header holds the last answer's alone.
    if (line.substr(0, 5) == "HTTP/") {
      t->status = 0;
      t->header.Clear();
      size_t sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200.
      if (sp != std::string_view::npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    if (line.empty()) {
      // curl goes on to the next address (or fails past the limit); that is the answer.
      if (t->followsRedirect()) return size * n;
      // An interim answer such as 100 leaves headDone unset, and send goes on waiting for the
      // final one. 101 counts as final, since no other head follows it.
      if (t->status >= 200 || t->status == 101) t->headDone = true;
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    // Fields that arrive after the head is complete belong to the trailer of a chunked body and
    // are kept apart.
    std::string name(trimSpace(line.substr(0, colon)));
    std::string value(trimSpace(line.substr(colon + 1)));
    (t->headDone ? t->trailer : t->header).Add(name, value);
    return size * n;
  }

  // Foretells whether curl will follow this answer itself. It must agree with setup, which turns
  // following on only for maxRedirects above 0; otherwise send could take a passing answer for the
  // final one.
  bool followsRedirect() const {
    if (pool->opts.maxRedirects <= 0) return false;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
    return !header.Get("Location").empty();
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->body.size() - t->bodyPos >= kBodyBuffer) {
      // Returning the pause code takes none of these bytes. Curl keeps them and delivers them
      // again once Read lifts the pause.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->headDone = true;
    // Read drives the transfer only when the buffer is used up, so clearing here reuses the memory
    // instead of letting it grow with the whole body.
    if (t->bodyPos > 0 && t->bodyPos == t->body.size()) {
      t->body.clear();
      t->bodyPos = 0;
    }
    t->body.append(data, size * n);
    return size * n;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t want = size * n;
    if (t->req.bodyReader) {
      // A count of 0 tells curl that the body is complete. An error is kept for transportError, as
      // curl itself would report only an aborted callback.
      auto got = t->req.bodyReader(buf, want);
      if (!got) {
        t->bodyError = got.error();
        return CURL_READFUNC_ABORT;
      }
      return *got;
    }
    size_t k = std::min(want, t->req.body.size() - t->sent);
    std::memcpy(buf, t->req.body.data() + t->sent, k);
    t->sent += k;
    return k;
  }

  // A request sent on a pooled connection that the server has just closed is sent again
  // on a new one, which means starting the body over; a body held in memory can.
  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    // Bytes taken from a reader cannot be had again, so a streamed body refuses to go back.
    if (t->req.bodyReader || origin != SEEK_SET || offset < 0 || size_t(offset) > t->req.body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->sent = size_t(offset);
    return CURL_SEEKFUNC_OK;
  }

  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, struct curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN || !t->pool->opts.dial) {
      return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    }
    if (t->dialError) return CURL_SOCKET_BAD;  // one dial per connection attempt
    auto fd = t->pool->opts.dial(t->ctx, "tcp", t->hostPort);
    if (!fd) {
      t->dialError = fd.error();
      return CURL_SOCKET_BAD;
    }
    t->dialed = true;
    return *fd;
  }

  static int onSockopt(void* self, curl_socket_t, curlsocktype) {
    auto* t = static_cast<Transfer*>(self);
    // A socket from the dial hook is connected already; without this answer curl would call
    // connect on it again.
    return t->dialed ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
  }

  // Curl calls this when the connection is up, just before the request goes out. It is installed
  // only when onSend is set, so the call needs no check.
  static int onPrereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->req.onSend();
    return CURL_PREREQFUNC_OK;
  }

  static CURLcode onSSLContext(CURL*, void* sslctx, void* cfg) {
    auto ok = internal::ConfigureClient(static_cast<SSL_CTX*>(sslctx), static_cast<const TLSClientConfig*>(cfg));
    // markOf turns this code into ErrTLS.
    return ok ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }

  Result<void> setup() {
    CURL* e = slot->easy;
    // Clears the options of the slot's last request, among them callback pointers to a Transfer
    // that no longer exists. The open connection is kept by the multi handle and survives this.
    curl_easy_reset(e);
    const ClientOptions& o = pool->opts;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSockopt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    if (req.onSend) {
      curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
      curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    }
    // Curl reads 0 as its own default, so anything under a millisecond is sent as 1.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<int64_t>(1, o.connectTimeout.milliseconds())));
    if (o.keepAlive.nanoseconds() > 0) {
      // Curl counts whole seconds here: 1.5 s becomes 1, and 500 ms, which would round down to 0,
      // becomes 1 as well.
      long secs = long(std::max<int64_t>(1, o.keepAlive.nanoseconds() / 1'000'000'000));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (o.idleTimeout.nanoseconds() > 0) {
      // Curl will not reuse a connection idle for longer than this, even when acquire still hands
      // out its slot.
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(std::max<int64_t>(1, o.idleTimeout.nanoseconds() / 1'000'000'000)));
    }
    if (o.maxRedirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(o.maxRedirects));
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (o.dial) {
      // The dial hook decides where the connection goes; keep curl from looking the
      // name up or choosing an address itself.
      connectTo = curl_slist_append(nullptr, "::127.0.0.1:");
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    }

    timeout = req.timeout.nanoseconds() > 0 ? req.timeout : o.timeout;
    int64_t ms = timeout.nanoseconds() > 0 ? std::max<int64_t>(1, timeout.milliseconds()) : 0;
    if (auto deadline = ctx.Deadline()) {
      // With a timeout of 30 s and a deadline 5 s away, ms falls from 30000 to 5000 and the
      // context is noted as the cause. A deadline already past gives 1, since 0 would mean no
      // limit.
      int64_t left = std::max<int64_t>(1, (*deadline - SystemClock().Now()).milliseconds());
      if (ms == 0 || left < ms) {
        ms = left;
        deadlineFromContext = true;
      }
    }
    if (ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(ms));

    if (url.scheme == "https" && o.tls) {
      curl_easy_setopt(e, CURLOPT_SSLVERSION,
                       long(o.tls->minVersion == TLSVersion::TLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
      // Curl keeps this pointer. It leads into the pool's options, which the transfer holds alive
      // through pool.
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TLSClientConfig*>(&*o.tls));
      if (o.tls->verifyPeer) {
        // Replaced by the peer check, which the context function installs.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      } else if (!o.tls->rootsPEM.empty()) {
        struct curl_blob blob {};
        blob.data = const_cast<char*>(o.tls->rootsPEM.data());
        blob.len = o.tls->rootsPEM.size();
        // Curl makes its own copy, so the blob on the stack may go.
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      }
    }

    const std::string& m = req.method;
    // POST, PUT and PATCH count as having a body even when it is empty, so an empty one is still
    // sent with Content-Length: 0.
    bool hasBody = !req.body.empty() || req.bodyReader || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      // Tells curl not to wait for a body; changing only the method name to HEAD would leave it
      // waiting for the announced length.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hasBody && !req.bodyReader) {
      // Handed to curl whole, a body goes out with the head in one write (and so reaches
      // the server in one packet), and curl sends it again itself on a retried connection.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      // Curl does not copy the bytes, so req.body must stay unchanged until the transfer ends.
      // This option also makes the request a POST, which is why other methods are named
      // afterwards.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (hasBody) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      int64_t size = req.bodyReader ? req.contentLength : int64_t(req.body.size());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
      // A negative contentLength means the size is not known beforehand, so the body goes out in
      // chunks.
      if (size < 0) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    bool accept = false, expect = false, contentType = false;
    for (const auto& [name, value] : req.header) {
      if (!ValidHeaderField(name, value)) return base::Error(fail(fmt::format("invalid header field {:?}", name)));
      // Framing follows from the body size given to curl above; a second value from the caller
      // could contradict it.
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Accept")) accept = true;
      if (EqualFold(name, "Expect")) expect = true;
      if (EqualFold(name, "Content-Type")) contentType = true;
      // Curl sends an empty field only when it is written "Name;". "Name:" with nothing after it
      // would remove the field instead.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // Leave out the fields curl would add on its own.
    if (!accept) headers = curl_slist_append(headers, "Accept:");
    // Otherwise curl may add Expect: 100-continue to a larger body and hold the body back while it
    // waits for the server.
    if (!expect) headers = curl_slist_append(headers, "Expect:");
    // A body sent without a type goes without one, not as the form data curl would call it.
    if (!contentType) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    return Ok();
  }

  // Runs the transfer until `ready` holds or it ends.
  template <typename Pred>
  void drive(Pred ready) {
    while (!ready() && !done) {
      if (ctx.Done()) {
        // The code is only a placeholder for "not OK": transportError looks at the context before
        // it looks at the result.
        result = CURLE_ABORTED_BY_CALLBACK;
        done = true;
        break;
      }
      int running = 0;
      curl_multi_perform(slot->multi, &running);
      int queued = 0;
      // The multi handle drives a single easy handle, so a DONE message is about this transfer.
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Checked again before polling, as perform may just have brought what the caller waits for,
      // and the poll could then sleep for nothing.
      if (ready() || done) break;
      // Returns on socket activity, on a wakeup from Waker, or after a second at the latest.
      curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
    }
  }
};

// An answer read from a curl transfer; its connection goes back to the pool when the
// body was read to its end.
class CurlSource : public ClientResponse::Source {
 public:
  explicit CurlSource(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  // Whether the slot can be reused is judged first, while the Transfer is whole. The context hook
  // and waker then let go, the easy handle is detached and the Transfer destroyed. Release comes
  // last, because another thread may take the slot at once. After an unread or failed body the
  // slot is destroyed here, which closes its connection.
  ~CurlSource() override {
    bool clean = Ended();
    auto pool = t_->pool;
    t_->onDone.reset();
    t_->waker->clear();
    std::unique_ptr<Slot> slot = std::move(t_->slot);
    if (t_->attached) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      // The slot has been moved out, so ~Transfer must not try to detach it again.
      t_->attached = false;
    }
    t_.reset();
    if (clean) pool->release(std::move(slot));
  }
  int status() const override { return t_->status; }
  const Header& header() const override { return t_->header; }
  const Header& trailer() const override { return t_->trailer; }
  // Curl can be done while bytes still wait in the buffer, so the read position counts too.
  bool Ended() const override { return t_->done && t_->result == CURLE_OK && t_->bodyPos == t_->body.size(); }
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::unique_ptr<Transfer> t_;
};

ClientResponse::ClientResponse(std::unique_ptr<Source> s) : s_(std::move(s)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return s_->status(); }
const Header& ClientResponse::header() const { return s_->header(); }
const Header& ClientResponse::trailer() const { return s_->trailer(); }
bool ClientResponse::Ended() const { return s_->Ended(); }
Result<size_t> ClientResponse::Read(char* buf, size_t n) { return s_->Read(buf, n); }

Result<size_t> CurlSource::Read(char* buf, size_t n) {
  Transfer& t = *t_;
  // Here 0 does not mean the end of the body, as it does for n above 0.
  if (n == 0) return size_t(0);
  if (t.bodyPos == t.body.size()) {
    if (t.paused) {
      // Cleared before the call, as curl_easy_pause may run onBody before it returns and set the
      // flag again.
      t.paused = false;
      curl_easy_pause(t.slot->easy, CURLPAUSE_CONT);
    }
    t.drive([&] { return t.bodyPos < t.body.size(); });
  }
  if (t.bodyPos < t.body.size()) {
    size_t k = std::min(n, t.body.size() - t.bodyPos);
    std::memcpy(buf, t.body.data() + t.bodyPos, k);
    t.bodyPos += k;
    return k;
  }
  // Bytes that came before a failure are handed out first; the error follows once the buffer is
  // empty.
  if (t.result != CURLE_OK) return t.transportError();
  return size_t(0);
}

Result<std::string> ClientResponse::ReadAll(int64_t limit) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // A body of exactly limit bytes passes: with limit 10, 10 bytes are returned and 11 are an
    // error. A negative limit means none.
    if (limit >= 0 && int64_t(out.size() + *n) > limit) {
      return base::Errorf("http: answer body larger than {} bytes", limit);
    }
    out.append(buf, *n);
  }
}

Result<void> ClientResponse::ReadUpTo(std::string& out, size_t limit) {
  char buf[32 * 1024];
  for (size_t got = 0; got < limit;) {
    // Never asks for more than is left: with limit 40000 and a full first read of 32768, the
    // second asks for 7232. Reaching the limit is no error, and the rest stays unread.
    auto n = Read(buf, std::min(sizeof buf, limit - got));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
    got += *n;
  }
  return Ok();
}

Client::Client(ClientOptions options) : pool_(std::make_shared<Pool>()) {
  globalInit();
  pool_->opts = std::move(options);
  // release compares against this number, and 0 already means that nothing is kept.
  if (pool_->opts.maxIdlePerHost < 0) pool_->opts.maxIdlePerHost = 0;
  if (pool_->opts.plainWire) {
    pool_->wire = std::make_shared<internal::WirePool>(pool_->opts.maxIdlePerHost, pool_->opts.idleTimeout);
  }
}

Client::~Client() = default;

Result<ClientResponse> Client::Do(const Context& ctx, ClientRequest request) {
  // A body from a reader is used up by the first hop and could not be sent again, so such a
  // request is not followed here.
  if (request.follow.max <= 0 || request.bodyReader) return hop(ctx, std::move(request));
  const std::string op = internal::OpName(request.method), first = request.url;
  // The default port is filled in, so an address with its usual port written out has the same
  // origin as one without.
  auto origin = [](const URL& u) { return u.scheme + "://" + u.hostname() + ":" + u.portOrDefault(); };
  auto start = ParseURL(request.url);
  if (!start) return hop(ctx, std::move(request));  // send words the error as for any request
  const std::string home = origin(*start);
  for (int hops = 0;; ++hops) {
    // hop consumes the request, so the next one is built from this copy.
    ClientRequest again = request;
    auto resp = hop(ctx, std::move(request));
    if (!resp) return resp;
    const int status = resp->status();
    const std::string location = resp->header().Get("Location");
    if ((status != 301 && status != 302 && status != 303 && status != 307 && status != 308) || location.empty()) {
      return resp;
    }
    // With max 3, redirects are followed at hops 0, 1 and 2; a fourth one fails.
    if (hops == again.follow.max) {
      return base::Wrapf(ErrTooManyRedirects, "{} \"{}\": stopped after {} redirects", op, first, again.follow.max);
    }
    auto from = ParseReference(again.url);
    auto to = ParseReference(location);
    if (!from || !to) return base::Wrapf(ErrRedirect, "{} \"{}\": redirect to a bad address {:?}", op, first, location);
    // Location may be relative. It is resolved against the address just asked, not the first one.
    const std::string next = ResolveReference(*from, *to).String();
    auto u = ParseURL(next);
    if (!u) return base::Wrapf(ErrRedirect, "{} \"{}\": redirect to a bad address {:?}", op, first, location);
    // https is accepted in any case, plain http only with follow.http, other schemes not at all.
    if (u->scheme != "https" && !(again.follow.http && u->scheme == "http")) {
      return base::Wrapf(ErrRedirectNotHTTPS, "{} \"{}\": redirect to {:?}, which is not https", op, first, next);
    }
    // Compared with the first request's origin. The fields are removed from the copy that later
    // hops are built from, so they stay away even if a redirect leads back home.
    if (origin(*u) != home) {
      again.header.Del("Authorization");
      again.header.Del("Cookie");
    }
    // What browsers do: a 303, or a 301 or 302 after a POST, asks again with GET.
    if (status == 303 || ((status == 301 || status == 302) && again.method == "POST")) {
      // HEAD stays HEAD. A 307 or 308 does not come here and keeps its method and body.
      if (again.method != "HEAD") again.method = "GET";
      again.body.clear();
      again.header.Del("Content-Type");
      again.header.Del("Content-Length");
    }
    again.url = next;
    request = std::move(again);
  }
}

Result<ClientResponse> Client::hop(const Context& ctx, ClientRequest request) {
  // The loaded pointer keeps this chain alive for the whole call, even if Use puts a new one in
  // place meanwhile.
  if (auto chain = pool_->layered.load()) return (*chain)(ctx, std::move(request));
  return send(ctx, std::move(request));
}

// Each new layer wraps the chain so far, so the last one added sees a request first: after Use(A)
// and Use(B) it goes through B, then A, then send.
void Client::Use(ClientLayer layer) {
  std::shared_ptr<const RoundTripFunc> inner = pool_->layered.load();
  RoundTripFunc next;
  if (inner) {
    next = [inner](const Context& ctx, ClientRequest r) { return (*inner)(ctx, std::move(r)); };
  } else {
    // The pool outlives no client that sends through it, so a weak hold would add nothing.
    next = [this](const Context& ctx, ClientRequest r) { return send(ctx, std::move(r)); };
  }
  pool_->layered.store(std::make_shared<const RoundTripFunc>(
      [layer = std::move(layer), next = std::move(next)](const Context& ctx, ClientRequest r) {
        return layer(ctx, std::move(r), next);
      }));
}

void Client::CloseIdleConnections() {
  if (pool_->wire) pool_->wire->closeIdle();
  // Swapped out under the lock and destroyed after it is released, as it was declared first. Slots
  // in use are not in the list and are left alone.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Slot>>> drop;
  std::lock_guard lock(pool_->mu);
  drop.swap(pool_->idle);
}

Result<ClientResponse> Client::send(const Context& ctx, ClientRequest request) {
  auto u = ParseURL(request.url);
  if (!u) return base::Errorf("{} \"{}\": {}", internal::OpName(request.method), request.url, u.error().message());
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Errorf("{} \"{}\": unsupported protocol scheme {:?}", internal::OpName(request.method), request.url,
                        u->scheme);
  }
  // The plain wire path handles http only, with no dial hook and no redirects followed by curl;
  // the rest goes through curl.
  if (pool_->wire && u->scheme == "http" && !pool_->opts.dial && pool_->opts.maxRedirects <= 0) {
    return internal::WireSend(pool_->wire, pool_->opts, ctx, std::move(request), *u);
  }
  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->ctx = ctx;
  t->req = std::move(request);
  t->url = *u;
  std::string hostname = t->url.hostname();
  // A host with colons is an IPv6 address and needs brackets, or the port could not be told from
  // it.
  t->hostPort = (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" + t->url.portOrDefault();
  t->slot = pool_->acquire(t->url.scheme + "://" + t->hostPort);
  // An early return from here on destroys the Transfer together with its slot, so a failed one
  // does not go back to the pool.
  if (auto ok = t->setup(); !ok) return ok.error();

  (void)internal::TakeThreadRefusal();
  if (curl_multi_add_handle(t->slot->multi, t->slot->easy) != CURLM_OK) return t->fail("cannot start the transfer");
  t->attached = true;
  // Set before OnDone passes the waker on, so no other thread can be using it yet.
  t->waker->multi = t->slot->multi;
  t->onDone = ctx.OnDone([w = t->waker] { w->wake(); });
  t->drive([&] { return t->headDone; });
  // A failure after the head is in does not end here: the caller gets the answer and meets the
  // error in Read.
  if (!t->headDone || (t->done && t->result != CURLE_OK && t->status == 0)) {
    if (t->done && t->result == CURLE_OK && t->status != 0) {
      t->headDone = true;  // an answer without a body
    } else {
      // Curl reported success but no status line came. This code gives transportError a failure to
      // word, marked ErrCutOff.
      if (t->done && t->result == CURLE_OK) t->result = CURLE_GOT_NOTHING;
      return t->transportError();
    }
  }
  // The answer owns the Transfer from here, and the rest of the body is fetched as Read asks for
  // it.
  return ClientResponse(std::make_unique<CurlSource>(std::move(t)));
}

// Get and Post go through Do, so layers apply to them as well.
Result<ClientResponse> Client::Get(const Context& ctx, std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return Do(ctx, std::move(r));
}

Result<ClientResponse> Client::Post(const Context& ctx, std::string url, std::string_view contentType, std::string body) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.header.Set("Content-Type", contentType);
  r.body = std::move(body);
  return Do(ctx, std::move(r));
}

}  // namespace base::http
