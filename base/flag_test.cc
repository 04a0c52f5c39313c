/*
 * Checks how a FlagSet turns an argument list into typed values, what it reports and prints on
 * failure, and how it ends the process under the exit policy. The parsing, error and lookup tests
 * run against a Fixture, which registers a set of typed flags and sends printed text to a string,
 * so values, leftover arguments and output can be compared after Parse. Tables of cases drive the
 * parsing and error tests, with a new Fixture per case so that nothing carries over. The exit
 * policy is tested in child processes, because Parse ends the process there.
 */
#include "base/flag.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::flag {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A repeatable "name=dir" flag of the kind subcommands define with Func.
struct Fixture {
  // Declared first: members are initialized in declaration order, and the references below are
  // bound by calls on it. The continue policy makes Parse return its failure, which the tests then
  // inspect.
  FlagSet fs{"probe", ErrorPolicy::kContinueOnError};
  std::ostringstream out;
  std::string& s = fs.String("s", "node.key", "a string");
  bool& b = fs.Bool("b", false, "a boolean");
  int& n = fs.Int("n", 0, "an int");
  int64_t& i = fs.Int64("i", 0, "an int64");
  uint64_t& u = fs.Uint64("u", 0, "a uint64");
  double& f = fs.Float64("f", 0, "a float");
  base::Duration& d = fs.Duration("d", base::kSecond, "a duration");
  std::vector<std::string> engines;

  // The callback captures this, so it appends to the engines of this very object; a Fixture is
  // therefore built in place and never copied.
  Fixture() {
    fs.SetOutput(out);
    fs.Func("engine", "name=dir, repeatable", [this](std::string_view v) -> Result<void> {
      size_t eq = v.find('=');
      // Refuses three shapes: no '=' at all ("a"), an empty name ("=dir", where eq is 0) and an
      // empty folder ("a=", where eq is 1 and the size 2). Only the first '=' counts, so "a=b=c"
      // would pass.
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == v.size()) {
        return Errorf("want name=dir, got \"{}\"", v);
      }
      engines.emplace_back(v);
      return Ok();
    });
  }
};

// A lone "-" is a non-flag and stays in the rest, while "--" ends the flags and is itself dropped.
// A flag that needs a value takes the next argument even if it looks like a flag, so {"-s", "-b"}
// sets s to "-b" and leaves b false.
TEST(FlagSet, ParsesAndStopsAtFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Fixture&)> check;
    std::vector<std::string> rest;
  };
  for (const Case& c : std::vector<Case>{
           {{"-s", "x", "rest", "-b"}, [](Fixture& x) { EXPECT_EQ(x.s, "x"); EXPECT_FALSE(x.b); }, {"rest", "-b"}},
           {{"--s=a=b", "-b", "word", "-n", "3"},
            [](Fixture& x) { EXPECT_EQ(x.s, "a=b"); EXPECT_TRUE(x.b); EXPECT_EQ(x.n, 0); },
            {"word", "-n", "3"}},
           {{"-b=false", "--n", "-4"}, [](Fixture& x) { EXPECT_FALSE(x.b); EXPECT_EQ(x.n, -4); }, {}},
           {{"-b", "false"}, [](Fixture& x) { EXPECT_TRUE(x.b); }, {"false"}},  // a boolean takes no argument
           {{"-b=T", "-s="}, [](Fixture& x) { EXPECT_TRUE(x.b); EXPECT_EQ(x.s, ""); }, {}},
           {{"--", "-s", "x"}, [](Fixture& x) { EXPECT_EQ(x.s, "node.key"); }, {"-s", "x"}},
           {{"-", "-s", "x"}, [](Fixture& x) { EXPECT_EQ(x.s, "node.key"); }, {"-", "-s", "x"}},
           {{"-s", "-b"}, [](Fixture& x) { EXPECT_EQ(x.s, "-b"); EXPECT_FALSE(x.b); }, {}},
           {{"-d", "1h30m", "-n", "0x10", "-i", "-9000000000", "-u", "18446744073709551615", "-f", "2.5"},
            [](Fixture& x) {
              EXPECT_EQ(x.d, base::kHour + base::kMinute * 30);
              EXPECT_EQ(x.n, 16);
              // Below the 32-bit range, so a value narrowed on the way would not compare equal.
              EXPECT_EQ(x.i, -9000000000);
              EXPECT_EQ(x.u, UINT64_MAX);
              // 2.5 has an exact binary form, so comparing for equality is sound here.
              EXPECT_EQ(x.f, 2.5);
            },
            {}},
           {{"-engine", "a=/x", "--engine=b=/y", "-engine", "a=/z"},
            [](Fixture& x) { EXPECT_THAT(x.engines, ElementsAre("a=/x", "b=/y", "a=/z")); },
            {}},
           {{}, [](Fixture& x) { EXPECT_EQ(x.d, base::kSecond); }, {}},
       }) {
    Fixture x;
    auto r = x.fs.Parse(c.args);
    // A failed ASSERT leaves the whole test, skipping later cases; the printed arguments tell
    // which case it was.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().message();
    c.check(x);
    EXPECT_EQ(x.fs.Args(), c.rest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(x.out.str(), "");
  }
}

