// The HTTP/3 client: one connected UDP socket and one connection, driven on the calling
// thread while a request runs.
#include <nghttp3/nghttp3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/http/header.h"
#include "relay/quic/quic_internal.h"
#include "relay/quic/udp_batch.h"

namespace relay::quic {

namespace {

// Lives on the stack of Do. nghttp3 holds its address as the stream's user data, and the HTTP/3
// callbacks fill it in through that pointer, so Do has to detach it before returning.
struct request {
  int64_t id = -1;
  std::string body;
  size_t bodySent = 0;
  // Set once readBody has handed over the body, so a second call reports only the end.
  bool bodyGiven = false;
  ClientResponse resp;
  // When given, it receives the body pieces and resp.body stays empty.
  std::function<void(std::string_view)> onData;
  std::function<void(const ClientResponse&)> onHead;
  // Ends the loop in Do; set by the end of the answer or by the close of the stream, whichever
  // comes first.
  bool done = false;
  uint64_t error = 0;
};

// There is no background thread: the connection moves only while dial or Do runs step, and the
// callbacks run inside those calls. Between requests nothing is read, acknowledged or
// retransmitted. ngtcp2 and nghttp3 hold this pointer, so the object must not move.
class client : public Client {
 public:
  ~client() override {
    // Tells the server at once, so it need not wait for the idle time-out.
    if (q_ != nullptr && handshakeDone_) {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_set_application_error(&ce, NGHTTP3_H3_NO_ERROR, nullptr, 0);
      uint8_t buf[1500];
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = ngtcp2_conn_write_connection_close(q_, &path_, &pi, buf, sizeof buf, &ce, nowNS());
      // Best effort: a lost or failed send just leaves the server to its idle time-out. It has to
      // come before the connection and the socket are released.
      if (n > 0) (void)::send(fd_, buf, size_t(n), 0);
    }
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
    if (q_ != nullptr) ngtcp2_conn_del(q_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Each step needs the one before it: the socket gives the path, the path the connection, the
  // connection the TLS session, and the finished handshake the HTTP/3 streams. An error may return
  // from the middle; the destructor then releases what already exists.
  base::Result<void> dial(const std::string& address, ClientOptions o) {
    opts_ = std::move(o);
    auto to = ResolveUDP(address);
    if (!to) return to.error();
    remote_ = *to;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Connecting a UDP socket sends nothing. It fixes the peer, so later sends need no address and
    // datagrams from other addresses are not delivered, and it makes the kernel choose the local
    // address read below.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_) != 0) {
      return base::Errorf("udp connect {}: {}", address, base::ErrnoText(errno));
    }
    tuneSocket(fd_);
    sender_.probe(fd_);
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
    // path_ points into the members local_ and remote_ and copies neither, so both have to be
    // filled in and stay in place while the connection lives.
    path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_};
    path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_};

    auto cred = Credentials::New(opts_.certificate ? &*opts_.certificate : nullptr);
    if (!cred) return cred.error();
    tls_.cred = *cred;
    tls_.verifyPeer = opts_.verifyPeer;

