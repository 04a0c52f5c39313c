// The Hugging Face models API as model-address identification uses it: JSON requests that
// race Hugging Face's origin against its mirror, the model search, and the versions of one
// GGUF repository as planner models, all planned from one header read.
//
//   auto found = client::hfSearch(ctx, http, "Qwen3");
//   auto versions = client::hfRepoModels(ctx, http, "Qwen/Qwen3-8B-GGUF");
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "fit/model.h"

namespace client {

struct hfInfo {
  std::string ID;
  int64_t Downloads = 0;
  std::vector<std::string> Tags{};
};
// A row of a search answer; the browsing lists read the extra keys.
struct hfListed : hfInfo {
  int64_t Likes = 0;
  std::string Pipeline{};
  std::string Created{};
};

// `decode` reads the answer into the caller's record and says whether it could. The first
// base whose answer decodes wins; 20 s in all.
base::Result<void> hfGetJSON(const base::Context& ctx, base::http::Client& http, const std::string& path,
                             const std::function<bool(const nlohmann::json&)>& decode);

base::Result<hfInfo> hfModelInfo(const base::Context& ctx, base::http::Client& http, const std::string& repo);
std::vector<hfListed> hfListedOf(const nlohmann::json& rows);
// `s` escaped as a query value, spaces as "+".
std::string queryValue(std::string_view s);
// Most downloaded first, GGUF repositories only, 40 at most.
base::Result<std::vector<hfInfo>> hfSearch(const base::Context& ctx, base::http::Client& http, const std::string& text);

base::Result<std::vector<fit::Model>> hfRepoModels(const base::Context& ctx, base::http::Client& http,
                                                   const std::string& repo);
// The label a model's versions are known by: its file's, or the header's file type for a
// file without one.
std::string modelQuant(const fit::Model& m);

}  // namespace client
