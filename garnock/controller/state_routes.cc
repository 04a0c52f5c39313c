// Three small read routes: a node's public key for the ledger and the gateways, the
// state view for gateways, and the replica status for operators.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/http/request.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {

using nlohmann::ordered_json;

void Controller::key(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string id = r.PathValue("id");
  std::string pub;
  bool found;
  {
    std::lock_guard lock(mu);
    auto it = keys.find(id);
    found = it != keys.end();
    if (found) pub = it->second;
  }
  if (!found) return base::http::WriteError(w, "node not admitted", 404);
  // Plain hex with no line feed: callers compare the text as it stands.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(base::HexEncode(pub));
}

void Controller::state(base::http::ResponseWriter& w, base::http::Request&) {
  // Encoded under mu, so the view is one moment of the state, and written after it is
  // released, so a gateway that reads slowly cannot hold up node polls or the reaper.
  std::string answer;
  {
    std::lock_guard lock(mu);
    ordered_json view = ordered_json::object();
    for (const auto& [id, d] : nodes) {
      ordered_json n = ordered_json::object();
      n["name"] = d.Node;
      n["os"] = d.OS;
      if (auto a = assigned.find(id); a != assigned.end()) n["assignment"] = a->second.ToJSON();
      if (auto i = instances.find(id); i != instances.end()) n["instance"] = i->second.instance.ToJSON();
      view[id] = std::move(n);
    }
    answer = encodeJSONResp(view);  // std::map order: the node IDs sorted
  }
  writeEncodedJSON(w, answer);
}

void Controller::replicaStatus(base::http::ResponseWriter& w, base::http::Request&) {
  ordered_json o = ordered_json::object();
  o["role"] = "primary";
  o["term"] = 1;
  o["last_seq"] = 0;
  writeJSONResp(w, o);
}

}  // namespace garnock
