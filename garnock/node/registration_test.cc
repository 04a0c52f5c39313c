// Registration when the controller is away at start-up: the retry waits 30 seconds on the
// node's clock each time and stops at the first registration the controller takes.
#include "garnock/node/registration.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/node/links.h"
#include "pki/enroll.h"
#include "testing/standin/free_port.h"

namespace garnock {
namespace {

TEST(NodeRegistration, RetriesEvery30SecondsUntilTheControllerReturns) {
  base::log::CapturedDefaultLog log;
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const int port = standin::FreePort();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 10});
  const std::string key = base::crypto::Ed25519GenerateKey();
  const std::string id = pki::NodeID(base::crypto::Ed25519PublicOf(key));
  Descriptor d;
  d.Node = "n1";

  auto first = registerNode(ctx, *client, key, url, id, d, clock);
  ASSERT_FALSE(first);
  ASSERT_TRUE(transportError(first.error())) << first.error().message();
  std::thread retry = startRegistrationRetry(ctx, client, key, url, id, d, clock);

  // Still away: a retry after 30 seconds fails and the next wait begins.
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond * 30);
  clock.AwaitSleepers(1);
  EXPECT_FALSE(log.has("registered"));

  auto c = NewController({});
  c->Now = [&clock] { return clock.Now(); };  // the sealed report is dated on the node's clock
  base::http::Server srv(c->Handler());
  ASSERT_TRUE(srv.Listen("127.0.0.1:" + std::to_string(port)));
  // Back, but the wait is not over yet.
  clock.Advance(base::kSecond * 29);
  EXPECT_FALSE(log.has("registered"));
  clock.Advance(base::kSecond * 1);
  retry.join();  // the first retry after the return registered and ended the task
  EXPECT_TRUE(log.has("registered node_id=" + id + " name=n1")) << testing::PrintToString(log.lines);
  cancel();
}

// The node stops while the retry waits: the retry ends without registering, even once the
// controller is there and the wait would have run out.
TEST(NodeRegistration, TheRetryEndsWithTheNode) {
  base::log::CapturedDefaultLog log;
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = NewController({});
  c->Now = [&clock] { return clock.Now(); };
  base::http::Server srv(c->Handler());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  auto registered = [&] {
    std::lock_guard lock(c->mu);
    return c->nodes.size();
  };
  auto client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 10});
  Descriptor d;
  d.Node = "n1";
  std::thread retry = startRegistrationRetry(ctx, client, base::crypto::Ed25519GenerateKey(),
                                             "http://127.0.0.1:" + std::to_string(srv.port()), "id", d, clock);
  clock.AwaitSleepers(1);
  EXPECT_EQ(registered(), 0u);  // it waits before it tries
  cancel();
  clock.Advance(base::kSecond * 30);  // a retry still running would register now, and end
  retry.join();
  EXPECT_EQ(registered(), 0u);
  EXPECT_FALSE(log.has("registered")) << testing::PrintToString(log.lines);
}

}  // namespace
}  // namespace garnock
