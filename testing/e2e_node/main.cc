// e2e_node: the node's end of end-to-end requests as a program, so that the chat page's
// sealing can be checked against the node's own code. It makes an X25519 key and prints
// {"pub":{"kem","key"}} as its first line; then, for each line
// {"envelope":{…},"model":…,"path":…,"chunks":[…]} on its input, it opens the envelope and
// prints {"body":…,"stream":<base64 of the answer frames, the last chunk final>} or
// {"error":…}. It ends with its input.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "e2e/envelope.h"
#include "e2e/keys.h"

namespace {

nlohmann::ordered_json answer(const e2e::PrivateKey& key, const std::string& line) {
  auto in = base::json::ParseLoose(line);
  if (!in.is_object() || !in["envelope"].is_object() || !in["model"].is_string() || !in["path"].is_string() ||
      !in["chunks"].is_array()) {
    return nlohmann::ordered_json{{"error", "want {\"envelope\",\"model\",\"path\",\"chunks\"}"}};
  }
  e2e::Envelope env;
  if (auto ok = base::json::Decode(in["envelope"].dump(), env); !ok) {
    return nlohmann::ordered_json{{"error", ok.error().message()}};
  }
  auto opened = key.OpenRequest(in["model"].get<std::string>(), in["path"].get<std::string>(), env);
  if (!opened) return nlohmann::ordered_json{{"error", opened.error().message()}};
  std::string stream;
  const auto& chunks = in["chunks"];
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto frame = opened->sealer.Seal(chunks[i].get<std::string>(), i + 1 == chunks.size());
    if (!frame) return nlohmann::ordered_json{{"error", frame.error().message()}};
    stream += *frame;
  }
  return nlohmann::ordered_json{{"body", opened->body}, {"stream", base::Base64Encode(stream)}};
}

}  // namespace

int main() {
  auto made = e2e::GenerateKey(0x20);
  if (!made) {
    std::cerr << "e2e_node: " << made.error().message() << "\n";
    return 1;
  }
  // Canonical writes the key's bytes in base64, as the page reads them.
  std::cout << base::json::Canonical({{"pub", made->pub.ToJSON()}}) << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << base::json::Canonical(answer(made->priv, line)) << std::endl;
  }
  return 0;
}
