/*
 * Sends a request to the hub and loops until an answer is worth handing back. Each turn of the
 * loop in askHub sets up its own deadline context, sends, and then waits out a 429, moves on to a
 * redirect within the starting origin, or returns. hubRefusal then turns such a reply into an
 * error, choosing its words by the waited flag that the loop set.
 */
#include "client/pull/hub_answer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "download/attempt.h"

namespace client {
namespace {

constexpr int kRedirects = 5;

std::string originOf(const base::http::URL& u) { return u.scheme + "://" + u.hostname() + ":" + u.portOrDefault(); }

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

base::Result<hubReply> askHub(const base::Context& ctx, base::http::Client& http, base::http::ClientRequest req,
                              const hubAsk& ask) {
  auto start = base::http::ParseURL(req.url);
  // An address that does not parse leaves this empty, which no origin equals, so no redirect is
  // then followed.
  const std::string home = start ? originOf(*start) : "";
  bool waited = false;
  // Cancels the deadline's context when its last owner goes: at the end of a turn that continues,
  // or with the hubReply that carries it, so the body can still be read after the return.
  struct release {
    base::CancelFunc cancel;
    ~release() {
      if (cancel) cancel();
    }
  };
  for (int hops = 0;;) {
    const std::string url = req.url;
    base::Context bounded = ctx;
    std::shared_ptr<release> limit;
    if (ask.deadline) {
      auto [c, cancel] = base::WithDeadline(ctx, *ask.deadline);
      bounded = c;
      limit = std::make_shared<release>();
      limit->cancel = cancel;
    }
    auto resp = http.Do(bounded, req);
    if (!resp) return resp.error();
    const int status = resp->status();
    const int64_t asked = status == 429 ? download::AskedWait(resp->header()) : -1;
    if (asked >= 0 && !waited) {
      waited = true;
      // With the default maxWait, a hub that asks for 300 seconds gets 60.
      const int64_t secs = std::min<int64_t>(asked, ask.maxWait.nanoseconds() / base::kSecond.nanoseconds());
      if (ask.notice) ask.notice(fmt::format("Hugging Face 让我们等 {} 秒再问，正在等", secs));
      // Waits on ctx, not on bounded, so the request's deadline cannot cut the wait short.
      if (ctx.Wait(base::kSecond * secs)) return ctx.Err().value_or(base::Error("cancelled"));
      // Written through the pointer, so the next turn and the caller's later requests all see the
      // moved deadline.
      if (ask.deadline) *ask.deadline = *ask.deadline + base::kSecond * secs;
      continue;
    }
    const std::string location = resp->header().Get("Location");
    const bool stop = !ask.stopAtHeader.empty() && !resp->header().Get(ask.stopAtHeader).empty();
    // A second 429 leaves here too, with waited set; so does the redirect that arrives after five
    // hops.
    if (!isRedirect(status) || location.empty() || stop || hops == kRedirects) {
      return hubReply{.resp = std::move(*resp), .url = url, .waited = waited, .limit = limit};
    }
    auto from = base::http::ParseReference(url);
    auto to = base::http::ParseReference(location);
    if (!from || !to) return hubReply{.resp = std::move(*resp), .url = url, .waited = waited, .limit = limit};
    const std::string next = base::http::ResolveReference(*from, *to).String();
    auto u = base::http::ParseURL(next);
    // Another host is the file's storage, or somewhere else: the hub's own answer stands.
    if (!u || originOf(*u) != home) return hubReply{.resp = std::move(*resp), .url = url, .waited = waited, .limit = limit};
    req.url = next;
    ++hops;
  }
}

std::string repoOf(const std::string& url, std::string_view prefix) {
  auto u = base::http::ParseURL(url);
  if (!u || !u->path.starts_with(prefix)) return "";
  const std::string rest = u->path.substr(prefix.size());
  // For a/b/tree/main the cut at the second slash gives a/b; with no second slash, npos keeps the
  // whole rest.
  const size_t first = rest.find('/');
  if (first == std::string::npos) return "";
  const size_t second = rest.find('/', first + 1);
  return rest.substr(0, second);
}

std::optional<base::Error> hubRefusal(const hubReply& r, const std::string& repo) {
  const int status = r.resp.status();
  if ((status == 401 || status == 403) && r.resp.header().Get("X-Error-Code") == "GatedRepo") {
    return base::Error(fmt::format("{}：这个仓库需要在 Hugging Face 上申请访问", repo), ErrGated);
  }
  if (status == 429) {
    const std::string line = fmt::format("{} {}", status, base::http::StatusText(status));
    if (!r.waited) {
      return base::Error(fmt::format("{}：Hugging Face 要我们等一会儿再问（{}）；过几分钟再试", repo, line), ErrRateLimited);
    }
    return base::Error(fmt::format("{}：Hugging Face 要我们等一会儿再问（{}），等过一次还是这样；过几分钟再试", repo, line),
                       ErrRateLimited);
  }
  return std::nullopt;
}

std::string movedNotice(const std::string& from, const std::string& to) {
  return fmt::format("仓库已经改名为 {}（原来叫 {}）", to, from);
}

}  // namespace client
