// The assignment loop, pass by pass on a moved clock, against an in-process controller
// whose assignment for the node a test sets by hand and the llama.cpp server stand-in as
// the engine.
#include "garnock/node/assignment_loop.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/node/registration.h"
#include "pki/enroll.h"
#include "testing/standin/free_port.h"

namespace garnock {
namespace {

class AssignmentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::MkdirAll(dir.Path("llama")));
    ASSERT_EQ(::symlink(LLAMA_SERVER_STANDIN, dir.Path("llama/llama-server").c_str()), 0);
    ASSERT_TRUE(base::fs::WriteAtomic(model, "GGUF", 0644));
    c = NewController({});
    c->Now = [this] { return clock.Now(); };
    srv = std::make_unique<base::http::Server>(c->Handler());
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    cfg.controller = "http://127.0.0.1:" + std::to_string(srv->port());
    cfg.engines = {{"cpu", dir.Path("llama")}};
    cfg.keyPath = dir.Path("node.key");
    cfg.port = standin::NodePortWithFreeEngine();  // the engine listens 1000 above it
    ASSERT_NE(cfg.port, 0);
    Descriptor d;
    d.Node = "n1";
    ASSERT_TRUE(registerNode(base::Background(), *l->controller, key, cfg.controller, id, d, clock));
  }

  void assign(const std::function<void(Assignment&)>& edit) {
    Assignment a{.Model = "m", .File = model, .Engine = "cpu"};
    edit(a);
    std::lock_guard lock(c->mu);
    c->assigned[id] = a;
  }
  bool assigned() {
    std::lock_guard lock(c->mu);
    return c->assigned.count(id) != 0;
  }
  std::optional<instanceState> instance() {
    std::lock_guard lock(c->mu);
    auto it = c->instances.find(id);
    if (it == c->instances.end()) return std::nullopt;
    return it->second;
  }
  void behave(const std::string& json) { ASSERT_TRUE(base::fs::WriteAtomic(model + ".standin.json", json, 0644)); }

  // One pass, two seconds after the last, as the loop runs them.
  void pass() {
    clock.Advance(base::kSecond * 2);
    ASSERT_TRUE(loop->pass(base::Background()));
  }
  // Passes until `done`; the engine lives in real time, so each pass leaves it a moment.
  bool passUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      pass();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool engineAnswers() {
    base::http::Client client({.timeout = base::kSecond * 5});
    auto r = client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(cfg.port + 1000) + "/health");
    return r && r->status() == 200;
  }
  void startLoop() {
    loop = std::make_unique<assignmentLoop>(cfg, *l, key, id, "http://127.0.0.1:" + std::to_string(cfg.port), quick,
                                            swap, clock);
  }
  void TearDown() override { loop.reset(); }

  base::fs::TempDir dir;
  const std::string model = dir.Path("m.gguf");
  base::log::CapturedDefaultLog log;
  base::FakeClock clock{base::SystemClock().Now()};
  std::unique_ptr<Controller> c;
  std::unique_ptr<base::http::Server> srv;
  serveConfig cfg;
  std::unique_ptr<links> l = plainLinks();
  const std::string key = base::crypto::Ed25519GenerateKey();
  const std::string id = pki::NodeID(base::crypto::Ed25519PublicOf(key));
  std::atomic<bool> quick{true};
  swapHandler swap;
  std::unique_ptr<assignmentLoop> loop;
};

TEST_F(AssignmentLoopTest, AHealthyEngineIsReportedEveryPassUntilTheAssignmentIsWithdrawn) {
  behave(R"({"tps":42.5,"chunks":64})");
  assign([](Assignment&) {});
  startLoop();
  ASSERT_TRUE(passUntil([&] { return instance().has_value(); })) << testing::PrintToString(log.lines);
  ASSERT_TRUE(base::fs::Exists(dir.Path("node.assignment.json")));
  // Reported on every pass, and with the model's measured speed once it is known.
  ASSERT_TRUE(passUntil([&] { return instance()->instance.Bench.has_value(); }))
      << testing::PrintToString(log.lines);
  const base::Time seen = instance()->seen;
  pass();
  EXPECT_EQ(instance()->seen, seen + base::kSecond * 2);
  EXPECT_TRUE(instance()->instance.Bench.has_value());

  // A new context length alone is the same engine: nothing restarts.
  assign([](Assignment& a) { a.Ctx = 8192; });
  pass();
  pass();
  EXPECT_EQ(log.count("starting engine"), 1);
  EXPECT_FALSE(log.has("assignment withdrawn or changed"));

  // No assignment any more (204): the engine goes and so does the saved assignment.
  {
    std::lock_guard lock(c->mu);
    c->assigned.erase(id);
  }
  pass();
  EXPECT_TRUE(log.has("assignment withdrawn or changed; stopping engine model=m"));
  EXPECT_FALSE(loop->current());
  EXPECT_FALSE(base::fs::Exists(dir.Path("node.assignment.json")));
  EXPECT_FALSE(engineAnswers());
}

