// The built-in model library: named models that the client knows how to fetch, and the
// resolution of what a user typed for a pull (a library name, an Ollama reference or a
// Hugging Face reference) into a plan of downloads.
//
//   auto plan = client::resolvePull(ctx, http, "qwen3:8b");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/pull/hub_answer.h"
#include "client/pull/pull_plan.h"

namespace client {

struct libEntry {
  std::string Repo;  // owner/name on Hugging Face
  std::string File;
  // Of the published file. Empty: the download is checked against the digest Hugging Face
  // declares for it (hub_digest.h), and refused when it declares none.
  std::string SHA256;
  int64_t Size = 0;
  std::shared_ptr<const libEntry> MMProj{};  // the vision projector, in the same repository
  std::string What{};
};

// Keyed by lower-case name. Filled before the first reader; tests may replace rows.
std::map<std::string, libEntry>& libraryModels();

// `notice` hears what the hosts said on the way (a repository that moved, a wait they asked for).
base::Result<pullPlan> resolvePull(const base::Context& ctx, base::http::Client& http, std::string_view name,
                                   const hubNotice& notice = nullptr);

}  // namespace client
