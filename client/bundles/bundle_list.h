// A file list pasted from a ComfyUI workflow's model page: free text that names Hugging Face
// repositories, the files to fetch from them and the ComfyUI folders they belong in. It
// becomes an ad-hoc bundle that PullBundle downloads.
//
//   auto files = client::parseBundleList(text);   // repositories, files and kinds
//   if (files) files = client::fillBundleList(ctx, http, *files);   // paths, digests, sizes
//   for (const auto& f : *files) if (!f.Note.empty()) show(f.Note);
//
// A line that names a repository makes it current for itself and the lines after it; a
// "models/<folder>" on a line names the folder of that line's files. A named file that the
// repository lacks is replaced by the nearest quantisation of the same model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/bundles/bundles.h"
#include "client/pull/hf_tree.h"

namespace client {

base::Result<std::vector<bundleFile>> parseBundleList(std::string_view text);

// The ComfyUI folder a file name suggests: "loras", "vae", "text_encoders" or "diffusion_models".
std::string guessKind(std::string_view path);

// Takes each file's exact path, digest and size from its repository's listing; a listed
// file without a digest is refused, as it could never be verified.
base::Result<std::vector<bundleFile>> fillBundleList(const base::Context& ctx, base::http::Client& http,
                                                     std::vector<bundleFile> files);

// The listing entry for `wanted`: the same path or base name, else a neighbouring
// quantisation of the same model name.
std::optional<hfFile> pickListed(const std::vector<hfFile>& listing, std::string_view wanted);

// For "Q5_0": Q5_K_M, Q5_K, Q5_K_S, Q5_0, Q5_1, then the same for Q4; labels that do not
// begin with "Q" have none.
std::vector<std::string> quantNeighbours(std::string_view label);

}  // namespace client
