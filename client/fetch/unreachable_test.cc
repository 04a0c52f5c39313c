/*
 * Provokes real failures of the HTTP client, mostly with servers on the loopback address, and
 * checks the sentence a person gets and the marks left on the error. Hangup and Holder supply two
 * of the failures, a peer that closes without answering and one that does not answer in time; file
 * servers and closed ports supply others. The last two tests make no requests: one feeds in
 * hand-made errors, the other a table of addresses.
 */
#include "client/fetch/unreachable.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/http/unreachable.h"
#include "testing/fileserver/fileserver.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

// A listener on 127.0.0.1 that takes each connection and closes it without a word.
class Hangup {
 public:
  Hangup() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for a free port, and getsockname reads back which one it
    // chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On failure no thread is started and port_ stays 0, which is why the destructor tests
    // joinable().
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // On Linux the destructor's shutdown makes a blocked accept return an error, and that is
        // the thread's only way out.
        if (c < 0) return;
        // The request is read before the close because closing a TCP socket with unread bytes can
        // send a reset, a different failure from the orderly end wanted here.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }
    });
  }
  // shutdown has to come first: on Linux, close alone does not wake a thread blocked in accept,
  // and the join would wait forever.
  ~Hangup() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (loop_.joinable()) loop_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread loop_;
};

// A server that holds every request until it is let go.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  // Read and written under mu; the wait tests it again after each wake-up, so a spurious one
  // releases nothing.
  bool go = false;
  // Declared after mu, cv and go, so it is destroyed before the things its handler uses.
  base::http::Server srv{[this](base::http::ResponseWriter& w, base::http::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return go; });
    w.WriteHeader(204);
  }};
  // The body runs before any member is destroyed, so held requests are let go while the server
  // still exists.
  ~Holder() {
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
  }
};

// Real failures of the client's own HTTP client, each said the way a person reads it: no
// transport text, no "not found", and the transport's marks still on the error.
TEST(Unreachable, RealFailuresAreSaidPlainlyAndKeepTheirMarks) {
  Holder holder;
  ASSERT_TRUE(holder.srv.Listen("127.0.0.1:0"));
  Hangup hangup;
  standin::FileServer tls({.tls = true});
  // Inside this test the second name hides the function onThisComputer.
  const standin::ClosedPort elsewhere, onThisComputer;
  ASSERT_TRUE(tls.ok());
  tls.put("", "x");
  standin::FileServer plain;
  ASSERT_TRUE(plain.ok());

  struct row {
    const char* name;
    std::string url;
    base::Duration timeout;
    bool here;
    // A mark the wrapped error must still carry. It can be narrower than the one that chose the
    // sentence: ErrNoSuchHost is kept although the wording comes from the ErrUnreachable branch.
    const base::Error* mark;
    std::string want;
  };
  // The two closed-port rows meet the same kind of failure; `here` alone changes the sentence.
  // Only the held server's row sets a timeout, 200 milliseconds, since that server would not
  // answer by itself before the test ends.
  const std::vector<row> rows = {
      {"a host name that does not resolve", "https://huggingface.invalid/api", {}, false, &base::http::ErrNoSuchHost,
       "连不上 Hugging Face：这台电脑没有联网，或者网络拦住了它"},
      {"a closed port elsewhere", elsewhere.url() + "/", {}, false, &base::http::ErrRefused,
       "连不上 Hugging Face：它没有接受连接，可能暂时停了，或者网络拦住了它"},
      {"a closed port of a program on this computer", onThisComputer.url() + "/", {}, true, &base::http::ErrUnreachable,
       "连不上 Hugging Face：它没有在运行"},
      {"no answer within the request's time", "http://127.0.0.1:" + std::to_string(holder.srv.port()) + "/",
       base::kMillisecond * 200, false, &base::http::ErrTimedOut, "连不上 Hugging Face：等了太久没有回应"},
      {"a certificate not trusted", tls.url("/"), {}, false, &base::http::ErrCertificate,
       "连不上 Hugging Face：安全连接建不起来（证书对不上），可能网络中间有东西拦截了它，或者这台电脑的时间不对"},
      {"https to a port that speaks plain HTTP", "https://127.0.0.1:" + std::to_string(plain.port()) + "/", {}, false,
       &base::http::ErrTLS,
       "连不上 Hugging Face：安全连接建不起来，那里没有按加密连接回答，可能地址不对，或者网络中间有东西拦截了它"},
      {"a connection closed before any answer", hangup.url(), {}, false, &base::http::ErrCutOff,
       "和 Hugging Face 的连接中途断了，请再试一次"},
  };
  // Both settings of plainWire have to yield the same sentences and marks for every row.
  for (bool wire : {false, true}) {
    base::http::Client http({.plainWire = wire});
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (wire ? " (plain wire)" : ""));
      base::http::ClientRequest req{.url = r.url};
      req.timeout = r.timeout;
      auto resp = http.Do(base::Background(), std::move(req));
      ASSERT_FALSE(resp);
      EXPECT_TRUE(transportFailure(resp.error()));
      auto said = unreachable(resp.error(), "Hugging Face", r.here);
      ASSERT_TRUE(said) << resp.error().message();
      EXPECT_EQ(said->message(), r.want) << resp.error().message();
      EXPECT_TRUE(said->is(*r.mark)) << "callers further up still test the mark";
      EXPECT_EQ(plainly(resp.error(), "Hugging Face", r.here).message(), r.want);
      // A port that speaks plain HTTP fails the handshake before a certificate is seen. With
      // ErrCertificate on it, unreachable() would blame the certificate or the computer's clock.
      if (r.mark == &base::http::ErrTLS) {
        EXPECT_FALSE(resp.error().is(base::http::ErrCertificate)) << "no certificate was judged";
      }
    }
  }
}

