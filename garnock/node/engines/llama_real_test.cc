// The llama.cpp kind against the real llama-server on the tiny model.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "garnock/node/engines/engine_kind.h"
#include "garnock/node/engines/llama_launch.h"
#include "garnock/node/engines/supervisor.h"
#include "garnock/records/engine_args.h"
#include "pki/secret.h"
#include "testing/http_probe/engine_access.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"

namespace garnock {
namespace {

std::string urlOf(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The process's "environ" or "cmdline", one entry each.
std::vector<std::string> procList(int pid, const std::string& what = "environ") {
  auto data = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/" + what);
  std::vector<std::string> out;
  if (!data) return out;
  size_t at = 0;
  while (at < data->size()) {
    size_t end = data->find('\0', at);
    if (end == std::string::npos) end = data->size();
    out.push_back(data->substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool has(const std::vector<std::string>& env, std::string_view prefix) {
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return true;
  }
  return false;
}

struct running {
  base::FakeClock clock;
  llamaKind kind;
  launch l;
  std::unique_ptr<supervisor> sup;

  explicit running(launch what) : l(std::move(what)) {
    sup = std::make_unique<supervisor>([this] { return kind.start(l); }, clock);
  }
  // Steps the supervisor with the kind's health until the engine is healthy; false when it
  // gave up or the time ran out.
  bool untilHealthy(std::vector<bool>* seen = nullptr) {
    for (int i = 0; i < 12000; ++i) {
      bool ok = sup->proc() != nullptr && kind.healthy(base::Background(), url(), l.key->get());
      if (seen && (seen->empty() || seen->back() != ok)) seen->push_back(ok);
      if (ok) return sup->Step(true) == 0;
      if (sup->Step(false) == 2) return false;
      clock.Advance(base::kSecond);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int pid() const { return dynamic_cast<execProc*>(sup->proc())->pid(); }
  // Where the engine's routes are, as the node's callers reach them.
  std::string url() const { return urlOf(l.port) + kind.routes(l.dir); }
};

class RealLlama : public ::testing::Test {
 protected:
  // A machine of 4 logical processors: the node measures at 1 and 2 threads, whatever
  // this one has.
  static void SetUpTestSuite() {
    testmodel::QuietThreads();
    ::setenv("TEMBRA_CORES", "2,4", 1);
  }
  static void TearDownTestSuite() { ::unsetenv("TEMBRA_CORES"); }
  void SetUp() override { ASSERT_FALSE(testmodel::LlamaProgram("llama-server").empty()); }
  launch base(Assignment a, bool noMmap = false) {
    return {.dir = testmodel::LlamaBin(), .a = std::move(a), .file = testmodel::TestModel(), .noMmap = noMmap,
            .port = standin::FreePort()};
  }
};

TEST_F(RealLlama, StartsUnderTheSupervisorAndBecomesHealthy) {
  ::setenv("GARNOCK_TEST_SECRET", "join-secret", 1);
  base::flag::FlagSet fs("serve", base::flag::ErrorPolicy::kContinueOnError);
  std::string token;
  pki::SecretVar(fs, &token, "join-token", "node join token");
  ASSERT_TRUE(fs.Parse({"-join-token", "env:GARNOCK_TEST_SECRET"}));

  std::string lastKey;
  for (bool noMmap : {false, true}) {
    running r(base({.Model = "tiny", .Ctx = 2048, .Parallel = 2}, noMmap));
    std::vector<bool> seen;
    ASSERT_TRUE(r.untilHealthy(&seen)) << r.sup->LastOutput;
    // Unhealthy while it loads, then healthy.
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    auto env = procList(r.pid());
    for (const char* e : {"LLAMA_ARG_UI=0", "LLAMA_ARG_WEBUI=0", "LLAMA_ARG_ENDPOINT_SLOTS=0"}) {
      EXPECT_TRUE(has(env, e)) << e;
    }
    EXPECT_EQ(has(env, "LLAMA_ARG_NO_MMAP=1"), noMmap);
    EXPECT_EQ(has(env, "LLAMA_ARG_LOAD_MODE=none"), noMmap);
    EXPECT_FALSE(has(env, "GARNOCK_TEST_SECRET="));
    // The threads measured with the build's benchmark, and the passive wait of this build.
    const auto argv = procList(r.pid(), "cmdline");
    auto t = std::find(argv.begin(), argv.end(), "-t");
    ASSERT_NE(t, argv.end());
    ASSERT_LT(t + 5, argv.end());
    for (int at : {1, 3}) {
      EXPECT_GE(std::stoi(*(t + at)), 1);
      EXPECT_LE(std::stoi(*(t + at)), cpuLimit());
    }
    EXPECT_EQ(*(t + 2), "-tb");
    EXPECT_EQ(std::vector<std::string>(t + 4, t + 6), (std::vector<std::string>{"--poll", "0"}));

    // A fresh key at each start, in the environment that only the owner reads, never on the
    // command line that every user can; the engine answers nobody without it.
    const std::string key = r.l.key->get();
    EXPECT_NE(key, lastKey);
    lastKey = key;
    EXPECT_TRUE(has(env, "LLAMA_API_KEY=" + key));
    for (const auto& arg : argv) EXPECT_EQ(arg.find(key), std::string::npos) << arg;
    EXPECT_EQ(r.url(), urlOf(r.l.port) + "/engine");
    standin::ExpectKeyedOnly(r.url(), key);

    base::http::Client c;
    base::http::ClientRequest withKey{.url = r.url() + "/props"};
    withKey.header.Set("Authorization", "Bearer " + key);
    auto props = c.Do(base::Background(), std::move(withKey));
    ASSERT_TRUE(props);
    ASSERT_EQ(props->status(), 200);
    auto j = nlohmann::json::parse(*props->ReadAll(), nullptr, false);
    EXPECT_EQ(j.value("total_slots", 0), 2);
    r.sup->Stop();
  }
}

TEST_F(RealLlama, ACutModelEndsInACrashLoopWithTheServersLastWords) {
  base::fs::TempDir dir;
  auto whole = base::fs::ReadFile(testmodel::TestModel());
  ASSERT_TRUE(whole);
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cut.gguf"), whole->substr(0, whole->size() / 2), 0644));
  launch l = base({.Model = "tiny"});
  l.file = dir.Path("cut.gguf");
  running r(l);
  EXPECT_FALSE(r.untilHealthy());
  EXPECT_TRUE(r.sup->gaveUp());
  EXPECT_FALSE(r.sup->LastOutput.empty());
  EXPECT_LE(r.sup->LastOutput.size(), 2048u);
}

// Every argument the catalog may pass, with one allowed value, is one the server takes.
TEST_F(RealLlama, TakesEveryAllowedArgument) {
  for (const auto& [arg, spec] : engineArgLimits()) {
    std::string value = spec.oneOf.empty() ? std::to_string(spec.min) : spec.oneOf.front();
    ASSERT_TRUE(checkEngineArgs({arg, value}));
    auto s = testmodel::StartServer(testmodel::TestModel(), {"-c", "512", arg, value});
    EXPECT_TRUE(s) << arg << " " << value << ": " << (s ? "" : s.error().message());
    if (s) ::kill(s->process->pid(), SIGKILL), (void)s->process->Wait();
  }
}

}  // namespace
}  // namespace garnock
