// Model references as people paste them (Hugging Face pages and references, Ollama pages,
// registry addresses and command lines), and the Ollama side: registry manifests, pulls
// straight from the registry, the pull count of a model page, and the GGUF header of a
// remote file read from its first 32 MiB.
//
//   auto ref = client::parseModelRef("ollama run qwen3:8b");  // ollama, library/qwen3, 8b
//   bool isOllama = false;
//   auto plan = client::resolveOllama(ctx, http, "ollama.com/library/qwen3:8b", isOllama);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/pull/pull_plan.h"
#include "fit/gguf.h"

namespace client {

struct modelRef {
  std::string Source;  // "hf" or "ollama"
  std::string Repo;    // owner/name: as written for "hf", lower case for "ollama"
  std::string Quant;   // "hf": the label in upper case, or empty
  std::string Tag;     // "ollama": lower case, "latest" when none was given
  bool operator==(const modelRef&) const = default;
};

base::Result<modelRef> parseModelRef(std::string_view text);
modelRef olRef(std::string_view owner, std::string_view name, std::string_view tag);

struct olLayer {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
};
struct olManifest {
  olLayer model;
  std::optional<olLayer> projector;
};
// The model and projector layers of a registry manifest's body.
base::Result<olManifest> olManifestFrom(std::string_view body, const std::string& repo, const std::string& tag);
base::Result<olManifest> olManifestOf(const base::Context& ctx, base::http::Client& http, const std::string& repo,
                                      const std::string& tag);

// A plan that downloads the model's blobs from the registry. `recognised` says whether
// `name` was an Ollama reference at all; when not, the plan is empty and there is no error.
base::Result<pullPlan> resolveOllama(const base::Context& ctx, base::http::Client& http, std::string_view name,
                                     bool& recognised);

// The pull count shown on the model page; 0 when it cannot be read.
int64_t olPulls(const base::Context& ctx, base::http::Client& http, const std::string& repo);

base::Result<fit::Meta> ggufHead(const base::Context& ctx, base::http::Client& http, const std::string& url);

}  // namespace client
