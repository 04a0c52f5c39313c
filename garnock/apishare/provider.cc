/*
 * Lends an upstream chat API through a loop of long polls. Run builds the claims, polls the
 * gateway and starts one thread for each offer; the thread calls the upstream, streams what comes
 * back into a reply to the gateway and adds the tokens to the day's total, which decides whether
 * the next claims are made. The threads share the clients and that total, each under its own
 * mutex, and read the settings without a lock, so the settings must be in place before Run and
 * stay as they are until it returns.
 */
#include "garnock/apishare/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/apishare/token_counter.h"
#include "garnock/apishare/upstream_http.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

constexpr size_t kPollAnswerLimit = 4 << 20;
constexpr base::Duration kFirstBackoff = base::kSecond;
// The waits after failed polls in a row are 1, 2, 4, 8, 16 and then 30 seconds each.
constexpr base::Duration kLongestBackoff = base::kSecond * 30;
// Also bounds how long the provider stays silent after the UTC day has changed.
constexpr base::Duration kCapWait = base::kMinute;
constexpr base::Duration kUpstreamLimit = base::kSecond * 300;
// Stands in for the upstream's body with status 502, also when the path or model was refused here.
// The real reason goes only to the owner's log.
constexpr std::string_view kUnreachable = R"({"error":{"message":"the provider's upstream could not be reached"}})";

// Places for answers in flight, and a wait for all of them to end.
class answerGate {
 public:
  // free_ and running_ move in opposite directions under one lock, so their sum stays at `places`.
  explicit answerGate(int64_t places) : free_(places) {}
  void take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
    ++running_;
  }
  void give() {
    std::lock_guard lock(mu_);
    ++free_;
    --running_;
    // Wakes every waiter, as take and awaitAll wait on the same variable for different conditions
    // and a single wake-up could reach the wrong one.
    cv_.notify_all();
  }
  void awaitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
  int64_t running_ = 0;
};

struct pollAnswer {
  std::vector<providerOffer> Calls{};  // "calls"
  void ReadJSON(const base::json::Reader& r) { r.get("calls", Calls); }
};

// The first `n` characters of `text` (an invalid byte counts as one).
std::string_view firstChars(std::string_view text, size_t n) {
  size_t at = 0;
  // The step is at least 1, so a byte that starts no valid character is still passed and the loop
  // moves on.
  for (size_t k = 0; k < n && at < text.size(); ++k) at += std::max<size_t>(1, base::ValidUTF8Length(text.substr(at)));
  return text.substr(0, at);
}

std::string replaceAll(std::string text, const std::string& what, std::string_view with) {
  // An empty string is found at every position, so the loop below would not end.
  if (what.empty()) return text;
  // The search goes on behind the replacement, so text just put in is not searched again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string utcDay(base::Time t) {
  const base::Time::Civil c = t.UTC();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace

void providerOffer::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("path", Path);
  r.get("stream", Stream);
  r.get("body", Body);
}

base::http::Client& APIProvider::client() {
  // The loop and several answer threads can ask for the client at once; the lock lets only one of
  // them make it.
  std::lock_guard lock(clientMu_);
  if (!Client) Client = std::make_shared<base::http::Client>();
  return *Client;
}

base::http::Client& APIProvider::up() {
  std::lock_guard lock(clientMu_);
  if (!Up) Up = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = kUpstreamLimit});
  return *Up;
}

