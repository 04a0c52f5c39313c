// Listing a Hugging Face repository of GGUF files and choosing the files of one model in
// one quantisation: a single file or a complete split set, plus a vision projector when
// the repository has one. Every chosen file must come with its SHA-256, since the pull
// checks each one.
//
//   auto tree = client::hfTree(ctx, http, "Qwen/Qwen3-8B-GGUF");
//   auto pick = client::pickGGUF(tree->files, "q8_0");
//   // pick->files: the model files in download order; pick->projector: optional
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/pull/hub_answer.h"

namespace client {

struct hfFile {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;  // lower-case hex, or empty when the listing gives none
};

struct hfListing {
  std::vector<hfFile> files;
  std::string base;  // the base address that answered
  std::string repo;  // the repository's name as the hub answered: the new one when it moved
};

// The bases to fetch a file from: the one whose listing answered (none: empty), then the
// others of the endpoints in their order.
std::vector<std::string> hfBaseOrder(const std::string& answered);

// Asks every base of the endpoints at once and takes the first whole listing: every page
// of it, under the repository's new name when it moved (said through `notice`, as is a
// wait the hub asks for); 20 s for each base, a wait the hub asked for not counted.
base::Result<hfListing> hfTree(const base::Context& ctx, base::http::Client& http, const std::string& repo,
                               const hubNotice& notice = nullptr);
// The files of a listing's body.
base::Result<std::vector<hfFile>> hfFilesFrom(std::string_view body);
// One base's listing of `repo` at `url`, its pages followed on the same origin (at most
// 50); `base` is left empty.
base::Result<hfListing> hfTreeFrom(const base::Context& ctx, base::http::Client& http, const std::string& url,
                                   const std::string& repo, const hubNotice& notice = nullptr);

// The quantisation label of a GGUF file name or path in upper case ("Q4_K_M"), or "latest".
std::string quantOf(std::string_view path);

struct ggufChoice {
  std::vector<hfFile> files;
  std::optional<hfFile> projector;
};
// `quant` may be empty: Q4_K_M, or the one model file the repository holds.
base::Result<ggufChoice> pickGGUF(const std::vector<hfFile>& listing, std::string_view quant);
base::Result<std::vector<hfFile>> splitSet(const std::vector<hfFile>& parts);

}  // namespace client
