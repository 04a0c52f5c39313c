// What a connection may hold of the server while its caller is slow or hostile: the
// memory of a large request head, and a handler's thread while a body trickles in.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <cerrno>

#include <future>
#include <thread>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/testing_helpers.h"
#include "base/http/tls_conn.h"
#include "base/sanitizer.h"

namespace base::http {
namespace {

using testing::RawConn;
using testing::TestCA;
using testing::TestCert;

// Bytes this process has taken from malloc and not given back, in every arena and in
// mapped blocks: the server runs in this process, so this is what its connections hold.
size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A request head that `bytes` of one field make larger than the server takes, still
// unfinished.
std::string oversizedHead(size_t bytes) { return "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(bytes, 'a'); }

// A whole head of about `bytes`, in fields that each fit the parser.
std::string largeHead(const std::string& path, size_t bytes, std::string_view fields = "") {
  std::string h = "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + std::string(fields);
  for (int i = 0; h.size() < bytes; i++) h += fmt::format("X-A{}: {}\r\n", i, std::string(60'000, 'a'));
  return h + "\r\n";
}

// A plain or TLS connection that sends bytes and reads until a text comes.
class Caller {
 public:
  Caller(uint16_t port, const TLSClientConfig* tls) {
    if (!tls) {
      raw_ = std::make_unique<RawConn>(port);
      return;
    }
    RawConn dial(port);
    int fd = ::dup(dial.fd());
    auto c = TLSConn::Client(Background(), fd, *tls);
    if (c) tls_ = std::move(*c);
  }
  bool ok() const { return raw_ ? raw_->ok() : tls_ != nullptr; }
  void Send(std::string_view s) {
    if (raw_) return raw_->Send(s);
    (void)tls_->WriteAll(s);
  }
  std::string ReadUntil(std::string_view until) {
    if (raw_) return raw_->ReadUntil(until);
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      auto n = tls_->Read(buf, sizeof buf);
      if (!n) break;
      got.append(buf, *n);
    }
    return got;
  }
  // Whether the server ended the connection (after what it still had to say) within
  // half a minute.
  bool Ended() {
    char buf[4096];
    if (!raw_) {
      tls_->SetReadDeadline(kSecond * 30);
      for (;;) {
        auto n = tls_->Read(buf, sizeof buf);
        if (!n) return !n.error().is(ErrTimeout);
      }
    }
    timeval tv{30, 0};
    setsockopt(raw_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      ssize_t n = recv(raw_->fd(), buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  std::unique_ptr<RawConn> raw_;
  std::unique_ptr<TLSConn> tls_;
};

// Heads over the server's limit are refused, and a large head served; while their callers
// keep the connections open (without reading on or closing), the connections hold a small
// part of those heads: the refused ones let go of their buffer at once, the served one of
// the parsed fields once its answer is out. Refused connections then end by themselves.
// Over TLS the same holds before any client certificate is shown.
TEST(ServerHold, HeadsLetGoOfTheirMemory) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory apart";
  TestCA ca;
  TestCert cert = ca.Issue("server");
  TLSServerConfig serverTLS;
  serverTLS.certificate = [c = cert.tls] { return c; };
  serverTLS.clientAuth = ClientAuth::Request;
  serverTLS.verifyPeer = ca.Check(crypto::ExtKeyUsage::ClientAuth);
  TLSClientConfig clientTLS;
  clientTLS.verifyPeer = ca.Check(crypto::ExtKeyUsage::ServerAuth);

  constexpr int kConns = 12;
  const std::string refused = oversizedHead(1'100'000);
  const std::string served = largeHead("/healthz", 900'000);
  struct Case {
    const char* name;
    bool tls;
    const std::string& request;
    std::string answer;
  } cases[] = {
      {"refused", false, refused, "Request Header Fields Too Large\n"},
      {"refused over tls", true, refused, "Request Header Fields Too Large\n"},
      {"served, then idle", false, served, "ok"},
  };
  for (const Case& k : cases) {
    ServerOptions opts;
    opts.ioThreads = 2;
    if (k.tls) opts.tls = serverTLS;
    Mux mux;
    mux.Handle("GET /healthz", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    Server srv(mux, opts);
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    const TLSClientConfig* tls = k.tls ? &clientTLS : nullptr;
    {
      // One round first, so what the server and the TLS library set up once is not counted.
      Caller warm(srv.port(), tls);
      warm.Send(k.request);
      ASSERT_NE(warm.ReadUntil(k.answer).find(k.answer), std::string::npos) << k.name;
    }
    const size_t before = heapInUse();
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < kConns; i++) {
      callers.push_back(std::make_unique<Caller>(srv.port(), tls));
      ASSERT_TRUE(callers.back()->ok()) << k.name;
      callers.back()->Send(k.request);
    }
    for (auto& c : callers) ASSERT_NE(c->ReadUntil(k.answer).find(k.answer), std::string::npos) << k.name;
    const size_t held = heapInUse() - std::min(before, heapInUse());
    // Each head is about 1 MB; what stays is the connections' own small state.
    EXPECT_LT(held, size_t(kConns) * (256 << 10)) << k.name << ": " << held / kConns << " bytes a connection";
    if (&k.request == &refused) {
      for (auto& c : callers) EXPECT_TRUE(c->Ended()) << k.name;
    }
  }
}

// A served large head counts against the server's budget for heads until its request is
// done: while one such request runs, another large head past the budget is refused, and
// once it is answered, a large head fits again.
TEST(ServerHold, LargeHeadsCountWhileTheirRequestsRun) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Mux mux;
  mux.Handle("GET /hold", [&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    (void)w.Write("held");
  });
  mux.Handle("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ServerOptions opts;
  opts.headBudget = 1 << 20;
  Server srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  // Each closes after its answer, so a refusal and a served request both end it.
  const auto head = [](const char* path) { return largeHead(path, 700'000, "Connection: close\r\n"); };

  RawConn a(srv.port());
  a.Send(head("/hold"));
  entered.get_future().wait();
  RawConn b(srv.port());
  b.Send(head("/"));
  EXPECT_TRUE(b.ReadAll().starts_with("HTTP/1.1 503 ")) << "a second large head while the first is held";
  release.set_value();
  EXPECT_NE(a.ReadAll().find("200 OK"), std::string::npos);
  RawConn c(srv.port());
  c.Send(head("/"));
  EXPECT_NE(c.ReadUntil("ok").find("200 OK"), std::string::npos) << "the budget came back";
}

// Gives up on reads after half a minute, so that a server that never answers fails the
// test instead of holding it.
RawConn& withReadTimeout(RawConn& c) {
  timeval tv{30, 0};
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return c;
}

// Request bodies that wait for their callers hold places, in all and for each peer's
// address: past either, a request whose body has to wait is answered 503, whether nothing
// of it came with the head (no handler runs), the server reads it first, the caller waits
// for 100-continue, or a handler has read what came and waits for more. Bodies that come
// with their heads never wait and are served all the while. A place comes back when its
// body is all in, and when its handler's answer is out (the server reads the rest away on
// its own).
TEST(ServerHold, BodiesWaitingForTheirCallersAreBounded) {
  // "/read" tells it is reading, then reads the whole body; "/quiet" reads it without a
  // word first; "/part" answers without reading.
  const Handler handler = [](ResponseWriter& w, Request& r) {
    if (r.path() == "/part") return (void)w.Write("part\n");
    if (r.path() == "/read") {
      (void)w.Write("reading\n");
      (void)w.Flush();
    }
    auto body = r.ReadBody(1 << 20);
    if (!body) return;  // answered by the server
    (void)w.Write(fmt::format("got {}\n", body->size()));
  };
  Mux mux;
  for (const char* path : {"POST /read", "POST /quiet", "POST /part"}) mux.Handle(path, handler);
  ServerOptions opts;
  opts.maxBodyWaits = 3;
  opts.maxBodyWaitsPerPeer = 2;
  Server srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const auto chunked = [](const char* path) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", path);
  };

  // A body that has taken a place: its head came alone and its handler is reading. Null
  // when refused.
  const auto admit = [&](const char* from, const char* path = "/read") -> std::unique_ptr<RawConn> {
    auto c = std::make_unique<RawConn>(srv.port(), from);
    withReadTimeout(*c).Send(chunked(path));
    const std::string said = std::string_view(path) == "/part" ? "part\n" : "reading\n";
    if (c->ReadUntil(said).find("200 OK") == std::string::npos) return nullptr;
    return c;
  };
  const auto refused = [&](const char* from, const std::string& request) -> ::testing::AssertionResult {
    RawConn c(srv.port(), from);
    withReadTimeout(c).Send(request);
    std::string got = c.ReadAll();
    if (got.starts_with("HTTP/1.1 503 ") && got.ends_with("too many request bodies waiting at once\n")) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "from " << from << ": \"" << got << "\"";
  };

  auto a = admit("127.0.0.1");
  auto b = admit("127.0.0.1");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(refused("127.0.0.1", chunked("/read"))) << "past the peer's bound";
  auto c = admit("127.0.0.2");
  ASSERT_TRUE(c);
  EXPECT_TRUE(refused("127.0.0.3", chunked("/read"))) << "past the bound for all";
  EXPECT_TRUE(refused("127.0.0.3", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")) << "read first";
  EXPECT_TRUE(refused("127.0.0.3", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"))
      << "not asked for";
  EXPECT_TRUE(refused("127.0.0.3", chunked("/quiet") + "1\r\nx\r\n")) << "the handler's second read";
  RawConn whole(srv.port());
  withReadTimeout(whole).Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(whole.ReadUntil("got 3\n").find("200 OK"), std::string::npos);

  a->Send("1\r\nx\r\n0\r\n\r\n");
  EXPECT_NE(a->ReadUntil("got 1\n").find("got 1\n"), std::string::npos);
  auto d = admit("127.0.0.1", "/part");
  ASSERT_TRUE(d) << "a's place came back";
  // d's answer is out and the rest of its body is read away without its place; when the
  // server lets go of it cannot be seen from here, so a place is asked for until it comes.
  std::unique_ptr<RawConn> e;
  for (int i = 0; i < 100 && !e; i++) e = admit("127.0.0.1");
  ASSERT_TRUE(e) << "d's place came back";
  d->Send("1\r\nx\r\n0\r\n\r\n");
  for (auto* k : {b.get(), c.get(), e.get()}) {
    k->Send("2\r\nyz\r\n0\r\n\r\n");
    std::string got = k->ReadUntil("got 2\n");
    EXPECT_NE(got.find("got 2\n"), std::string::npos) << got;
  }
}

// A body that stalls, though each of its reads makes progress within ioTimeout and the
// body within bodyTimeout, is cut bodyStallTimeout after its stall; one that stalls once
// and then moves on at pace is not.
TEST(ServerHold, StalledBodiesEndSoon) {
  Mux mux;
  mux.Handle("POST /read", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(64 << 20);
    if (!body) return;  // answered by the server
    (void)w.Write(fmt::format("got {}\n", body->size()));
  });
  ServerOptions opts;
  opts.bodyTimeout = kMinute * 10;
  opts.bodyStallTimeout = kSecond;  // a read that waits 100 ms stalls the body
  Server srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  // Sends the head with a first piece, then after `pause` a piece every `every` until
  // the server ends the connection or `pieces` are out; what came back.
  const auto send = [&](const std::string& piece, int pieces, auto pause, auto every) {
    RawConn c(srv.port());
    withReadTimeout(c).Send("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + piece);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      std::this_thread::sleep_for(pause);
      for (int i = 1; i < pieces && !stop; i++) {
        c.Send(piece);
        std::this_thread::sleep_for(every);
      }
      if (!stop) c.Send("0\r\n\r\n");
    });
    std::string got = c.ReadUntil("\r\n\r\n");
    got += c.ReadUntil("\n");
    stop = true;
    sender.join();
    return got;
  };
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };

  // A byte each 200 ms for up to 20 s: cut a second or so after the first wait.
  std::string got = send("1\r\nx\r\n", 100, ms(200), ms(200));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
  // A stall of 300 ms, then 64 KiB each 10 ms for about 1.5 s: waits of more than a second
  // in all after the stall, and the pace earns far more.
  const std::string piece = fmt::format("{:x}\r\n{}\r\n", 64 << 10, std::string(64 << 10, 'y'));
  got = send(piece, 150, ms(300), ms(10));
  EXPECT_NE(got.find("got " + std::to_string(150 << 16)), std::string::npos) << got.substr(0, 200);
}

}  // namespace
}  // namespace base::http
