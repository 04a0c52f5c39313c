// Model manifests: what the controller's authority (or, with a two-tier authority, the
// offline root) vouches for about one model file, so that a node loads only weights that
// were signed for it. Also the SHA-256 text form of file digests.
//
// The signed body is compact JSON {"model","sha256","size","encrypted","plain_sha256"},
// "encrypted" written only when true and "plain_sha256" only when set. A verifier checks
// the signature over the stored body bytes and only then decodes them.
//
//   artifact::Manifest m{.Model = "llama-70b", .SHA256 = sum, .Size = size};
//   auto s = artifact::Sign(m, ca);                     // one-tier: the controller's CA
//   auto back = artifact::Verify(*s, caBundlePEM);      // at the node
//   if (auto ok = back->CheckFile(path); !ok) ...       // refuse to load
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artifact/signed.h"
#include "base/error.h"
#include "base/json.h"

namespace pki {
class CA;
}

namespace artifact {

// The lower-case hexadecimal SHA-256 and byte count of a file, read as a stream.
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};

struct Manifest {
  std::string Model{};        // "model": the catalog name
  std::string SHA256{};       // "sha256": digest of the file as stored
  int64_t Size = 0;           // "size": bytes of that file
  bool Encrypted = false;     // "encrypted": left out when false
  std::string PlainSHA256{};  // "plain_sha256": digest of the decrypted weights; left out when empty

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  // The exact bytes that are signed.
  std::string Body() const;
  // The fields as "{Model:m SHA256:… Size:1 Encrypted:false PlainSHA256:}", for messages.
  std::string String() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;

  // Nothing when the file at `path` has exactly `Size` bytes and the digest `SHA256`;
  // otherwise "PATH does not match the signed manifest of MODEL (sha256 <16 hex>…, want
  // <16 hex>…): refusing to load", or the file's open or read error.
  base::Result<void> CheckFile(const std::string& path) const;
  // The same judgement of a digest already taken of the file at `path`.
  base::Result<void> CheckDigest(const std::string& path, const FileDigest& d) const;
};

// `m` signed with the authority's Ed25519 key.
base::Result<Signed> Sign(const Manifest& m, const pki::CA& ca);
// `m` signed by the offline root whose key the share texts rebuild for this one signature,
// checked against the root certificate; the key is wiped afterwards.
base::Result<Signed> SignWithRoot(const Manifest& m, const std::vector<std::string>& rootShares,
                                  std::string_view rootPEM);

// The manifest in `s` when an Ed25519 certificate of `bundlePEM` made its signature:
// "model manifest: not signed by this CA" (or "...: no certificate in the CA PEM")
// otherwise; the body's decoding error when it is not a manifest.
base::Result<Manifest> Verify(const Signed& s, std::string_view bundlePEM);

base::Result<FileDigest> HashFile(const std::string& path);

}  // namespace artifact
