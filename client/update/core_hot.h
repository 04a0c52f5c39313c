// Newer core builds for the desktop program, fetched by the core itself ("hot cores").
//
// Inside the desktop program the core reads the signed core manifest of its channel,
// downloads a newer build into "cores/<version>" of the data folder, points
// "cores/active.json" at it, marks it pending in "cores/update-state.json" and tells the
// desktop program ("core-updated"), which runs the pointed-at build from its next core
// start on. A build that keeps failing to start is rolled back by the start check
// (update_startup.h).
//
//   auto hot = client::NewCoreHotUpdater("", keys, version, dataDir, sites);
//   if (hot) {
//     hot->OnCoreUpdated = [link](const std::string& v) { link->CoreUpdated(v); };
//     task([hot, ctx] { hot->Run(ctx, base::kHour * 2); });
//   }
//
// Beside each staged build lies "tembramesh-core.sha256", the digest that the signed
// manifest gave for its program: a roll-back points back at a build only while its file
// still matches it, since a digest taken from the disk would vouch for whatever is there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"
#include "client/fetch/fetch.h"
#include "client/update/release.h"

namespace client {

// Paths of the channels' manifests on an update site.
inline constexpr std::string_view kStableCorePath = "/client/core/latest.json";
inline constexpr std::string_view kCanaryCorePath = "/client/core/canary.json";
// The sidecar of a staged build's program: the manifest's digest of it.
inline constexpr std::string_view kCoreDigestFile = "tembramesh-core.sha256";

// "canary" when TEMBRA_UPDATE_CHANNEL says so (blanks and case aside), else "stable".
std::string coreChannel();

class CoreHotUpdater {
 public:
  std::string URL;                   // manifest address; empty: only the mirrors
  std::vector<std::string> Mirrors;  // tried in order after URL
  std::string Channel;               // "stable" or "canary"
  std::vector<std::string> Pubs;     // accepted release keys
  std::string Current;               // the running core's version
  std::string DataDir;
  std::shared_ptr<base::http::Client> Client;  // for the manifest; 30-second time-out
  std::function<bool()> Auto;                  // missing: automatic updates are on
  std::function<void(const std::string& version)> OnCoreUpdated;
  const base::Clock* Clock = &base::SystemClock();  // the waits of Run
  Fetcher fetch;

  // URL, then each mirror, until one answers with a manifest that verifies; the last
  // source's error when none does.
  base::Result<void> Check(const base::Context& ctx);
  // The version the last check found worth taking, or empty.
  std::string Available() const;
  // Downloads that version into its folder and points the desktop program at it;
  // answers the folder.
  base::Result<std::string> Stage(const base::Context& ctx);
  // 30 seconds after the start and then every `interval`: check, and stage what is new.
  void Run(const base::Context& ctx, base::Duration interval);

 private:
  base::Result<void> checkOne(const base::Context& ctx, const std::string& url);

  mutable std::mutex mu_;  // latest_, files_, staged_
  std::mutex stageM_;      // one staging at a time
  std::optional<Release> latest_;
  std::vector<ReleaseFile> files_;
  std::string staged_;
};

// The updater of a channel: its manifest on the first of `sites` (replaced by `url` when
// given) and on the second as the mirror. None when `keyText` holds no usable key.
std::shared_ptr<CoreHotUpdater> NewCoreHotUpdater(const std::string& url, std::string_view keyText,
                                                  std::string_view current, const std::string& dataDir,
                                                  const std::vector<std::string>& sites);

std::string CoreStatePath(const std::string& dataDir);
std::string CoreActivePath(const std::string& dataDir);

// Writes "cores/active.json": {"version", "sha256"}, indented, with a final line feed.
base::Result<void> WriteActiveCorePointer(const std::string& dataDir, std::string_view version,
                                          std::string_view sha256);

// Sends every request of `c` through `transport`, with `timeout` for those that bring none.
void sendThrough(base::http::Client& c, base::http::RoundTripFunc transport, base::Duration timeout);

}  // namespace client