// A redirect that a download will not follow reaches the person in words, not as the
// transport's "redirect to …, which is not https"; one to a port that speaks no TLS is
// not called a certificate mismatch.
TEST(Unreachable, RefusedRedirectsAreSaidPlainly) {
  standin::FileServer plain;
  ASSERT_TRUE(plain.ok());
  plain.put("", "x");
  standin::FileServer tls({.tls = true});
  ASSERT_TRUE(tls.ok());
  tls.redirect("/to-http", plain.url("/file"));
  // A redirect to itself runs past any limit; the requests below follow at most 5.
  tls.redirect("/loop", tls.url("/loop"));
  // The target is https, so the redirect itself is followed and the failure comes from the
  // handshake with a port that speaks plain HTTP.
  tls.redirect("/to-plain-port", "https://127.0.0.1:" + std::to_string(plain.port()) + "/file");
  base::http::TLSClientConfig trust;
  // With the test server's own root trusted, the first handshake succeeds and the redirect is what
  // fails.
  trust.rootsPEM = tls.caPEM();
  base::http::Client http({.tls = trust});

  struct row {
    const char* path;
    const base::Error* mark;
    std::string want;
  };
  // The first two sentences come from redirectRefused, the third from unreachable, so together the
  // rows take both paths through plainly.
  const std::vector<row> rows = {
      {"/to-http", &base::http::ErrRedirectNotHTTPS, "Hugging Face 的镜像要把请求转到不加密的 http 地址，为了安全没有跟过去"},
      {"/loop", &base::http::ErrTooManyRedirects, "Hugging Face 的镜像把请求转了太多次地址，没有拿到回答"},
      {"/to-plain-port", &base::http::ErrTLS,
       "连不上 Hugging Face 的镜像：安全连接建不起来，那里没有按加密连接回答，可能地址不对，或者网络中间有东西拦截了它"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    base::http::ClientRequest req{.url = tls.url(r.path)};
    req.follow = {.max = 5};
    auto resp = http.Do(base::Background(), std::move(req));
    ASSERT_FALSE(resp);
    // The request goes to the loopback server, while the words are those of the mirror, to check
    // the spacing around a name that ends in Chinese.
    const base::Error said = plainly(resp.error(), hostWords("https://hf-mirror.com/x"));
    EXPECT_EQ(said.message(), r.want) << resp.error().message();
    EXPECT_TRUE(said.is(*r.mark)) << "callers further up still test the mark";
  }
  EXPECT_FALSE(redirectRefused(base::Error("404 Not Found"), "Hugging Face"));
}

TEST(Unreachable, OnlyTransportFailuresAreWorded) {
  const base::Error answered("404 Not Found");
  EXPECT_FALSE(transportFailure(answered));
  EXPECT_FALSE(unreachable(answered, "平台"));
  EXPECT_EQ(plainly(answered, "平台").message(), "404 Not Found") << "an answer's own words stay";
  // Cancelling and running out of time are separate marks: ErrCanceled gets no sentence, while
  // ErrDeadlineExceeded below reads as a timeout.
  EXPECT_FALSE(unreachable(base::ErrCanceled, "平台")) << "the person's own stop is no failure to explain";

  // The sentence has to come from the wrapped mark, with nothing of the transport text in it. "平台"
  // is Chinese on both sides, so no space is added.
  const base::Error late("GET \"https://gw.example/v1\": context deadline exceeded", base::ErrDeadlineExceeded);
  EXPECT_EQ(plainly(late, "平台").message(), "连不上平台：等了太久没有回应");

  // A host and its mirror: worded only when neither answered.
  const base::Error gone("GET \"https://huggingface.co/x\": Could not resolve host: huggingface.co",
                         base::http::ErrNoSuchHost);
  // The first error gives the cause: with `late` in front, the sentence would speak of a long wait
  // instead.
  auto both = unreachable(std::vector<base::Error>{gone, late}, "Hugging Face");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->message(), "连不上 Hugging Face：这台电脑没有联网，或者网络拦住了它");
  EXPECT_FALSE(unreachable(std::vector<base::Error>{gone, answered}, "Hugging Face")) << "the mirror answered";
  EXPECT_FALSE(unreachable(std::vector<base::Error>{}, "Hugging Face"));
}

TEST(Unreachable, HostsAreNamedInThePersonsWords) {
  // HF-Mirror.com checks that case is ignored, notgithub.com that a domain matches only at a dot,
  // and the two loopback rows that port 11434 is told apart from other ports.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://huggingface.co/api/models/x", "Hugging Face"},
      {"https://cdn-lfs.hf.co/repos/ab/cd", "Hugging Face"},
      {"https://HF-Mirror.com/x", "Hugging Face 的镜像"},
      {"https://www.modelscope.cn/models/x", "ModelScope"},
      {"https://registry.ollama.ai/v2/library/qwen3/manifests/8b", "Ollama 的模型库"},
      {"http://127.0.0.1:11434/api/chat", "这台电脑上的 Ollama"},
      {"http://localhost:8188/prompt", "这台电脑上的程序（localhost:8188）"},
      {"https://github.com/ggml-org/llama.cpp/releases", "GitHub"},
      {"https://objects.githubusercontent.com/x", "GitHub"},
      {"https://models.example.org/a.gguf", "models.example.org"},
      {"https://notgithub.com/x", "notgithub.com"},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(hostWords(url), want) << url;
  EXPECT_TRUE(onThisComputer("http://127.0.0.1:9/"));
  EXPECT_TRUE(onThisComputer("http://[::1]:9/"));
  EXPECT_FALSE(onThisComputer("https://huggingface.co/"));
}

}  // namespace
}  // namespace client
