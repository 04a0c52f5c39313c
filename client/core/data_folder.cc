// One client per data folder: two clients on one folder would both write its settings,
// logs, engines and spools, so a start that finds the folder held hands over to its holder.
#include <cstdio>
#include <thread>

#include "client/system/browser.h"
#include "client/core/startup.h"
#include "client/update/update_startup.h"

namespace client {
namespace {

// A holder records its page as soon as it listens, which takes moments; only one that
// waits for the page's port (a desktop core behind another client) takes longer.
constexpr base::Duration kHolderPageLimit = base::kSecond * 20;
constexpr base::Duration kHolderPagePause = base::kMillisecond * 50;
constexpr base::Duration kFolderRetryPause = base::kSecond * 2;

// Tries to take the folder: true when this process now holds it or cannot hold it at all
// (it then runs as before, without the lock); false while another client holds it.
bool taken(Startup& s) {
  auto held = HoldFolder(s.data);
  if (!held) {
    s.folderError = held.error();
    return true;
  }
  s.folder = std::move(*held);
  return s.folder != nullptr;
}

std::string holderPage(const std::string& data) {
  auto holder = FolderHolderOf(data);
  return holder ? holder->page : "";
}

}  // namespace

int holdDataFolder(Startup& s) {
  if (taken(s)) return -1;
  if (s.link) {
    // The window shows the holder's page while this core waits its turn.
    bool announced = false;
    for (;;) {
      if (!announced) {
        if (std::string page = holderPage(s.data); !page.empty()) {
          s.link->Send({"page", page});
          announced = true;
        }
      }
      if (s.stdinEnded.Wait(announced ? kFolderRetryPause : kHolderPagePause)) return 0;
      // A holder that is handing over to this program waits for the word before it lets go.
      s.handover = AnnounceReady(s.data, s.flags.app) || s.handover;
      if (taken(s)) return -1;
    }
  }
  const base::Time limit = base::SystemClock().Now() + kHolderPageLimit;
  for (;;) {
    if (std::string page = holderPage(s.data); !page.empty()) {
      showRunningClient(s, page);
      return 0;
    }
    if (base::SystemClock().Now() > limit) {
      auto holder = FolderHolderOf(s.data);
      std::fprintf(stderr, "another client holds %s (process %d) and has not opened its page\n", s.data.c_str(),
                   holder ? int(holder->pid) : 0);
      return 1;
    }
    std::this_thread::sleep_for(kHolderPagePause.chrono());
    if (taken(s)) return -1;  // it ended meanwhile
  }
}

}  // namespace client
