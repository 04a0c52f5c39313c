/*
 * Builds the JSON list of running instances that the gateway asks for. Under one hold of the
 * controller mutex, clusters() walks the instances and joins each with its node's assignment,
 * catalog model, descriptor and owner into a ClusterEntry. The rows are sorted by tier and encoded
 * before the lock is released, and written after it.
 */
#include "garnock/controller/clusters.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {

// The keys appear in the order of these calls, because ordered_json keeps insertion order.
nlohmann::ordered_json ClusterEntry::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "name", Name);
  base::json::Put(o, "url", URL);
  base::json::Put(o, "region", Region);
  base::json::Put(o, "tier", Tier);
  base::json::Put(o, "node_id", NodeID);
  base::json::Put(o, "engine", Engine);
  base::json::PutUnlessEmpty(o, "relay", Relay);
  base::json::Put(o, "max_class", MaxClass);
  base::json::PutUnlessEmpty(o, "trust", Trust);
  base::json::PutUnlessEmpty(o, "attestation", Attestation);
  base::json::PutUnlessEmpty(o, "check_rate", CheckRate);
  base::json::PutUnlessEmpty(o, "speed", Speed);
  base::json::PutUnlessEmpty(o, "model_speed", ModelSpeed);
  base::json::PutUnlessEmpty(o, "prefill", Prefill);
  base::json::PutUnlessEmpty(o, "split", Split);
  base::json::PutUnlessEmpty(o, "slots", Slots);
  base::json::PutUnlessEmpty(o, "ctx", Ctx);
  base::json::PutUnlessEmpty(o, "kind", Kind);
  base::json::PutUnlessEmpty(o, "serves", Serves);
  base::json::PutUnlessEmpty(o, "quality", Quality);
  base::json::PutUnlessEmpty(o, "stage", Stage);
  base::json::PutUnlessEmpty(o, "owners", Owners);
  base::json::PutUnlessEmpty(o, "private", Private);
  return o;
}

void Controller::clusters(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    std::vector<ClusterEntry> rows;
    for (const auto& [node, st] : instances) {
      const Instance& in = st.instance;
      // A node last seen exactly Liveness ago is still listed. Workers with the role "rpc" get no
      // row of their own.
      if (Now() - st.seen > Liveness || in.Role == "rpc" || quarantined.count(node) || draining.count(node)) continue;
      Assignment a;
      if (auto it = assigned.find(node); it != assigned.end()) a = it->second;
      const CatalogModel* entry = nullptr;
      for (const CatalogModel& m : Catalog) {
        if (m.Name == a.Model) entry = &m;
      }
      // Like `entry`, this points into the controller's own data and is valid only while `mu` is
      // held.
      const Descriptor* d = nodes.count(node) ? &nodes.at(node) : nullptr;

      ClusterEntry row;
      row.Name = (d ? d->Node : "") + "/" + in.Engine;
      row.URL = in.Endpoint;
      row.Tier = in.GPU ? 0 : 1;
      row.NodeID = node;
      row.Engine = in.Engine;
      row.Relay = in.Relay;
      row.MaxClass = clearanceLocked(node);
      row.Trust = effectiveTrustLocked(node);
      row.Attestation = attestRefNowLocked(node);
      row.Kind = a.Kind;
      // The assignment's own kind wins, then its embed flag, then an "asr" or "tts" role of the
      // model.
      if (row.Kind.empty() && a.Embed) row.Kind = "embed";
      if (row.Kind.empty() && entry && (entry->RoleName() == "asr" || entry->RoleName() == "tts")) {
        row.Kind = entry->RoleName();
      }
      row.CheckRate = checkRateLocked(node);
      if (d) {
        // The first matching healthy backend gives a provisional speed for the engine.
        for (const BackendStatus& b : d->Backends) {
          if (b.Engine == in.Engine && b.Status == "ok" && b.Bench) {
            row.Speed = b.Bench->GenerateTokS;
            break;
          }
        }
      }
      // A figure measured on the instance itself replaces the one from the descriptor, and
      // ModelSpeed marks it. Prefill and Slots are set only here.
      if (in.Bench && in.Bench->DecodeTokS > 0) {
        row.Speed = in.Bench->DecodeTokS;
        row.ModelSpeed = true;
        row.Prefill = in.Bench->PrefillTokS;
        row.Slots = in.Bench->Slots;
      }
      // True only for a head that has workers assigned.
      row.Split = a.Role == "head" && !a.Workers.empty();
      if (auto o = owners.find(node); o != owners.end() && !o->second.empty()) {
        // A node owned by any one platform account is listed under all of them; any other node has
        // its single owner.
        const bool platform =
            std::find(PlatformAccounts.begin(), PlatformAccounts.end(), o->second) != PlatformAccounts.end();
        row.Owners = platform ? PlatformAccounts : std::vector<std::string>{o->second};
      }
      if (entry) {
        // Maps each alias to the catalog name of the model behind it.
        for (const std::string& alias : entry->Serves) row.Serves[alias] = entry->Name;
        row.Quality = entry->Quality;
        row.Ctx = entry->Ctx;
        row.Stage = entry->Stage;
      }
      row.Private = privateLocked(node);
      rows.push_back(row);
      // An instance with search gets a second row: "n1/e" is followed by "n1/e/search". It copies
      // placement and trust but not speed, slots or aliases, which describe the model.
      if (in.Search) {
        ClusterEntry s;
        s.Name = row.Name + "/search";
        s.URL = row.URL + "/svc/search";
        s.Tier = row.Tier;
        s.NodeID = row.NodeID;
        s.Engine = "search";
        s.Relay = row.Relay;
        s.MaxClass = row.MaxClass;
        s.Trust = row.Trust;
        s.Attestation = row.Attestation;
        s.CheckRate = row.CheckRate;
        s.Ctx = row.Ctx;
        s.Kind = "search";
        s.Stage = row.Stage;
        s.Owners = row.Owners;
        s.Private = row.Private;
        rows.push_back(std::move(s));
      }
    }
    // GPU rows (tier 0) come first; being stable, the sort keeps the walk's order within a tier
    // and a search row after its instance.
    std::stable_sort(rows.begin(), rows.end(), [](const ClusterEntry& x, const ClusterEntry& y) { return x.Tier < y.Tier; });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ClusterEntry& row : rows) list.push_back(row.ToJSON());
    answer = encodeJSONResp(list);
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
