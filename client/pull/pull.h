// Bringing a model onto this computer by name: resolve it, download every file with
// resume and digest checks (or reuse an identical file already here), make sure the local
// engine is installed and record the model in "pulled.json". Progress goes out in the
// status words Ollama clients know: "pulling manifest", "pulling <12 hex>", "verifying
// sha256 digest", "writing manifest", "success".
//
//   client::Fetcher f = client::NewPullFetcher();
//   auto model = client::Pull(runner, ctx, f, "qwen3:8b",
//                             [](const std::string& status, int64_t done, int64_t total) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/engines/local_runner.h"
#include "client/fetch/fetch.h"
#include "client/pull/pull_plan.h"

namespace client {

// A status text with the bytes done and expected (0 and 0 for a plain status step).
using PullProgress = std::function<void(const std::string& status, int64_t completed, int64_t total)>;

// A fetcher for one pull, its HTTP client made from `endpointsForPulls().client`.
Fetcher NewPullFetcher();

// An error that wraps ErrUnknownModel is about the name itself.
base::Result<LocalModel> Pull(LocalRunner& runner, const base::Context& ctx, Fetcher& f, std::string_view name,
                              const PullProgress& progress);

}  // namespace client
