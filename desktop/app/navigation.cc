/*
 * Decides where an address opens and where a download is saved. Addresses of the window's own
 * schemes or the core's origin stay in the window; others go to the system if the opener's scope
 * allows them, else nowhere.
 */
#include "desktop/app/navigation.h"

#include <algorithm>

#include "desktop/app/config.h"

namespace desktop {

bool IsInternalUrl(const WebUrl& url, const std::optional<std::string>& coreOrigin) {
  if (std::find(kWindowSchemes.begin(), kWindowSchemes.end(), url.scheme) != kWindowSchemes.end()) return true;
  if (!coreOrigin || coreOrigin->empty()) return false;
  // The whole origin must match, so another port on the same host is not internal.
  return url.hasAuthority && url.Origin() == *coreOrigin;
}

bool IsInternalUrl(std::string_view url, const std::optional<std::string>& coreOrigin) {
  auto u = ParseWebUrl(url);
  return u && IsInternalUrl(*u, coreOrigin);
}

Route RouteUrl(std::string_view url, const std::optional<std::string>& coreOrigin) {
  if (IsInternalUrl(url, coreOrigin)) return Route::kWindow;
  return OpenerScopeAllows(url) ? Route::kSystem : Route::kNowhere;
}

std::optional<CorePage> ParseCorePage(std::string_view address) {
  // The classified page line has lost its trailing "/", so one is put back.
  std::string text = std::string(address) + "/";
  auto u = ParseWebUrl(text);
  if (!u || !u->hasAuthority) return std::nullopt;
  return CorePage{text, u->Origin()};
}

std::string DownloadName(std::string_view proposedPath) {
  // A URI ("file:///…/name") or a plain path: the name is what follows the last "/".
  if (!proposedPath.empty() && proposedPath.back() == '/') return "download";
  size_t slash = proposedPath.rfind('/');
  std::string_view name = slash == std::string_view::npos ? proposedPath : proposedPath.substr(slash + 1);
  // An empty name, "." or ".." would name a folder, not a file.
  if (name.empty() || name == "." || name == "..") return "download";
  return std::string(name);
}

std::optional<std::string> DownloadDestination(const std::string& folder, const std::string& name,
                                               const std::function<bool(const std::string&)>& exists) {
  std::string plain = folder + "/" + name;
  if (!exists(plain)) return plain;
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  // The number goes before the last extension: "a.tar.gz" becomes "a.tar (1).gz". A leading dot
  // starts no extension, so ".profile" becomes ".profile (1)".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int i = 1; i <= 999; ++i) {
    std::string candidate = folder + "/" + stem + " (" + std::to_string(i) + ")" + ext;
    if (!exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace desktop
