// Which addresses the main window may load, and the names downloads are saved under.
//
// The window shows the program's own pages and the core's pages; web, mail and phone
// addresses go to the system's default handler, anything else nowhere. A download never
// overwrites a file: "report.pdf" becomes "report (1).pdf" when that name is taken.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/config.h"
#include "desktop/app/web_url.h"

namespace desktop {

// The schemes whose addresses the window always loads: "about", "data", "blob" and the
// program's own pages.
inline constexpr std::array<std::string_view, 4> kWindowSchemes = {"about", "data", "blob", kOwnScheme};

// True when the window may load `url`: the window's schemes always; otherwise only
// addresses of the core's page origin (empty until announced).
bool IsInternalUrl(const WebUrl& url, const std::optional<std::string>& coreOrigin);
bool IsInternalUrl(std::string_view url, const std::optional<std::string>& coreOrigin);

// Where an address that a page navigates to, or opens a window on, goes: into the window
// when it is internal; to the system's default handler when the open command's scope
// allows it (OpenerScopeAllows: web, mail and phone addresses); otherwise nowhere. A file,
// a share, a shell or another program's scheme is never the system's to open on a page's
// word.
enum class Route { kWindow, kSystem, kNowhere };
Route RouteUrl(std::string_view url, const std::optional<std::string>& coreOrigin);

// The core's announced page address (trailing "/" removed by the reader) as the window
// loads it and as the origin it records; null when it does not parse.
struct CorePage {
  std::string url;     // with one trailing "/"
  std::string origin;
};
std::optional<CorePage> ParseCorePage(std::string_view address);

// The name part of a proposed download destination; "download" when it has none.
std::string DownloadName(std::string_view proposedPath);

// The path in `folder` to save `name` under: the name itself when free, else the first free
// "stem (i)ext" for i up to 999. Null when all of them are taken: the download is then
// refused rather than written over the user's file.
std::optional<std::string> DownloadDestination(const std::string& folder, const std::string& name,
                                               const std::function<bool(const std::string&)>& exists);

}  // namespace desktop
