/*
 * Turns handler results into HTTP answers and reads signed envelopes from requests. The plain and
 * the signed answers both end in writeJSONResp, so they share one encoding and one content type.
 */
#include "garnock/controller/api_answers.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "garnock/records/signed_list.h"
#include "pki/ca.h"

namespace garnock {

std::string encodeJSONResp(const nlohmann::ordered_json& value) {
  std::string out = base::json::Canonical(value);
  out.push_back('\n');
  return out;
}

void writeEncodedJSON(base::http::ResponseWriter& w, std::string_view answer) {
  w.header().Set("Content-Type", "application/json");
  (void)w.Write(answer);
}

void writeJSONResp(base::http::ResponseWriter& w, const nlohmann::ordered_json& value) {
  writeEncodedJSON(w, encodeJSONResp(value));
}

// The signature covers exactly the bytes of `Body`, so the body must not change after signing.
void writeSigned(base::http::ResponseWriter& w, const pki::CA* ca, std::string body) {
  SignedRelayList env{.Body = std::move(body)};
  if (ca != nullptr) {
    auto sig = ca->SignChained(env.Body);
    if (!sig) return base::http::WriteError(w, sig.error().message(), 500);
    env.Signature = std::move(sig->signature);
    env.Chain = std::move(sig->chain);
  }
  writeJSONResp(w, env.ToJSON());
}

// The read error is returned unchanged, so that refusedTooLarge can recognise a body over the
// limit.
base::Result<void> readEnvelope(base::http::Request& r, pki::Envelope& out) {
  auto body = r.ReadBody(kEnvelopeLimit);
  if (!body) return body.error();
  return base::json::Decode(*body, out);
}

}  // namespace garnock