    ngtcp2_callbacks cb{};
    setCryptoCallbacks(cb, false);
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t n,
                             void* user, void*) {
      auto* c = static_cast<client*>(user);
      if (c->h3_ == nullptr) return 0;
      nghttp3_ssize k = nghttp3_conn_read_stream(c->h3_, id, data, n, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
      // The failure comes back out of ngtcp2_conn_read_pkt in step, which ends the connection
      // attempt or the request with an error.
      if (k < 0) return int(NGTCP2_ERR_CALLBACK_FAILURE);
      // The count covers framing and other bytes nghttp3 has finished with, not the body payload;
      // that is credited in recv_data. Crediting n here would count the body twice.
      c->consume(id, size_t(k));
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t n, void* user, void*) {
      auto* c = static_cast<client*>(user);
      // Tells nghttp3 how much of the stream the server has acknowledged, so it can let go of the
      // data it keeps for it.
      return c->h3_ != nullptr && nghttp3_conn_add_ack_offset(c->h3_, id, n) != 0 ? int(NGTCP2_ERR_CALLBACK_FAILURE)
                                                                                   : 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
      auto* c = static_cast<client*>(user);
      // Without an application code the value carries no meaning, so the close is passed on as a
      // normal one and Do does not take it for a reset.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      // Leads to the nghttp3 stream_close callback in setupH3, which finishes the request.
      if (c->h3_ != nullptr) (void)nghttp3_conn_close_stream(c->h3_, id, code);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
      auto* c = static_cast<client*>(user);
      if (c->h3_ != nullptr) (void)nghttp3_conn_shutdown_stream_read(c->h3_, id);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
      auto* c = static_cast<client*>(user);
      // The server has widened the flow-control window, so nghttp3 may offer data of this stream
      // again.
      if (c->h3_ != nullptr) (void)nghttp3_conn_unblock_stream(c->h3_, id);
      return 0;
    };
    // Confirmed, not merely completed: the server checks our certificate after our
    // Finished, so only its HANDSHAKE_DONE says the handshake really succeeded.
    cb.handshake_confirmed = [](ngtcp2_conn*, void* user) {
      static_cast<client*>(user)->handshakeDone_ = true;
      return 0;
    };

    ngtcp2_cid dcid, scid;
    // QUIC version 1 allows connection IDs of up to 20 bytes and asks for at least 8 in a client's
    // first destination ID; 18 fits both.
    dcid.datalen = 18;
    fillRandom(dcid.data, dcid.datalen);
    scid.datalen = 18;
    fillRandom(scid.data, scid.datalen);
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    // Has to come from the same clock as the times passed to the later ngtcp2 calls, since expiry
    // times are compared with nowNS() in step.
    s.initial_ts = nowNS();
    // Ceilings for the automatic growth of the receive windows, which start at the smaller
    // initial_max values below: 4 MiB growing to 24 MiB for the connection, 1 MiB to 6 MiB for a
    // stream.
    s.max_window = 24 << 20;
    s.max_stream_window = 6 << 20;
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = 1 << 20;
    p.initial_max_stream_data_bidi_remote = 1 << 20;
    p.initial_max_stream_data_uni = 1 << 20;
    p.initial_max_data = 4 << 20;
    // HTTP/3 has no use for bidirectional streams opened by the server. The three unidirectional
    // ones are its control stream and the two QPACK streams.
    p.initial_max_streams_bidi = 0;
    p.initial_max_streams_uni = 3;
    p.max_idle_timeout = ngtcp2_duration(opts_.timeout.nanoseconds());
    // Requests follow each other on one connection: acknowledging at once keeps the
    // server from waiting on our delayed acknowledgements between them.
    p.max_ack_delay = NGTCP2_MILLISECONDS;
    // The last argument comes back as user in the callbacks above.
    if (ngtcp2_conn_client_new(&q_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this) != 0) {
      return base::Error("quic: client setup");
    }
    // The session is created after the connection it refers to, and attached before the first
    // step, whose flush already needs TLS to produce the opening packet.
    tls_.conn = q_;
    if (auto ok = initSession(tls_, false, opts_.alpn); !ok) return ok.error();
    ngtcp2_conn_set_tls_native_handle(q_, tls_.s);

    // One deadline for the whole handshake, so a server that keeps sending without finishing
    // cannot extend it.
    base::Time deadline = base::SystemClock().Now() + opts_.timeout;
    while (!handshakeDone_) {
      if (auto ok = step(deadline); !ok) {
        // A text left by the certificate check says more than the transport error that follows
        // from it, so it is reported instead.
        if (!tls_.checkError.empty()) return base::Errorf("quic handshake: {}", tls_.checkError);
        return ok.error().wrap("quic handshake");
      }
    }
    serverChain_ = tls_.peerChain;
    if (auto ok = setupH3(); !ok) return ok;
    return base::Ok();
  }

