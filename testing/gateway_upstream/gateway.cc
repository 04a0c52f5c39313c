/*
 * Fetches a routing table over HTTP, picks one row from it and posts a request to that row's URL.
 * Clusters goes through Call to the controller and turns the JSON objects into Rows with rowOf;
 * Route chooses among them without any I/O, and Send reaches the chosen row through the separate
 * node client. No table is kept between calls: the caller holds the rows, so a fresh view takes
 * another Clusters call.
 */
#include "testing/gateway_upstream/gateway.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json.h"
#include "garnock/records/gateway_contract.h"

namespace standin::gateway_upstream {
namespace {

namespace gw = garnock::gateway;

// The order is the ranking, since rankOf returns the index: a class inserted in the middle raises
// the rank of those after it.
constexpr std::array<std::string_view, 4> kClasses = {"public", "internal", "confidential", "secret"};

// An empty class counts as "public" (0), "confidential" gives 2 and an unlisted word -1. Route
// then rejects a request with an unknown class, and skips a row whose max_class is unknown.
int rankOf(std::string_view cls) {
  if (cls.empty()) cls = "public";
  auto it = std::find(kClasses.begin(), kClasses.end(), cls);
  return it == kClasses.end() ? -1 : int(it - kClasses.begin());
}

std::string newRequestID() {
  static std::atomic<uint64_t> seq{0};
  return "gw-" + base::HexEncode(base::crypto::RandomBytes(6)) + "-" + std::to_string(seq++);
}

Row rowOf(const nlohmann::ordered_json& o) {
  Row r;
  // The key must exist before operator[] is used on a const object, and get would throw on another
  // type; a missing or non-string field becomes "".
  auto text = [&](const char* key) { return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : ""; };
  r.name = text("name");
  r.url = text("url");
  r.nodeID = text("node_id");
  r.engine = text("engine");
  r.relay = text("relay");
  r.maxClass = text("max_class");
  r.trust = text("trust");
  r.attestation = text("attestation");
  r.kind = text("kind");
  if (o.contains("tier") && o["tier"].is_number()) r.tier = o["tier"].get<int64_t>();
  if (o.contains("speed") && o["speed"].is_number()) r.speed = o["speed"].get<double>();
  if (o.contains("private") && o["private"].is_boolean()) r.isPrivate = o["private"].get<bool>();
  if (o.contains("serves") && o["serves"].is_object()) {
    for (auto& [alias, name] : o["serves"].items()) {
      if (name.is_string()) r.serves[alias] = name.get<std::string>();
    }
  }
  return r;
}

}  // namespace

Gateway::Gateway(std::string controllerURL, std::shared_ptr<base::http::Client> controller,
                 std::shared_ptr<base::http::Client> nodes, std::string gatewayID)
    : controllerURL_(std::move(controllerURL)),
      controller_(std::move(controller)),
      nodes_(std::move(nodes)),
      gatewayID_(std::move(gatewayID)) {
  while (!controllerURL_.empty() && controllerURL_.back() == '/') controllerURL_.pop_back();
}

base::Result<base::http::ClientResponse> Gateway::Call(const base::Context& ctx, std::string method, std::string path,
                                                       std::string body) {
  base::http::ClientRequest req;
  req.method = std::move(method);
  req.url = controllerURL_ + path;
  // Tested before the move below, after which the content of body can't be relied on.
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  return controller_->Do(ctx, std::move(req));
}

base::Result<std::vector<Row>> Gateway::Clusters(const base::Context& ctx) {
  auto resp = Call(ctx, "GET", std::string(gw::kClustersPath));
  if (!resp) return resp.error();
  // Read before the status check so the error can carry the answer's text; the limit passed is 64
  // MiB.
  auto body = resp->ReadAll(64 << 20);
  if (!body) return body.error();
  if (resp->status() != 200) return base::Error(std::to_string(resp->status()) + ": " + *body);
  auto doc = base::json::Parse(*body);
  if (!doc) return doc.error();
  if (!doc->is_array()) return base::Error("routing table is not a list");
  std::vector<Row> rows;
  for (const auto& o : *doc) {
    if (o.is_object()) rows.push_back(rowOf(o));
  }
  return rows;
}

base::Result<base::http::ClientResponse> Gateway::Send(const base::Context& ctx, const Row& row,
                                                       const NodeRequest& nr) {
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = row.url + nr.path;
  req.body = nr.body;
  req.header.Set("Content-Type", "application/json");
  req.header.Set(gw::kRequestID, nr.requestID.empty() ? newRequestID() : nr.requestID);
  const base::Time at = nr.at == base::Time{} ? base::SystemClock().Now() : nr.at;
  req.header.Set(gw::kRequestTime, at.RFC3339());
  if (!nr.dataClass.empty()) req.header.Set(gw::kDataClass, nr.dataClass);
  req.header.Set(gw::kGatewayID, gatewayID_);
  if (!nr.tenant.empty()) req.header.Set(gw::kTenant, nr.tenant);
  if (!nr.attestation.empty()) req.header.Set(gw::kAttestation, nr.attestation);
  return nodes_->Do(ctx, std::move(req));
}

std::optional<Row> Route(const std::vector<Row>& rows, const std::string& model, const std::string& dataClass) {
  const int need = rankOf(dataClass);
  std::optional<Row> best;
  for (const Row& r : rows) {
    // Keys are aliases and values catalog names, so a model asked for by name needs the scan of
    // the values.
    const bool serves = r.serves.count(model) != 0 ||
                        std::any_of(r.serves.begin(), r.serves.end(), [&](auto& kv) { return kv.second == model; });
    const int cleared = rankOf(r.maxClass);
    if (!serves || need < 0 || cleared < need) continue;
    // A lower tier wins whatever the speed, and speed decides only within a tier. Both comparisons
    // are strict, so on a full tie the earlier row stays.
    if (!best || r.tier < best->tier || (r.tier == best->tier && r.speed > best->speed)) best = r;
  }
  return best;
}

}  // namespace standin::gateway_upstream
