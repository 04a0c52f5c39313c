/*
 * Tests the stored ID, the beat schedule and the single request. The fixture runs the loop in a
 * thread of its own on a fake clock, against a plain http gateway that records what it receives. A
 * test moves the clock, waits until the loop sleeps again and only then counts beats, so the
 * counts do not depend on real time. `init` makes the context the loop runs under and has to come
 * before `start`.
 */
#include "client/platform/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/platform/failover.h"
#include "client/test_support/gateway_test_support.h"
#include "client/test_support/scoped_env.h"

namespace client {
namespace {

using testing::ScopedEnv;

TEST(HeartbeatID, KeptHashedAndRenewedWhenTooShort) {
  base::fs::TempDir tmp;
  // Neither folder exists yet, so this also covers creating them.
  const std::string data = tmp.Path("new/data");
  const std::string first = loadOrCreateAnonHeartbeatID(data);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  const std::string file = data + "/anon-heartbeat-id";
  auto stored = base::fs::ReadFile(file);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::regex_match(*stored, std::regex("[0-9a-f]{32}\n"))) << *stored;
  EXPECT_NE(first, stored->substr(0, 32)) << "the stored value never leaves";
  // Only the 32 digits are hashed, not the newline after them; otherwise a later read, which
  // trims, would give another ID.
  EXPECT_EQ(first, base::HexEncode(base::crypto::SHA256(stored->substr(0, 32))));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadOrCreateAnonHeartbeatID(data), first) << "the same installation";

  // Three characters are below the minimum of 32, so the file is replaced; 33 bytes are the new
  // digits and a newline.
  ASSERT_TRUE(base::fs::WriteAtomic(file, "abc\n"));
  const std::string renewed = loadOrCreateAnonHeartbeatID(data);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(base::fs::ReadFile(file)->size(), 33u);

  // Trimmed, this is 40 characters long and not hex, which shows that the length alone decides.
  const std::string forty = " " + std::string(40, 'Z') + " \n";
  ASSERT_TRUE(base::fs::WriteAtomic(file, forty));
  EXPECT_EQ(loadOrCreateAnonHeartbeatID(data), base::HexEncode(base::crypto::SHA256(std::string(40, 'Z'))));
  EXPECT_EQ(*base::fs::ReadFile(file), forty) << "a long enough value is used unchanged";
}

class Heartbeat : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = testing::StartPlainGateway();
    ASSERT_TRUE(g) << g.error().message();
    gateway = std::move(*g);
    auto s = OpenStore(tmp.Path("data"), gateway.url);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    // The extra path must not show up in a request; `beats` checks the path of each one.
    ASSERT_TRUE(store->Update([&](Config& c) { c.Gateway = gateway.url + "/some/path/"; }));
  }
  void TearDown() override {
    // The loop ends only with its context, so joining before the cancel would hang. Both steps are
    // conditional because a test need not have started the loop.
    if (cancel) cancel();
    if (loop.joinable()) loop.join();
  }
  void start() {
    loop = std::thread([this] {
      runClientHeartbeat(ctx, tmp.Path("data"), *store, DefaultTransport(), [this] { return sharing.load(); }, clock);
    });
  }
  // Moves the clock by `d` and waits until the loop waits again.
  void move(base::Duration d) {
    clock.Advance(d);
    clock.AwaitSleepers(1);
  }
  // Returns every beat recorded so far, not just the new ones, so the tests compare totals.
  nlohmann::json beats() {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& q : testing::Requests(gateway)) {
      EXPECT_EQ(q["path"], "/api/client/heartbeat");
      out.push_back(nlohmann::json::parse(q["body"].get<std::string>()));
    }
    return out;
  }

  base::fs::TempDir tmp;
  testing::Gateway gateway;
  std::unique_ptr<Store> store;
  base::FakeClock clock;
  // Atomic because the test changes it while the loop's thread reads it.
  std::atomic<bool> sharing{false};
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread loop;
  void init() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
};

TEST_F(Heartbeat, FirstAfter15SecondsThenEvery300) {
  init();
  start();
  // The loop must be in its first sleep before the clock moves, or its 15 seconds would be counted
  // from a later time.
  clock.AwaitSleepers(1);
  move(base::kSecond * 14);
  EXPECT_EQ(beats().size(), 0u);
  move(base::kSecond);
  ASSERT_EQ(beats().size(), 1u);
  const nlohmann::json first = beats()[0];
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(first["os"], "linux");
  EXPECT_EQ(first["sharing"], false);

  sharing = true;
  // The first beat was at 15 s, so this stops at 314 s, one second short of the second beat.
  move(base::kSecond * 299);
  EXPECT_EQ(beats().size(), 1u);
  move(base::kSecond);
  ASSERT_EQ(beats().size(), 2u);
  EXPECT_EQ(beats()[1]["sharing"], true);
  EXPECT_EQ(beats()[1]["id"], first["id"]);

  // Nothing while Tor is on; the schedule goes on and beats resume after.
  ASSERT_TRUE(store->Update([](Config& c) { c.Tor = true; }));
  // The beat due at 615 s is left out but keeps its place, so the next one comes at 915 s, with no
  // extra beat to catch up.
  move(base::kSecond * 300);
  EXPECT_EQ(beats().size(), 2u);
  ASSERT_TRUE(store->Update([](Config& c) { c.Tor = false; }));
  move(base::kSecond * 300);
  EXPECT_EQ(beats().size(), 3u);
}

TEST_F(Heartbeat, OnlyTheValueOneSwitchesItOff) {
  {
    ScopedEnv off("TEMBRA_NO_HEARTBEAT", "1");
    init();
    // This runs on the test's own thread, where nothing moves the clock: if the switch had no
    // effect, the call would not return.
    runClientHeartbeat(ctx, tmp.Path("data"), *store, DefaultTransport(), nullptr, clock);  // returns at once
    EXPECT_FALSE(base::fs::Exists(tmp.Path("data/anon-heartbeat-id")));
  }
  ScopedEnv on("TEMBRA_NO_HEARTBEAT", "true");
  // The loop uses the context that `init` made in the block above, which has not been cancelled.
  start();
  clock.AwaitSleepers(1);
  move(base::kSecond * 15);
  EXPECT_EQ(beats().size(), 1u);
}

TEST_F(Heartbeat, OneBeatGoesToTheGatewayHost) {
  const std::string id = std::string(64, 'a');
  EXPECT_TRUE(sendClientHeartbeat(base::Background(), DefaultTransport(), " " + gateway.url + "/x/y?z=1 ", id, true));
  // A wrong scheme, an unreadable address and a missing host are refused, as is the empty ID
  // below, before anything is sent; the gateway therefore sees one request in all.
  for (const char* bad : {"ftp://127.0.0.1/", "not an address", "http://"}) {
    EXPECT_FALSE(sendClientHeartbeat(base::Background(), DefaultTransport(), bad, id, true)) << bad;
  }
  EXPECT_FALSE(sendClientHeartbeat(base::Background(), DefaultTransport(), gateway.url, "", true));
  auto seen = testing::Requests(gateway);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/client/heartbeat");
  EXPECT_EQ(seen[0]["query"], "");
  // The comparison is on the exact text, so the order of the keys and the absence of spaces are
  // fixed as well.
  EXPECT_EQ(seen[0]["body"], R"({"id":")" + id + R"(","os":"linux","sharing":true})");
}

}  // namespace
}  // namespace client
