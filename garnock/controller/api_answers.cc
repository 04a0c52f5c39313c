#include "garnock/controller/api_answers.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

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

base::Result<void> readEnvelope(base::http::Request& r, pki::Envelope& out) {
  auto body = r.ReadBody(kEnvelopeLimit);
  if (!body) return body.error();
  return base::json::Decode(*body, out);
}

}  // namespace garnock