  // Blocks until the answer is complete, the stream closes or the deadline passes, and runs one
  // request at a time. Both callbacks are called on this thread from inside step, so the time they
  // take counts against the same deadline.
  base::Result<ClientResponse> Do(const std::string& method, const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& header, std::string body,
                                  std::function<void(std::string_view)> onData,
                                  std::function<void(const ClientResponse&)> onHead) override {
    request r;
    r.onHead = std::move(onHead);
    r.body = std::move(body);
    r.onData = std::move(onData);
    base::Time deadline = base::SystemClock().Now() + opts_.timeout;
    // Opening fails while the server's stream limit is used up. Each step can bring in a higher
    // limit, and the deadline bounds the wait.
    while (ngtcp2_conn_open_bidi_stream(q_, &r.id, nullptr) != 0) {
      if (auto ok = step(deadline); !ok) return ok.error();
    }
    std::string authority = AddrText(remote_);
    // The pseudo-headers have to come before the ordinary fields in HTTP/3, so the caller's
    // headers are appended after them.
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    for (const auto& [k, v] : header) {
      std::string lk = k;
      // HTTP/3 requires lower-case field names. The cast matters because tolower is undefined for
      // negative values of char.
      for (char& ch : lk) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      f.emplace_back(std::move(lk), v);
    }
    if (!r.body.empty()) f.emplace_back("content-length", std::to_string(r.body.size()));
    // The entries point into the strings of f, so f must be complete before this loop and
    // unchanged until the request is submitted. With NGHTTP3_NV_FLAG_NONE nghttp3 copies names and
    // values at that moment.
    std::vector<nghttp3_nv> nva;
    for (const auto& [k, v] : f) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_data_reader dr{readBody};
    // Without a body there is no data reader, and the request ends with its header. The address of
    // r comes back as sud in the HTTP/3 callbacks.
    if (nghttp3_conn_submit_request(h3_, r.id, nva.data(), nva.size(), r.body.empty() ? nullptr : &dr, &r) != 0) {
      return base::Error("http3: submit request");
    }
    cur_ = &r;
    while (!r.done) {
      if (auto ok = step(deadline); !ok) {
        // r is about to go out of scope, while later packets of this stream may still reach the
        // callbacks. They test for a null pointer and skip the request.
        cur_ = nullptr;
        (void)nghttp3_conn_set_stream_user_data(h3_, r.id, nullptr);
        return ok.error();
      }
    }
    cur_ = nullptr;
    // The stream's last events (its close) may come during the next request.
    (void)nghttp3_conn_set_stream_user_data(h3_, r.id, nullptr);
    if (r.error != 0 && r.error != NGHTTP3_H3_NO_ERROR && r.resp.status == 0) {
      return base::Errorf("http3: stream reset ({:#x})", r.error);
    }
    return std::move(r.resp);
  }

  const std::vector<std::string>& ServerChain() const override { return serverChain_; }

 private:
  static nghttp3_ssize readBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                                void* sud) {
    auto* r = static_cast<request*>(sud);
    if (r->bodyGiven || veccnt == 0) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    // The whole body goes out as one piece with the end mark set: a body of 5 bytes gives one
    // vector of length 5 and a return value of 1, the number of vectors filled.
    r->bodyGiven = true;
    vec[0].base = reinterpret_cast<uint8_t*>(r->body.data());
    vec[0].len = r->body.size();
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    return 1;
  }

  // Received bytes use up two windows, the stream's and the connection's, and both have to be
  // given back. Without the second, the answers on a long-lived connection would together exhaust
  // its window and the server would stall, even though each stream is new.
  void consume(int64_t id, size_t n) {
    (void)ngtcp2_conn_extend_max_stream_offset(q_, id, n);
    ngtcp2_conn_extend_max_offset(q_, n);
  }

