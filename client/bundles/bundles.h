// Picture and video workflows for ComfyUI need several files from Hugging Face at once: a
// diffusion model in a quantisation that suits the computer's memory, a text encoder, VAEs,
// sometimes a LoRA, each in the model folder ComfyUI expects for its kind. A bundle is such
// a set under one short name.
//
//   auto got = client::resolveBundle("minimax-h3", totalRAM);
//   if (!got) return fail(got.error());
//   if (got->named) {
//     auto r = client::PullBundle(ctx, http, fetcher, dataDir + "/comfy-models", got->files, progress);
//   }
//
// Every download is checked against a SHA-256: the one a file carries, or else the one its
// repository declares for it (hub_digest.h); a file with neither is refused before any
// download. Pasted lists (bundle_list.h) give the same records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/fetch/fetch.h"

namespace base::http {
class Client;
}

namespace client {

struct bundleFile {
  std::string Repo{};    // "owner/name" on Hugging Face
  std::string File{};    // path inside the repository, "/" separated
  std::string Kind{};    // ComfyUI model folder: "diffusion_models", "text_encoders", "vae", "loras", ...
  std::string SHA256{};  // 64 lower-case hexadecimal characters; empty: the hub's is taken
  int64_t Size = 0;
  std::string Note{};  // shown before the download; set when a neighbouring file was taken

  friend bool operator==(const bundleFile&, const bundleFile&) = default;
};

struct bundleTier {
  int64_t MinRAM = 0;  // least total memory, in bytes, for which the tier is chosen
  std::vector<bundleFile> Files{};
};

struct bundleDef {
  std::string What{};
  std::vector<bundleTier> Tiers{};  // by decreasing MinRAM; the last has 0
  std::vector<bundleFile> Base{};
};

// The built-in bundles by name; tests may replace rows.
std::map<std::string, bundleDef>& bundleDefs();

struct bundleChoice {
  bool named = false;  // the text named a bundle; when false the caller tries other pulls
  std::vector<bundleFile> files{};
};

// "name" or "name:quant", trimmed and without regard to case. Without a quantisation the
// first tier whose MinRAM is at most `totalRAM` is taken.
base::Result<bundleChoice> resolveBundle(std::string_view text, int64_t totalRAM);

// root/models/<Kind>/<base name of File>.
std::string bundleDest(const std::string& root, const bundleFile& f);

// A file's base name, the bundle's bytes on disk so far, the bundle's bytes in all.
using bundleProgress = std::function<void(const std::string& name, int64_t done, int64_t total)>;

// Downloads the files of a bundle that are not on disk yet (a file is present when it has
// exactly its size), after checking that they fit with 1 GiB to spare and settling the
// digest of each (a refusal comes before any download). Resumes from ".part" files, and
// tries the base whose listing answered first, then the others of `hfBases`.
base::Result<void> PullBundle(const base::Context& ctx, base::http::Client& http, const Fetcher& fetcher,
                              const std::string& root, const std::vector<bundleFile>& files,
                              const bundleProgress& progress);

// "磁盘空间不够：还要下载 …，这里只剩 …".
base::Error fmtNeed(int64_t need, int64_t free);

// Bytes free on the volume where `path` would lie (its nearest existing parent), -1 when
// that cannot be told; tests replace it.
std::function<int64_t(const std::string& path)>& diskFreeAt();

// The part of a repository path after its last "/".
std::string bundleBaseName(std::string_view path);

}  // namespace client
