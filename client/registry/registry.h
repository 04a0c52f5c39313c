// The signed client registry: a JSON document that the service publishes and signs with
// one of its two release keys. It names per runtime, operating system and engine class the
// build to install, and may carry GPU classes, described engines and harness profiles.
//
//   auto store = client::NewRegistryStore(client::RegistrySources(env, {gateway}), keyText, dataDir);
//   if (auto r = client::Refresh(store.get(), ctx); !r) log(r.error());
//   auto [version, assets, found] = client::Lookup(store.get(), "llamacpp", "linux", "cpu");
//
// The store keeps the verified registry with the highest serial and never goes back to an
// older one; "registry.json" in the data folder holds the exact signed bytes, so the next
// start uses it without the network. A build without real release keys has no store, and
// the engine installs then use their built-in builds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "client/harness/harness_profile.h"
#include "fit/engine_spec.h"
#include "fit/manifest.h"

namespace client {

struct RuntimeAsset {
  std::string URL{};
  std::string SHA256{};
  int64_t Size = 0;
  std::vector<std::string> Mirrors{};
  void ReadJSON(const base::json::Reader& r);
};

struct RuntimeBuild {
  std::string Version{};
  std::vector<RuntimeAsset> Assets{};
  void ReadJSON(const base::json::Reader& r);
};

struct Registry {
  int64_t Serial = 0;
  // "runtime/os/class" → build
  std::map<std::string, RuntimeBuild> Runtimes{};
  // "builds" and "gpu_classes", parsed and checked; no classes when it carries none.
  fit::Manifest Classes{};
  std::map<std::string, fit::EngineSpec> Engines{};
  std::vector<HarnessProfile> HarnessProfiles{};
};

// Decodes one signed document ("registry" and "signature", both standard Base64), checks
// the signature against the keys in order and the content, and returns the registry.
base::Result<Registry> VerifyRegistryAny(const std::vector<std::string>& pubs, std::string_view registryText,
                                         std::string_view signatureText);

// The sources in order: the https entries of the comma-separated environment list, then
// each base address with "/client/registry.json", then the built-in ones; no repeats.
std::vector<std::string> RegistrySources(std::string_view envList, const std::vector<std::string>& bases);

// The built-in sources and release keys of this build (build settings).
std::vector<std::string> builtinRegistrySources();
std::string_view builtinReleaseKeys();
// The base addresses of the update sites, the first one first; their manifests lie at
// paths of their own below them.
std::vector<std::string> builtinUpdateSites();
// The trust anchors (PEM) of the updaters' connections; empty: the system's.
std::string builtinUpdateRoots();
// The trimmed, non-empty pieces of a comma-separated list.
std::vector<std::string> splitList(std::string_view text);

class RegistryStore {
 public:
  std::vector<std::string> URLs;
  std::vector<std::string> Pubs;
  std::string Path;  // the data folder's "registry.json"
  // How requests go out; every request carries a 30-second time-out. Start-up puts the
  // Tor switch here; by default a plain client of the store's own.
  base::http::RoundTripFunc Transport;

  // The verified registry of "registry.json", or none (silently) when it is missing or
  // does not verify; a verified one puts its GPU classes in force.
  std::shared_ptr<const Registry> load() const;
  // The held registry, loading the saved one while none is held.
  std::shared_ptr<const Registry> current();
  // Fetches every source and adopts the best verified registry.
  base::Result<void> Refresh(const base::Context& ctx);
  // One source: the body exactly as received and its registry.
  base::Result<std::pair<std::string, Registry>> fetch(const base::Context& ctx, const std::string& url) const;

 private:
  std::mutex mu_;
  std::shared_ptr<const Registry> cur_;  // guarded by mu_
};

// None when the key text yields no key.
std::shared_ptr<RegistryStore> NewRegistryStore(std::vector<std::string> sources, std::string_view keyText,
                                                const std::string& dataDir);

struct RegistryBuild {
  std::string Version{};
  std::vector<RuntimeAsset> Assets{};
  bool Found = false;
};

// These accept an absent store: nothing is found, a refresh does nothing and succeeds,
// and there are no profiles.
RegistryBuild Lookup(RegistryStore* s, std::string_view runtime, std::string_view os, std::string_view cls);
base::Result<void> Refresh(RegistryStore* s, const base::Context& ctx);
std::vector<HarnessProfile> HarnessProfiles(RegistryStore* s);

}  // namespace client
