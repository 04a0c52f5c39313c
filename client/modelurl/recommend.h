// The recommendation behind the model-address card: every GGUF version of the pasted
// model's family on Hugging Face, planned on this computer, ranked into the best aligned
// version, the best de-aligned one and the rest.
//
//   client::urlResult res;
//   auto err = client::recommendForURL(ctx, http, "https://huggingface.co/Qwen/Qwen3-8B", machine, res);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/modelurl/hf_api.h"
#include "client/modelurl/pick.h"

namespace client {

// The texts of the first search batch for a base name.
std::vector<std::string> familySearches(const std::string& base);
// At most 7 aligned and then 7 de-aligned, at most 2 of one size each; sorted by downloads.
std::vector<hfInfo> selectCandidates(std::vector<hfInfo> found);
std::vector<hfInfo> familyCandidates(const base::Context& ctx, base::http::Client& http, const std::string& base,
                                     const std::string& leaveOut);

base::Result<void> recommendForURL(const base::Context& ctx, base::http::Client& http, const std::string& text,
                                   const fit::Machine& m, urlResult& res);

void rankPicks(urlResult& res, std::vector<std::shared_ptr<urlPick>> picks, const std::shared_ptr<urlPick>& submitted);

}  // namespace client
