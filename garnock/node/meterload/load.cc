/*
 * Sends a batch of simultaneous streamed requests and, around a kill of the node, works out which
 * receipts must reach the ledger. KillMidway builds on the rest: its completion callback stops the
 * node during RunStreams, SpooledIDs and ReadLedger together give the receipts taken, and after
 * the restart it polls ReadLedger until those have arrived or time runs out. Request IDs tie these
 * sources together, so a prefix should be new to the ledger it is used with.
 */
#include "garnock/node/meterload/load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/json_loose.h"

namespace garnock::meterload {
namespace {

using Steady = std::chrono::steady_clock;

double millisSince(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

}  // namespace

Outcome RunStreams(const Options& o) {
  Outcome out;
  std::mutex mu;
  std::atomic<int> completed{0};
  base::http::Client client({.timeout = o.timeout, .maxIdlePerHost = std::max(o.count, 1)});
  const std::string body = R"({"model":"load","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // One place for each worker and one for the calling thread, so no request is sent until all are
  // built, and thread start-up stays out of each request's own time.
  std::latch ready(o.count + 1);
  std::vector<std::thread> threads;
  threads.reserve(size_t(o.count));
  for (int i = 0; i < o.count; ++i) {
    threads.emplace_back([&, id = o.prefix + std::to_string(i)] {
      base::http::ClientRequest req;
      req.method = "POST";
      req.url = o.url + "/v1/chat/completions";
      req.body = body;
      req.header.Set("Content-Type", "application/json");
      req.header.Set("X-Request-ID", id);
      req.header.Set("X-Request-Time", base::SystemClock().Now().RFC3339());
      req.header.Set("X-Gateway-ID", "load");
      ready.arrive_and_wait();
      const auto start = Steady::now();
      std::string err;
      auto resp = client.Do(base::Context(), std::move(req));
      if (!resp) {
        err = resp.error().message();
      } else if (auto all = resp->ReadAll(); !all) {
        err = all.error().message();
      } else if (resp->status() != 200 || all->find("data: [DONE]") == std::string::npos) {
        // Status 200 is not enough: a stream cut short may carry it too, so the closing marker
        // must have arrived as well.
        err = "status " + std::to_string(resp->status()) + " or a stream without its end";
      }
      const double ms = millisSince(start);
      {
        std::lock_guard lock(mu);
        if (err.empty()) {
          out.completed.push_back(id);
          out.millis.push_back(ms);
        } else {
          out.failed.push_back(id);
          if (out.firstError.empty()) out.firstError = id + ": " + err;
        }
      }
      // Called outside the lock on the worker's own thread, so calls can overlap and arrive out of
      // order, though each gets a different number.
      if (err.empty() && o.onComplete) o.onComplete(++completed);
    });
  }
  const auto start = Steady::now();
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  out.seconds = millisSince(start) / 1000;
  // Quantile needs this order; from here on millis[i] no longer belongs to completed[i].
  std::sort(out.millis.begin(), out.millis.end());
  return out;
}

base::Result<LedgerView> ReadLedger(const std::string& url) {
  base::http::Client client({.timeout = base::kSecond * 30});
  auto resp = client.Get(base::Context(), url + "/standin/received");
  if (!resp) return resp.error();
  auto body = resp->ReadAll();
  if (!body) return body.error();
  auto j = base::json::ParseLoose(*body);
  if (!j.is_object()) return base::Error("ledger: answer is not a JSON object");
  LedgerView v;
  for (const auto& a : j["received"]) {
    if (a.contains("receipt") && a["receipt"].contains("request_id")) ++v.counts[a["receipt"]["request_id"].get<std::string>()];
  }
  v.posts = j.value("posts", int64_t(0));
  v.repeats = j.value("repeats", int64_t(0));
  v.connections = j.value("connections", int64_t(0));
  return v;
}

base::Result<std::set<std::string>> SpooledIDs(const std::string& path) {
  std::set<std::string> ids;
  // Replays the operations in order, so the last one on a key decides: set a, set b, del a leaves
  // only b.
  auto r = base::fs::ForEachCompleteLine(path, [&](std::string_view line) {
    auto j = base::json::ParseLoose(line);
    if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) return true;
    const std::string key = j["key"].get<std::string>();
    if (j.value("op", "") == "set") ids.insert(key);
    if (j.value("op", "") == "del") ids.erase(key);
    return true;
  });
  if (!r) return r.error();
  return ids;
}

base::Result<Crash> KillMidway(Options o, const Node& node, const std::string& ledgerURL, const std::string& spoolPath,
                               base::Duration drain) {
  std::once_flag killed;
  const int half = std::max(o.count / 2, 1);
  o.onComplete = [&](int done) {
    // Tests for at least half because the numbers can arrive out of order; call_once lets one kill
    // through. Of 1000 requests, 500 must complete first.
    if (done >= half) std::call_once(killed, node.kill);
  };
  Crash c;
  c.run = RunStreams(o);
  // Covers a run in which too few requests completed to trigger the kill, so the spool is read
  // only after it.
  std::call_once(killed, node.kill);

  auto spooled = SpooledIDs(spoolPath);
  if (!spooled) return spooled.error().wrap("spool");
  auto before = ReadLedger(ledgerURL);
  if (!before) return before.error().wrap("ledger");
  c.taken = *spooled;
  for (const auto& [id, n] : before->counts) {
    if (id.starts_with(o.prefix)) c.taken.insert(id);
  }
  for (const auto& id : c.run.completed) {
    if (!c.taken.count(id)) c.untaken.insert(id);
  }
  if (auto r = node.restart(); !r) return r.error().wrap("restart");

  const auto until = Steady::now() + drain.chrono();
  for (;;) {
    auto now = ReadLedger(ledgerURL);
    if (!now) return now.error().wrap("ledger");
    c.ledger = std::move(*now);
    // True at once if nothing was taken. The ledger is read before the clock is checked, so even a
    // zero drain gets one look.
    c.drained = std::all_of(c.taken.begin(), c.taken.end(), [&](const std::string& id) { return c.ledger.counts.count(id); });
    if (c.drained || Steady::now() > until) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

double Quantile(const std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  // Picks the nearest rank without interpolating: 1000 values at 0.99 give 989.01 + 0.5, so index
  // 989.
  size_t i = size_t(q * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace garnock::meterload
