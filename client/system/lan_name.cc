/*
 * Decides whether the LAN host name resolves only to loopback addresses and remembers the answer.
 * Check resolves the name, judges the result with allLoopback and records it under mu_. Usable
 * returns the recorded answer and, when that is missing or too old, has Check run on a detached
 * thread.
 */
#include "client/system/lan_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "client/settings/brand.h"

namespace client {
namespace {

constexpr base::Duration kLanCheckFresh = base::kHour;
constexpr base::Duration kLanCheckLimit = base::kSecond * 5;

}  // namespace

base::Result<std::vector<std::string>> systemLookup(const base::Context& ctx, const std::string& host) {
  // getaddrinfo cannot be interrupted: it runs on a thread of its own, which finishes
  // alone when the caller gives up first.
  struct Pending {
    // Shared by the caller, the resolver thread and the context callback, so it lives until the
    // last of them lets go, even after the caller has returned.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<std::string>> result = base::Error("no answer");
  };
  if (ctx.Done()) return base::Error("lookup " + host + ": " + ctx.Err()->message());
  auto p = std::make_shared<Pending>();
  try {
    std::thread([p, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      base::Result<std::vector<std::string>> r = std::vector<std::string>{};
      if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
        r = base::Error("lookup " + host + ": " + ::gai_strerror(rc));
      } else {
        for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
          char text[INET6_ADDRSTRLEN] = {};
          const void* addr = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                     : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
          if (::inet_ntop(a->ai_family, addr, text, sizeof text) != nullptr) r->push_back(text);
        }
        ::freeaddrinfo(list);
      }
      std::lock_guard lock(p->mu);
      p->result = std::move(r);
      p->done = true;
      p->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(std::string("lookup: ") + e.what());
  }
  // The wait below also tests the context, which mu does not guard. Taking mu before the notify
  // keeps the wake-up from falling between the waiter's test and its sleep, where it would be
  // lost.
  base::DoneCallback wake = ctx.OnDone([p] {
    { std::lock_guard lock(p->mu); }
    p->cv.notify_all();
  });
  std::unique_lock lock(p->mu);
  p->cv.wait(lock, [&] { return p->done || ctx.Done(); });
  if (!p->done) return base::Error("lookup " + host + ": " + ctx.Err()->message());
  return p->result;
}

bool allLoopback(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return false;
  for (const std::string& a : addresses) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      if ((ntohl(v4.s_addr) >> 24) != 127) return false;
    } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      if (!IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    } else {
      return false;
    }
  }
  return true;
}

base::Time LanName::now() const { return (clock != nullptr ? *clock : base::SystemClock()).Now(); }

bool LanName::Check(const base::Context& ctx) {
  const std::string host(LANHostName());
  // Runs without mu_, so a slow lookup does not hold up Usable. A failed lookup is recorded as
  // false and stays fresh as long as a good one.
  auto addresses = Lookup ? Lookup(ctx, host) : systemLookup(ctx, host);
  const bool ok = addresses && allLoopback(*addresses);
  {
    std::lock_guard lock(mu_);
    ok_ = ok;
    at_ = now();
    checking_ = false;
  }
  if (Checked) Checked(ok);
  return ok;
}

bool LanName::Usable() {
  if (Quiet && Quiet()) return false;
  bool start = false, ok = false;
  {
    std::lock_guard lock(mu_);
    ok = ok_;
    if (!checking_ && (at_.IsZero() || now() - at_ > kLanCheckFresh)) {
      checking_ = true;
      start = true;
    }
  }
  if (start) {
    // Null when no shared_ptr owns this object; its owner must then keep it alive until the check
    // has ended.
    std::shared_ptr<LanName> self = weak_from_this().lock();
    try {
      std::thread([this, self] {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), kLanCheckLimit);
        (void)Check(ctx);
        cancel();
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread no Check will clear the flag; left set, it would keep later calls from
      // starting one.
      std::lock_guard lock(mu_);
      checking_ = false;
    }
  }
  return ok;
}

}  // namespace client
