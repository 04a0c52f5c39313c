/*
 * Tests TLSConn with both ends in one process, joined by Unix socketpairs, and the HTTP Server
 * with connections handed to it by a listener. TLSPair issues certificates for both sides from one
 * test CA, and its make runs the two handshakes at the same time, since each needs the other's
 * messages to finish. The tests then cover reads of single bytes, deadlines and Close, a vanished
 * peer, a refused peer, and half closes through Pipe. The last one sends an HTTP request over a
 * handed socket and checks the remote address it arrives with.
 */
#include "base/http/tls_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/http/client.h"
#include "base/http/listener.h"
#include "base/http/server.h"
#include "base/http/testing_helpers.h"

namespace base::http {
namespace {

using testing::TestCA;
using testing::TestCert;

// Both pointers are null when make fails, so checking client alone covers both.
struct Pair {
  std::unique_ptr<TLSConn> client, server;
};

// Both ends of one TLS connection over a socketpair.
struct TLSPair {
  // Must stay ahead of the certificates: members are initialised in declaration order, and both
  // are issued by it.
  TestCA ca;
  TestCert serverCert = ca.Issue("server");
  TestCert clientCert = ca.Issue("client");

  TLSServerConfig serverConfig() const {
    TLSServerConfig c;
    // The lambda holds its own copy of serverCert.tls, so it does not refer back to this TLSPair.
    c.certificate = [cert = serverCert.tls] { return cert; };
    c.clientAuth = ClientAuth::Require;
    c.verifyPeer = ca.Check(crypto::ExtKeyUsage::ClientAuth);
    c.alpn = {"duvra-relay/1"};
    return c;
  }
  TLSClientConfig clientConfig() const {
    TLSClientConfig c;
    // Raises the client's default minimum of TLS 1.2.
    c.minVersion = TLSVersion::TLS13;
    c.certificate = [cert = clientCert.tls] { return cert; };
    c.verifyPeer = ca.Check(crypto::ExtKeyUsage::ServerAuth);
    c.alpn = {"duvra-relay/1"};
    return c;
  }
  Pair make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    auto [ctx, cancel] = WithTimeout(Background(), kSecond * 10);
    // The server runs on its own thread, because running the two blocking handshakes one after the
    // other would leave the first waiting until the timeout. fd is copied into the lambda, while
    // ctx is borrowed, which holds because srv.get() returns before make does.
    auto srv = std::async(std::launch::async, [&, fd = fds[1]] { return TLSConn::Server(ctx, fd, serverConfig()); });
    auto cli = TLSConn::Client(ctx, fds[0], clientConfig());
    auto s = srv.get();
    if (!cli || !s) {
      ADD_FAILURE() << (cli ? s.error().message() : cli.error().message());
      return {};
    }
    return {std::move(*cli), std::move(*s)};
  }
};

// Reads a byte at a time so that nothing past the newline is consumed. The newline is dropped, and
// an error or the end of the stream also ends the line, with no sign to the caller.
std::string readLine(TLSConn& c) {
  std::string line;
  char b;
  while (c.Read(&b, 1) && b != '\n') line.push_back(b);
  return line;
}

TEST(TLSConn, ByteReadsLeaveWhatFollowsTheLine) {
  TLSPair f;
  auto p = f.make();
  ASSERT_TRUE(p.client);
  EXPECT_EQ(p.client->state().alpn, "duvra-relay/1");
  EXPECT_EQ(p.server->state().peerCertificates.size(), 1u);
  // One record holds the line and what comes after it.
  ASSERT_TRUE(p.server->WriteAll("GO\n\x16rest"));
  EXPECT_EQ(readLine(*p.client), "GO");
  char buf[16];
  auto n = p.client->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // The line took three one-byte reads; the five bytes left over come back in one call although
  // the buffer has room for 16.
  EXPECT_EQ(std::string(buf, *n), "\x16rest");
  // Close shuts the socket without a close_notify, so this also checks that an abrupt end reads as
  // ErrEOF.
  p.server->Close();
  auto end = p.client->Read(buf, sizeof buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrEOF)) << end.error().message();
}

