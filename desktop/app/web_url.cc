/*
 * Splits an address into scheme, host and port in one pass from the left, and builds the origin
 * from those parts. Scheme and host are lowered and a default port is dropped while parsing, so
 * two origins can be compared as plain strings.
 */
#include "desktop/app/web_url.h"

#include <cctype>

namespace desktop {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An unlisted scheme has no default, so whatever port its address gives is kept.
std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

}  // namespace

std::string WebUrl::Origin() const {
  if (!hasAuthority) return "null";
  std::string o = scheme + "://" + host;
  if (!port.empty()) o += ":" + port;
  return o;
}

std::optional<WebUrl> ParseWebUrl(std::string_view text) {
  // Surrounding blanks and control characters are not part of an address.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  WebUrl u;
  u.text = std::string(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return u;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket:
  // "[::1]:80" gives "[::1]" and "80".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  u.hasAuthority = true;
  u.host = lower(host);
  if (u.host.empty() && u.scheme != "file") return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // Leading zeros do not make another port.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // The length is tested first, so std::stoul sees at most five digits and cannot overflow.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
  if (port != defaultPort(u.scheme)) u.port = std::string(port);
  return u;
}

}  // namespace desktop
