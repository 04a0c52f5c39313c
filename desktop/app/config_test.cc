/*
 * Pins the permission decisions by running AdmitCommand and OpenerScopeAllows on accepted
 * addresses and near misses, and the page policy by the length of kOwnPagePolicy. The tests share
 * no state and open no address.
 */
#include "desktop/app/config.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(Permissions, TwoCommandsFromOwnPagesAndLoopbackHttpInMainOnly) {
  struct Case {
    std::string_view command, window, page;
    bool admitted;
  };
  // Each refused row would pass but for one part: the host, the scheme, the window label, its
  // letter case or the command. The admitted rows vary port, path and query, which must not
  // matter.
  const Case cases[] = {
      {kCmdOpenUrl, "main", "http://127.0.0.1:18650/", true},
      {kCmdOpenUrl, "main", "http://127.0.0.1:18651/chat?x=1", true},
      {kCmdNotificationPermitted, "main", "http://127.0.0.1:18651/", true},
      {kCmdNotificationPermitted, "main", "tembra://app/index.html", true},
      {kCmdOpenUrl, "main", "tembra://app/index.html", true},
      {kCmdOpenUrl, "main", "http://localhost:18650/", false},
      {kCmdNotificationPermitted, "main", "http://localhost:18650/", false},
      {kCmdOpenUrl, "main", "https://127.0.0.1:18650/", false},
      {kCmdOpenUrl, "main", "http://127.0.0.2:18650/", false},
      {kCmdOpenUrl, "other", "http://127.0.0.1:18650/", false},
      {kCmdOpenUrl, "other", "tembra://app/index.html", false},
      {kCmdOpenUrl, "Main", "tembra://app/index.html", false},
      {"notification.notify", "main", "tembra://app/index.html", false},
      {"window.set_title", "main", "http://127.0.0.1:18650/", false},
      {"", "main", "http://127.0.0.1:18650/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AdmitCommand(c.command, c.window, c.page), c.admitted) << c.command << " " << c.window << " " << c.page;
}

TEST(Permissions, OpenerScopeIsWebMailAndPhone) {
  EXPECT_TRUE(OpenerScopeAllows("https://example.com/a"));
  EXPECT_TRUE(OpenerScopeAllows("http://example.com/"));
  EXPECT_TRUE(OpenerScopeAllows("mailto:a@example.com"));
  EXPECT_TRUE(OpenerScopeAllows("tel:+4912345"));
  EXPECT_FALSE(OpenerScopeAllows("file:///etc/passwd"));
  EXPECT_FALSE(OpenerScopeAllows("javascript:alert(1)"));
  EXPECT_FALSE(OpenerScopeAllows("/relative"));
}

// The parts add up as 20 + 34 + 33 characters for default-src, style-src and script-src,
// separators included. An edit that changes the length has to change this number too.
TEST(Config, PolicyIsTheEightySevenCharacterOne) { EXPECT_EQ(kOwnPagePolicy.size(), 87u); }

}  // namespace
}  // namespace desktop
