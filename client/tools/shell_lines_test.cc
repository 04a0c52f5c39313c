/*
 * Compares the printed shell forms with exact expected text; no shell is run.
 */
#include "client/tools/shell_lines.h"

#include <gtest/gtest.h>

namespace client {
namespace {

// What a POSIX shell reads back is what was meant: nothing in a value expands.
TEST(ShellLines, ValuesAndWordsReadBackAsWritten) {
  EXPECT_EQ(shellExport("A", "http://127.0.0.1:18650/v1"), "export A=\"http://127.0.0.1:18650/v1\"");
  EXPECT_EQ(shellExport("A", ""), "export A=\"\"");
  EXPECT_EQ(shellExport("A", "a\"b$HOME`x`\\"), "export A=\"a\\\"b\\$HOME\\`x\\`\\\\\"");
  for (auto [word, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"/home/me/.config/Tembra/local-api.token", "/home/me/.config/Tembra/local-api.token"},
           {"/home/me/My Data/x", "'/home/me/My Data/x'"},
           {"it's", "'it'\\''s'"},
           {"$(rm -rf ~)", "'$(rm -rf ~)'"},
           {"", "''"},
       }) {
    EXPECT_EQ(shellWord(word), want) << word;
  }
  // The command "run it" keeps its space unquoted, because shellBlock takes commands as finished
  // lines.
  EXPECT_EQ(shellBlock({{"K", "v"}}, {"run it"}), "  Shell:\n    export K=\"v\"\n    run it\n");
}

}  // namespace
}  // namespace client
