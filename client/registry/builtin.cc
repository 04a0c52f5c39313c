// The deployment values of the client, set by the build: TEMBRA_REGISTRY_SOURCES (two
// addresses separated by a comma), TEMBRA_RELEASE_KEYS (two Base64 keys) and
// TEMBRA_UPDATE_SITES (the two update sites' base addresses, comma-separated). Their
// defaults are empty, which yields no registry store and no updaters.
//
// This is the one file in which the test build of the core (core/test_build) differs.
#include "client/registry/registry.h"

namespace client {

std::vector<std::string> builtinRegistrySources() { return splitList(TEMBRA_REGISTRY_SOURCES); }

std::string_view builtinReleaseKeys() { return TEMBRA_RELEASE_KEYS; }

std::vector<std::string> builtinUpdateSites() { return splitList(TEMBRA_UPDATE_SITES); }

std::string builtinUpdateRoots() { return ""; }

}  // namespace client
