/*
 * Steers connections meant for the controller's address to whichever candidate the path selector
 * currently prefers. startPaths builds the router, installs its Dial process-wide, runs one probe
 * round and leaves further rounds to a thread. Dial failures and the requests seen through watch
 * feed the same selector, and when it switches, the watched clients drop their idle connections so
 * that later requests dial afresh. refreshFronts replaces the candidates from the signed list,
 * always keeping the core among them.
 */
#include "garnock/node/reach/paths.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/http/dial.h"
#include "base/http/tls_conn.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/node/reach/lists.h"
#include "pki/dial.h"
#include "pki/enroll.h"

namespace garnock {
namespace {

constexpr base::Duration kConnectTimeout = base::kSecond * 10;
constexpr base::Duration kKeepAlive = base::kSecond * 30;
constexpr base::Duration kPeriod = base::kSecond * 60;
constexpr base::Duration kFrontRefresh = base::kHour;

bool listed(const std::vector<std::string>& list, const std::string& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// A core that is already listed keeps its position, otherwise it goes last: {"f:1"} with core
// "c:1" gives {"f:1", "c:1"}. The direct path is thus always a candidate.
std::vector<std::string> withCore(std::vector<std::string> addrs, const std::string& core) {
  if (!listed(addrs, core)) addrs.push_back(core);
  return addrs;
}

std::vector<std::string> addrsOf(const std::vector<Front>& fronts) {
  std::vector<std::string> out;
  for (const Front& f : fronts) out.push_back(f.Addr);
  return out;
}

}  // namespace

std::vector<std::string> splitAddrs(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(list, ",")) {
    std::string item(base::TrimSpace(part));
    // Compared after trimming, so " a:1" and "a:1" count as the same entry.
    if (item.empty() || listed(out, item)) continue;
    out.push_back(std::move(item));
  }
  return out;
}

base::Result<std::string> hostPort(std::string_view url) {
  auto u = base::http::ParseURL(url);
  if (!u) return u.error();
  const std::string host = u->hostname();
  if (u->scheme != "https" || host.empty()) return base::Error("path selection needs an https controller URL");
  const std::string port = u->port().empty() ? "443" : u->port();
  // An IPv6 host has colons of its own, so without brackets the port could not be told apart:
  // 2001:db8::1 with port 8443 becomes [2001:db8::1]:8443.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// `core` is declared before `sel` and so is initialised first; withCore reads the member, and
// swapping the two declarations would hand it an unconstructed string.
pathRouter::pathRouter(std::string coreAddr, std::vector<std::string> candidates, base::http::TLSClientConfig probeTL,
                       const base::Clock& clock)
    : core(std::move(coreAddr)),
      sel(pathsel::New(withCore(std::move(candidates), core), clock)),
      probeTL_(std::move(probeTL)) {}

std::shared_ptr<pathRouter> newPathRouter(const std::string& core, const std::vector<std::string>& candidates,
                                          base::http::TLSClientConfig probeTL, const base::Clock& clock) {
  // The router has to be owned by a shared_ptr: watch relies on weak_from_this, which would be
  // empty otherwise, and requests would then go uncounted.
  auto r = std::make_shared<pathRouter>(core, candidates, std::move(probeTL), clock);
  // The selector lives inside the router, so a plain pointer cannot dangle.
  r->sel->OnSwitch = [raw = r.get()](const std::string& from, const std::string& to) { raw->switched(from, to); };
  return r;
}

base::Result<int> pathRouter::Dial(const base::Context& ctx, std::string_view network, std::string_view address) {
  if (network != "tcp") return base::Errorf("dial {} {}: unsupported network", network, address);
  if (address != core) return base::http::DialTCP(ctx, address, kConnectTimeout, kKeepAlive);
  base::Error last("no path to the controller");
  // One attempt more than the threshold, so that a single call can reach the next path: with a
  // threshold of 3, three failures on the first address cause the switch and the fourth attempt
  // goes to its successor.
  for (int i = 0; i <= sel->FailThreshold; ++i) {
    const std::string addr = sel->Current();
    auto fd = base::http::DialTCP(ctx, addr, kConnectTimeout, kKeepAlive);
    if (fd) return fd;
    last = fd.error();
    // Reports the address that was dialled, since another thread may have changed the current one
    // meanwhile. A successful connect is not reported here; watch does that once a request is
    // answered.
    sel->Failed(addr);
    if (ctx.Done()) break;
  }
  return last;
}

// Dials `addr` itself and not through Dial, which would measure the current path instead of this
// candidate. The time covers both the TCP connect and the TLS handshake.
base::Result<base::Duration> pathRouter::probe(const base::Context& ctx, const std::string& addr) {
  const auto start = std::chrono::steady_clock::now();
  auto fd = base::http::DialTCP(ctx, addr, kConnectTimeout, kKeepAlive);
  if (!fd) return fd.error();
  auto conn = base::http::TLSConn::Client(ctx, *fd, probeTL_);
  if (!conn) return conn.error();
  (*conn)->Close();
  return base::Duration::Nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

void pathRouter::watch(const std::shared_ptr<base::http::Client>& client) {
  // Held weakly so that the client's hook does not keep the router alive; once the router is gone,
  // requests pass through uncounted.
  std::weak_ptr<pathRouter> self = weak_from_this();
  client->Use([self](const base::Context& ctx, base::http::ClientRequest req,
                     const base::http::RoundTripFunc& next) -> base::Result<base::http::ClientResponse> {
    auto r = self.lock();
    if (!r) return next(ctx, std::move(req));
    auto target = hostPort(req.url);
    if (!target || *target != r->core) return next(ctx, std::move(req));
    // Read before the request is sent, so the outcome is charged to the path that was current at
    // the start even if the selector switches meanwhile.
    const std::string via = r->sel->Current();
    auto resp = next(ctx, std::move(req));
    if (resp) {
      r->sel->OK(via);  // any status: the path carried the request
    } else if (!ctx.Done()) {
      r->sel->Failed(via);
    }
    return resp;
  });
  std::lock_guard lock(mu_);
  clients_.push_back(client);
}

void pathRouter::switched(const std::string& from, const std::string& to) {
  base::log::Warn("controller path switched", {{"from", from}, {"to", to}});
  // The clients are collected under the lock and closed after it is released, so mu_ is not held
  // during the calls. The shared pointers keep each client alive until then.
  std::vector<std::shared_ptr<base::http::Client>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : clients_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) c->CloseIdleConnections();
}

base::Result<std::shared_ptr<pathRouter>> startPaths(const base::Context& ctx, std::string_view caPEM,
                                                     const pathSettings& s, std::thread& rounds,
                                                     const base::Clock& clock) {
  // Both checks that can fail come before the dial hook and the thread, so on an error the
  // process-wide dial and `rounds` are left as they were.
  auto core = hostPort(s.controllerURL);
  if (!core) return core.error();
  auto probeTL = pki::BootstrapConfig(caPEM);
  if (!probeTL) return probeTL.error();
  std::vector<std::string> candidates = splitAddrs(s.frontsSeed);
  // A cached list that loads replaces the seeds entirely; any error in loading it leaves the seeds
  // in place.
  if (auto cached = loadFronts(s.cachePath, caPEM)) candidates = addrsOf(*cached);
  auto r = newPathRouter(*core, candidates, std::move(*probeTL), clock);
  // The hook owns a reference, so the router lives at least until another dial is set.
  pki::SetDial([r](const base::Context& c, std::string_view network, std::string_view address) {
    return r->Dial(c, network, address);
  });
  auto probe = [r](const base::Context& c, const std::string& addr) { return r->probe(c, addr); };
  {
    // The extra second lets tries that run into the selector's own timeout finish before the
    // context cuts the round short.
    auto [first, cancel] = base::WithTimeout(ctx, r->sel->Timeout + base::kSecond);
    r->sel->Round(first, probe);
    cancel();
  }
  base::log::Info("controller paths", {{"current", r->sel->Current()}, {"paths", fmt::format("[{}]", fmt::join(r->sel->Addrs(), " "))}});
  // The clock is captured by reference and must outlive the thread; the caller ends the thread
  // through ctx and joins it.
  rounds = std::thread([ctx, r, probe, &clock] {
    // The round above has just run, so the thread waits one period first. Sleep returns true when
    // ctx ends.
    if (clock.Sleep(ctx, kPeriod)) return;
    r->sel->Run(ctx, probe, kPeriod);
  });
  return r;
}

void refreshFronts(const base::Context& ctx, base::http::Client& client, std::string_view controllerURL,
                   std::string_view caPEM, const std::string& cachePath, pathRouter& router,
                   const base::Clock& clock) {
  do {
    auto got = fetchFronts(ctx, client, controllerURL, caPEM, clock.Now());
    if (!got) {
      if (!ctx.Done()) base::log::Debug("front list", {{"err", got.error()}});
      // In a do-while loop, `continue` jumps to the condition, so a failed fetch also waits the
      // full hour before the next try.
      continue;
    }
    // A cache that cannot be written costs only the next start; the fresh list is still put to use
    // below.
    if (auto ok = saveFronts(cachePath, got->raw); !ok) base::log::Warn("fronts cache", {{"err", ok.error()}});
    router.sel->SetAddrs(withCore(addrsOf(got->fronts), router.core));
  } while (!clock.Sleep(ctx, kFrontRefresh));
}

}  // namespace garnock
