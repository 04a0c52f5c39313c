#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "client/clibase/running_client.h"
#include "client/core/page_port.h"
#include "client/core/startup.h"
#include "client/pages/listen_addr.h"
#include "client/settings/usual_port.h"
#include "client/system/browser.h"
#include "client/update/update_startup.h"

namespace client {
namespace {

// The GET that asks who holds the port: a holder that accepts and never answers must not
// hold the start-up for ever.
constexpr base::Duration kOwnerAskLimit = base::kSecond * 10;
constexpr int kHandoverRetries = 40;
constexpr base::Duration kHandoverPause = base::kMillisecond * 500;
constexpr base::Duration kRunningClientPause = base::kSecond * 2;

// A client of another user on this computer answers "X-Duvra" as well, but its page
// refuses this user: it is never handed over to.
bool ownClientAt(const std::string& address, const std::string& page, base::Duration limit) {
  return listenerIsOwnedBy(address, ::geteuid()) && answersAsClient(page, limit);
}

void cannotListen(const std::string& address, const base::Error& err) {
  std::fprintf(stderr, "cannot listen on %s: %s\n", address.c_str(), err.message().c_str());
}

}  // namespace

void showRunningClient(const Startup& s, const std::string& page) {
  std::printf("Tembra 已经在运行：%s\n", page.c_str());
  std::fflush(stdout);
  if (!s.flags.noBrowser) (void)openBrowser(page);
}

int claimPagePort(Startup& s) {
  const std::string& address = s.flags.listen;
  s.page = "http://" + address + "/";
  s.port = splitHostPort(address)->second;  // checked at the start

  auto attempt = PageListener::Listen(address);
  for (int i = 0; !attempt && s.handover && i < kHandoverRetries; ++i) {
    std::this_thread::sleep_for(kHandoverPause.chrono());
    attempt = PageListener::Listen(address);
  }

  if (!attempt && s.link && ownClientAt(address, s.page, base::kSecond * 2)) {
    // The desktop window shows the running client's page while this core waits its turn.
    s.link->Send({"page", s.page});
    while (!attempt) {
      if (s.stdinEnded.Wait(kRunningClientPause)) return 0;
      (void)AnnounceReady(s.data, s.flags.app);
      attempt = PageListener::Listen(address);
    }
  }

  if (!attempt) {
    if (ownClientAt(address, s.page, kOwnerAskLimit)) {
      showRunningClient(s, s.page);
      return 0;
    }
    if (s.flags.listenGiven) {
      cannotListen(address, attempt.error());
      return 1;
    }
    const std::string host = splitHostPort(address)->first;
    const base::Error first = attempt.error();
    for (int port = UsualPort() + 1, last = LastFallbackPort(); port <= last && !attempt; ++port) {
      const std::string other = joinHostPort(host, std::to_string(port));
      attempt = PageListener::Listen(other);
      if (attempt) {
        s.page = "http://" + other + "/";
        s.port = std::to_string(port);
      }
    }
    if (!attempt) {
      cannotListen(address, first);
      return 1;
    }
    base::log::Warn("the usual port is taken by another program; using another", {{"page", s.page}});
  }
  s.listener = std::move(*attempt);
  return -1;
}

}  // namespace client
