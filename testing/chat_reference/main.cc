// chat_reference: the node's and the client's own answers to what the chat page computes
// for itself, as a program, so that the page's scripts can be held to the same bytes. For
// each line on its input it prints one line:
//   {"claims":{…}}            -> {"canonical":<base64 of attestation::Claims::Canonical>}
//   {"challenge":…,"bits":n}  -> {"nonce":<client::solveTrial's nonce>}
// or {"error":…}. It ends with its input.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "attestation/claims.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "client/platform/trial.h"

namespace {

nlohmann::ordered_json answer(const std::string& line) {
  auto in = base::json::ParseLoose(line);
  if (in.is_object() && in.contains("claims")) {
    attestation::Claims claims;
    if (auto ok = base::json::Decode(in["claims"].dump(), claims); !ok) {
      return nlohmann::ordered_json{{"error", ok.error().message()}};
    }
    // Base64, so the bytes come back exactly and not through a second round of escaping.
    return nlohmann::ordered_json{{"canonical", base::Base64Encode(claims.Canonical())}};
  }
  if (in.is_object() && in["challenge"].is_string() && in["bits"].is_number_integer()) {
    auto nonce = client::solveTrial(base::Background(), in["challenge"].get<std::string>(), in["bits"].get<int>());
    if (!nonce) return nlohmann::ordered_json{{"error", nonce.error().message()}};
    return nlohmann::ordered_json{{"nonce", *nonce}};
  }
  return nlohmann::ordered_json{{"error", "want {\"claims\"} or {\"challenge\",\"bits\"}"}};
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << base::json::Canonical(answer(line)) << std::endl;
  }
  return 0;
}
