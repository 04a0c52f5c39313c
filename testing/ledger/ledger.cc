#include "testing/ledger/ledger.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/mux.h"

namespace standin::ledger {

struct Ledger::State {
  std::mutex mu;
  Options o;
  std::vector<std::string> received;
  int64_t posts = 0;
  int inFlight = 0;
  int maxInFlight = 0;
};

Ledger::Ledger(Options o) : s_(std::make_shared<State>()) { s_->o = o; }

base::http::Handler Ledger::handler() {
  auto s = s_;
  base::http::Mux mux;
  mux.Handle("POST /v1/attestations", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    base::Duration hold;
    int status = 200;
    {
      std::lock_guard lock(s->mu);
      ++s->posts;
      s->maxInFlight = std::max(s->maxInFlight, ++s->inFlight);
      hold = s->o.hold;
      if (s->o.failCount > 0) {
        --s->o.failCount;
        status = s->o.failStatus;
      }
    }
    if (hold > base::Duration()) std::this_thread::sleep_for(hold.chrono());
    {
      std::lock_guard lock(s->mu);
      --s->inFlight;
      if (!body || !nlohmann::json::accept(*body)) status = 400;
      if (status < 300) s->received.push_back(*body);
    }
    if (status < 300) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write("{\"ok\":true}\n");
      return;
    }
    base::http::WriteError(w, "stand-in ledger answers " + std::to_string(status), status);
  });
  mux.Handle("POST /standin/fail", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 16);
    auto j = nlohmann::json::parse(body ? *body : std::string(), nullptr, false);
    if (!j.is_object() || !j.value("status", 0) || j.value("count", -1) < 0) {
      return base::http::WriteError(w, "want {\"status\":S,\"count\":N}", 400);
    }
    std::lock_guard lock(s->mu);
    s->o.failStatus = j["status"].get<int>();
    s->o.failCount = j["count"].get<int>();
    w.WriteHeader(204);
  });
  mux.Handle("GET /standin/received", [s](base::http::ResponseWriter& w, base::http::Request&) {
    nlohmann::ordered_json out;
    {
      std::lock_guard lock(s->mu);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& b : s->received) list.push_back(nlohmann::ordered_json::parse(b));
      out = {{"received", list}, {"posts", s->posts}, {"max_in_flight", s->maxInFlight}};
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(out.dump() + "\n");
  });
  return mux;
}

}  // namespace standin::ledger
