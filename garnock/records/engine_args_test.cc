/*
 * Runs checkEngineArgs over a table of argument lists and compares the full error text, so a
 * changed bound, word list or wording shows up here. An empty expected text means that the list
 * must be accepted.
 */
#include "garnock/records/engine_args.h"

#include <gtest/gtest.h>

namespace garnock {
namespace {

TEST(EngineArgs, TableOfCases) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: accepted
  };
  // Several rows depend on the order of the checks. "-fa" with "-1" fails as a missing value,
  // because a word rule admits no leading minus, while "-cram" with "-1" is a number within its
  // range. "-2" for the reasoning budget gets past the minus test and fails on the range.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-b", "512"}, ""},
      {{"-b", "16"}, R"(engine_args: -b: "16" is not a whole number from 32 to 65536)"},
      {{"-b", ""}, R"(engine_args: -b: "" is not a whole number from 32 to 65536)"},
      {{"-b", "5x"}, R"(engine_args: -b: "5x" is not a whole number from 32 to 65536)"},
      {{"--batch-size", "65537"}, R"(engine_args: --batch-size: "65537" is not a whole number from 32 to 65536)"},
      {{"-cram", "-1"}, ""},
      {{"--reasoning-budget", "-2"},
       R"(engine_args: --reasoning-budget: "-2" is not a whole number from -1 to 131072)"},
      {{"-fa", "-ctk"}, R"(engine_args: -fa needs a value, got "-ctk")"},
      {{"-t", "-x"}, R"(engine_args: -t needs a value, got "-x")"},
      {{"-fa", "-1"}, R"(engine_args: -fa needs a value, got "-1")"},
      {{"-fa", "ON"}, R"(engine_args: -fa: "ON" is not one of on, off, auto)"},
      {{"-fa", "auto", "-ctk", "q8_0", "--cache-type-v", "iq4_nl"}, ""},
      {{"-ctv", "q8"}, R"(engine_args: -ctv: "q8" is not one of f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1)"},
      {{"--spec-type", "draft-simple,ngram-mod"}, ""},
      {{"--spec-type", "draft-simple,"},
       R"(engine_args: --spec-type: "" is not one of none, draft-simple, draft-eagle3, draft-mtp, draft-dflash, )"
       R"(draft-dspark, ngram-simple, ngram-map-k, ngram-map-k4v, ngram-mod, ngram-cache)"},
      {{"-t", "8", "--threads", "8"}, ""},
      {{"-t", "8", "-t", "4"}, "engine_args: -t is given twice"},
      {{"--threads"}, R"(engine_args are pairs of an argument and its value; "--threads" has no value)"},
      {{"-b", "512", "-ub"}, R"(engine_args are pairs of an argument and its value; "-ub" has no value)"},
      {{"--port", "8080"}, R"(engine_args: "--port" is not an argument that may be set here)"},
      {{"-B", "512"}, R"(engine_args: "-B" is not an argument that may be set here)"},
      {{"-ncmoe", "999", "--spec-draft-n-min", "0", "-ctxcp", "256", "--spec-ngram-mod-n-match", "1"}, ""},
      {{"-ub", " 64"}, R"(engine_args: -ub: " 64" is not a whole number from 32 to 16384)"},
  };
  for (const Case& c : cases) {
    auto r = checkEngineArgs(c.args);
    std::string name = ::testing::PrintToString(c.args);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from an accepted result.
      EXPECT_TRUE(r) << name << ": " << r.error().message();
    } else {
      // Ends the test on an accepted list, since the next line needs an error to read.
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message(), c.want) << name;
    }
  }
  // Counts spellings, not arguments: 18 with number ranges and 7 with words. A new spelling in the
  // table must raise this number.
  EXPECT_EQ(engineArgLimits().size(), 25u);
}

}  // namespace
}  // namespace garnock
