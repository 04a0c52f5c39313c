// The client's own HTTP/1.1 connections against a server that answers from a script,
// byte for byte, so every framing and every way a kept connection ends can be shown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/http/client.h"

namespace base::http {
namespace {

// Reads one request (head and a Content-Length body) from `fd`; empty when it closed.
std::string readRequest(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t length = 0;
      if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head) {
        length = std::stoul(in.substr(at + 16));
      }
      if (in.size() >= head + 4 + length) return in;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, size_t(n));
  }
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Each accepted connection runs the next script, on its own thread; the connection is
// closed when its script returns.
class Scripted {
 public:
  using Script = std::function<void(int fd)>;
  explicit Scripted(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (size_t i = 0; i < scripts_.size(); i++) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        workers_.emplace_back([this, c, i] {
          scripts_[i](c);
          ::close(c);
        });
      }
    });
  }
  ~Scripted() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    for (auto& w : workers_) w.join();
  }
  std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int accepted() const { return accepted_; }

 private:
  std::vector<Script> scripts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> workers_;
};

// Answers each request on the connection with the next of `answers`, then closes.
Scripted::Script answering(std::vector<std::string> answers) {
  return [answers](int fd) {
    for (const auto& a : answers) {
      if (readRequest(fd).empty()) return;
      writeAll(fd, a);
    }
  };
}

ClientOptions wire() { return ClientOptions{.timeout = kSecond * 10, .plainWire = true}; }

Result<std::string> fetch(Client& c, std::string method, std::string url, std::string body = "") {
  ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  auto resp = c.Do(Background(), std::move(req));
  if (!resp) return resp.error();
  auto all = resp->ReadAll();
  if (!all) return all.error();
  return std::to_string(resp->status()) + " " + *all;
}

TEST(ClientWire, AnswersOfEveryFramingAndWhetherTheirConnectionIsKept) {
  struct Case {
    const char* name;
    std::string method, answer;
    std::string got;  // "status body", or the error's text after the request
    bool kept;        // a second request goes over the same connection
  } cases[] = {
      {"length", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "200 ok", true},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "200 abcde",
       true},
      {"interim answer first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade", "201 made", true},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "200 ", true},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", "204 ", true},
      {"until close", "GET", "HTTP/1.0 200 OK\r\n\r\nall of it", "200 all of it", false},
      {"server says close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", "200 x", false},
      {"cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       ": transfer closed with outstanding read data remaining", false},
      {"not http", "GET", "garbage\r\n\r\n", ": malformed answer", false},
  };
  for (const Case& k : cases) {
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
    // A kept connection carries the second answer; otherwise a new one does.
    Scripted srv(k.kept ? std::vector<Scripted::Script>{answering({k.answer, second})}
                        : std::vector<Scripted::Script>{answering({k.answer}), answering({second})});
    Client client(wire());
    auto got = fetch(client, k.method, srv.url("/x"), k.method == "POST" ? "body" : "");
    if (got) {
      EXPECT_EQ(*got, k.got) << k.name;
    } else {
      EXPECT_NE(got.error().message().find(k.got), std::string::npos) << k.name << ": " << got.error().message();
    }
    auto again = fetch(client, "GET", srv.url("/y"));
    ASSERT_TRUE(again) << k.name << ": " << again.error().message();
    EXPECT_EQ(*again, "200 second") << k.name;
    EXPECT_EQ(srv.accepted(), k.kept ? 1 : 2) << k.name;
  }
}

TEST(ClientWire, TrailersAndTheAnswerAfterItsContextEnded) {
  Scripted srv({answering({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                           "5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"})});
  Client client(wire());
  {
    auto [ctx, cancel] = WithCancel(Background());
    auto resp = client.Get(ctx, srv.url());
    ASSERT_TRUE(resp) << resp.error().message();
    // The answer had arrived whole: ending the context does not take it away, nor the
    // connection it came on.
    cancel();
    EXPECT_EQ(*resp->ReadAll(), "hello");
    EXPECT_TRUE(resp->Ended());
    EXPECT_EQ(resp->trailer().Get("X-Sum"), "5");
    EXPECT_FALSE(resp->header().Has("X-Sum"));
  }
  auto resp = client.Get(Background(), srv.url());
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*resp->ReadAll(), "next");
  EXPECT_EQ(srv.accepted(), 1);
}

// A kept connection the server closes just as the next request arrives: a request whose
// body is in memory goes again on a new connection; a streamed one cannot, and fails.
TEST(ClientWire, ARequestMetByAClosingConnectionIsSentAgainOnlyWhenItCanBe) {
  auto readThenClose = [](int fd) {
    (void)readRequest(fd);
    writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    (void)readRequest(fd);  // and no answer
  };
  Scripted srv({readThenClose, answering({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain"}), readThenClose});
  Client client(wire());
  EXPECT_EQ(*fetch(client, "POST", srv.url(), "one"), "200 first");
  auto second = fetch(client, "POST", srv.url(), "two");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "200 again");
  EXPECT_EQ(srv.accepted(), 2);

  Client streaming(wire());
  EXPECT_EQ(*fetch(streaming, "POST", srv.url(), "three"), "200 first");
  ClientRequest req;
  req.method = "POST";
  req.url = srv.url();
  req.contentLength = 4;
  bool given = false;
  req.bodyReader = [&given](char* buf, size_t) -> Result<size_t> {
    if (given) return size_t(0);
    given = true;
    std::memcpy(buf, "four", 4);
    return size_t(4);
  };
  auto failed = streaming.Do(Background(), std::move(req));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Empty reply from server"), std::string::npos) << failed.error().message();
  EXPECT_EQ(srv.accepted(), 3);
}

}  // namespace
}  // namespace base::http