TEST_F(AssignmentLoopTest, RefusedAssignments) {
  struct Case {
    std::string name;
    std::function<void(Assignment&)> edit;
    std::string logged;
    bool reported;  // a failure report, which releases the assignment at the controller
  };
  const Case cases[] = {
      {"unknown engine", [](Assignment& a) { a.Engine = "cuda"; },
       "ERROR assigned an engine this node does not have engine=cuda", false},
      {"pipeline on plain links", [](Assignment& a) { a.Role = "head"; },
       "reason=\"node reported failure: pipelines need mTLS\"", true},
  };
  startLoop();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    assign(k.edit);
    const int before = log.count(k.logged);
    pass();
    EXPECT_EQ(log.count(k.logged), before + 1) << testing::PrintToString(log.lines);
    EXPECT_EQ(assigned(), !k.reported);
    if (!k.reported) {
      pass();  // said again on every pass
      EXPECT_EQ(log.count(k.logged), before + 2);
      EXPECT_TRUE(assigned());
    }
    EXPECT_FALSE(loop->current());
    EXPECT_FALSE(log.has("starting engine"));
  }
}

TEST_F(AssignmentLoopTest, AnEngineThatKeepsFailingIsReportedAsACrashLoop) {
  behave(R"({"exit_at_load":true})");
  assign([](Assignment&) {});
  startLoop();
  ASSERT_TRUE(passUntil([&] { return !assigned(); })) << testing::PrintToString(log.lines);
  std::string released;
  for (const auto& line : log.lines) {
    if (line.find("assignment released") != std::string::npos) released = line;
  }
  EXPECT_NE(released.find("reason=\"node reported failure: engine crash loop: "), std::string::npos) << released;
  EXPECT_NE(released.find("model load failed"), std::string::npos) << "the report carries the engine's last output";
  EXPECT_EQ(log.count("starting engine"), 4);
  EXPECT_FALSE(loop->current());
}

}  // namespace
}  // namespace garnock

namespace garnock {
namespace {

bool eventuallyTrue(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A relay switch runs a pass at once: the loop, waiting on a clock that never moves, takes
// its assignment after a push alone.
TEST_F(AssignmentLoopTest, APushRunsAPassWithoutWaitingForTheTick) {
  behave(R"({"tps":10})");
  assign([](Assignment&) {});
  startLoop();
  passQueue passes;
  loop->passes = &passes;
  auto [ctx, stop] = base::WithCancel(base::Background());
  std::thread running([&, ctx = ctx] { (void)loop->run(ctx); });
  clock.AwaitSleepers(1);
  EXPECT_FALSE(log.has("assignment accepted")) << "the first tick has not come";
  passes.push();
  EXPECT_TRUE(eventuallyTrue([&] { return log.has("assignment accepted model=m"); }))
      << testing::PrintToString(log.lines);
  stop();
  running.join();
}

// One slot: pushes that come while nobody waits are one pass, taken at once by the next
// wait; the wait after that sleeps until a push or its time.
TEST(PassQueue, PushesShareOneSlot) {
  base::FakeClock clock{base::SystemClock().Now()};
  passQueue q;
  q.push();
  q.push();
  auto [limit, cancel] = base::WithTimeout(base::Background(), base::kSecond * 30);  // a hang fails, not stalls
  EXPECT_FALSE(q.wait(limit, base::kSecond * 2, clock));
  std::atomic<bool> woke{false};
  std::thread waiting([&, limit = limit] {
    EXPECT_FALSE(q.wait(limit, base::kSecond * 2, clock));
    woke = true;
  });
  clock.AwaitSleepers(1);
  EXPECT_FALSE(woke.load()) << "the slot was emptied by the first wait";
  q.push();
  waiting.join();
  EXPECT_TRUE(woke.load());
  cancel();
}

}  // namespace
}  // namespace garnock
