// The server's TLS on the paths a small answer never takes: answers larger than the
// socket's buffers, bodies spread over many records, requests that come together, a peer
// that stops reading, and a peer that ends without TLS's close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/testing_helpers.h"
#include "base/http/tls_conn.h"

namespace base::http {
namespace {

using testing::RawConn;
using testing::TestCA;
using testing::TestCert;

// Bytes whose every position tells it apart from its neighbours' (a record lost, doubled
// or swapped shows), unlike a run of one letter.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

struct Fixture {
  TestCA ca;
  TestCert cert = ca.Issue("server");

  std::unique_ptr<Server> serve(Handler h, ServerOptions opts = {}) {
    TLSServerConfig tls;
    tls.certificate = [c = cert.tls] { return c; };
    opts.tls = tls;
    auto srv = std::make_unique<Server>(std::move(h), opts);
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    return srv;
  }

  // A TLS connection to the server, and the socket under it for what TLS cannot do.
  struct Conn {
    RawConn raw;
    std::unique_ptr<TLSConn> tls;
    explicit Conn(uint16_t port) : raw(port) {}

    // Up to and with `until`, or what came before the connection ended.
    std::string readUntil(std::string_view until) {
      while (buf.find(until) == std::string::npos && fill()) {
      }
      const size_t at = buf.find(until);
      return take(at == std::string::npos ? buf.size() : at + until.size());
    }
    // The next n bytes, or fewer when the connection ended.
    std::string read(size_t n) {
      while (buf.size() < n && fill()) {
      }
      return take(std::min(n, buf.size()));
    }
    // Everything until the server ends the connection.
    std::string readAll() {
      tls->SetReadDeadline(kSecond * 30);
      while (fill()) {
      }
      return take(buf.size());
    }

   private:
    bool fill() {
      char tmp[16384];
      auto n = tls->Read(tmp, sizeof tmp);
      if (n) buf.append(tmp, *n);
      return bool(n);
    }
    std::string take(size_t n) {
      std::string out = buf.substr(0, n);
      buf.erase(0, n);
      return out;
    }
    std::string buf;
  };

  std::unique_ptr<Conn> dial(const Server& srv, int receiveBuffer = 0) {
    auto c = std::make_unique<Conn>(srv.port());
    if (receiveBuffer > 0) setsockopt(c->raw.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    TLSClientConfig cfg;
    cfg.verifyPeer = ca.Check(crypto::ExtKeyUsage::ServerAuth);
    auto t = TLSConn::Client(Background(), ::dup(c->raw.fd()), cfg);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    if (t) c->tls = std::move(*t);
    return c;
  }
};

// Each on one keep-alive connection, in turn: an answer of many records the caller reads
// only once the server's socket is full; a body of many records; three requests sent
// together. Every byte arrives in order, and the connection goes on after each.
TEST(ServerTLS, LargeAnswersBodiesAndRequestsSentTogetherArriveWhole) {
  Fixture f;
  const std::string large = pattern(6 << 20);
  Mux mux;
  mux.Handle("GET /large", [&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", std::to_string(large.size()));
    // In pieces of odd sizes, so records and the socket's fill points fall anywhere.
    for (size_t at = 0; at < large.size(); at += 300'001) {
      if (!w.Write(std::string_view(large).substr(at, 300'001))) return;
    }
  });
  mux.Handle("POST /sum", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(64 << 20);
    if (!body) return WriteError(w, body.error().message(), 400);
    (void)w.Write(fmt::format("got {} {}", body->size(), *body == pattern(body->size()) ? "same" : "changed"));
  });
  mux.Handle("GET /n", [](ResponseWriter& w, Request& r) { (void)w.Write("n=" + r.rawQuery() + ";"); });
  auto srv = f.serve(mux);
  auto c = f.dial(*srv);
  ASSERT_TRUE(c->tls);

  ASSERT_TRUE(c->tls->WriteAll("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server fills its socket and waits
  std::string got = c->readUntil("\r\n\r\n");
  ASSERT_NE(got.find("200 OK"), std::string::npos) << got;
  ASSERT_NE(got.find(fmt::format("Content-Length: {}\r\n", large.size())), std::string::npos) << got;
  got = c->read(large.size());
  ASSERT_EQ(got.size(), large.size());
  EXPECT_TRUE(got == large) << "the answer's bytes changed on the way";

  const std::string body = pattern(5 << 20);
  ASSERT_TRUE(c->tls->WriteAll(fmt::format("POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size())));
  ASSERT_TRUE(c->tls->WriteAll(body));
  EXPECT_NE(c->readUntil("same").find(fmt::format("got {} same", body.size())), std::string::npos);

  ASSERT_TRUE(c->tls->WriteAll("GET /n?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n?2 HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /n?3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  got = c->readUntil("n=3;");
  EXPECT_NE(got.find("n=1;"), std::string::npos) << got;
  EXPECT_LT(got.find("n=1;"), got.find("n=2;"));
  EXPECT_LT(got.find("n=2;"), got.find("n=3;"));
}

// A caller that stops reading a TLS answer: the handler's write fails once the write's
// deadline passes, rather than holding its thread.
TEST(ServerTLS, ACallerThatStopsReadingEndsTheWrite) {
  Fixture f;
  std::promise<Result<void>> writeResult;
  auto srv = f.serve(
      [&](ResponseWriter& w, Request&) {
        const std::string chunk = pattern(1 << 20);
        for (;;) {
          if (auto ok = w.Write(chunk); !ok) return writeResult.set_value(ok);
        }
      },
      ServerOptions{.ioTimeout = kMillisecond * 300});
  auto c = f.dial(*srv, 4096);
  ASSERT_TRUE(c->tls);
  ASSERT_TRUE(c->tls->WriteAll("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto done = writeResult.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// The caller's socket ends inside a head: with TLS's close first the stream ended, without
// it the stream was cut; either way the server closes without an answer (a "400" would
// tell a cut stream from a malformed request wrongly).
TEST(ServerTLS, ACallerThatEndsInsideAHeadGetsNoAnswer) {
  Fixture f;
  auto srv = f.serve([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  auto c = f.dial(*srv);
  ASSERT_TRUE(c->tls);
  ASSERT_TRUE(c->tls->WriteAll("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHo"));
  EXPECT_NE(c->readUntil("ok").find("200 OK"), std::string::npos);
  ::shutdown(c->raw.fd(), SHUT_WR);  // no close_notify: the TCP stream ends under TLS
  EXPECT_EQ(c->readAll(), "");
}

}  // namespace
}  // namespace base::http
