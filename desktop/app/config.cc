/*
 * Decides which pages may call which host commands and which addresses may be opened. Both checks
 * parse the address with ParseWebUrl first and refuse when that fails. AdmitCommand then looks for
 * a row in kGrants that fits command, window and origin together, so whatever has no row is
 * refused.
 */
#include "desktop/app/config.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "desktop/app/web_url.h"

namespace desktop {

namespace {

enum class Origin { kOwnPages, kLoopbackHttp };

struct Grant {
  std::string_view command;
  std::string_view window;
  Origin origin;
};

// A command open to both origins needs a row for each, and the array size has to grow with the
// rows.
constexpr std::array<Grant, 4> kGrants = {{
    {kCmdNotificationPermitted, "main", Origin::kOwnPages},
    {kCmdNotificationPermitted, "main", Origin::kLoopbackHttp},
    {kCmdOpenUrl, "main", Origin::kOwnPages},
    {kCmdOpenUrl, "main", Origin::kLoopbackHttp},
}};

// "http://127.0.0.1:*/*": plain HTTP on the loopback address, any port, any path.
bool matchesLoopbackHttp(const WebUrl& u) { return u.scheme == "http" && u.host == "127.0.0.1"; }

bool matches(Origin o, const WebUrl& u) {
  switch (o) {
    case Origin::kOwnPages:
      return u.scheme == kOwnScheme;
    case Origin::kLoopbackHttp:
      return matchesLoopbackHttp(u);
  }
  return false;
}

}  // namespace

bool AdmitCommand(std::string_view command, std::string_view windowLabel, std::string_view pageUrl) {
  auto url = ParseWebUrl(pageUrl);
  if (!url) return false;
  // Command and window label compare byte for byte, so "Main" does not pass for "main".
  return std::any_of(kGrants.begin(), kGrants.end(), [&](const Grant& g) {
    return g.command == command && g.window == windowLabel && matches(g.origin, *url);
  });
}

bool OpenerScopeAllows(std::string_view url) {
  auto u = ParseWebUrl(url);
  if (!u) return false;
  return u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto" || u->scheme == "tel";
}

}  // namespace desktop
