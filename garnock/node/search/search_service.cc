/*
 * Answers a search by asking all engines at once and merging the hits that come in time. A query
 * is normalised into a cache key, looked up, and only on a miss counted against the rate limit;
 * then each engine gets a detached thread that puts its outcome in a queue shared with the waiting
 * search. The first outcome with hits starts a grace timer, and engines still out when it ends are
 * reported as slow. The service's lock is not held during an engine request, and the queue has a
 * lock of its own, so a slow engine does not hold up other searches.
 */
#include "garnock/node/search/search_service.h"

#include <clocale>
#include <cwctype>
#include <deque>
#include <thread>

#include <locale.h>

#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "garnock/node/search/page_text.h"

namespace garnock {
namespace {

constexpr size_t kPageLimit = 2 << 20;
constexpr size_t kBodyLimit = 16384;

// Unicode lower case through the C.UTF-8 locale; ASCII only where it is missing.
std::string lowerCase(std::string_view s) {
  // Made once and kept for the life of the process; it is null where the locale is missing, which
  // the loop tests.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = base::ValidUTF8Length(s.substr(i));
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A byte that starts no valid sequence is copied alone, so malformed input still moves the
    // loop on. Without the locale the bytes of longer characters also pass through here unchanged.
    if (n <= 1 || !utf8) {
      out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
      i += 1;
      continue;
    }
    // The mask strips the length bits of the lead byte, and each further byte adds six bits: "É"
    // is C3 89, so 3 << 6 | 9 gives C9, whose lower case E9 is written as C3 A9.
    uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    uint32_t low = uint32_t(towlower_l(wint_t(cp), utf8));
    if (low == cp || base::ValidUTF8Length(utf8Of(low)) == 0) out.append(s, i, n);
    else out += utf8Of(low);
    i += n;
  }
  return out;
}

// Queries that differ only in case or spacing share a key: "  FISH \t 3 " becomes "fish 3". A gap
// is written only when another character follows it, which drops spaces at both ends.
std::string cacheKey(std::string_view q) {
  std::string out;
  size_t len = 0;
  bool gap = false;
  // The step relies on isSpaceAt setting len for other characters too; a len of 0 would keep the
  // loop in place.
  for (size_t i = 0; i < q.size(); i += len) {
    if (isSpaceAt(q, i, len)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(q, i, len);
  }
  return lowerCase(out);
}

void errorJSON(base::http::ResponseWriter& w, std::string_view message, int status) {
  base::http::WriteError(w, base::json::Canonical(nlohmann::ordered_json{{"error", {{"message", message}}}}), status);
}

}  // namespace

nlohmann::ordered_json searchReply::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "object", Object);
  base::json::Put(o, "model", Model);
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& r : Results) results.push_back(r.ToJSON());
  o["results"] = std::move(results);
  o["engines"] = base::json::ToValue(Engines);
  return o;
}

searchService::searchService(searchSettings settings, const base::Clock& now)
    : client_([&] {
        base::http::ClientOptions o{.timeout = base::kSecond * 4, .maxRedirects = 10};
        if (!settings.extraRootsPEM.empty()) o.tls = base::http::TLSClientConfig{.rootsPEM = settings.extraRootsPEM};
        return o;
      }()),
      now_(now) {
  // The engine functions hold their own copies, because settings ends with the constructor.
  const std::string bing = settings.bingHost, duck = settings.duckHost, domain = settings.duckDomain;
  engines_.push_back({"bing",
                      [bing](const std::string& q) {
                        return "https://" + bing + "/search?mkt=en-US&setlang=en&q=" + base::http::QueryEscape(q);
                      },
                      [](std::string_view page) { return parseBingPage(page); },
                      {429, 403}});
  engines_.push_back({"duckduckgo",
                      [duck](const std::string& q) { return "https://" + duck + "/html/?q=" + base::http::QueryEscape(q); },
                      [domain](std::string_view page) { return parseDuckPage(page, domain); },
                      {202, 403, 429}});
}

searchService::~searchService() { waitIdle(); }

void searchService::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

