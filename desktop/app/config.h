// The desktop program's built-in configuration: names, identity, the policy of its own
// pages, what the installer ships beside it, the update client's settings and which
// page-to-host commands a page may call. Everything here is fixed when the program is
// built; nothing at run time changes it. Its version is the product's, client::Version().
//
//   if (desktop::AdmitCommand(desktop::kCmdOpenUrl, "main", pageUrl)) ...
#pragma once

#include <array>
#include <string>
#include <vector>
#include <string_view>

namespace desktop {

inline constexpr std::string_view kProductName = "Tembra";
inline constexpr std::string_view kAppId = "net.tembra.desktop";

// Sent with the program's own pages only, never with the core's.
inline constexpr std::string_view kOwnPagePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";

// The scheme the web view serves the program's own pages under ("tembra://app/index.html").
inline constexpr std::string_view kOwnScheme = "tembra";
inline constexpr std::string_view kOwnHost = "app";
inline constexpr std::string_view kSplashUrl = "tembra://app/index.html";

inline constexpr std::array<std::string_view, 5> kInstallerIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
// Installed beside the desktop program under the last element of each path.
inline constexpr std::array<std::string_view, 5> kShippedPrograms = {
    "binaries/tembramesh-core", "binaries/garnock", "binaries/duvra-asr", "binaries/duvra-tts",
    "binaries/tembra-cli"};

inline constexpr std::array<std::string_view, 2> kUpdateFeeds = {
    "https://tembra.net/client/app/latest.json", "https://tembramesh.com/client/app/latest.json"};
// The deployment values of desktop updates (builtin.cc; a test build has its own): the
// minisign public key they are verified with, a build setting, empty for a build that
// takes no desktop updates; the hosts of the feeds, in the order of kUpdateFeeds; and
// authorities trusted besides the system's (PEM), none in a release build.
std::string_view UpdatePublicKey();
std::vector<std::string> UpdateSites();
std::string UpdateExtraRoots();

// The page-to-host commands the permission set knows by name.
inline constexpr std::string_view kCmdNotificationPermitted = "notification.is_permission_granted";
inline constexpr std::string_view kCmdOpenUrl = "opener.open_url";

// Whether a page at `pageUrl` in the window labelled `windowLabel` may call `command`.
bool AdmitCommand(std::string_view command, std::string_view windowLabel, std::string_view pageUrl);

// The addresses the open command hands to the system: http, https, mailto and tel.
bool OpenerScopeAllows(std::string_view url);

}  // namespace desktop
