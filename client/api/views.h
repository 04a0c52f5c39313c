// The local models as the model API lists them: OpenAI-style entries, the running engine
// processes in Ollama's form, and a model's Ollama "details" and capabilities. Every view
// names a model by its listed name (see Router::listedName). Nothing here fails: what
// cannot be read is shown as absent or empty.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "client/api/router.h"

namespace client {

// One entry per local model in the runner's order: "id", "object", "owned_by", "local",
// "ready" (the engine is installed), "size", "source", and "sha256", "tps" and "slow"
// when they are known.
nlohmann::ordered_json localEntries(Router& router, const Catalog& cat);
// The running engine processes of still-listed models.
nlohmann::ordered_json localLoaded(Router& router);
nlohmann::ordered_json localDetails(const LocalModel& m);
nlohmann::ordered_json localCapabilities(const LocalModel& m);

}  // namespace client