// The caller must hold mu_. An entry exactly 60 seconds old no longer counts, and a refused search
// is not recorded, so refusals do not prolong the limit.
bool searchService::allowLocked() {
  const base::Time now = now_.Now();
  std::erase_if(recent_, [&](base::Time t) { return now - t >= base::Duration::Seconds(60); });
  if (int(recent_.size()) >= perMin) return false;
  recent_.push_back(now);
  return true;
}

void searchService::block(const std::string& engine) {
  std::lock_guard lock(mu_);
  engineState& st = state_[engine];
  // The clamp lifts the first wait from 0 to 120 seconds; repeated blocks give 240, 480 and 960,
  // and then 1920 is cut to 1800.
  st.wait = std::clamp(st.wait + st.wait, base::Duration::Seconds(120), base::Duration::Seconds(1800));
  st.until = now_.Now() + st.wait;
}

// An expired entry stays in the map, so its wait is still there to be doubled if the next request
// is blocked too.
bool searchService::suspended(const std::string& engine) {
  std::lock_guard lock(mu_);
  auto it = state_.find(engine);
  return it != state_.end() && now_.Now() < it->second.until;
}

void searchService::fine(const std::string& engine) {
  std::lock_guard lock(mu_);
  state_.erase(engine);
}

searchService::asked searchService::ask(const base::Context& ctx, const searchEngine& e, const std::string& query) {
  if (suspended(e.name)) return {{}, "suspended"};
  base::http::ClientRequest req;
  req.url = e.build(query);
  req.header.Set("User-Agent",
                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36");
  req.header.Set("Accept", "text/html,application/xhtml+xml");
  req.header.Set("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.6");
  auto resp = client_.Do(ctx, std::move(req));
  // No response at all, as after a cancelled request, backs the engine off, while a plain HTTP
  // error further down does not.
  if (!resp) {
    block(e.name);
    return {{}, "failed"};
  }
  std::string page;
  (void)resp->ReadUpTo(page, kPageLimit);
  const int status = resp->status();
  std::vector<searchResult> hits = e.parse(page);
  // The listed statuses count as a block even when the page has hits; the page's text is tested
  // only when it has none.
  bool blocked = std::find(e.blockStatuses.begin(), e.blockStatuses.end(), status) != e.blockStatuses.end() ||
                 (hits.empty() && blockPage(page));
  if (blocked) {
    block(e.name);
    return {{}, "blocked"};
  }
  // Neither block nor fine is called, so a wait from an earlier block is kept for the next
  // doubling.
  if (status != 200) return {{}, "failed"};
  fine(e.name);
  return {std::move(hits), "ok"};
}

base::Result<searchReply> searchService::Search(const base::Context& ctx, const std::string& query) {
  const std::string key = cacheKey(query);
  {
    std::lock_guard lock(mu_);
    // Looked up before the rate limit, so a cached answer uses none of the minute's searches.
    if (auto it = cache_.find(key); it != cache_.end() && now_.Now() < it->second.until) return it->second.out;
    if (!allowLocked()) return ErrSearchRateLimit;
  }
  // Room for every engine's answer, so a task that outlives this search never waits.
  struct answers {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, asked>> q;
    bool graceOver = false;
  };
  auto box = std::make_shared<answers>();
  for (const auto& e : engines_) {
    {
      std::lock_guard lock(mu_);
      // Counted before the thread starts; otherwise waitIdle could see zero while a request is
      // about to begin.
      running_++;
    }
    // The reference to e stays valid because engines_ is filled only in the constructor, and the
    // destructor waits for these threads.
    std::thread([this, box, ctx, &e, query] {
      asked a = ask(ctx, e, query);
      {
        std::lock_guard lock(box->mu);
        box->q.emplace_back(e.name, std::move(a));
        box->cv.notify_all();
      }
      std::lock_guard lock(mu_);
      // Notifying under the lock keeps waitIdle, and so the destructor, from going on before
      // notify_all has finished with idle_.
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  searchReply reply;
  std::map<std::string, std::vector<searchResult>> kept;
  // The first engine with hits starts the grace for the others, on the service's clock.
  std::thread graceTimer;
  auto [graceCtx, endGrace] = base::WithCancel(base::Background());
  {
    std::unique_lock lock(box->mu);
    for (size_t got = 0; got < engines_.size();) {
      box->cv.wait(lock, [&] { return !box->q.empty() || box->graceOver; });
      // Outcomes already queued are taken even when the grace is over; only an empty queue ends
      // the wait early.
      if (box->q.empty()) break;
      auto [name, a] = std::move(box->q.front());
      box->q.pop_front();
      got++;
      reply.Engines[name] = a.status;
      if (a.status == "ok" && !a.hits.empty()) {
        kept[name] = std::move(a.hits);
        if (!graceTimer.joinable()) {
          graceTimer = std::thread([&clock = now_, wait = grace, box, ctx = graceCtx] {
            if (clock.Sleep(ctx, wait)) return;
            std::lock_guard lock(box->mu);
            box->graceOver = true;
            box->cv.notify_all();
          });
        }
      }
    }
  }
  // Cancels the timer's sleep so the join does not last the rest of the grace. This stands outside
  // the lock on box->mu, which the timer may need to finish.
  endGrace();
  if (graceTimer.joinable()) graceTimer.join();
  // Adds only the engines that have no status yet.
  for (const auto& e : engines_) reply.Engines.try_emplace(e.name, "slow");
  reply.Results = merge(kept, maxHits);
  // Empty answers are not cached, so the same query asks the engines again.
  if (!reply.Results.empty()) {
    std::lock_guard lock(mu_);
    if (cache_.size() > 200) cache_.clear();
    cache_[key] = cachedSearch{reply, now_.Now() + base::Duration::Seconds(90)};
  }
  return reply;
}

void searchService::serveSearch(base::http::ResponseWriter& w, base::http::Request& r) {
  // Only the first 16 KiB are read; the request object must end within them.
  std::string body;
  char buf[4096];
  while (body.size() < kBodyLimit) {
    auto n = r.Read(buf, std::min(sizeof buf, kBodyLimit - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  std::string input, query;
  // Parentheses matter here: with braces nlohmann would wrap the value in an array.
  const nlohmann::ordered_json j(base::json::ParseLooseFirst(body));
  if (!j.is_null() && !j.is_object()) return errorJSON(w, "bad request", 400);
  base::json::Reader reader(j);
  if (j.is_object()) {
    reader.get("input", input);
    reader.get("query", query);
  }
  if (!reader.status()) return errorJSON(w, "bad request", 400);
  // "query" counts only when "input" is blank after trimming.
  std::string q(trimUnicodeSpace(input));
  if (q.empty()) q = trimUnicodeSpace(query);
  if (q.empty() || codePoints(q) > 200) return errorJSON(w, "the query is empty or longer than 200 characters", 400);
  // Engines still working once the answer is written are cancelled with this request.
  auto [ctx, cancel] = base::WithCancel(r.context());
  auto reply = Search(ctx, q);
  if (!reply) {
    w.header().Set("Retry-After", "30");
    errorJSON(w, "this node is searching as much as it allows", 429);
  } else if (reply->Results.empty()) {
    errorJSON(w, "no engine gave results", 503);
  } else {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Canonical(reply->ToJSON()) + "\n");
  }
  cancel();
}

base::http::Handler searchService::Handler() {
  base::http::Mux mux;
  mux.Handle("GET /svc/search/v1/models", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"data":[{"id":"web-search","object":"model"}],"object":"list"})" "\n");
  });
  mux.Handle("POST /svc/search/v1/search", [this](base::http::ResponseWriter& w, base::http::Request& r) { serveSearch(w, r); });
  return mux;
}

base::http::Handler withSearch(base::http::Handler next, searchService* search) {
  if (!search) return next;
  base::http::Handler svc = search->Handler();
  // An unknown path under the prefix ends in the service's mux and does not fall through to next.
  // The service must outlive this handler, whose search route points to it.
  return [next = std::move(next), svc = std::move(svc)](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.path().starts_with("/svc/search/")) return svc(w, r);
    next(w, r);
  };
}

}  // namespace garnock