base::Result<void> APIProvider::Run(const base::Context& ctx) {
  if (Gateway.empty() || GatewayKey.empty() || Upstream.empty() || UpstreamKey.empty() || Models.empty()) {
    return base::Error(
        "api-share: -gateway, -api-key-file, -upstream, -upstream-key-file and at least one -model are needed");
  }
  // One place more than the owner allows, so that the next poll can be out while the
  // allowed answers run.
  auto gate = std::make_shared<answerGate>((Parallel > 0 ? Parallel : 1) + 1);
  base::Duration backoff = kFirstBackoff;
  while (!ctx.Done()) {
    std::optional<ordered_json> c = claims();
    if (!c) {
      // Past today's cap nothing is announced; the back-off stays as it was.
      clock->Sleep(ctx, kCapWait);
      continue;
    }
    auto offers = poll(ctx, *c);
    if (offers) {
      for (providerOffer& o : *offers) {
        // Waiting here holds back the next poll until an answer has finished.
        gate->take();
        // The context may have ended during the wait for a place. The place is given back, or
        // awaitAll would wait for an answer that was never started.
        if (ctx.Done()) {
          gate->give();
          break;
        }
        // The thread uses `this` after being detached, which holds only because Run waits for
        // every place to be given back. The gate is shared because a thread may still be leaving
        // give() when Run returns. The offer is moved in, as the list is gone by the next poll.
        std::thread([this, gate, ctx, o = std::move(o)] {
          answer(ctx, o.ID, o.Path, o.Stream, o.Body.bytes());
          gate->give();
        }).detach();
      }
      // Any answered poll resets the back-off, even one without offers.
      backoff = kFirstBackoff;
      continue;
    }
    // A poll cut short by the end of the context is no failure of the gateway and is not logged as
    // one.
    if (ctx.Done()) break;
    base::log::Warn("api-share: the gateway did not answer", {{"err", offers.error()}});
    clock->Sleep(ctx, backoff);
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
  gate->awaitAll();
  return base::Ok();
}

std::optional<ordered_json> APIProvider::claims() {
  if (!room()) return std::nullopt;
  ordered_json list = ordered_json::array();
  for (const apiShareModel& m : Models) {
    // Announces the owner's own limit, not the extra place of the gate; a Parallel of 0 counts as
    // 1.
    ordered_json claim{{"name", m.Name}, {"tier", m.Tier}, {"max_parallel", Parallel > 0 ? Parallel : 1}};
    if (!m.Family.empty()) claim["family"] = m.Family;
    list.push_back(std::move(claim));
  }
  return ordered_json{{"models", std::move(list)}};
}

base::Result<std::vector<providerOffer>> APIProvider::poll(const base::Context& ctx, const ordered_json& claims) {
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = trimSlashes(Gateway) + "/v1/apishare/poll";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + GatewayKey);
  req.body = base::json::Canonical(claims);
  auto resp = client().Do(ctx, std::move(req));
  if (!resp) return resp.error();
  std::string body;
  // Read before the status is looked at, because a refusal quotes the start of the body.
  if (auto read = resp->ReadUpTo(body, kPollAnswerLimit); !read) return read.error();
  if (resp->status() != 200) {
    return base::Errorf("{}: {}", statusLine(resp->status()), firstChars(body, 200));
  }
  pollAnswer got;
  if (auto ok = base::json::Decode(body, got); !ok) return ok.error();
  return std::move(got.Calls);
}

void APIProvider::answer(const base::Context& ctx, const std::string& id, const std::string& path, bool stream,
                         const std::string& body) {
  // What the gateway is told if callUpstream fails; an answer from the upstream replaces both
  // values.
  int status = 502;
  std::string contentType = "application/json";
  std::optional<base::http::ClientResponse> upstream;
  if (auto got = callUpstream(ctx, path, stream, body)) {
    status = got->status;
    contentType = got->contentType;
    upstream.emplace(std::move(got->body));
  } else {
    base::log::Warn("api-share: the upstream call failed", {{"err", got.error().message()}});
  }

  base::http::ClientRequest req;
  req.method = "POST";
  req.url = trimSlashes(Gateway) + "/v1/apishare/reply/" + id;
  if (!base::http::ParseURL(req.url)) return;
  req.header.Set("Authorization", "Bearer " + GatewayKey);
  // The reply is itself a POST, so the upstream's status has to travel in a header.
  req.header.Set("X-Upstream-Status", std::to_string(status));
  req.header.Set("Content-Type", contentType);
  // The answer streams from the upstream through the counter into the upload, piece by
  // piece, and is never held whole.
  tokenCounter counter;
  size_t fixedSent = 0;
  // Called by the client for each piece of the upload; it refers to locals, which live until Do
  // has returned. A length of 0 ends the body: the fixed text gets there once fixedSent reaches
  // its size.
  req.bodyReader = [&](char* buf, size_t n) -> base::Result<size_t> {
    if (!upstream) {
      const size_t k = std::min(n, kUnreachable.size() - fixedSent);
      std::memcpy(buf, kUnreachable.data() + fixedSent, k);
      fixedSent += k;
      counter.Write(std::string_view(buf, k));
      return k;
    }
    auto k = upstream->Read(buf, n);
    if (k) counter.Write(std::string_view(buf, *k));
    return k;
  };
  if (auto sent = client().Do(ctx, std::move(req)); !sent) {
    base::log::Warn("api-share: could not deliver an answer", {{"err", sent.error().message()}});
  }
  // Counted whether or not the gateway took it: the upstream served it all the same.
  if (status == 200) add(counter.tokens());
}

