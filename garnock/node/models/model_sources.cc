// Where a model file comes from: its addresses in order, measured briefly when the file is
// large, and tried one after another under a speed watchdog whose floor follows the speed
// the next address offered.
#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include "base/http/client.h"
#include "base/http/url.h"
#include "base/log.h"
#include "download/attempt.h"
#include "download/watchdog.h"
#include "garnock/node/models/model_fetcher.h"

namespace garnock {

// Expects the speeds in the order the addresses will be tried. Each floor is the larger of minRate
// and half the next address's speed: with 32768 as minRate, {8000000, 2000000} gives {1000000,
// 32768}. The last address still gets minRate, so fetchAny can notice that it is slow too. A
// single address gets 0, no watchdog, as there is nothing to switch to.
std::vector<int64_t> watchFloors(const std::vector<int64_t>& speeds, int64_t minRate) {
  const size_t n = speeds.size();
  std::vector<int64_t> out(n, 0);
  if (n < 2) return out;
  for (size_t i = 0; i < n; i++) {
    out[i] = minRate;
    if (i + 1 < n && speeds[i + 1] / 2 > out[i]) out[i] = speeds[i + 1] / 2;
  }
  return out;
}

// The URL itself comes first, then the same path and query on the mirror configured for its host,
// if there is one. A URL that does not parse is returned alone.
std::vector<std::string> modelFetcher::sources(const std::string& url) const {
  std::vector<std::string> out{url};
  auto u = base::http::ParseURL(url);
  if (!u) return out;
  auto it = mirrors.find(u->hostname());
  if (it == mirrors.end()) return out;
  std::string base = it->second;
  if (base.ends_with('/')) base.pop_back();
  std::string uri = u->rawPath.empty() ? "/" : u->rawPath;
  if (!u->rawQuery.empty()) uri += "?" + u->rawQuery;
  out.push_back(base + uri);
  return out;
}

// Keeps the catalog's order, with each host mirror right after the URL it stands for. The result
// can be empty, which fetchAny turns into an error.
std::vector<std::string> modelFetcher::sourcesOf(const Assignment& a) const {
  std::vector<std::string> candidates{a.URL};
  candidates.insert(candidates.end(), a.Mirrors.begin(), a.Mirrors.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < candidates.size(); i++) {
    const std::string& c = candidates[i];
    auto u = base::http::ParseURL(c);
    if (u && (u->scheme == "https" || (allowTCP && u->scheme == "http"))) {
      for (auto& s : sources(c)) {
        // A catalog mirror may equal a host-mirror form already listed; the first position wins,
        // so no address is tried twice in one round.
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
      }
    } else if (i > 0) {
      base::log::Warn("model mirror ignored: not https", {{"model", a.Model}, {"url", c}});
    }
  }
  return out;
}

// Returns bytes per second, or 0 when no usable answer came. The clock starts before the request,
// so connecting and redirects count against the address.
int64_t modelFetcher::probe(const base::Context& ctx, const std::string& url, int64_t offset) {
  auto [pctx, cancel] = base::WithTimeout(ctx, probeFor);
  base::http::ClientRequest req;
  req.url = url;
  req.header.Set("User-Agent", "tamsel-node");
  // Starts where the download would resume, and is sent even for offset 0.
  req.header.Set("Range", fmt::format("bytes={}-", offset));
  // Measured where the bytes come from, as the download will reach them.
  req.follow = {.max = kRedirects, .http = allowTCP};
  const auto start = std::chrono::steady_clock::now();
  int64_t count = 0;
  {
    auto resp = http().Do(pctx, std::move(req));
    if (!resp || (resp->status() != 200 && resp->status() != 206)) {
      cancel();
      return 0;
    }
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = resp->Read(buf.data(), buf.size());
      // Running out of probeFor ends the loop like the end of the body does; the bytes counted so
      // far still give a speed.
      if (!n || *n == 0) break;
      count += int64_t(*n);
    }
  }
  cancel();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound of 1 ms avoids dividing by almost nothing. 10240 bytes in half a second give
  // 20480.
  return int64_t(double(count) / std::max(secs, 0.001));
}

std::pair<std::vector<std::string>, std::vector<int64_t>> modelFetcher::rank(const base::Context& ctx,
                                                                             const std::vector<std::string>& list,
                                                                             const std::string& partial, int64_t size,
                                                                             const std::string& what) {
  const int64_t offset = download::FileSize(partial);
  std::vector<int64_t> speeds(list.size(), 0);
  // Unmeasured lists keep their order with speeds of 0, so watchFloors falls back to minRate for
  // two or more addresses.
  if (list.size() < 2 || probeFor <= base::Duration() || size - offset < probeMin) return {list, speeds};
  {
    // The jthreads join at the end of this block, so all speeds are in before the sort. Each
    // thread writes its own element, so no lock is needed.
    std::vector<std::jthread> probes;
    for (size_t i = 0; i < list.size(); i++) {
      probes.emplace_back([&, i] { speeds[i] = probe(ctx, list[i], offset); });
    }
  }
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so addresses with equal speeds, such as several failed probes at 0, stay in the
  // catalog's order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return speeds[a] > speeds[b]; });
  std::vector<std::string> ranked;
  std::vector<int64_t> rankedSpeeds;
  for (size_t i : order) {
    ranked.push_back(list[i]);
    rankedSpeeds.push_back(speeds[i]);
    base::log::Info("model download: source measured", {{"what", what}, {"url", list[i]}, {"kb_s", speeds[i] / 1024}});
  }
  return {ranked, rankedSpeeds};
}

// All attempts write to the same partial, so each address can carry on from what the one before it
// left.
base::Result<void> modelFetcher::fetchAny(const base::Context& ctx, const std::shared_ptr<fetchState>& job,
                                          const std::vector<std::string>& list, const std::string& partial,
                                          int64_t size, const std::string& what) {
  if (list.empty()) return base::Error("no address to download from");
  auto [ranked, speeds] = rank(ctx, list, partial, size, what);
  const size_t n = ranked.size();
  const std::vector<int64_t> floors = watchFloors(speeds, minRate);
  std::optional<std::string> slow;
  std::optional<base::Error> last;
  for (size_t i = 0; i < n; i++) {
    auto r = download(ctx, job, ranked[i], partial, size, floors[i]);
    // A stopped context also makes the download fail; returning here keeps that from being taken
    // for a bad address.
    if (r || ctx.Done()) return r;
    // The first slow one is the best candidate, because the list is ranked fastest first.
    if (r.error().is(download::ErrTooSlow) && !slow) slow = ranked[i];
    base::log::Warn("model download: trying the next address", {{"what", what},
                                                                {"from", ranked[i]},
                                                                {"n", int64_t(i + 1)},
                                                                {"of", int64_t(n)},
                                                                {"err", r.error()}});
    last = r.error();
  }
  // No address was merely slow, so another round would not help. The list is not empty, so last is
  // set.
  if (!slow) return *last;
  base::log::Warn("model download: every address is slow; finishing from the best one", {{"what", what}, {"from", *slow}});
  // Floor 0 switches the watchdog off: a slow finish beats none.
  return download(ctx, job, *slow, partial, size, 0);
}

}  // namespace garnock
