/*
 * Reads the role and ID out of a certificate's URIs and ties the ID to the certificate's own key.
 * The URI parser only splits text and accepts empty parts; it is the comparison with the hashed
 * key that rejects a malformed ID.
 */
#include "pki/peer.h"

#include <algorithm>
#include <optional>

#include "base/crypto/hash.h"

namespace pki {

bool IsRole(std::string_view role) { return std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end(); }

namespace {

// The host and path of a "tamsel://host/path" URI, or nothing for another scheme.
std::optional<Peer> tamselURI(std::string_view uri) {
  constexpr std::string_view kPrefix = "tamsel://";
  if (uri.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = uri.substr(kPrefix.size());
  size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t slash = rest.find('/');
  Peer p;
  p.Role = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) p.ID = std::string(rest.substr(slash + 1));
  return p;
}

}  // namespace

base::Result<Peer> PeerOf(const base::crypto::Certificate& cert) {
  if (!cert.hasEd25519Key()) return base::Error("certificate key is not ed25519");
  std::optional<Peer> found;
  int count = 0;
  for (const std::string& uri : cert.uris()) {
    if (auto p = tamselURI(uri)) {
      count++;
      found = std::move(p);
    }
  }
  // URIs of other schemes are not counted, but the same identity listed twice is refused.
  if (count != 1) return base::Error("certificate must carry exactly one tamsel identity");
  if (!base::crypto::ConstantTimeEqual(found->ID, ID(cert.ed25519PublicKey()))) {
    return base::Error("certificate identity does not match its key");
  }
  return *found;
}

}  // namespace pki
