// The two signed lists nodes use to reach the network: the fronts given on the command
// line and the relays that registered within RelayTTL. Both are signed with the CA key
// after `mu` is released, so a slow signature never holds up the nodes' polls.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/records/signed_list.h"
#include "pki/ca.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kRelayBodyLimit = 4096;
constexpr size_t kMaxRelayAddr = 256;  // this long or longer is refused

struct relayRegistration {
  std::string addr;
  void ReadJSON(const base::json::Reader& r) { r.get("addr", addr); }
};

}  // namespace

void Controller::frontList(base::http::ResponseWriter& w, base::http::Request&) {
  if (Fronts.empty() || !CA) return base::http::WriteError(w, "404 page not found", 404);
  const base::Time now = Now();
  FrontList list{.Issued = now, .Expires = now + base::kHour * 24, .Fronts = Fronts};
  writeSigned(w, CA.get(), base::json::Canonical(list.ToJSON()));
}

void Controller::registerRelay(base::http::ResponseWriter& w, base::http::Request& r) {
  relayRegistration reg;
  auto body = r.ReadBody(kRelayBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, reg) || reg.addr.empty() || reg.addr.size() >= kMaxRelayAddr) {
    return base::http::WriteError(w, "need addr", 400);
  }
  // Without a CA no caller has an identity to be listed under, and no list is published.
  auto peer = pki::PeerFromState(r.tls());
  if (!peer || peer->ID.empty()) return base::http::WriteError(w, "client certificate required", 401);
  bool fresh;
  {
    std::lock_guard lock(mu);
    auto [it, inserted] = relays.insert_or_assign(peer->ID, relayEntry{reg.addr, Now()});
    fresh = inserted;
  }
  if (fresh) base::log::Info("relay registered", {{"id", peer->ID}, {"addr", reg.addr}});
  w.WriteHeader(204);
}

void Controller::relayList(base::http::ResponseWriter& w, base::http::Request&) {
  // Nothing to sign with: the same answer as the front list without a CA.
  if (!CA) return base::http::WriteError(w, "404 page not found", 404);
  const base::Time now = Now();
  RelayList list{.Issued = now, .Expires = now + base::kMinute * 10};
  {
    std::lock_guard lock(mu);
    for (const auto& [id, e] : relays) {
      if (revoked.count(id) != 0 || now - e.Seen > RelayTTL) continue;
      list.Relays.push_back({id, e.Addr});
    }
  }
  std::sort(list.Relays.begin(), list.Relays.end(),
            [](const relay::RelayInfo& a, const relay::RelayInfo& b) { return a.ID < b.ID; });
  writeSigned(w, CA.get(), base::json::Canonical(list.ToJSON()));
}

}  // namespace garnock
