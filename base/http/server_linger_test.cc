// A handler that answers before it has read the whole request body (a refusal over its
// limit, or a route that never reads): the caller, still sending, must get that answer
// rather than a reset connection, and the server's reading-away stays bounded.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/testing_helpers.h"

namespace base::http {
namespace {

using testing::RawConn;
using testing::TestCA;
using testing::TestCert;

constexpr size_t kBig = 8 << 20;

Mux refusingMux() {
  Mux mux;
  mux.Handle("POST /limit", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1024);
    if (!body) return WriteError(w, "request body too large", 413);
    (void)w.Write("ok");
  });
  mux.Handle("POST /ignore", [](ResponseWriter& w, Request&) { WriteError(w, "not here", 403); });
  mux.Handle("POST /accept", [](ResponseWriter& w, Request&) { (void)w.Write("accepted"); });
  mux.Handle("GET /small", [](ResponseWriter& w, Request&) { (void)w.Write("small"); });
  return mux;
}

struct TLSPair {
  TestCA ca;
  TestCert server = ca.Issue("server");
  TLSServerConfig serverConfig() const {
    TLSServerConfig c;
    c.certificate = [cert = server.tls] { return cert; };
    return c;
  }
  TLSClientConfig clientConfig() const {
    TLSClientConfig c;
    c.verifyPeer = ca.Check(crypto::ExtKeyUsage::ServerAuth);
    return c;
  }
};

TEST(ServerLinger, CallerStillSendingGetsTheEarlyAnswer) {
  TLSPair tls;
  for (bool secure : {false, true}) {
    ServerOptions so;
    if (secure) so.tls = tls.serverConfig();
    Server srv(refusingMux(), so);
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    ClientOptions co;
    co.timeout = kSecond * 30;
    if (secure) co.tls = tls.clientConfig();
    Client client(co);
    const std::string base = fmt::format("{}://127.0.0.1:{}", secure ? "https" : "http", srv.port());

    struct Case {
      const char* name;
      std::string path;
      bool streamed;  // chunked, so the server cannot tell the size before reading
      size_t size;
      int status;
      std::string body;
    } cases[] = {
        {"refused by its length", "/limit", false, kBig, 413, "request body too large\n"},
        {"refused while reading", "/limit", true, kBig, 413, "request body too large\n"},
        {"never read", "/ignore", false, kBig, 403, "not here\n"},
        // A success does not stop the caller's upload: the server reads it away, within
        // its bounds.
        {"accepted unread", "/accept", false, 3 << 20, 200, "accepted"},
    };
    for (const Case& k : cases) {
      // Several rounds: a reset depends on how far the upload got when the answer left.
      for (int round = 0; round < 3; round++) {
        std::string what = fmt::format("{} {} round {}", secure ? "tls" : "plain", k.name, round);
        ClientRequest req;
        req.method = "POST";
        req.url = base + k.path;
        if (k.streamed) {
          auto sent = std::make_shared<size_t>(0);
          req.bodyReader = [sent, size = k.size](char* buf, size_t n) -> Result<size_t> {
            n = std::min(n, size - *sent);
            std::memset(buf, 'x', n);
            *sent += n;
            return n;
          };
        } else {
          req.body = std::string(k.size, 'x');
        }
        auto resp = client.Do(Background(), std::move(req));
        ASSERT_TRUE(resp) << what << ": " << resp.error().message();
        EXPECT_EQ(resp->status(), k.status) << what;
        auto body = resp->ReadAll();
        ASSERT_TRUE(body) << what << ": " << body.error().message();
        EXPECT_EQ(*body, k.body) << what;
      }
    }
    // The client's pool copes with the connections the server ended; and a caller that
    // asks for the close (the server is then reading ahead for its next request) is
    // answered whole too.
    for (bool close : {false, true}) {
      ClientRequest req;
      req.url = base + "/small";
      if (close) req.header.Set("Connection", "close");
      auto resp = client.Do(Background(), std::move(req));
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->header().Get("Connection"), close ? "close" : "");
      EXPECT_EQ(resp->ReadAll().value_or(""), "small");
    }
  }
}

// Reads until the peer ends the connection; `reset` tells a reset from an orderly close.
std::string readToEnd(RawConn& c, bool& reset) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    reset = n < 0 && errno == ECONNRESET;
    return out;
  }
}

TEST(ServerLinger, PeerThatSendsEverythingFirstStillReadsTheAnswer) {
  Server srv(refusingMux());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  // Known to be too large: answered with the close announced, then read away.
  RawConn c(srv.port());
  ASSERT_TRUE(c.ok());
  const size_t size = 2 << 20;
  c.Send(fmt::format("POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size));
  c.Send(std::string(size, 'x'));
  bool reset = false;
  std::string got = readToEnd(c, reset);
  EXPECT_FALSE(reset);
  EXPECT_NE(got.find("HTTP/1.1 413 "), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nrequest body too large\n"), std::string::npos) << got;

  // A small remainder is read away and the connection goes on.
  RawConn k(srv.port());
  k.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'x'));
  k.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = k.ReadUntil("small");
  EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_NE(head.find("not here\n"), std::string::npos) << head;
  EXPECT_NE(head.find("small"), std::string::npos) << head;
}

TEST(ServerLinger, ReadingAwayIsBounded) {
  Server srv(refusingMux());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.port());
  ASSERT_TRUE(c.ok());
  // Announces far more than the server reads away and keeps sending without reading:
  // the server ends the connection long before the body's end.
  const size_t announced = size_t(1) << 30;
  c.Send(fmt::format("POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", announced));
  const std::string piece(64 * 1024, 'x');
  size_t sent = 0;
  while (sent < announced) {
    ssize_t n = send(c.fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  EXPECT_LT(sent, size_t(256) << 20);
}

}  // namespace
}  // namespace base::http
