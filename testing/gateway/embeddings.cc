/*
 * Makes one vector for each entry of "input" and can spoil the finished list in one of three ways
 * just before it is sent. IsEmbeddingsFault tells a caller which action names ServeEmbeddings
 * knows; an empty or unknown fault leaves the list whole.
 */
#include "testing/gateway/embeddings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "testing/engine/engine.h"

namespace standin::gateway {

bool IsEmbeddingsFault(std::string_view action) {
  return action == "reverse" || action == "drop" || action == "short";
}

void ServeEmbeddings(base::http::ResponseWriter& w, std::string_view body, std::string_view fault) {
  using nlohmann::json;
  auto doc = base::json::ParseLoose(body);
  if (!doc.is_object() || !doc.contains("input") || !doc["input"].is_array()) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(400);
    (void)w.Write(R"({"error":{"message":"input must be a list of texts"}})" "\n");
    return;
  }
  json data = json::array();
  const json& input = doc["input"];
  for (size_t i = 0; i < input.size(); ++i) {
    // An entry that is not a string is embedded as its JSON text: the number 7 gives the vector of
    // "7".
    const std::string text = input[i].is_string() ? input[i].get<std::string>() : input[i].dump();
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", standin::engine::EmbeddingOf(text)}});
  }
  if (fault == "reverse") std::reverse(data.begin(), data.end());
  // A single vector already has index 0, so this needs two or more.
  if (fault == "drop" && data.size() > 1) data.back()["index"] = 0;
  if (fault == "short" && !data.empty()) data.erase(data.end() - 1);
  json answer = {{"object", "list"}, {"data", data}, {"model", doc.value("model", "")},
                 {"usage", {{"prompt_tokens", body.size() / 4}, {"total_tokens", body.size() / 4}}}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(answer.dump() + "\n");
}

}  // namespace standin::gateway