base::Result<upstreamAnswer> APIProvider::callUpstream(const base::Context& ctx, const std::string& path, bool stream,
                                                       const std::string& body) {
  if (path != "/v1/chat/completions") {
    return base::Errorf("only chat completions go to the upstream, not {}", base::Quote(path));
  }
  auto doc = base::json::Parse(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return base::Error("the request body is not a JSON object");
  // Every member but "model" goes on as the bytes it came in; with a repeated name the
  // last one counts, as it does for the parser.
  std::map<std::string, base::json::Raw> members;
  base::json::Reader reader(*doc, body);
  reader.read(members);
  if (auto ok = reader.status(); !ok) return ok.error();
  std::string model;
  // A missing model or one that is not a string leaves the name empty and is normally refused
  // below as not offered.
  if (auto it = doc->find("model"); it != doc->end() && it->is_string()) model = it->get<std::string>();
  const apiShareModel* offered = nullptr;
  for (const apiShareModel& m : Models) {
    // There is no break, so of several entries with one name the last counts.
    if (m.Name == model) offered = &m;
  }
  if (offered == nullptr || offered->Upstream.empty()) {
    return base::Errorf("this provider does not offer {}", base::Quote(model));
  }
  ordered_json out = ordered_json::object();
  for (auto& [name, raw] : members) {
    if (name == "model") {
      // The tenant's name for the model is swapped for the upstream's own ID.
      out[name] = offered->Upstream;
    } else {
      out[name] = std::move(raw);
    }
  }

  base::http::ClientRequest req;
  req.method = "POST";
  req.url = chatCompletionsURL(Upstream);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + UpstreamKey);
  if (stream) req.header.Set("Accept", "text/event-stream");
  req.body = base::json::Canonical(out);
  auto resp = up().Do(ctx, std::move(req));
  // The address itself may hold the key, and transport errors name the address.
  if (!resp) return base::Error(replaceAll(resp.error().message(), UpstreamKey, "***"));
  // The members are initialized in the order written, so the status and content type are read
  // before the response is moved into `body`. The move has to stay last.
  upstreamAnswer a{.status = resp->status(), .contentType = resp->header().Get("Content-Type"),
                   .body = std::move(*resp)};
  if (a.contentType.empty()) a.contentType = "application/json";
  return a;
}

// The caller holds mu_. day_ starts empty, so the first call sets it too. With no timer, the total
// goes back to 0 at the first use on a new day.
void APIProvider::rollLocked() {
  const std::string today = utcDay(clock->Now());
  if (today == day_) return;
  day_ = today;
  used_ = 0;
}

bool APIProvider::room() {
  if (DailyTokens <= 0) return true;
  std::lock_guard lock(mu_);
  rollLocked();
  // Asked before a poll, not during an answer, so a day can end above the cap: with a cap of 1000
  // and 999 used, offers are still taken and counted in full.
  return used_ < DailyTokens;
}

void APIProvider::add(int64_t tokens) {
  std::lock_guard lock(mu_);
  // Rolled first, so an answer that runs past midnight counts wholly for the day it ends on.
  rollLocked();
  used_ += tokens;
}

int64_t APIProvider::usedToday() {
  std::lock_guard lock(mu_);
  // Without this, a reading after midnight would still show yesterday's total.
  rollLocked();
  return used_;
}

}  // namespace garnock