TEST(FlagSet, ErrorsPrintTheErrorThenTheUsage) {
  using K = Failure::Kind;
  // `want` is both the returned message and the first line printed. In `failure`, a missing value
  // leaves `value` empty, and a syntax error leaves `flag` empty and puts the whole argument in
  // `value`.
  struct Case {
    std::vector<std::string> args;
    const char* want;
    Failure failure;  // what a caller that words it itself is told
  };
  for (const Case& c : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x", {K::kUndefined, "x", ""}},
           {{"--nope=1"}, "flag provided but not defined: -nope", {K::kUndefined, "nope", ""}},
           {{"-s"}, "flag needs an argument: -s", {K::kNeedsValue, "s", ""}},
           {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)", {K::kBadValue, "n", "abc"}},
           {{"-n", "99999999999"}, R"(invalid value "99999999999" for flag -n: value out of range)",
            {K::kBadValue, "n", "99999999999"}},
           {{"-u", "-1"}, R"(invalid value "-1" for flag -u: parse error)", {K::kBadValue, "u", "-1"}},
           {{"-f", "x"}, R"(invalid value "x" for flag -f: parse error)", {K::kBadValue, "f", "x"}},
           {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)", {K::kBadValue, "d", "5"}},
           {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)", {K::kBadValue, "b", "maybe"}},
           {{"-engine", "a"}, R"(invalid value "a" for flag -engine: want name=dir, got "a")",
            {K::kBadValue, "engine", "a"}},
           {{"-engine", "=dir"}, R"(invalid value "=dir" for flag -engine: want name=dir, got "=dir")",
            {K::kBadValue, "engine", "=dir"}},
           {{"---x"}, "bad flag syntax: ---x", {K::kBadSyntax, "", "---x"}},
           {{"-=x"}, "bad flag syntax: -=x", {K::kBadSyntax, "", "-=x"}},
       }) {
    Fixture x;
    auto r = x.fs.Parse(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // The usage lists flags by name, so -b comes first whatever the order of definition in
    // Fixture.
    EXPECT_THAT(x.out.str(), StartsWith(std::string(c.want) + "\nUsage of probe:\n  -b\ta boolean\n"));
    const Failure& f = x.fs.LastFailure();
    EXPECT_EQ(f.kind, c.failure.kind) << c.want;
    EXPECT_EQ(f.flag, c.failure.flag) << c.want;
    EXPECT_EQ(f.value, c.failure.value) << c.want;
    // Parses again on the same set, to show that a failure does not block later use.
    ASSERT_TRUE(x.fs.Parse({"-b"}));
    EXPECT_EQ(x.fs.LastFailure().kind, K::kNone) << "a later parse that succeeds forgets it";
  }
}

