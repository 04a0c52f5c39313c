#include "testing/ledger/ledger.h"

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/x509.h"
#include "base/http/mux.h"
#include "pki/identity.h"
#include "pki/peer.h"

namespace standin::ledger {

struct Ledger::State {
  std::mutex mu;
  Options o;
  std::vector<std::string> received;
  int64_t posts = 0;
  int inFlight = 0;
  int maxInFlight = 0;
  std::set<std::string> remotes;
  std::set<std::string> requestIDs;
  int64_t repeats = 0;
};

namespace {

// The receipt's request ID of a posted attestation; empty for another body.
std::string requestIDOf(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("receipt") || !j["receipt"].is_object()) return "";
  const auto& id = j["receipt"]["request_id"];
  return id.is_string() ? id.get<std::string>() : "";
}

}  // namespace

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
      s->remotes.insert(r.remoteAddr());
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
      nlohmann::json j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
      if (j.is_discarded()) status = 400;
      if (status < 300 && s->o.refuseRepeats) {
        const std::string id = requestIDOf(j);
        if (!id.empty() && !s->requestIDs.insert(id).second) {
          ++s->repeats;
          status = 409;
        }
      }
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
      out = {{"received", list},
             {"posts", s->posts},
             {"max_in_flight", s->maxInFlight},
             {"connections", s->remotes.size()},
             {"repeats", s->repeats}};
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(out.dump() + "\n");
  });
  return mux;
}

base::Result<base::http::TLSServerConfig> MutualTLS(std::string_view certPEM, std::string_view key,
                                                    std::string_view caPEM) {
  auto id = pki::NewIdentity(key, certPEM, caPEM);
  if (!id) return id.error().wrap("ledger certificate");
  if ((*id)->Self.Role != "ledger") return base::Errorf("ledger certificate is for role {}, want ledger", (*id)->Self.Role);
  base::http::TLSServerConfig tls = (*id)->ServerConfig(base::http::ClientAuth::Require);
  // The identity checks the chain, the one tamsel name and revocation; receipts come from
  // nodes only.
  tls.verifyPeer = [id = *id, check = std::move(tls.verifyPeer)](const std::vector<std::string>& chain) -> base::Result<void> {
    BASE_RETURN_IF_ERROR(check(chain));
    auto leaf = base::crypto::Certificate::Parse(chain.front());
    if (!leaf) return leaf.error();
    auto peer = pki::PeerOf(*leaf);
    if (!peer) return peer.error();
    if (peer->Role != "node") return base::Errorf("ledger: caller is a {}, want node", peer->Role);
    return base::Ok();
  };
  return tls;
}

}  // namespace standin::ledger
