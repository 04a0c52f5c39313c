/*
 * Drives the failover transport against gateways started for the test and a port that refuses
 * connections. Each test lists a troublesome host first and a good one second, then looks at the
 * requests the good one received. That record, more than the returned result, shows whether a
 * request moved on or was sent twice.
 */
#include "client/platform/failover.h"

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "client/test_support/gateway_test_support.h"
#include "client/platform/platform.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

using testing::Gateway;
using testing::Requests;
using testing::Script;
using testing::StartGateway;
using testing::Trusting;

TEST(Failover, ARefusingPrimaryIsAnsweredByTheNextHostWhichBecomesSticky) {
  base::fs::TempDir tmp;
  auto good = StartGateway(tmp);
  ASSERT_TRUE(good) << good.error().message();
  const standin::ClosedPort refusing;
  const std::string dead = refusing.addr();
  const std::string file = tmp.Path("endpoints.json");
  ASSERT_TRUE(base::fs::WriteAtomic(file, R"({"version":"3","urls":["https://)" + dead + R"(","https://)" +
                                              good->host + R"("]})"));
  auto eps = OpenEndpoints(tmp.path(), {});
  // Nothing is sticky yet and there are no sites, so the refusing primary comes first and the good
  // host second.
  eps->SetPrimary("https://" + dead);
  // The queue has to exist before the request, since `failedFirst` does nothing without it and the
  // signal checked below would be missing.
  auto kick = eps->kick();
  Platform platform("https://" + dead, NewFailover(eps, DefaultTransport(Trusting({&*good}))));

  nlohmann::json account;
  auto r = platform.Do(base::Background(), "GET", "/v1/account", "k1", nullptr, &account);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(account["tenant"], "acct-k1");
  EXPECT_EQ(eps->sticky(), "https://" + good->host);
  EXPECT_TRUE(kick->TryTake()) << "the failed first host asks for an early site ranking";
  auto seen = Requests(*good);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["header"]["Host"], good->host) << "the Host field follows the host tried";

  // The sticky host is tried first now, so the dead one costs nothing.
  ASSERT_TRUE(platform.Do(base::Background(), "GET", "/v1/account", "k1", nullptr, nullptr));
  EXPECT_EQ(eps->order(dead).front(), good->host);
  // The signal of the first request was taken above, so an empty queue here shows that this
  // request's first host did not fail.
  EXPECT_FALSE(kick->TryTake());
  EXPECT_EQ(*base::fs::ReadFile(file), R"({"version":"3","urls":["https://)" + dead + R"(","https://)" + good->host +
                                           R"("]})")
      << "what answered is not written down";
}

// Whether a failure on the first host moves the request on depends on whether the
// request can have reached it.
TEST(Failover, OnlyRequestsThatNeverLeftGoToTheNextHost) {
  base::fs::TempDir tmp;
  auto good = StartGateway(tmp);
  auto bad = StartGateway(tmp);
  auto garbage = StartGateway(tmp, "garbage");
  auto stall = StartGateway(tmp, "stall");
  ASSERT_TRUE(good && bad && garbage && stall);
  Script(*bad, {{"path", "/v1/reset"}, {"action", "reset"}});
  // The delay of 3000 ms is far beyond the request's 800 ms, so this time-out falls after the
  // request has gone out.
  Script(*bad, {{"path", "/v1/slow"}, {"delay_ms", 3000}});
  Script(*bad, {{"path", "/v1/busy"}, {"status", 503}, {"body", "busy"}});
  const standin::ClosedPort refusing;

  struct Case {
    std::string name, first, path;
    bool retried;
  };
  // The first three hosts fail before a request can be sent, so the next host may have it. The
  // last three have received it, and a second send could carry out the same POST twice.
  const std::vector<Case> cases = {
      {"refused connection", refusing.addr(), "/v1/x", true},
      {"no TLS on the other side", garbage->host, "/v1/x", true},
      {"handshake never finishes", stall->host, "/v1/x", true},
      {"reset after the request was sent", bad->host, "/v1/reset", false},
      {"answer too slow", bad->host, "/v1/slow", false},
      {"an error status is an answer", bad->host, "/v1/busy", false},
  };
  for (const Case& c : cases) {
    // Each case gets its own `Endpoints`; otherwise the good host, sticky after the first case,
    // would be tried first in the next ones.
    auto eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{"https://" + c.first, good->url});
    // The `bad` gateway has to be trusted, or its handshake would fail before sending and its
    // cases would wrongly move on.
    auto transport = NewFailover(eps, DefaultTransport(Trusting({&*good, &*bad})));
    // The good gateway serves all the cases and keeps its record, so each case compares with the
    // count before it.
    const size_t before = Requests(*good).size();
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = "https://" + c.first + c.path;
    req.body = "the same body each time";
    // Every attempt is a copy that carries this time-out, so a stalled handshake uses up its own
    // 800 ms and the good host still gets a full share.
    req.timeout = base::kMillisecond * 800;
    auto resp = transport(base::Background(), req);
    auto seen = Requests(*good);
    if (c.retried) {
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
      EXPECT_EQ(resp->status(), 404) << c.name;  // the stand-in knows no /v1/x
      ASSERT_EQ(seen.size(), before + 1) << c.name;
      EXPECT_EQ(seen.back()["body"], "the same body each time") << c.name;
    } else {
      EXPECT_EQ(seen.size(), before) << c.name << ": must not be sent twice";
      if (c.name == "an error status is an answer") {
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status(), 503);
      } else {
        EXPECT_FALSE(resp) << c.name;
      }
    }
  }
}

TEST(Failover, RequestsThatCannotBeReplayedAreSentOnce) {
  base::fs::TempDir tmp;
  auto good = StartGateway(tmp);
  ASSERT_TRUE(good);
  const standin::ClosedPort refusing;
  const std::string dead = refusing.addr();
  auto eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{"https://" + dead, good->url});
  auto transport = NewFailover(eps, DefaultTransport(Trusting({&*good})));

  base::http::ClientRequest big;
  big.method = "POST";
  big.url = "https://" + dead + "/v1/x";
  // 9 << 20 is 9437184 bytes, above the 8 MiB (8388608 bytes) that may be held, so the refusing
  // host gets the only attempt.
  big.body = std::string(9 << 20, 'b');
  EXPECT_FALSE(transport(base::Background(), big)) << "a 9 MiB body is not held for a second try";

  base::http::ClientRequest unsized;
  unsized.method = "POST";
  unsized.url = "https://" + dead + "/v1/x";
  // The reader delivers no bytes at all: it is the unknown size, not the length, that rules out a
  // replay.
  unsized.bodyReader = [](char*, size_t) -> base::Result<size_t> { return size_t(0); };
  EXPECT_FALSE(transport(base::Background(), unsized));

  base::http::ClientRequest plain;
  // The host is in the known list, so the scheme alone keeps this request from going on to the
  // good gateway.
  plain.url = "http://" + dead + "/v1/x";
  EXPECT_FALSE(transport(base::Background(), plain)) << "plain http is never retried";
  EXPECT_TRUE(Requests(*good).empty());
  // No host answered any of the three requests, so `worked` was not called.
  EXPECT_TRUE(eps->sticky().empty());
}

}  // namespace
}  // namespace client
