// One served request as the gateway reports it to POST /v1/usage, in batches. The
// gateway's certificate vouches for the batch; a record carries no proof of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

struct Usage {
  std::string RequestID{};              // "request_id"
  std::string Tenant{};                 // "tenant"
  std::string Model{};                  // "model"
  int64_t InputTokens = 0;              // "input_tokens", omitted
  int64_t OutputTokens = 0;             // "output_tokens", omitted
  int64_t Images = 0;                   // "images", omitted
  double VideoSeconds = 0;              // "video_seconds", omitted
  double AudioSeconds = 0;              // "audio_seconds", omitted
  std::optional<int64_t> CachedTokens{};  // "cached_tokens", omitted when absent
  double Fixed = 0;                     // "fixed", omitted
  bool Prepaid = false;                 // "prepaid", omitted
  std::string NodeID{};                 // "node_id", omitted
  std::string KeyID{};                  // "key_id", omitted
  std::string DataClass{};              // "data_class", omitted
  std::string Attestation{};            // "attestation", omitted
  base::Time At{};                      // "at", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace garnock
