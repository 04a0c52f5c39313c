// The headless self-updater: a client core that runs without the desktop program keeps
// itself up to date from the signed release manifest.
//
// A check reads the manifest (the built-in address, then its mirror) and remembers the
// newest release worth taking; an install downloads its files into the staging folder
// and puts them in place, in one of two layouts:
//   - a versioned install folder (`ReleasesDir`): the files go to releases/<version>,
//     "current" is switched to it and the version is recorded as pending, so that its
//     first starts must prove it healthy (update_state.h);
//   - otherwise the program's own folder, file by file, each replaced file kept as
//     "<name>.old" until the next start's `CleanOld`. A failure puts every file back, so
//     the folder never holds half a release.
//
//   auto u = client::NewUpdater(flags.updateURL, keys, version, programDir, data + "/update", sites);
//   u->DataDir = data;
//   server->Updater = u;
//   task([u, ctx] { u->Run(ctx, base::kHour * 6); });
//
// Every verified manifest, newer or not, also teaches the client its gateway addresses
// and onion hosts (`LearnEndpoints`, `LearnOnions`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"
#include "client/fetch/fetch.h"
#include "client/update/app_system.h"
#include "client/update/autostart.h"
#include "client/update/drain.h"
#include "client/update/release.h"
#include "client/update/update_view.h"

namespace client {

// The release manifest's path on an update site.
inline constexpr std::string_view kManifestPath = "/client/manifest.json";

// The successor app of a release and its one file, when the release names a usable one:
// a safe name, a version, and exactly one file of this build with a safe name.
std::optional<std::pair<Successor, ReleaseFile>> successorFor(const Release& rel);

// Copies the bytes (and the permission bits) of `src` to `dst`; a failed copy leaves no
// `dst`.
base::Result<void> copyFile(const std::string& src, const std::string& dst);

class Updater : public ReleaseUpdater {
 public:
  std::string URL;
  std::vector<std::string> Mirrors;  // tried in order while the previous source failed
  std::vector<std::string> Pubs;
  std::string Current;
  std::string Dir;    // the program's folder, for the in-place swap
  std::string Stage;  // the staging folder
  std::shared_ptr<base::http::Client> Client;  // for the manifest; 30-second time-out
  std::function<void(std::string_view version, const std::vector<std::string>& addresses)> LearnEndpoints;
  std::function<void(std::string_view version, const std::map<std::string, std::vector<std::string>>& lists)>
      LearnOnions;
  std::function<bool()> Auto;  // missing: AutoInstall does nothing
  std::string ReleasesDir;     // base of a versioned install, or empty
  std::string StatePath, DataDir;
  std::shared_ptr<DrainTracker> Drain;
  // For the move to a successor app.
  std::vector<std::string> AppArgs;  // the successor's arguments ("--data", "--listen")
  bool Hidden = false;               // started with "-no-browser": the successor starts hidden
  std::function<void()> Moved;       // after a move: this client steps aside
  // The sign-in start to hand over; only a client of the default data folder has one.
  std::optional<client::Autostart> Autostart;
  std::shared_ptr<appSystem> sys;  // null: linuxApps
  base::Duration readyWait{};      // for the successor's core; 0: 45 seconds
  const base::Clock* Clock = &base::SystemClock();  // the waits of Run and of a move
  Fetcher fetch;

  base::Result<void> Check(const base::Context& ctx) override;
  UpdateView View() const override;
  // Downloads and puts in place the release the last check found; a second install of
  // the same version succeeds at once.
  base::Result<void> Install(const base::Context& ctx) override;
  // With automatic updates on: installs, and after a versioned install under a service
  // manager (INVOCATION_ID) drains the page server's work and ends the process with 75,
  // so that the manager starts the new version. Without one the new version waits for
  // the next start ("staged" in the view).
  base::Result<void> AutoInstall(const base::Context& ctx);
  // Hands this client over to the successor app the last check found: installs it when
  // it is missing or older, starts it, and once its core has said it is up moves the
  // sign-in start to it, records the move in "moved.json" and calls `Moved`. Every
  // failure leaves this client running as it was.
  base::Result<void> Migrate(const base::Context& ctx, bool hidden);
  // With automatic updates on: moves, once per process, when a successor is known.
  base::Result<void> AutoMigrate(const base::Context& ctx);
  // CleanOld, then 10 seconds after the start and every `interval`: check, install, move.
  void Run(const base::Context& ctx, base::Duration interval);
  // Removes the "<name>.old" files an in-place swap left in the program's folder.
  void CleanOld();

  // The steps of an install, with the staged folder of the release's files.
  base::Result<std::string> Stage1(const base::Context& ctx);
  base::Result<void> applyVersioned(const std::string& staged, const std::string& version);
  base::Result<void> Apply(const std::string& staged);

  // Where the update state record lives: StatePath, else in DataDir, else in ReleasesDir.
  std::string statePath() const;

 private:
  base::Result<void> check(const base::Context& ctx, const std::string& url);
  base::Error note(base::Error err);

  mutable std::mutex mu_;  // the fields below
  std::mutex opM_;         // one install or move at a time
  std::optional<Release> latest_;
  std::vector<ReleaseFile> files_;
  std::string err_;
  std::string staged_;
  std::optional<Successor> next_;
  std::optional<ReleaseFile> nextFile_;
  std::string movedTo_;
};

// The updater with the manifest on the first of `sites` (replaced by `url` when given)
// and on the second as the mirror. None when `keyText` holds no usable key.
std::shared_ptr<Updater> NewUpdater(const std::string& url, std::string_view keyText, std::string_view current,
                                    const std::string& dir, const std::string& stage,
                                    const std::vector<std::string>& sites);

}  // namespace client
