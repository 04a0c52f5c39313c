/*
 * Checks parseWordFlags with a small flag set that covers a bool, an int, a string and a float,
 * comparing both streams in full.
 */
#include "client/clibase/cli_flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace client {
namespace {

// `fs` must stay the first member: members are initialised in order of declaration, and the
// references below are bound to values registered in it.
struct Words {
  base::flag::FlagSet fs{"probe", base::flag::ErrorPolicy::kContinueOnError};
  bool& yes = fs.Bool("yes", false, "同意");
  int& minutes = fs.Int("idle-minutes", 5, "空闲多少`分钟`");
  std::string& kind = fs.String("kind", "agent", "agent 或 human");
  double& gib = fs.Float64("gib", 0, "最多多少");
  std::ostringstream out, err;
  std::optional<int> parse(const std::vector<std::string>& args) { return parseWordFlags(fs, args, "用法：probe", out, err); }
};

// Sorted by name, although -yes is registered first. -gib and -yes show no default because theirs
// are zero values, and 分钟 replaces the type word because it is backquoted in the usage.
constexpr const char* kList =
    "  -gib 数字\n    \t最多多少\n"
    "  -idle-minutes 分钟\n    \t空闲多少分钟（默认：5）\n"
    "  -kind 文字\n    \tagent 或 human（默认：agent）\n"
    "  -yes\n    \t同意\n";

TEST(WordFlags, HelpAndEachKindOfMistakeInChinese) {
  Words ok;
  EXPECT_EQ(ok.parse({"-yes", "--idle-minutes", "7", "rest"}), std::nullopt);
  EXPECT_TRUE(ok.yes);
  EXPECT_EQ(ok.minutes, 7);
  EXPECT_EQ(ok.fs.Args(), std::vector<std::string>{"rest"});
  EXPECT_EQ(ok.out.str() + ok.err.str(), "");

  Words help;
  EXPECT_EQ(help.parse({"-h"}), 0);
  EXPECT_EQ(help.out.str(), std::string("用法：probe\n") + kList);
  EXPECT_EQ(help.err.str(), "");

  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  for (const Case& c : std::vector<Case>{
           {{"--nope"}, "没有 -nope 这个选项。"},
           {{"-kind"}, "-kind 后面要跟一个值。"},
           {{"-idle-minutes", "soon"}, "-idle-minutes 的值“soon”不对。"},
           {{"-yes=maybe"}, "-yes 的值“maybe”不对。"},
           {{"---x"}, "“---x”不是选项的写法：选项写成 -名字 或 -名字=值。"},
       }) {
    // A fresh set for each case keeps values and the last failure from leaking into the next.
    Words w;
    EXPECT_EQ(w.parse(c.args), 2) << c.said;
    EXPECT_EQ(w.err.str(), std::string(c.said) + "\n用法：probe\n" + kList);
    EXPECT_EQ(w.out.str(), "") << "nothing of it in English, nothing on standard output";
  }
}

}  // namespace
}  // namespace client
