// The roles a node has shown it can serve, and the hardware class that its accelerators
// fall into, for the node's capability report.
//
//   d.Roles = certifyRoles(d.Backends, d.Probed);       // from benchmarked builds only
//   auto [cls, facts] = classOf(d.Backends, readNvidia);  // "nvidia-ada", facts ...
//   auto more = specRoles(specs, m.Builds, m.Classes, d, now);  // the described engines' roles
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "fit/classes.h"
#include "fit/engine_spec.h"
#include "fit/manifest.h"
#include "garnock/records/records.h"

namespace garnock {

// From each "ok" backend with a benchmark result; the first backend to certify a role wins.
std::vector<RoleCert> certifyRoles(const std::vector<BackendStatus>& backends, base::Time at);

using nvidiaReader = std::function<std::vector<fit::HWFacts>()>;

// The class ID of the first facts entry, with every entry; "cpu" and none without facts.
// The reader (may be empty) is asked only when a CUDA device is listed.
std::pair<std::string, std::vector<fit::HWFacts>> classOf(const std::vector<BackendStatus>& backends,
                                                           const nvidiaReader& reader);

// The roles the described engines add: each role an engine lists that no certificate of
// `d` holds yet and that the class of the node's first facts entry (a CPU when it has
// none) allows in public, as "derived" with the engine's ID as runtime; engines in ID order.
std::vector<RoleCert> specRoles(const std::map<std::string, fit::EngineSpec>& specs,
                                const std::vector<fit::BuildSpec>& builds, const std::vector<fit::Class>& classes,
                                const Descriptor& d, base::Time at);

// The NVIDIA cards as nvidia-smi describes them; empty when it cannot tell.
std::vector<fit::HWFacts> readNvidia();

}  // namespace garnock
