/*
 * Ranks the gateway's sites by TLS handshake time and keeps that ranking current. RunSites repeats
 * passes of rankSites, which fetches the list, filters it, lets the selector probe the hosts and
 * stores the resulting order with setSites. Only a failed fetch makes a pass count as failed; an
 * empty list or a round without answers leaves the stored order alone. `mu_` is held just long
 * enough to set or copy the selector pointer and the probe, not during network work.
 */
#include "client/platform/sites.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/http/tls_handshake.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/platform/endpoints.h"

namespace client {
namespace {

constexpr base::Duration kRankEvery = base::kSecond * 300;
constexpr base::Duration kAfterFailure = base::kSecond * 5;
constexpr base::Duration kLongestBackoff = base::kSecond * 3600;
constexpr base::Duration kFetchLimit = base::kSecond * 15;
constexpr base::Duration kHandshakeLimit = base::kSecond * 5;
constexpr int64_t kSiteListLimit = int64_t(1) << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string withoutPort(std::string_view host) {
  // An IPv6 literal has colons of its own: "[::1]:9000" must give "[::1]", while a cut at the
  // first colon would leave "[".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

}  // namespace

base::Result<std::vector<std::string>> fetchSites(const base::Context& ctx, const base::http::RoundTripFunc& client,
                                                  std::string_view base) {
  // The limit spans both the request and the reading of the body, so on success `cancel` waits
  // until ReadAll is done.
  auto [limited, cancel] = base::WithTimeout(ctx, kFetchLimit);
  while (base.ends_with('/')) base.remove_suffix(1);
  base::http::ClientRequest req;
  req.url = std::string(base) + "/v1/sites";
  auto resp = client(limited, req);
  if (!resp) {
    cancel();
    return resp.error();
  }
  if (resp->status() != 200) {
    cancel();
    return base::Errorf("GET {}: {} {}", req.url, resp->status(), base::http::StatusText(resp->status()));
  }
  auto body = resp->ReadAll(kSiteListLimit);
  cancel();
  if (!body) return body.error();
  auto doc = base::json::ParseLoose(*body);
  if (doc.is_discarded() || !doc.is_object()) return base::Error("site list: not a JSON object");
  std::vector<std::string> urls;
  if (auto sites = doc.find("sites"); sites != doc.end() && sites->is_array()) {
    for (const auto& site : *sites) {
      // One malformed entry is passed over and does not cost the rest of the list.
      if (!site.is_object()) continue;
      if (auto url = site.find("url"); url != site.end() && url->is_string()) urls.push_back(url->get<std::string>());
    }
  }
  return urls;
}

std::string siteDomain(std::string_view host) {
  std::string h = lower(withoutPort(host));
  // "gw.d.test" has two dots and gives "d.test". A name with one dot stays whole, or "d.test"
  // would become "test" and admit unrelated hosts.
  if (std::count(h.begin(), h.end(), '.') < 2) return h;
  return h.substr(h.find('.') + 1);
}

std::vector<std::string> cleanSites(std::string_view domain, const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  if (domain.empty()) return out;
  // The leading dot keeps "xd.test" from passing as a name under "d.test".
  const std::string dotted = "." + std::string(domain);
  for (const std::string& entry : urls) {
    auto u = base::http::ParseURL(base::TrimSpace(entry));
    // Only the host name is kept and the probe dials port 443, so an address that depends on
    // another port, a query or a path cannot be used.
    if (!u || u->scheme != "https" || !u->port().empty() || !u->rawQuery.empty()) continue;
    if (!u->rawPath.empty() && u->rawPath != "/") continue;
    std::string host = lower(u->hostname());
    if (host != domain && !host.ends_with(dotted)) continue;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

base::Result<base::Duration> handshakeTime(const base::Context& ctx, const std::string& host,
                                           const HandshakeOptions& options) {
  auto [limited, cancel] = base::WithTimeout(ctx, kHandshakeLimit);
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":443";
  // Started before the dial, so the result covers the TCP connection as well as the TLS handshake.
  const base::Time start = base::SystemClock().Now();
  auto fd = options.dial ? options.dial(limited, "tcp", address)
                         : base::http::DialTCP(limited, address, kHandshakeLimit, base::Duration());
  if (!fd) {
    cancel();
    return fd.error();
  }
  auto done = base::http::HandshakeTLS(limited, *fd, host, options.rootsPEM);
  ::close(*fd);
  cancel();
  if (!done) return done.error();
  return base::SystemClock().Now() - start;
}

void Endpoints::setMeasure(pathsel::Probe probe) {
  std::lock_guard lock(mu_);
  measure_ = std::move(probe);
}

bool Endpoints::rankSites(const base::Context& ctx, const base::http::RoundTripFunc& client,
                          const pathsel::Probe& probe) {
  const std::string primary = this->primary();
  if (primary.empty()) return true;
  auto urls = fetchSites(ctx, client, primaryURL());
  if (!urls) {
    base::log::Debug("site list unavailable", {{"err", urls.error()}});
    return false;
  }
  std::vector<std::string> sites = cleanSites(siteDomain(primary), *urls);
  if (sites.empty()) return true;

  std::shared_ptr<pathsel::Selector> sel;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    // The selector is made by the first pass that has sites and kept for later ones, so its
    // current choice lasts from pass to pass; SetAddrs below then gives it the newest list.
    if (!sel_) {
      sel_ = pathsel::New(sites);
      fresh = true;
    }
    sel = sel_;
  }
  sel->SetAddrs(sites);
  sel->Round(ctx, probe);
  std::vector<std::string> ranked = sel->Ranked();
  if (ranked.empty()) return true;
  // A fresh start takes the best site at once rather than waiting out the switching rounds.
  if (fresh) sel->Choose(ranked.front());
  // A current site that is still good stays first until the selector itself switches.
  const std::string current = sel->Current();
  // With a, b, c ranked and c current, the rotation gives c, a, b: the others keep their order.
  if (sel->Usable(current)) {
    auto at = std::find(ranked.begin(), ranked.end(), current);
    if (at != ranked.end()) std::rotate(ranked.begin(), at, at + 1);
  }
  // Both values are taken now because `ranked` is moved from in the setSites call.
  const size_t reachable = ranked.size();
  const std::string nearest = ranked.front();
  if (setSites(std::move(ranked))) {
    base::log::Info("nearest site", {{"site", nearest}, {"reachable", int64_t(reachable)}});
  }
  return true;
}

void Endpoints::RunSites(const base::Context& ctx, base::http::RoundTripFunc client, std::function<bool()> skip,
                         const base::Clock& clock) {
  std::shared_ptr<KickQueue> kicks = kick();
  // Ticks keep to a grid of 300 s from the start. One that has passed is moved on by whole
  // periods, so a loop that is at 640 s next ticks at 900 s, not at 940 s.
  base::Time nextTick = clock.Now() + kRankEvery;
  base::Duration backoff{};
  for (;;) {
    bool failed = false;
    // A skipped turn does not count as failed: it clears the backoff and waits for the next tick
    // or signal.
    if (!skip || !skip()) {
      pathsel::Probe probe;
      {
        std::lock_guard lock(mu_);
        probe = measure_;
      }
      if (!probe) probe = [](const base::Context& c, const std::string& host) { return handshakeTime(c, host); };
      failed = !rankSites(ctx, client, probe);
    }
    // A gateway that does not give its list is asked less and less often; the failed
    // requests that signal meanwhile are its own failures and bring no earlier pass.
    if (failed) {
      // The waits run 5, 10, 20 and so on to 2560 s; the next doubling, 5120 s, is cut to 3600 s.
      backoff = backoff.nanoseconds() == 0 ? kAfterFailure : std::min(backoff * 2, kLongestBackoff);
      if (clock.Sleep(ctx, backoff)) return;
      (void)kicks->TryTake();
      while (nextTick <= clock.Now()) nextTick = nextTick + kRankEvery;
      continue;
    }
    backoff = base::Duration();
    // A signal that came during the pass is taken at once; otherwise wait for a tick or
    // a signal, whichever comes first.
    bool kicked = kicks->TryTake();
    if (!kicked) {
      auto [waiting, stopWaiting] = base::WithCancel(ctx);
      bool ticked = false;
      // The timer and the queue wait must be able to end each other. At the tick the timer calls
      // `stop`, which ends Wait; when a signal comes first, `stopWaiting` ends the timer's sleep,
      // without which the join would last until the tick. `ticked` is read only after the join, so
      // it needs no lock.
      std::thread timer([&, w = waiting, stop = stopWaiting] {
        const base::Duration left = nextTick - clock.Now();
        if (left.nanoseconds() <= 0 || !clock.Sleep(w, left)) ticked = true;
        stop();
      });
      kicked = kicks->Wait(waiting);
      stopWaiting();
      timer.join();
      if (ctx.Done()) return;
      if (ticked) {
        while (nextTick <= clock.Now()) nextTick = nextTick + kRankEvery;
      }
    }
    // The pause keeps a run of failing requests from starting passes back to back: signalled
    // passes are at least 5 s apart.
    if (kicked && clock.Sleep(ctx, kAfterFailure)) return;
  }
}

}  // namespace client
