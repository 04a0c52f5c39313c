// The little of a web address the desktop program looks at: its scheme and, for addresses
// with an authority, host, port and origin as the URL standard serialises it.
//
//   auto u = desktop::ParseWebUrl("http://127.0.0.1:18650/chat");
//   u->Origin() == "http://127.0.0.1:18650"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop {

struct WebUrl {
  std::string scheme;  // lower case
  bool hasAuthority = false;
  std::string host;    // lower case; brackets kept for IPv6
  std::string port;    // empty for the scheme's default
  std::string text;    // the address as given

  // "scheme://host[:port]" for addresses with an authority, "null" otherwise.
  std::string Origin() const;
};

// Null when the text has no valid scheme, or an authority without a host or with a
// port that is not a number.
std::optional<WebUrl> ParseWebUrl(std::string_view text);

}  // namespace desktop
