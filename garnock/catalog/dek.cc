// The data-key release: a node fetches a sealed model's data key here, with its own
// certificate, right before it decrypts the model. The key goes only to a node that is
// assigned the model, is stored as "owned" and is cleared for the model's data class; every
// refusal is a 403 with its reason and a warning line, and changes nothing.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "artifact/data_key.h"
#include "base/http/request.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/records/data_class.h"

namespace garnock {
namespace {

constexpr int64_t kKeyRequestLimit = 4096;

struct keyRequest {
  std::string Model{};
  void ReadJSON(const base::json::Reader& r) { r.get("model", Model); }
};

struct wiped {
  std::string bytes;
  ~wiped() { artifact::Wipe(bytes); }
};

}  // namespace

void Controller::releaseKey(base::http::ResponseWriter& w, base::http::Request& r) {
  keyRequest req;
  auto body = r.ReadBody(kKeyRequestLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  const std::string node = r.PathValue("id");

  // Decided and encoded under `mu`, so a catalog change or a re-planning pass cannot come
  // between the checks and the key; written after it is released, so a slow reader holds
  // up no one.
  std::string why;
  wiped answer;
  {
    std::lock_guard lock(mu);
    const CatalogModel* entry = nullptr;
    for (const CatalogModel& m : Catalog) {
      if (m.Name == req.Model) {
        entry = &m;
        break;
      }
    }
    const std::string level = trust.count(node) ? trust.at(node) : "";
    auto a = assigned.find(node);
    if (entry == nullptr || !entry->Encrypted) {
      why = "not an encrypted model";
    } else if (kek.empty()) {
      why = "the controller holds no master key";
    } else if (a == assigned.end() || a->second.Model != req.Model) {
      why = "model not assigned to this node";
    } else if (level != "owned") {
      why = "node not cleared for this model's key";
    } else {
      const int need = DataClassRank(entry->Class.empty() ? "public" : entry->Class);
      const int have = DataClassRank(clearanceLocked(node));
      if (need < 0 || have < 0 || have < need) why = "node not cleared for this model's key";
    }
    if (why.empty()) {
      auto dek = artifact::UnwrapDEK(kek, entry->WrappedDEK, entry->Name);
      if (!dek) {
        why = "key does not unwrap";
      } else {
        wiped key{std::move(*dek)};
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["dek"] = base::json::Bytes(key.bytes);
        answer.bytes = encodeJSONResp(o);
        // The JSON value holds a copy of the key; overwrite it before it is freed.
        auto& copy = o["dek"].get_binary();
        std::fill(copy.begin(), copy.end(), uint8_t(0));
      }
    }
    if (!why.empty()) {
      base::log::Warn("model key refused", {{"model", req.Model}, {"node", node}, {"trust", level}, {"why", why}});
    } else {
      base::log::Info("model key released", {{"model", req.Model}, {"node", node}});
    }
  }
  if (!why.empty()) return base::http::WriteError(w, why, 403);
  writeEncodedJSON(w, answer.bytes);
}

}  // namespace garnock
