// The deployment values of the core's test build, which tests copy into the install
// folders they make: the release keys, the update sites and one more trusted authority
// come from TEMBRA_TEST_RELEASE_KEYS, TEMBRA_TEST_UPDATE_SITES and TEMBRA_TEST_ROOTS (a
// PEM file), so that a test can serve signed releases from a stand-in of its own. The
// registry's sources are the real build's. TEMBRA_TEST_MODEL_HOSTS names one https
// stand-in for every model host (pulls, model addresses and browsing), trusted through
// TEMBRA_TEST_ROOTS. TEMBRA_TEST_PLAIN_DOWNLOADS names a plain file host, which declares
// no digests, as the source of the reference model and the speech models, as a registry
// naming such a host would. This build is never installed.
#include <cstdlib>

#include "base/fs.h"
#include "client/install/install.h"
#include "client/pull/endpoints.h"
#include "client/registry/registry.h"
#include "client/speech/speech_kit.h"

namespace client {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Set before main runs, as the endpoints are fixed for a run.
[[maybe_unused]] const bool modelHostsSet = [] {
  const std::string hosts = env("TEMBRA_TEST_MODEL_HOSTS");
  if (hosts.empty()) return false;
  pullEndpoints& e = endpointsForPulls();
  e.hfBases = {hosts, hosts};
  e.ollamaRegistryBase = hosts;
  e.ollamaSiteBase = hosts;
  if (const std::string roots = env("TEMBRA_TEST_ROOTS"); !roots.empty()) {
    base::http::TLSClientConfig tls;
    tls.rootsPEM = base::fs::ReadFile(roots).value_or("");
    e.client.tls = tls;
  }
  return true;
}();

[[maybe_unused]] const bool plainDownloadsSet = [] {
  const std::string host = env("TEMBRA_TEST_PLAIN_DOWNLOADS");
  if (host.empty()) return false;
  auto plain = [&host](asset& a) {
    a.URL = host + a.URL.substr(a.URL.rfind('/'));
    a.SHA256.clear();
    a.Mirrors.clear();
  };
  plain(refModelAsset());
  for (speechKind& k : speechKinds()) plain(k.Model);
  return true;
}();

}  // namespace

std::vector<std::string> builtinRegistrySources() { return splitList(TEMBRA_REGISTRY_SOURCES); }

std::string_view builtinReleaseKeys() {
  static const std::string keys = env("TEMBRA_TEST_RELEASE_KEYS");
  return keys;
}

std::vector<std::string> builtinUpdateSites() { return splitList(env("TEMBRA_TEST_UPDATE_SITES")); }

std::string builtinUpdateRoots() {
  const std::string extra = env("TEMBRA_TEST_ROOTS");
  if (extra.empty()) return "";
  // Besides the system's authorities, not instead of them.
  return base::fs::ReadFile("/etc/ssl/certs/ca-certificates.crt").value_or("") + "\n" +
         base::fs::ReadFile(extra).value_or("");
}

}  // namespace client
