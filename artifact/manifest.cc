/*
 * Builds, signs and checks manifests, and hashes the files they describe. Signing turns the fields
 * into body bytes once and stores those same bytes beside the signature; Verify checks that
 * signature before it decodes the body. CheckFile streams a file through HashFile and leaves the
 * comparison to CheckDigest, which callers that already have a digest can use directly.
 */
#include "artifact/manifest.h"

#include <nlohmann/json.hpp>

#include "artifact/file_stream.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "pki/ca.h"
#include "pki/certs.h"
#include "pki/root.h"

namespace artifact {

// The result feeds Body(), so a change to a key or to the rules for leaving one out changes the
// bytes that get signed.
nlohmann::ordered_json Manifest::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["model"] = Model;
  o["sha256"] = SHA256;
  o["size"] = Size;
  if (Encrypted) o["encrypted"] = true;
  if (!PlainSHA256.empty()) o["plain_sha256"] = PlainSHA256;
  return o;
}

void Manifest::ReadJSON(const base::json::Reader& r) {
  r.get("model", Model);
  r.get("sha256", SHA256);
  r.get("size", Size);
  r.get("encrypted", Encrypted);
  r.get("plain_sha256", PlainSHA256);
}

std::string Manifest::Body() const { return base::json::Canonical(ToJSON()); }

std::string Manifest::String() const {
  return fmt::format("{{Model:{} SHA256:{} Size:{} Encrypted:{} PlainSHA256:{}}}", Model, SHA256, Size, Encrypted,
                     PlainSHA256);
}

base::Result<void> Manifest::CheckFile(const std::string& path) const {
  auto d = HashFile(path);
  if (!d) return d.error();
  return CheckDigest(path, *d);
}

base::Result<void> Manifest::CheckDigest(const std::string& path, const FileDigest& d) const {
  // Size and digest must both match. The message shortens each digest to its first 16 digits, and
  // substr accepts shorter strings, even an empty one.
  if (d.size == Size && d.sha256 == SHA256) return base::Ok();
  return base::Errorf("{} does not match the signed manifest of {} (sha256 {}\u2026, want {}\u2026): refusing to load",
                      path, Model, d.sha256.substr(0, 16), SHA256.substr(0, 16));
}

base::Result<Signed> Sign(const Manifest& m, const pki::CA& ca) {
  Signed s{.Body = m.Body()};
  auto sig = ca.Sign(s.Body);
  if (!sig) return sig.error();
  s.Signature = std::move(*sig);
  return s;
}

base::Result<Signed> SignWithRoot(const Manifest& m, const std::vector<std::string>& rootShares,
                                  std::string_view rootPEM) {
  Signed s{.Body = m.Body()};
  auto sig = pki::RootSign(rootShares, rootPEM, s.Body);
  if (!sig) return sig.error();
  s.Signature = std::move(*sig);
  return s;
}

base::Result<Manifest> Verify(const Signed& s, std::string_view bundlePEM) {
  // Returning here keeps a body with a bad signature away from the JSON decoder.
  if (auto ok = pki::VerifyCASigned(bundlePEM, s.Body, s.Signature); !ok) return ok.error().wrap("model manifest");
  Manifest m;
  if (auto ok = base::json::Decode(s.Body, m); !ok) return ok.error();
  return m;
}

base::Result<FileDigest> HashFile(const std::string& path) {
  auto f = File::Open(path);
  if (!f) return f.error();
  // The reader refers to the File held in f, so f has to stay in place until the loop ends.
  Reader r = f->reader();
  base::crypto::SHA256Stream h;
  // One buffer of 1 MiB serves every read, so memory use does not grow with the file. An empty
  // file ends the loop at once with size 0 and the digest of no bytes.
  std::string buf(1 << 20, '\0');
  FileDigest d;
  for (;;) {
    auto n = r(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    h.Write(std::string_view(buf.data(), *n));
    d.size += int64_t(*n);
  }
  d.sha256 = base::HexEncode(h.Sum());
  return d;
}

}  // namespace artifact
