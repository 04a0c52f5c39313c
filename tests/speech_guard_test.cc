// The speech servers' gate, with duvra-tts beside the stand-in speech library: callers
// who are slow to send their head or body leave "/health" answering and are cut at their
// deadline, a request that finds no worker free is refused at once, and a request from
// another site (by its Host or its Origin) or without the key the server was started with
// gets nothing.
#include <poll.h>

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "tests/speech_support.h"

namespace {

using namespace speechtest;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "k3y-for-this-start";

// One connection written to byte by byte, as a browser or a slow caller would.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;

  bool send(const std::string& bytes) {
    return ok_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // What came until the server closed the connection, a whole reply came, or `wait` passed.
  std::string reply(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    std::string& got = pending_;
    for (;;) {
      const size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        const size_t length = at == std::string::npos || at > head ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + length) {
          std::string one = got.substr(0, head + 4 + length);
          got.erase(0, one.size());
          return one;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      char buf[4096];
      const ssize_t n = left > 0 && ::poll(&p, 1, int(left)) > 0 ? ::recv(fd_, buf, sizeof buf, 0) : 0;
      if (n <= 0) return std::exchange(got, "");
      got.append(buf, size_t(n));
    }
  }

 private:
  std::string pending_;
  int fd_ = -1;
  bool ok_ = false;
};

int statusOf(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

class GuardedTts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = installProgram(dir_, DUVRA_TTS_PATH);
    makeVoiceModel(dir_.Path("kokoro"));
    port_ = standin::FreePort();
    server_ = std::make_unique<Server>(
        program, std::vector<std::string>{"--model-dir", dir_.Path("kokoro"), "--port", std::to_string(port_)},
        std::vector<std::string>{std::string("DUVRA_API_KEY=") + kKey});
    ASSERT_TRUE(server_->Ready(port_));
  }

  // One request on a connection of its own: the reply's status.
  int ask(const std::string& request) {
    RawConn c(port_);
    EXPECT_TRUE(c.send(request));
    return statusOf(c.reply(std::chrono::seconds(10)));
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  base::fs::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(GuardedTts, SlowCallersLeaveHealthAnsweringAndAreCut) {
  // Sixteen that send their head a line at a time and sixteen that send a head and then
  // their body a little at a time: more than the layer's own pool of workers on any machine.
  std::vector<std::unique_ptr<RawConn>> heads, bodies;
  for (int i = 0; i < 16; ++i) {
    heads.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(heads.back()->send("POST /v1/audio/speech HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: 1\r\n"));
    bodies.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(bodies.back()->send("POST /v1/audio/speech HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                                    kKey + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"in"));
  }
  for (auto& c : heads) ASSERT_TRUE(c->send("X-Slower: 2\r\n"));

  // "/health" and the model list still answer; the wait is bounded, not measured.
  EXPECT_EQ(ask("GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"), 200);
  EXPECT_EQ(ask("GET /v1/models HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kKey + "\r\n\r\n"), 200);

  // The slow bodies beyond the workers kept for bodies were refused at once, not queued.
  int refused = 0;
  for (auto& c : bodies) {
    const std::string r = c->reply(std::chrono::milliseconds(200));
    if (!r.empty()) {
      EXPECT_EQ(statusOf(r), 503) << r;
      refused++;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 16);
  // A head that does not end within its deadline is cut.
  const std::string cut = heads.front()->reply(std::chrono::seconds(60));
  EXPECT_EQ(statusOf(cut), 408) << cut;
}

TEST_F(GuardedTts, OnlyThisComputersCallersWithTheKey) {
  const std::string key = std::string("Authorization: Bearer ") + kKey + "\r\n";
  const std::string speech = "{\"input\":\"hi\",\"voice\":0}";
  struct Row {
    std::string request;
    int status;
  };
  auto get = [&](const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
  };
  auto post = [&](const std::string& headers, const std::string& type) {
    return "POST /v1/audio/speech HTTP/1.1\r\n" + headers + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(speech.size()) + "\r\n\r\n" + speech;
  };
  const std::string port = std::to_string(port_);
  for (const Row& r : std::vector<Row>{
           {get("/health", "Host: " + host() + "\r\n"), 200},
           {get("/health", "Host: localhost:" + port + "\r\n"), 200},
           {get("/health", "Host: LOCALHOST\r\n"), 200},
           {get("/health", ""), 200},
           {get("/v1/models", "Host: " + host() + "\r\n" + key), 200},
           {post("Host: " + host() + "\r\n" + key, "application/json"), 200},
           {post("Host: " + host() + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n" + key, "application/json"), 200},
           // DNS rebinding: a site's name for this computer, any route, key or not.
           {get("/health", "Host: evil.example\r\n"), 403},
           {get("/health", "Host: evil.example:" + port + "\r\n"), 403},
           {get("/v1/models", "Host: 127.0.0.1:1\r\n" + key), 403},
           {get("/v1/models", "Host: 127.0.0.2:" + port + "\r\n" + key), 403},
           {post("Host: evil.example\r\n" + key, "text/plain"), 403},
           // A page of another site, even with the right Host and the key.
           {post("Host: " + host() + "\r\nOrigin: http://evil.example\r\n" + key, "text/plain"), 403},
           {get("/v1/models", "Host: " + host() + "\r\nOrigin: null\r\n" + key), 403},
           {get("/v1/models", "Host: " + host() + "\r\nOrigin: http://127.0.0.1:1\r\n" + key), 403},
           // Without the key, or with another, nothing but "/health".
           {get("/v1/models", "Host: " + host() + "\r\n"), 401},
           {get("/v1/models", "Host: " + host() + "\r\nAuthorization: Bearer k3y\r\n"), 401},
           {get("/v1/models", "Host: " + host() + "\r\nAuthorization: " + kKey + "\r\n"), 401},
           {post("Host: " + host() + "\r\n", "application/json"), 401},
       }) {
    EXPECT_EQ(ask(r.request), r.status) << r.request;
  }
  // A refusal carries the JSON error body.
  RawConn c(port_);
  ASSERT_TRUE(c.send(get("/v1/models", "Host: evil.example\r\n")));
  EXPECT_NE(c.reply(std::chrono::seconds(10)).find(R"({"error":{"message":)"), std::string::npos);
}

TEST_F(GuardedTts, KeptAliveAndPipelinedRequestsAreServedInTurn) {
  RawConn c(port_);
  const std::string health = "GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  ASSERT_TRUE(c.send(health + health));
  for (int i = 0; i < 2; ++i) {
    const std::string r = c.reply(std::chrono::seconds(10));
    EXPECT_EQ(statusOf(r), 200) << i << ": " << r;
    EXPECT_TRUE(r.ends_with(R"({"status":"ok"})")) << r;
  }
  ASSERT_TRUE(c.send(health));
  EXPECT_EQ(statusOf(c.reply(std::chrono::seconds(10))), 200);
}

}  // namespace
