#include "desktop/app/command_line.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(OneShotText, HelpAndVersionWordsOutsideOptionValues) {
  enum Kind { kWindow, kHelp, kVersion };
  struct Case {
    std::vector<std::string> args;
    Kind kind;
  };
  const Case cases[] = {
      {{"tembramesh"}, kWindow},
      {{"tembramesh", "-h"}, kHelp},
      {{"tembramesh", "-help"}, kHelp},
      {{"tembramesh", "--hidden", "--help"}, kHelp},
      {{"tembramesh", "--version"}, kVersion},
      {{"tembramesh", "-version"}, kVersion},
      {{"tembramesh", "--listen", "127.0.0.1:1", "-h"}, kHelp},
      // The value of an option is the option's, whatever it reads.
      {{"tembramesh", "--data", "-h"}, kWindow},
      {{"tembramesh", "--update-channel", "--version"}, kWindow},
      // Only the exact words count; the program's own path is no request.
      {{"-h"}, kWindow},
      {{"tembramesh", "--h"}, kWindow},
      {{"tembramesh", "-H"}, kWindow},
      {{"tembramesh", "--version=1"}, kWindow},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto text = OneShotText(c.args);
    switch (c.kind) {
      case kWindow:
        EXPECT_FALSE(text) << *text;
        break;
      case kHelp:
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, UsageText());
        break;
      case kVersion:
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "tembramesh " TEMBRA_VERSION "\n");
        break;
    }
  }
  // Every option the program reads is in its usage.
  for (const char* option : {"--data", "--listen", "--update-url", "--update-channel", "--hidden", "-no-browser"}) {
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace desktop
