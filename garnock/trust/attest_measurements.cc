// The operators' allow-list of software measurements. Every change is first published to
// the transparency log (when one is set), so the log shows each image that was allowed or
// revoked, and the change goes ahead only when the log took it.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kMeasurementBodyLimit = 4096;

struct measurementRequest {
  std::string Name{};
  void ReadJSON(const base::json::Reader& r) { r.get("name", Name); }
};

// The path's hash in the lower case the list is keyed by.
std::string hashOf(base::http::Request& r) {
  std::string h = r.PathValue("hash");
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return h;
}

std::string callerOf(base::http::Request& r) {
  auto peer = pki::PeerFromState(r.tls());
  return peer ? peer->ID : "";
}

// The log's refusal as the operator sees it.
void logRefused(base::http::ResponseWriter& w, const base::Error& err) {
  base::http::WriteError(w, "the transparency log did not take it: " + err.message(), 502);
}

}  // namespace

void Controller::putMeasurement(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string hash = hashOf(r);
  measurementRequest req;
  auto body = r.ReadBody(kMeasurementBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (hash.size() < 32 || hash.size() > 128 || !base::HexDecode(hash) || !body || !base::json::Decode(*body, req) ||
      req.Name.empty()) {
    return base::http::WriteError(w, "need a hex hash and a name", 400);
  }
  if (Publish) {
    if (auto ok = Publish("measurement-allow", req.Name, hash); !ok) return logRefused(w, ok.error());
  }
  {
    std::lock_guard lock(mu);
    measurements[hash] = Measurement{.Name = req.Name, .Added = Now()};
    (void)saveLocked();
  }
  base::log::Info("measurement allowed", {{"hash", hash}, {"name", req.Name}, {"by", callerOf(r)}});
  w.WriteHeader(204);
}

void Controller::revokeMeasurement(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string hash = hashOf(r);
  // Looked up before publishing, so the log never records the revocation of an image that
  // was never allowed. Entries are never deleted, so it is still there after the log.
  {
    std::lock_guard lock(mu);
    if (!measurements.count(hash)) return base::http::WriteError(w, "unknown measurement", 404);
  }
  if (Publish) {
    if (auto ok = Publish("measurement-revoke", "", hash); !ok) return logRefused(w, ok.error());
  }
  int64_t ended = 0;
  std::string answer;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    auto m = measurements.find(hash);
    if (m == measurements.end()) return base::http::WriteError(w, "unknown measurement", 404);
    m->second.Revoked = "revoked " + now.Truncate(base::kSecond).RFC3339();
    for (const auto& [node, ref] : attestCur) {
      auto rec = attestRefs.find(ref);
      if (rec != attestRefs.end() && rec->second.Claims.Measurement == hash &&
          revokeAttestLocked(node, "measurement revoked", now)) {
        ++ended;
      }
    }
    lapseAttestationsLocked(now);
    (void)saveLocked();
    nlohmann::ordered_json out;
    out["tokens_ended"] = ended;
    answer = encodeJSONResp(out);
  }
  base::log::Warn("measurement revoked", {{"hash", hash}, {"tokens_ended", ended}, {"by", callerOf(r)}});
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
