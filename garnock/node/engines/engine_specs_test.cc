/*
 * Checks described engines from the file to the running process: placeholder expansion, the
 * environment handed on, loading, the health probe and a real start. The expansion tests look at
 * strings only, while the health test runs a local HTTP server and the last test runs a shell
 * script in a temporary folder. The tests share spec() as a base and change the fields they need
 * on their own copy.
 */
#include "garnock/node/engines/engine_specs.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "pki/secret.h"
#include "testing/standin/closed_port.h"

namespace garnock {
namespace {

// The arguments mix known placeholders with edge cases: two in one argument, doubled braces and a
// name in capitals. MaxParallel, Env and HealthPath are left unset, so the tests also see their
// defaults.
fit::EngineSpec spec() {
  return {.ID = "x", .Version = "1", .Roles = {"chat"}, .Exe = "srv",
          .Args = {"--port", "{port}", "--ctx", "{ctx}", "-np", "{parallel}", "{host}:{port}", "{{port}}", "{PORT}"}};
}

TEST(EngineSpecs, PlaceholdersExpandInOnePass) {
  fit::EngineSpec s = spec();
  Assignment none;
  EXPECT_EQ(specExpand("--port", "m", 19101, s, none), "--port");
  auto c = specCommand("/opt/e/x/1", "/m/model.gguf", 19101, s, none);
  EXPECT_EQ(c.program, "/opt/e/x/1/srv");
  // In "{{port}}" only the inner "{port}" is replaced and the outer braces stay, while "{PORT}" is
  // no known name and is kept. The unset Parallel gives "1", but the unset Ctx gives a plain "0".
  EXPECT_EQ(c.args, (std::vector<std::string>{"--port", "19101", "--ctx", "0", "-np", "1", "127.0.0.1:19101", "{19101}",
                                              "{PORT}"}));
  // A replacement is not scanned again.
  EXPECT_EQ(specExpand("{model}", "{port}", 1, s, none), "{port}");

  struct Case {
    int64_t maxParallel, parallel;
    std::string want;
  };
  // The smaller of limit and request wins, with each below 1 counted as 1: {4, 0} gives 1, {0, 8}
  // gives 1 and {4, 9} gives 4.
  for (const Case& k : std::vector<Case>{{4, 0, "1"}, {0, 8, "1"}, {4, 2, "2"}, {4, 9, "4"}}) {
    s.MaxParallel = k.maxParallel;
    Assignment a{.Parallel = k.parallel};
    EXPECT_EQ(specExpand("{parallel}", "m", 1, s, a), k.want) << k.maxParallel << "/" << k.parallel;
  }
  EXPECT_EQ(specExpand("{ctx}", "m", 1, s, Assignment{.Ctx = 8192}), "8192");
}

TEST(EngineSpecs, EnvironmentLeavesOutSecretsAndTakesTheDescriptionLast) {
  ::setenv("GARNOCK_TEST_JOIN", "tok-secret", 1);
  ::setenv("GARNOCK_TEST_PLAIN", "kept", 1);
  ::setenv("GARNOCK_TEST_OVERRIDE", "old", 1);
  base::flag::FlagSet fs("serve", base::flag::ErrorPolicy::kContinueOnError);
  std::string token;
  pki::SecretVar(fs, &token, "join-token", "node join token");
  // Reading the flag through "env:" is what marks GARNOCK_TEST_JOIN as a secret variable; without
  // this parse it would be passed on like any other.
  ASSERT_TRUE(fs.Parse({"-join-token", "env:GARNOCK_TEST_JOIN"}));

  fit::EngineSpec s = spec();
  // The second entry has an empty name, which must be carried through like the rest.
  s.Env = {"GARNOCK_TEST_OVERRIDE={model}", "=x"};
  auto c = specCommand("/e", "/m.gguf", 1, s, Assignment{});
  auto has = [&](const std::string& e) { return std::find(c.env.begin(), c.env.end(), e) != c.env.end(); };
  EXPECT_TRUE(has("GARNOCK_TEST_PLAIN=kept"));
  EXPECT_FALSE(has("GARNOCK_TEST_JOIN=tok-secret"));
  EXPECT_FALSE(has("GARNOCK_TEST_OVERRIDE=old"));
  ASSERT_GE(c.env.size(), 2u);
  // The description's entries come last and in their own order, with the placeholder already
  // filled in.
  EXPECT_EQ(c.env[c.env.size() - 2], "GARNOCK_TEST_OVERRIDE=/m.gguf");
  EXPECT_EQ(c.env.back(), "=x");
}

TEST(EngineSpecs, LoadReadsAndChecksTheFile) {
  auto none = loadEngineSpecs("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  base::fs::TempDir dir;
  // A path that is given but missing is an error, unlike the empty path above.
  EXPECT_FALSE(loadEngineSpecs(dir.Path("missing.json")));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("e.json"),
                                    R"({"engines":[{"id":"a","version":"1","roles":["chat"],"exe":"s","args":["{port}"]},)"
                                    R"({"id":"a","version":"1","roles":["chat"],"exe":"s","args":["{port}"]}]})"));
  // Both entries carry the ID "a". The map could hold only one of them, so the load is refused
  // rather than one being dropped.
  auto dup = loadEngineSpecs(dir.Path("e.json"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "engine specs: duplicate engine \"a\"");
}

TEST(EngineSpecs, HealthIsStatus200OnTheHealthPath) {
  base::http::Mux mux;
  mux.Handle("GET /health", [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(200); });
  // 204 is a success in HTTP, yet the probe must not take it for healthy.
  mux.Handle("GET /v1/models", [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(204); });
  mux.Handle("GET /ready", [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(200); });
  base::http::Server srv(mux);
  // Port 0 lets the system pick a free port, which srv.port() then tells.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  fit::EngineSpec s = spec();
  // HealthPath is still empty here, so this request goes to "/health".
  EXPECT_TRUE(specHealthy(base::Background(), base, s));
  s.HealthPath = "/v1/models";
  EXPECT_FALSE(specHealthy(base::Background(), base, s));
  s.HealthPath = "/ready";
  EXPECT_TRUE(specHealthy(base::Background(), base, s));
  const standin::ClosedPort gone;
  EXPECT_FALSE(specHealthy(base::Background(), gone.url(), s)) << "nothing answers there";
}

TEST(EngineSpecs, StartRunsTheProgramInItsFolder) {
  base::fs::TempDir dir;
  // The script prints its working folder, then its arguments and the variable, so one output shows
  // all three were passed.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("srv"), "#!/bin/sh\npwd\necho \"$@\" \"$MODEL_AT\"\n", 0755));
  fit::EngineSpec s = spec();
  s.Args = {"--port", "{port}"};
  s.Env = {"MODEL_AT={model}"};
  auto p = startSpec(dir.path(), "/m.gguf", 4242, s, Assignment{});
  ASSERT_TRUE(p) << p.error().message();
  for (int i = 0; i < 1000 && !(*p)->Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE((*p)->Exited());
  // startSpec returns an engineProc, so the test asks for the output interface the way a
  // supervisor would.
  auto* out = dynamic_cast<engineOutput*>(p->get());
  ASSERT_NE(out, nullptr);
  // Both lines appear because text() keeps the last two when the last one is short.
  EXPECT_EQ(out->Output(), dir.path() + "\n--port 4242 /m.gguf");

  // The folder exists but the program does not, and the start itself must report that.
  s.Exe = "absent";
  EXPECT_FALSE(startSpec(dir.path(), "/m.gguf", 4242, s, Assignment{}));
}

}  // namespace
}  // namespace garnock
