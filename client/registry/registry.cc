/*
 * Turns a signed registry text into a checked Registry and builds the list of addresses to fetch
 * it from. VerifyRegistryAny decodes the document only after OpenSigned has returned its body,
 * then checks the serial, the runtimes and the optional parts in turn. The first failure rejects
 * the whole document, so a caller never gets a partly filled registry. The source list is plain
 * text work and asks nothing of the network.
 */
#include "client/registry/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/update/signed_doc.h"

namespace client {

void RuntimeAsset::ReadJSON(const base::json::Reader& r) {
  r.get("url", URL);
  r.get("sha256", SHA256);
  r.get("size", Size);
  r.get("mirrors", Mirrors);
}

void RuntimeBuild::ReadJSON(const base::json::Reader& r) {
  r.get("version", Version);
  r.get("assets", Assets);
}

namespace {

// The document as signed: the parts that fit's parsers check are kept as their bytes.
struct registryDoc {
  int64_t serial = 0;
  std::map<std::string, RuntimeBuild> runtimes;
  base::json::Raw builds, gpuClasses, engines, profiles;
  void ReadJSON(const base::json::Reader& r) {
    r.get("serial", serial);
    r.get("runtimes", runtimes);
    r.get("builds", builds);
    r.get("gpu_classes", gpuClasses);
    r.get("engines", engines);
    r.get("harness_profiles", profiles);
  }
};

// An empty or null list counts as absent.
bool listed(const base::json::Raw& raw) { return !raw.empty() && raw.bytes() != "null" && raw.bytes() != "[]"; }

// An empty map passes, but each entry present must be complete, since one bad entry fails the
// registry.
base::Result<void> checkRuntimes(const std::map<std::string, RuntimeBuild>& runtimes) {
  for (const auto& [key, b] : runtimes) {
    // A key has three pieces, as in llamacpp/linux/cpu; only their number is checked, not what
    // they say.
    if (base::Split(key, "/").size() != 3 || b.Version.empty() || b.Assets.empty()) {
      return base::Errorf("registry: entry {} is incomplete", base::Quote(key));
    }
    for (const RuntimeAsset& a : b.Assets) {
      // The hash is checked for its length alone, 64 characters. A size left out stays 0 and is
      // refused here.
      if (!a.URL.starts_with("https://") || a.SHA256.size() != 64 || a.Size <= 0) {
        return base::Errorf("registry: {} has an asset without an https address, hash or size", base::Quote(key));
      }
      for (const std::string& m : a.Mirrors) {
        if (!m.starts_with("https://")) return base::Errorf("registry: {} has a mirror that is not https", base::Quote(key));
      }
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Registry> VerifyRegistryAny(const std::vector<std::string>& pubs, std::string_view registryText,
                                         std::string_view signatureText) {
  auto body = OpenSigned(pubs, registryText, signatureText,
                         {.unreadable = "registry: unreadable",
                          .unreadableSignature = "registry: unreadable signature",
                          .notSigned = "registry: the signature is not a release key's"});
  if (!body) return body.error();

  registryDoc doc;
  if (auto ok = base::json::Decode(*body, doc); !ok) return ok.error();
  // The serial defaults to 0, so a document without one is refused like one with a negative
  // serial.
  if (doc.serial <= 0) return base::Error("registry: no serial");
  if (auto ok = checkRuntimes(doc.runtimes); !ok) return ok.error();

  Registry reg{.Serial = doc.serial, .Runtimes = std::move(doc.runtimes)};
  if (listed(doc.engines)) {
    // The raw list is put back under its key because the parser takes an object, not a bare list.
    auto engines = fit::ParseEngineSpecs("{\"engines\":" + doc.engines.bytes() + "}");
    if (!engines) return engines.error().wrap("registry");
    reg.Engines = std::move(*engines);
  }
  if (listed(doc.profiles)) {
    auto profiles = parseProfiles(doc.profiles.bytes());
    if (!profiles) return profiles.error().wrap("registry: harness profiles");
    for (size_t i = 0; i < profiles->size(); ++i) {
      // The index in the message counts from 0, in the order of the document.
      if (auto ok = checkSigned((*profiles)[i]); !ok) {
        return base::Wrapf(ok.error(), "registry: harness profile {}: {}", i, ok.error().message());
      }
    }
    reg.HarnessProfiles = std::move(*profiles);
  }
  if (listed(doc.gpuClasses)) {
    // Missing builds become an empty list to keep the joined text valid JSON. Builds without GPU
    // classes are not parsed at all.
    const std::string builds = listed(doc.builds) ? doc.builds.bytes() : "[]";
    auto m = fit::ParseManifest("{\"builds\":" + builds + ",\"gpu_classes\":" + doc.gpuClasses.bytes() + "}");
    if (!m) return m.error().wrap("registry");
    reg.Classes = std::move(*m);
  }
  return reg;
}

std::vector<std::string> RegistrySources(std::string_view envList, const std::vector<std::string>& bases) {
  std::vector<std::string> all;
  for (std::string_view e : base::Split(envList, ",")) {
    e = base::TrimSpace(e);
    if (e.starts_with("https://")) all.emplace_back(e);
  }
  for (std::string_view b : bases) {
    while (b.ends_with("/")) b.remove_suffix(1);
    if (!b.empty()) all.push_back(std::string(b) + "/client/registry.json");
  }
  for (const std::string& s : builtinRegistrySources()) all.push_back(s);
  std::vector<std::string> out;
  for (std::string& s : all) {
    // The first occurrence wins, so an address in the environment list keeps its early place even
    // if it is also built in.
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// For example " a, ,b" gives a and b: the blank piece is dropped after trimming.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view s : base::Split(text, ",")) {
    s = base::TrimSpace(s);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

}  // namespace client
