// What the desktop self-updater decides before and around a download: which feeds to
// read (an explicit address, else the channel's), what a feed document offers this
// computer, whether this installation is inside the release's rollout, and where else
// an installer may be fetched from.
//
//   auto feeds = desktop::ChooseFeeds({.url = urlOption, .channel = channelOption, .dataDir = dir});
//   auto release = desktop::ParseFeedDocument(body);   // the "linux-x86_64" installer
//   bool take = desktop::RolloutAccepts(desktop::ReadRolloutPct(body), bucket);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop {

// The feed document's key for this computer's installer.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

inline constexpr std::string_view kStableFeedPath = "/client/app/latest.json";
inline constexpr std::string_view kCanaryFeedPath = "/client/app/canary.json";

struct FeedChoice {
  std::optional<std::string> url;      // "--update-url" or TEMBRA_UPDATE_URL
  std::optional<std::string> channel;  // "--update-channel" or TEMBRA_UPDATE_CHANNEL
  std::optional<std::string> dataDir;  // its "update-channel" file is the last word
  std::vector<std::string> sites;      // the built-in feed hosts, "https://host" each
};
// "canary" exactly for the six letters in any case (a file's content is trimmed first).
std::string ChooseChannel(const FeedChoice& c);
// The explicit address when it parses as one, else the channel's path on every site.
std::vector<std::string> ChooseFeeds(const FeedChoice& c);

// Feeds and installers come over https; plain http only from the loopback addresses.
bool SafeUpdateAddress(std::string_view url);

// A newer release as its feed offers it for this computer.
struct ReleaseHandle {
  std::string version;
  std::string notes;
  std::string pubDate;
  std::string url;        // the installer
  std::string signature;  // Base64 of its minisign signature file
  std::string document;   // the whole feed document as served
};
// "version" and the platform entry's "url" and "signature" are required.
base::Result<ReleaseHandle> ParseFeedDocument(std::string_view document);

// "rollout_pct" when it is a non-negative integer, else 100.
int64_t ReadRolloutPct(std::string_view document);
// SHA-256 of "<id>:<version>", its first two bytes big-endian, modulo 100.
int RolloutBucket(std::string_view installId, std::string_view version);
inline bool RolloutAccepts(int64_t pct, int bucket) { return pct != 0 && (pct >= 100 || bucket < pct); }

// The "install-id" file's trimmed content, else a new id (written back; failures are
// ignored): 32 hex digits of SHA-256("<pid>:<ns since 1970>:<dataDir>").
std::string LoadInstallId(const std::string& dataDir, int64_t nowUnixNanos);

// The further addresses of the installer: the download address's file name under each
// of the document's "mirrors" bases, without repeats and without the address itself.
std::vector<std::string> MirrorCandidates(std::string_view downloadUrl, std::string_view document);

// TEMBRA_DRAIN_TIMEOUT_SECS: an optional "+" and digits within 64 bits; anything else
// (or nothing) is 1,800.
uint64_t DrainTimeoutSeconds(const char* value);

}  // namespace desktop
