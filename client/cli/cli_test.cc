#include "client/cli/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "client/cli/email.h"

namespace client {
namespace {

TEST(CLI, CommandModeDecision) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    bool cli;
  };
  for (const Case& c : std::vector<Case>{
           {{}, false},
           {{"-data", "D"}, false},
           {{"-data"}, false},
           {{"models"}, true},
           {{"-data", "D", "models"}, true},
           {{"-data", "D", "-data", "E", "run", "x"}, true},
           {{"--data", "D", "models"}, false},
           {{"-data=D", "models"}, false},
           {{"-no-browser", "models"}, false},
           {{"models", "-data", "D"}, true},
           {{"Models"}, false},
           {{"square"}, true},
           {{"autopilot"}, true},
           {{"keys"}, true},
           {{"terminal-path"}, true},
           {{"you@example.com"}, true},
           {{"-data", "D", "You@Example.com", "123456"}, true},
           {{"-you@example.com"}, false},
           {{"Name <you@example.com>"}, false},
           {{"nosuchword"}, false},
           {{"-listen", "127.0.0.1:1"}, false},
       }) {
    std::vector<std::string> args = {"/opt/tembramesh-core"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(IsCLI(args), c.cli) << shown;
  }
}

TEST(CLI, EveryWordSaysItIsNotInThisBuild) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"p", "-data", "D", "models"}, 1, "models: not available in this build\n"},
           {{"p", "you@example.com"}, 1, "join: not available in this build\n"},
           {{"p", "terminal-path", "add"}, 1, "terminal-path: not available in this build\n"},
           {{"p", "nosuch"}, 2, ""},
       }) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(RunCLI(c.args, in, out, err), c.code);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(CLI, NormalizeEmail) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"you@example.com", "you@example.com"},
           {"  You.Me+tag@Example.COM \n", "you.me+tag@example.com"},
           {"a@b", "a@b"},
           {"a@[10.0.0.1]", "a@[10.0.0.1]"},
           {"", ""},
           {"plain", ""},
           {"@example.com", ""},
           {"you@", ""},
           {"you@example..com", ""},
           {"you@.example.com", ""},
           {"Name <you@example.com>", ""},
           {"<you@example.com>", ""},
           {"a@b, c@d", ""},
           {"you@example.com (comment)", ""},
           {"\"quoted\"@example.com", ""},
           {"a b@example.com", ""},
           {"a@b@c", ""},
           {".you@example.com", ""},
           {"you.@example.com", ""},
           {"you..me@example.com", ""},
           {" Alice@Example.ORG ", "alice@example.org"},
       }) {
    EXPECT_EQ(normalizeEmail(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace client
