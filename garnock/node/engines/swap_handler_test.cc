/*
 * Drives a swapHandler through a real loopback server, as the direct path would. Each test builds
 * its own direct, installs a handler with swap.set, calls the URL with HTTP clients and then
 * checks what drain did to running and late requests. The handlers and client threads share the
 * test's locals, so the tests order their steps with promises, atomics and joins.
 */
#include "garnock/node/engines/swap_handler.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/server.h"

namespace garnock {
namespace {

// swap comes before srv, so the server that calls into it is destroyed first. The server's handler
// keeps this, so a direct must stay where it was built.
struct direct {
  swapHandler swap;
  base::http::Server srv{[this](base::http::ResponseWriter& w, base::http::Request& r) { swap.ServeHTTP(w, r); }};
  std::string url;
  direct() {
    // Port 0 lets the system pick a free port, so the URL can be built only after Listen.
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/v1/chat/completions";
  }
};

TEST(SwapHandler, NoHandlerIs503) {
  direct d;
  base::http::Client c;
  auto r = c.Get(base::Background(), d.url);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 503);
  EXPECT_EQ(*r->ReadAll(), "no model assigned\n");
}

TEST(SwapHandler, DrainWaitsForItsLimitWhileARequestStreamsOn) {
  direct d;
  std::promise<void> first, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> ended{false};
  d.swap.set([&, go](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write("one ");
    (void)w.Flush();
    // Signalled from inside the handler, so the drain starts while this request surely holds it. A
    // second call would throw here, but the late request gets its 503 without reaching the
    // handler.
    first.set_value();
    go.wait();
    (void)w.Write("two");
    ended = true;
  });
  std::string body;
  std::thread client([&] {
    base::http::Client c;
    auto r = c.Get(base::Background(), d.url);
    if (r) body = r->ReadAll().value_or("");
  });
  first.get_future().wait();
  d.swap.drain(base::kSecond);
  // The drain gave up at its limit; the request still holds its handler.
  EXPECT_FALSE(ended);
  base::http::Client c;
  auto late = c.Get(base::Background(), d.url);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status(), 503);
  // The handler blocks until this, so joining the client any earlier would hang. The client thread
  // writes body, which is why it is read only after the join.
  release.set_value();
  client.join();
  EXPECT_EQ(body, "one two");
}

TEST(SwapHandler, DrainReturnsOnceNothingIsInFlight) {
  direct d;
  d.swap.set([](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write("ok"); });
  // An hour-long limit: only an idle handler lets this return.
  d.swap.drain(base::kHour);

  // Requests racing a drain either get the handler and are waited for, or get 503.
  std::atomic<int> running{0}, served{0}, refused{0};
  d.swap.set([&](base::http::ResponseWriter& w, base::http::Request&) {
    ++running;
    // Keeps requests open long enough for the drain to meet some of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)w.Write("ok");
    --running;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      base::http::Client c;
      while (!stop) {
        auto r = c.Get(base::Background(), d.url);
        if (!r) continue;
        (void)r->ReadAll();
        (r->status() == 200 ? served : refused)++;
      }
    });
  }
  while (served < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d.swap.drain(base::kHour);
  // The handler lowers running before it returns, so a drain that waited for every holder must
  // leave zero.
  EXPECT_EQ(running, 0);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace garnock
