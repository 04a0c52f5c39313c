// The appraiser of AMD SEV-SNP evidence: a guest's 1184-byte attestation report with its
// chip's VCEK certificate (and the ASK when the node has it), checked against AMD's root
// certificates and, optionally, AMD's revocation lists.
//
//   auto crls = std::make_shared<attestation::snpCRLs>();
//   crls->URLs = {...};
//   crls->Issuers = roots.certificates();
//   attestation::SNPAppraiser cpu;
//   cpu.Roots = roots;
//   cpu.CRLs = crls;
//   auto a = cpu.Appraise(ctx, evidence, CPUBinding(nonce, digest, key), now);
//
// The lists are fetched one after the other under the lists' lock, at most once per
// MinGap; a waiter gives up, and a fetch is cut short, when the request's context ends.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attestation/context_mutex.h"
#include "attestation/evidence.h"
#include "base/crypto/crl.h"
#include "base/crypto/ecdsa.h"
#include "base/crypto/x509.h"

namespace base::http {
class Client;
}

namespace attestation {

// AMD's revocation lists, kept per address.
class snpCRLs {
 public:
  std::vector<std::string> URLs;                 // fetched in this order
  std::vector<base::crypto::Certificate> Issuers;  // a list is kept only when one signed it
  // Null: a client with an overall time-out of 30 seconds.
  std::shared_ptr<base::http::Client> Client;
  base::Duration Refresh{};  // 0 or less: 12 hours
  base::Duration MinGap{};   // 0 or less: 60 seconds

  // Refreshes when due, then refuses a chain (leaf first) of which a certificate is named
  // by a held list its issuer signed.
  base::Result<void> Check(const base::Context& ctx, const std::vector<base::crypto::Certificate>& chain,
                           base::Time now);
  // One list from `url`, kept only when signed by one of Issuers; Check calls it with the
  // lock held.
  base::Result<base::crypto::CRL> fetch(const base::Context& ctx, const std::string& url);

 private:
  // Fetches every address; the request's error when its end cut a fetch short.
  std::optional<base::Error> fetchAllLocked(const base::Context& ctx, base::Time now);
  ContextMutex mu_;
  std::map<std::string, base::crypto::CRL> lists_;
  base::Time at_{};
  base::Time tried_{};
  std::shared_ptr<base::http::Client> defaultClient_;
};

struct SNPAppraiser : Appraiser {
  std::optional<base::crypto::CertPool> Roots;   // AMD's roots (ARK); required
  std::array<uint8_t, 4> MinReportedTCB{};       // boot loader, TEE, SNP firmware, microcode
  std::set<std::string> Revoked;                 // VCEK serials in decimal
  std::shared_ptr<snpCRLs> CRLs;                 // null: no revocation list check
  std::string Reference;
  base::Duration ValidFor{};                     // 0 or less: 1 hour

  base::Result<Appraisal> Appraise(const base::Context& ctx, const Evidence& evidence, std::string_view expected,
                                   base::Time now) override;
  std::string Kind() const override { return kKindSEVSNP; }

  // The VCEK and the verified chain from it to a root.
  base::Result<std::pair<base::crypto::Certificate, std::vector<base::crypto::Certificate>>> chain(
      std::string_view vcekPEM, std::string_view askPEM, base::Time now) const;
};

// Checks the report's ECDSA P-384 signature (r and s little-endian at 672 and 744) over
// bytes 0 to 671.
base::Result<void> snpVerifySig(const base::crypto::ECPublicKey& key, std::string_view report);
// The number that `bytes` encode little-endian, as big-endian bytes.
std::string leBig(std::string_view bytes);
// The first PEM block of `text`, which must be a certificate.
base::Result<base::crypto::Certificate> parseOnePEM(std::string_view text);
// The extension `oid` of `cert` when its value is exactly one DER INTEGER.
std::optional<int64_t> extInt(const base::crypto::Certificate& cert, std::string_view oid);

}  // namespace attestation
