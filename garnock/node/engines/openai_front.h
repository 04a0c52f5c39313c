// What the node's picture and video fronts share (the stable-diffusion.cpp and ComfyUI
// fronts): the request records, the seed rule, the "WxH" size text and the OpenAI error body.
//
//   uint64_t seed = randomSeed(req.seed);              // never above 2^53 - 1
//   if (!parseSize("832x480", w, h)) ...
//   openAIErr(w, 400, "prompt is required");           // {"error":{"message":..,"type":..}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/http/handler.h"
#include "base/json.h"

namespace garnock {

// The OpenAI-style picture and video requests; other keys are ignored.
struct ImageRequest {
  std::string Model{};             // "model"
  std::string Prompt{};            // "prompt"
  int64_t N = 0;                   // "n"
  std::string Size{};              // "size"
  std::optional<int64_t> Seed{};   // "seed": 0 is a seed
  int64_t Steps = 0;               // "steps"
  void ReadJSON(const base::json::Reader& r);
};

struct VideoRequest {
  std::string Model{};             // "model"
  std::string Prompt{};            // "prompt"
  double Seconds = 0;              // "seconds"
  std::string Size{};              // "size"
  std::optional<int64_t> Seed{};   // "seed"
  int64_t Steps = 0;               // "steps"
  void ReadJSON(const base::json::Reader& r);
};

// The given seed's low 53 bits, or 53 random bits from the secure source; 53 bits keep the
// seed exact in the double that JSON readers of the workflow hold it in.
uint64_t randomSeed(std::optional<int64_t> seed);

// Splits at the first "x" into two decimal integers; false unless both sides read.
bool parseSize(std::string_view size, int64_t& width, int64_t& height);

// "Content-Type: application/json", `status`, and {"error":{"message":..,
// "type":"invalid_request_error"}} with a line feed, whatever the status.
void openAIErr(base::http::ResponseWriter& w, int status, std::string_view message);

// A successful JSON answer of a front: compact, with a line feed, status 200.
void writeFrontJSON(base::http::ResponseWriter& w, const nlohmann::ordered_json& value);

}  // namespace garnock
