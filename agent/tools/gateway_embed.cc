// The embedder of the search tool's meaning ranking, on the gateway's embeddings service.
#include <nlohmann/json.hpp>

#include "agent/tools/gateway_media.h"
#include "base/json.h"

namespace agent {

base::Result<std::vector<std::vector<float>>> GatewayMedia::Embed(const base::Context& ctx,
                                                                  const std::vector<std::string>& texts) {
  nlohmann::ordered_json input = nlohmann::ordered_json::array();
  for (const auto& t : texts) input.push_back(t);
  auto body = post(ctx, "/embeddings", nlohmann::ordered_json{{"model", "auto"}, {"input", std::move(input)}});
  if (!body) return body.error();

  std::vector<std::vector<float>> out(texts.size());
  auto parsed = base::json::Parse(*body);
  if (!parsed) return parsed.error().wrap("embedding reply");
  try {
    // Only looked into, never copied or written out, so no part of it is walked level by level.
    const nlohmann::ordered_json& doc = *parsed;
    const nlohmann::ordered_json none;
    if (!doc.is_object() && !doc.is_null()) throw std::runtime_error("the answer is not an object");
    const auto& data = doc.is_object() && doc.contains("data") ? doc["data"] : none;
    if (!data.is_null()) {
      for (const auto& item : data.get_ref<const nlohmann::ordered_json::array_t&>()) {
        if (!item.is_object() && !item.is_null()) throw std::runtime_error("an element of data is not an object");
        // An element or member that is missing or null reads as its zero value.
        const int64_t i = item.contains("index") && !item["index"].is_null() ? item["index"].get<int64_t>() : 0;
        std::vector<float> vec;
        if (item.contains("embedding") && !item["embedding"].is_null()) {
          for (const auto& x : item["embedding"].get_ref<const nlohmann::ordered_json::array_t&>()) vec.push_back(x.get<float>());
        }
        // A later element with the same index replaces an earlier one; others are ignored.
        if (i >= 0 && i < int64_t(texts.size())) out[size_t(i)] = std::move(vec);
      }
    }
  } catch (const std::exception& e) {
    return base::Error(e.what()).wrap("embedding reply");
  }
  for (const auto& v : out) {
    if (v.empty()) return base::Error("the embedding model left a text out");
  }
  return out;
}

}  // namespace agent