TEST(FlagSet, HelpPrintsUsageUnlessDefined) {
  for (const char* help : {"-h", "-help", "--help"}) {
    Fixture x;
    // The trailing -x is undefined, yet the result is ErrHelp and no error line precedes the
    // usage: parsing stops at the help flag.
    auto r = x.fs.Parse({"-s", "v", help, "-x"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrHelp));
    EXPECT_THAT(x.out.str(), StartsWith("Usage of probe:\n"));
  }
  // Once a flag named h is defined, -h is an ordinary boolean and no longer asks for help.
  FlagSet fs("x", ErrorPolicy::kContinueOnError);
  bool& h = fs.Bool("h", false, "hosts");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagSet, UsageText) {
  FlagSet fs("id", ErrorPolicy::kContinueOnError);
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String("key", "node.key", "private key `file` (created if missing)");
  fs.String("name", "", "node name");
  fs.Bool("v", false, "verbose");
  fs.Bool("json", true, "print JSON");
  fs.Int("rpm", 60, "requests per minute");
  fs.Int64("limit", 0, "limit");
  fs.Uint64("max", 7, "max");
  fs.Float64("ratio", 0.5, "ratio");
  fs.Duration("every", base::kMinute * 5, "sampling interval");
  fs.Duration("wait", base::Duration(), "wait");
  fs.Func("engine", "engine `name=dir`\nrepeatable", [](std::string_view) { return Ok(); });
  fs.PrintUsage();
  // Flags come out sorted by name. A back-quoted word in the usage text replaces the type name and
  // loses its quotes; a zero default (0, false, an empty string, no duration) is not shown. The
  // one-letter boolean -v keeps its text on the same line, and a line feed in the text continues
  // with the same indent.
  EXPECT_EQ(out.str(),
            "Usage of id:\n"
            "  -engine name=dir\n    \tengine name=dir\n    \trepeatable\n"
            "  -every duration\n    \tsampling interval (default 5m0s)\n"
            "  -json\n    \tprint JSON (default true)\n"
            "  -key file\n    \tprivate key file (created if missing) (default \"node.key\")\n"
            "  -limit int\n    \tlimit\n"
            "  -max uint\n    \tmax (default 7)\n"
            "  -name string\n    \tnode name\n"
            "  -ratio float\n    \tratio (default 0.5)\n"
            "  -rpm int\n    \trequests per minute (default 60)\n"
            "  -v\tverbose\n"
            "  -wait duration\n    \twait\n");
}

TEST(FlagSet, SetLookupVisit) {
  Fixture x;
  ASSERT_TRUE(x.fs.Parse({"-n", "5", "-b"}));
  EXPECT_TRUE(x.fs.IsSet("n"));
  EXPECT_FALSE(x.fs.IsSet("s")) << "a default is not a setting";
  ASSERT_TRUE(x.fs.Set("s", "later"));
  EXPECT_TRUE(x.fs.IsSet("s"));
  EXPECT_EQ(x.s, "later");
  EXPECT_EQ(x.fs.Set("zz", "1").error().message(), "no such flag -zz");
  // The refused value leaves n at 5, as the Visit below confirms.
  EXPECT_FALSE(x.fs.Set("n", "x"));
  std::vector<std::string> seen;
  x.fs.Visit([&](const Flag& f) { seen.push_back(f.name + "=" + f.value->String()); });
  // Set in the order n, b, s but visited by name, and only the flags that were set.
  EXPECT_THAT(seen, ElementsAre("b=true", "n=5", "s=later"));
  const Flag* d = x.fs.Lookup("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->defValue, "1s");
  EXPECT_EQ(x.fs.Lookup("nope"), nullptr);
  int all = 0;
  x.fs.VisitAll([&](const Flag&) { all++; });
  // The seven typed flags of Fixture plus engine, set or not.
  EXPECT_EQ(all, 8);
}

TEST(FlagSetDeathTest, ExitOnErrorExitCodes) {
  // The threadsafe style runs the test binary anew for each child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parse = [](std::vector<std::string> args) {
    FlagSet fs("id", ErrorPolicy::kExitOnError);
    fs.String("key", "node.key", "private key file");
    (void)fs.Parse(args);
    // 7 differs from the codes expected of Parse itself, 2 for an error and 0 for help, so it
    // proves that Parse returned.
    std::exit(7);  // parsed without error
  };
  EXPECT_EXIT(parse({"-nope"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -nope\nUsage of id:\n  -key string\n");
  EXPECT_EXIT(parse({"-key"}), ::testing::ExitedWithCode(2), "flag needs an argument: -key");
  EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(0), "Usage of id:");
  EXPECT_EXIT(parse({"-help", "-nope"}), ::testing::ExitedWithCode(0), "Usage of id:");
  EXPECT_EXIT(parse({"stray", "-nope"}), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace base::flag
