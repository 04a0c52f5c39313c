// The probes of the picture engines a node may be given besides llama.cpp builds: a
// stable-diffusion.cpp folder ("sdcpp:" engines) and a running ComfyUI ("http://" engines).
// Each answers a BackendStatus of its kind and never fails as a whole.
//
//   BackendStatus sd = probeSD("sd", "/opt/sdcpp");
//   BackendStatus comfy = probeComfy(ctx, "comfy", "http://127.0.0.1:8188");
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "garnock/records/records.h"

namespace garnock {

BackendStatus probeSD(const std::string& name, const std::string& dir);

BackendStatus probeComfy(const base::Context& ctx, const std::string& name, const std::string& base);

// GET of `url` decoded as JSON into `out` (at most 16 MiB); any status but 200 is the error
// "URL: 404 Not Found".
base::Result<void> getJSON(const base::Context& ctx, base::http::Client& client, const std::string& url,
                           nlohmann::ordered_json& out);

}  // namespace garnock