TEST(TLSConn, DeadlineAndCloseEndAPendingRead) {
  TLSPair f;
  auto p = f.make();
  ASSERT_TRUE(p.client);
  char b;
  p.client->SetReadDeadline(Duration::Milliseconds(50));
  auto late = p.client->Read(&b, 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrTimeout)) << late.error().message();

  // Clears the 50 ms deadline; if it still applied, the next read would end well within the 200 ms
  // during which it is expected to stay blocked.
  p.client->SetReadDeadline(Duration());
  auto pending = std::async(std::launch::async, [&] { return p.client->Read(&b, 1); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  p.client->Close();
  auto got = pending.get();
  ASSERT_FALSE(got);
  // The reader's own side was closed, so it must get ErrClosed and not the end of the stream.
  EXPECT_TRUE(got.error().is(ErrClosed)) << got.error().message();
}

TEST(TLSConn, WritingToAPeerThatHasGoneFailsInsteadOfRaisingSIGPIPE) {
  // SIGPIPE's default action would end this test's process.
  TLSPair f;
  auto p = f.make();
  ASSERT_TRUE(p.client);
  p.client.reset();
  const std::string piece(64 << 10, 'x');
  Result<void> wrote;
  // Stops at the first failed write, and gives up after 100 pieces of 64 KiB so that a write that
  // never fails cannot loop for ever.
  for (int i = 0; i < 100 && wrote; ++i) wrote = p.server->WriteAll(piece);
  EXPECT_FALSE(wrote);
  p.server->Close();  // its close_notify meets the closed peer too
}

TEST(TLSConn, RefusedPeerFailsTheHandshakeWithTheReason) {
  TLSPair f;
  TestCA other;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto cfg = f.clientConfig();
  cfg.verifyPeer = [](const std::vector<std::string>&) -> Result<void> { return Error("server is a node, want relay"); };
  auto [ctx, cancel] = WithTimeout(Background(), kSecond * 10);
  auto srv = std::async(std::launch::async, [&, fd = fds[1]] { return TLSConn::Server(ctx, fd, f.serverConfig()); });
  auto cli = TLSConn::Client(ctx, fds[0], cfg);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().message(), "tls: server is a node, want relay");
  // The server requires a client certificate, so it cannot complete once the client has broken off
  // at its peer check.
  EXPECT_FALSE(srv.get());
}

TEST(TLSConn, PipeCarriesBothWaysAndPassesHalfCloses) {
  TLSPair f;
  auto p = f.make();
  ASSERT_TRUE(p.client);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Pipe blocks until both directions have ended, so it needs a thread; it also takes over fds[1]
  // and closes it.
  std::thread pipe([&] { p.server->Pipe(fds[1]); });

  std::string big(3 << 20, 'x');
  // Marks every 4096th byte so that lost or reordered blocks show up: offset 0 gets 'a', 4096 gets
  // 'o' (4096 % 26 is 14) and 8192 gets 'c'.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i % 26);
  // Sent from another thread, because 3 MiB can fill the socket buffers and block the writer
  // before this thread starts to receive.
  auto sent = std::async(std::launch::async, [&] { return p.client->WriteAll(big); });
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  ASSERT_TRUE(sent.get());
  EXPECT_TRUE(got == big);

  // The socket side ends its sending; the TLS side still answers, then ends too.
  ::shutdown(fds[0], SHUT_WR);
  auto n = p.client->Read(buf, 1);
  ASSERT_FALSE(n);
  // Pipe turned the socket's half close into a close_notify; the write that follows shows that the
  // other direction is still open.
  EXPECT_TRUE(n.error().is(ErrEOF));
  ASSERT_TRUE(p.client->WriteAll("late answer"));
  p.client->Close();
  std::string tail;
  // Ends when recv returns 0, which happens once Pipe has delivered the answer and shut down its
  // sending side.
  for (ssize_t k; (k = ::recv(fds[0], buf, sizeof buf, 0)) > 0;) tail.append(buf, size_t(k));
  EXPECT_EQ(tail, "late answer");
  pipe.join();
  ::close(fds[0]);
}

// Hands the server one end of each socketpair that a test pushes.
class handOver : public Listener {
 public:
  // Blocks until a descriptor is queued or the listener is closed, and hands descriptors out in
  // the order they were pushed. The address given here is the one the handler later sees as
  // remoteAddr().
  Result<Accepted> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return ErrListenerClosed;
    int fd = queue_.front();
    queue_.erase(queue_.begin());
    return Accepted{fd, "relay.example:443"};
  }
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  std::string Addr() const override { return "relay.example:443"; }
  // Queues one end for the server and returns the other, which then belongs to the caller.
  int push() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    std::lock_guard lock(mu_);
    queue_.push_back(fds[1]);
    cv_.notify_all();
    return fds[0];
  }
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> queue_;
  bool closed_ = false;
};

TEST(ServerServe, ServesHandedConnectionsOverTLSWithTheirRemoteAddress) {
  TLSPair f;
  ServerOptions opts;
  opts.tls = f.serverConfig();
  // Cleared here and in the client's configuration, so no protocol is negotiated and the request
  // below goes out as HTTP/1.1 text.
  opts.tls->alpn.clear();
  Server srv([](ResponseWriter& w, Request& r) { (void)w.Write("from " + r.remoteAddr()); }, opts);
  auto l = std::make_shared<handOver>();
  ASSERT_TRUE(srv.Serve(l));
  EXPECT_EQ(srv.address(), "relay.example:443");

  auto cfg = f.clientConfig();
  cfg.alpn.clear();
  auto [ctx, cancel] = WithTimeout(Background(), kSecond * 10);
  auto conn = TLSConn::Client(ctx, l->push(), cfg);
  ASSERT_TRUE(conn) << conn.error().message();
  // "Connection: close" makes the server end the stream after its answer, which is what ends the
  // read loop below.
  ASSERT_TRUE((*conn)->WriteAll("GET / HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n"));
  std::string answer;
  char buf[4096];
  for (Result<size_t> n; (n = (*conn)->Read(buf, sizeof buf));) answer.append(buf, *n);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("from relay.example:443"), std::string::npos) << answer;

  ASSERT_TRUE(srv.Shutdown(kSecond));
  EXPECT_TRUE(l->isClosed());
}

}  // namespace
}  // namespace base::http