  base::Result<void> setupH3() {
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void*,
                        void* sud) {
      auto* r = static_cast<request*>(sud);
      // A null pointer means that Do has already returned; late events of its stream are ignored.
      if (r == nullptr) return 0;
      nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
      std::string k(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
      // The status goes into its own field and is kept out of the header list.
      if (k == ":status") {
        r->resp.status = std::atoi(val.c_str());
      } else {
        r->resp.header.emplace_back(std::move(k), std::move(val));
      }
      return 0;
    };
    cb.recv_trailer = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void*,
                         void* sud) {
      auto* r = static_cast<request*>(sud);
      if (r == nullptr) return 0;
      nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
      r->resp.trailer.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len),
                                   std::string(reinterpret_cast<const char*>(v.base), v.len));
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t, int, void*, void* sud) {
      auto* r = static_cast<request*>(sud);
      // Runs before any body piece of the answer, so the caller can look at status and header
      // before its onData is called.
      if (r != nullptr && r->onHead) r->onHead(r->resp);
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* cud, void* sud) {
      auto* r = static_cast<request*>(sud);
      std::string_view piece(reinterpret_cast<const char*>(data), n);
      if (r != nullptr) {
        if (r->onData) r->onData(piece);
        else r->resp.body.append(piece);
      }
      // Credited after onData has returned, so a slow receiver holds the server back. It is also
      // done when no request is attached, since those bytes still took up the connection's window.
      static_cast<client*>(cud)->consume(id, n);
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t n, void* cud, void*) {
      // Bytes nghttp3 had received but could not process at once are missing from the count
      // returned to recv_stream_data. They are credited here, or that part of the window would be
      // lost.
      static_cast<client*>(cud)->consume(id, n);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t, void*, void* sud) {
      // The answer is complete at this point; the close of the QUIC stream may follow later, after
      // Do has detached the request.
      if (auto* r = static_cast<request*>(sud)) r->done = true;
      return 0;
    };
    cb.stream_close = [](nghttp3_conn*, int64_t, uint64_t code, void*, void* sud) {
      // Also covers a stream that is cut off without a proper end, which would otherwise keep Do
      // waiting until its deadline.
      if (auto* r = static_cast<request*>(sud)) {
        r->error = code;
        r->done = true;
      }
      return 0;
    };
    cb.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* cud, void*) {
      (void)ngtcp2_conn_shutdown_stream_write(static_cast<client*>(cud)->q_, id, code);
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* cud, void*) {
      (void)ngtcp2_conn_shutdown_stream_read(static_cast<client*>(cud)->q_, id, code);
      return 0;
    };
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    // No dynamic table for answers: an answer then never waits on the server's encoder
    // stream.
    s.qpack_max_dtable_capacity = 0;
    s.qpack_blocked_streams = 0;
    if (nghttp3_conn_client_new(&h3_, &cb, &s, nullptr, this) != 0) return base::Error("http3: setup");
    // Our control stream and the QPACK encoder and decoder streams, to be bound before the first
    // request is submitted. The chain stops at the first failure, so an identifier is not used
    // unless its stream was opened.
    int64_t ctrl, qenc, qdec;
    if (ngtcp2_conn_open_uni_stream(q_, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3_, ctrl) != 0 ||
        ngtcp2_conn_open_uni_stream(q_, &qenc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(q_, &qdec, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3_, qenc, qdec) != 0) {
      return base::Error("http3: control streams");
    }
    return base::Ok();
  }

  // Sends what can be sent, waits for a datagram or the next timer, and handles it.
  base::Result<void> step(base::Time deadline) {
    // Sending comes first: a new request, acknowledgements or a retransmission prepared by the
    // previous step must leave before the thread goes to sleep.
    if (auto ok = flush(); !ok) return ok;
    // Checked once per step, and the wait below is capped at 200 ms, so a silent server overruns
    // the deadline by little more than that.
    if (base::SystemClock().Now() > deadline) return base::Error("quic: timed out");
    ngtcp2_tstamp now = nowNS(), exp = ngtcp2_conn_get_expiry(q_);
    // To the nanosecond: ngtcp2 paces packets and acknowledgements far finer than 1 ms.
    uint64_t wait = exp <= now ? 0 : std::min<uint64_t>(exp - now, 200 * NGTCP2_MILLISECONDS);
    // Splits nanoseconds into the two fields: the longest wait of 200,000,000 gives 0 seconds and
    // 200,000,000 nanoseconds.
    timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
    pollfd pfd{fd_, POLLIN, 0};
    ::ppoll(&pfd, 1, &ts, nullptr);
    int rv = 0;
    int n = reader_.read(fd_, [&](const uint8_t* data, size_t len, const sockaddr_in&) {
      // One read may deliver several datagrams. After the first failure the rest are skipped, so
      // the first error is the one reported.
      if (rv != 0) return;
      ngtcp2_pkt_info pi{};
      rv = ngtcp2_conn_read_pkt(q_, &path_, &pi, data, len, nowNS());
    });
    if (rv != 0) return closed(rv);
    if (n < 0) return base::Errorf("udp recv: {}", base::ErrnoText(errno));
    // The clock is read again because waiting and reading took time, and the packets just read may
    // have moved the next expiry. What the timer makes due is sent by the flush of the next step.
    now = nowNS();
    if (ngtcp2_conn_get_expiry(q_) <= now) {
      if (int rv = ngtcp2_conn_handle_expiry(q_, now); rv != 0) return closed(rv);
    }
    return base::Ok();
  }

  // Turns an ngtcp2 result into an error text. Transport and application codes are separate number
  // spaces, so the same number can mean different things; the text marks the transport ones.
  base::Error closed(int rv) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(q_, &ce);
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      return base::Errorf("quic: closed by peer (error {:#x}{})", ce.error_code,
                          ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT ? ", transport" : "");
    }
    return base::Errorf("quic: {}", ngtcp2_strerror(rv));
  }

  base::Result<void> flush() {
    // During the handshake h3_ is still null and just the connection's own packets are written.
    // The null address works because the socket is connected.
    int rv = writePackets(q_, h3_, &path_,
                          [&](const uint8_t* p, size_t n, size_t seg) { sender_.send(fd_, nullptr, p, n, seg); });
    if (rv != 0) return closed(rv);
    return base::Ok();
  }

  ClientOptions opts_;
  int fd_ = -1;
  udpSender sender_;
  udpReader reader_;
  sockaddr_in remote_{}, local_{};
  // Holds pointers to local_ and remote_ above.
  ngtcp2_path path_{};
  TLSSession tls_;
  ngtcp2_conn* q_ = nullptr;
  // Null until setupH3 has run; the transport callbacks test it before passing anything on.
  nghttp3_conn* h3_ = nullptr;
  // Set on confirmation, not on completion. It ends the loop in dial and allows the destructor to
  // send a close.
  bool handshakeDone_ = false;
  std::vector<std::string> serverChain_;
  request* cur_ = nullptr;
};

}  // namespace

// Ignores case and returns the first match; a missing field and one with an empty value look the
// same to the caller.
std::string ClientResponse::get(std::string_view name) const {
  for (const auto& [k, v] : header) {
    if (base::http::EqualFold(k, name)) return v;
  }
  return "";
}

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& address, ClientOptions options) {
  // Created on the heap before dialling, because dial registers its address with the libraries. If
  // dial fails, c is destroyed here and releases whatever had been set up.
  auto c = std::make_unique<client>();
  if (auto ok = c->dial(address, std::move(options)); !ok) return ok.error();
  return std::unique_ptr<Client>(std::move(c));
}

}  // namespace relay::quic
