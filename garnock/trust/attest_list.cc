// Reading attestation records: one token by its reference, for anyone who wants to check a
// node's key and claims themselves, and the operators' list of every node's current record
// with the allow-list of measurements.
#include <nlohmann/json.hpp>

#include "attestation/token.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {

void Controller::attestToken(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    const AttestRecord* rec = attestByRefLocked(r.PathValue("ref"));
    if (rec == nullptr) return base::http::WriteError(w, "unknown token", 404);
    const attestation::Token tok{.Claims = rec->Claims, .Sigs = rec->Sigs, .E2E = rec->E2E};
    nlohmann::ordered_json out;
    out["revoked"] = rec->Revoked;
    out["token"] = tok.ToJSON();
    out["until"] = rec->Until;
    answer = encodeJSONResp(out);
  }
  writeEncodedJSON(w, answer);
}

void Controller::attestList(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& [hash, m] : measurements) list[hash] = m.ToJSON();
    // attestCur is ordered by node ID, which gives the rows their order.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& [node, ref] : attestCur) {
      auto rec = attestRefs.find(ref);
      if (rec == attestRefs.end()) continue;
      nlohmann::ordered_json row;
      row["class"] = rec->second.Claims.Class;
      row["node"] = node;
      row["ref"] = ref;
      if (!rec->second.Revoked.empty()) row["revoked"] = rec->second.Revoked;
      row["until"] = rec->second.Until;
      row["valid"] = rec->second.validAt(now);
      rows.push_back(std::move(row));
    }
    nlohmann::ordered_json out;
    out["enabled"] = attestEnabled();
    out["measurements"] = std::move(list);
    out["quorum"] = AttestQuorum;
    out["tokens"] = std::move(rows);
    answer = encodeJSONResp(out);
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
