// For update tests: a signed release manifest as an update feed serves it, built from a
// test key pair, a version and the files it names (name to bytes), with the optional
// members a release may carry. The files are put on a FileServer under "/file/<dir>/",
// and the manifest under the path a client asks for.
//
//   standin::ReleaseKey key;
//   standin::Release rel{.version = "0.2.0", .files = {{"tembramesh-core", bytes}}};
//   standin::serveRelease(srv, "client/core/latest.json", rel, key, "core-0.2.0");
//   updater fetches srv.url("/file/client/core/latest.json") and trusts key.publicText()
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "testing/fileserver/fileserver.h"

namespace standin {

// A fresh Ed25519 key pair standing in for a release key.
struct ReleaseKey {
  std::string secret = base::crypto::Ed25519GenerateKey();
  // The public key as a client's key text holds it: standard Base64.
  std::string publicText() const { return base::Base64Encode(base::crypto::Ed25519PublicOf(secret)); }
};

struct ReleaseFileSpec {
  std::string name;
  std::string bytes;
  // Empty: the file's address on the server the release is put on.
  std::string url{};
  std::vector<std::string> mirrors{};
};

struct Release {
  std::string version;
  std::vector<ReleaseFileSpec> files{};
  std::string notes{};
  std::optional<int64_t> rolloutPct{};
  std::optional<std::vector<std::string>> mirrors{};
  std::optional<std::vector<std::string>> endpoints{};
  std::optional<std::map<std::string, std::vector<std::string>>> onions{};
  // The "successor" member as it stands in the release.
  std::optional<nlohmann::json> successor{};
  // The key of the files in "files".
  std::string buildKey = "linux/amd64";
};

// The release's JSON text; a file without its own address is at `fileBase` + "/" + name.
inline std::string releaseText(const Release& rel, const std::string& fileBase) {
  nlohmann::json files = nlohmann::json::array();
  for (const ReleaseFileSpec& f : rel.files) {
    nlohmann::json e = {{"name", f.name},
                        {"url", f.url.empty() ? fileBase + "/" + f.name : f.url},
                        {"sha256", base::HexEncode(base::crypto::SHA256(f.bytes))},
                        {"size", f.bytes.size()}};
    if (!f.mirrors.empty()) e["mirrors"] = f.mirrors;
    files.push_back(e);
  }
  nlohmann::json j = {{"version", rel.version}, {"files", {{rel.buildKey, files}}}};
  if (!rel.notes.empty()) j["notes"] = rel.notes;
  if (rel.rolloutPct) j["rollout_pct"] = *rel.rolloutPct;
  if (rel.mirrors) j["mirrors"] = *rel.mirrors;
  if (rel.endpoints) j["endpoints"] = *rel.endpoints;
  if (rel.onions) j["onions"] = *rel.onions;
  if (rel.successor) j["successor"] = *rel.successor;
  return j.dump();
}

// The served document: the text in standard Base64 and the key's signature over it.
inline std::string signedManifest(const std::string& text, const ReleaseKey& key) {
  return nlohmann::json{{"release", base::Base64Encode(text)},
                        {"signature", base::Base64Encode(*base::crypto::Ed25519Sign(key.secret, text))}}
      .dump();
}

// Puts the release's files under "/file/<dir>/<name>" and its signed manifest under
// "/file/<manifest>".
inline void serveRelease(FileServer& srv, const std::string& manifest, const Release& rel, const ReleaseKey& key,
                         const std::string& dir) {
  for (const ReleaseFileSpec& f : rel.files) srv.put(dir + "/" + f.name, f.bytes);
  srv.put(manifest, signedManifest(releaseText(rel, srv.url("/file/" + dir)), key));
}

// The version `steps` releases after `version` (its last number raised by that many), so
// that a feed offers something newer, or less new, than the build under test whatever
// the product's version is: versionAfter("0.4.31", 2) is "0.4.33".
inline std::string versionAfter(const std::string& version, int steps) {
  const size_t dot = version.rfind('.') + 1;  // npos + 1 is 0: a version of one number
  return version.substr(0, dot) + std::to_string(std::stoll(version.substr(dot)) + steps);
}

// A client for the manifests and downloads of an updater under test, which trusts the
// server's fresh authority.
inline std::shared_ptr<base::http::Client> trustingClient(const FileServer& srv) {
  return std::make_shared<base::http::Client>(base::http::ClientOptions{
      .timeout = base::kSecond * 30, .tls = base::http::TLSClientConfig{.rootsPEM = srv.caPEM()}});
}

}  // namespace standin
