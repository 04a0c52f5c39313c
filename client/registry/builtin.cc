// The deployment values of the registry, set by the build: TEMBRA_REGISTRY_SOURCES (two
// addresses separated by a comma) and TEMBRA_RELEASE_KEYS (two Base64 keys). Their
// defaults are empty, which yields no store.
#include "base/strings.h"
#include "client/registry/registry.h"

namespace client {

std::vector<std::string> builtinRegistrySources() {
  std::vector<std::string> out;
  for (std::string_view s : base::Split(TEMBRA_REGISTRY_SOURCES, ",")) {
    s = base::TrimSpace(s);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

std::string_view builtinReleaseKeys() { return TEMBRA_RELEASE_KEYS; }

}  // namespace client
