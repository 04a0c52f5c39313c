/*
 * Checks the lookup of subcommand words, the engine flag and the helpers that run child programs.
 * parseEngines sends arguments through a real flag set, so refusals are seen as a user would get
 * them, while the reference model cases call Set directly. The run test starts real processes and
 * needs /bin/sh and /bin/sleep.
 */
#include <gtest/gtest.h>

#include "base/flag.h"
#include "garnock/cmd/engine_flag.h"
#include "garnock/node/probe/run.h"
#include "garnock/cmd/usage.h"

namespace garnock {
namespace {

TEST(Dispatch, WordsAreMatchedExactlyWithinTheirLength) {
  for (const char* word : {"id", "serve", "controller", "api-fingerprint", "catalog-delete", "monthly-report"}) {
    EXPECT_NE(Lookup(word), nullptr) << word;
  }
  // Near misses: "ids" and "controllerx" begin with a known word, so a match by prefix would fail
  // here, and "Controller" fails if case is ignored.
  for (const char* word : {"", "x", "ids", "Controller", "controllerx", "help", "-h", "api-fingerprints"}) {
    EXPECT_EQ(Lookup(word), nullptr) << word;
  }
}

base::Result<void> parseEngines(EngineFlag& engines, std::vector<std::string> args) {
  base::flag::FlagSet fs("probe", base::flag::ErrorPolicy::kContinueOnError);
  std::ostringstream sink;
  // Keeps the flag set's own messages out of the test output.
  fs.SetOutput(sink);
  fs.Var(engines, "engine", "llama.cpp build as name=dir (repeatable)");
  return fs.Parse(args);
}

TEST(EngineFlag, SetRefusesHalfPairsAndLaterNamesWin) {
  for (const char* bad : {"a", "=dir", "name="}) {
    EngineFlag engines;
    auto r = parseEngines(engines, {"-engine", bad});
    ASSERT_FALSE(r) << bad;
    // Searches for the text instead of comparing it whole, since the flag set may put its own
    // words around the message from Set.
    EXPECT_NE(r.error().message().find(fmt::format("want name=dir, got \"{}\"", bad)), std::string::npos)
        << r.error().message();
  }
  EngineFlag engines;
  ASSERT_TRUE(parseEngines(engines, {"-engine", "cuda=/a", "-engine", "cuda=/b", "-engine", "x=y=z"}));
  EXPECT_EQ(engines.engines().at("cuda"), "/b");
  EXPECT_EQ(engines.engines().at("x"), "y=z");
  // Three flags but two names, because the second cuda replaced the first.
  EXPECT_EQ(engines.engines().size(), 2u);
}

TEST(EngineFlag, OnlyLlamaBuildsNeedAReferenceModel) {
  struct Case { std::vector<std::string> flags; bool needsRef; };
  for (const Case& c : std::vector<Case>{
           {{}, false},
           {{"sd=sdcpp:/opt/sd"}, false},
           {{"comfy=http://127.0.0.1:8188", "comfy2=https://host"}, false},
           {{"sd=sdcpp:/opt/sd", "cpu=/opt/llama"}, true},
       }) {
    EngineFlag engines;
    for (const auto& f : c.flags) ASSERT_TRUE(engines.Set(f));
    EXPECT_EQ(engines.needsRef(), c.needsRef) << engines.String();
  }
}

TEST(Run, OutputModesAndFailures) {
  auto out = run(base::Background(), false, "/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.output, "out\n");
  // The second argument adds stderr to the output, and the output is kept although the command
  // fails.
  auto both = run(base::Background(), true, "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(both.err);
  EXPECT_EQ(both.err->message(), "exit status 3");
  EXPECT_EQ(both.output, "out\nerr\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Canceled before the start, so run must return an error without waiting out the 100 seconds.
  cancel();
  auto canceled = run(ctx, false, "/bin/sleep", {"100"});
  ASSERT_TRUE(canceled.err);
  EXPECT_FALSE(run(base::Background(), false, "/nonexistent/llama-cli", {}).err->message().empty());
  EXPECT_EQ(exe("/opt/sd", "sd-cli"), "/opt/sd/sd-cli");
}

}  // namespace
}  // namespace garnock
