// The appraiser of Intel TDX evidence: a version-4 TD quote signed by the platform's
// quoting enclave, whose PCK certificate chain leads to Intel's SGX root, and the check of
// the platform's TCB status against Intel's signed collateral.
//
//   auto collateral = std::make_shared<attestation::intelCollateral>();
//   collateral->Base = "https://api.trustedservices.intel.com";
//   collateral->Roots = roots;
//   attestation::TDXAppraiser cpu(roots, /*allowNoCollateral=*/false, reference,
//                                 attestation::TDXCollateralCheck(collateral));
//   auto a = cpu.Appraise(ctx, evidence, CPUBinding(nonce, digest, key), now);
//
// The collateral is cached per request path (so the TCB information per FMSPC); its lock
// is held across one document's fetch, which runs under the request's context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/context_mutex.h"
#include "attestation/evidence.h"
#include "base/crypto/ecdsa.h"
#include "base/crypto/x509.h"

namespace base::http {
class Client;
}

namespace attestation {

// What the appraiser hands to the TCB status check.
struct TDXCollateralInput {
  std::string FMSPC;         // the PCK certificate's, lower-case hex
  std::string PCKTCB;        // the complete DER element of the PCK certificate's TCB entry
  std::string TEETCBSVN;     // 16 bytes
  std::string MRSIGNERSEAM;  // 48 bytes
  std::string SEAMAttr;      // 8 bytes
  std::string QEReport;      // 384 bytes
};

// The TCB status check: nothing when the platform may be trusted at `now`.
using TDXCollateral =
    std::function<base::Result<void>(const base::Context& ctx, base::Time now, const TDXCollateralInput& in)>;

// A parsed quote: views into the quote's bytes, which must outlive it.
struct tdxQuote {
  std::string_view header;       // bytes 0 to 47
  std::string_view body;         // the TD report body, bytes 48 to 631
  std::string_view signature;    // r then s
  std::string_view attestKey;    // X then Y
  std::string_view qeReport;     // 384 bytes
  std::string_view qeReportSig;  // r then s
  std::string_view qeAuth;
  std::string_view pckChain;     // PEM text, trailing zero bytes removed
  std::string_view signedPart;   // bytes 0 to 631
};

base::Result<tdxQuote> parseTDXQuote(std::string_view quote);
// Every PEM block of `text` in turn as a DER certificate, whatever the block's type.
base::Result<std::vector<base::crypto::Certificate>> parsePEMs(std::string_view text);
// True when `sig` (r then s, 32 bytes each, big-endian) signs SHA-256 of `message`.
bool verifyRS(const base::crypto::ECPublicKey& key, std::string_view message, std::string_view sig);
// The P-256 key of a 64-byte X then Y.
base::Result<base::crypto::ECPublicKey> p256Pub(std::string_view xy);

struct pckInfo {
  std::string PPID;
  std::string FMSPC;  // raw bytes
  std::string TCB;    // the complete DER element
};
// The platform identifiers of a PCK certificate's SGX extension; nothing unless the
// extension reads as one sequence with a non-empty PPID and FMSPC.
std::optional<pckInfo> pckFields(const base::crypto::Certificate& cert);

struct TDXAppraiser : Appraiser {
  std::optional<base::crypto::CertPool> Roots;  // Intel's SGX root(s); required
  std::set<std::string> RevokedPCK;             // PCK serials in decimal
  std::set<std::string> AllowedMRSEAM;          // 96 lower-case hex digits; empty: every module
  TDXCollateral Collateral;                     // empty: no TCB status check
  bool AllowNoCollateral = false;               // without Collateral: accept unchecked quotes
  std::string Reference;
  base::Duration ValidFor{};  // 0 or less: 1 hour

  TDXAppraiser() = default;
  TDXAppraiser(base::crypto::CertPool roots, bool allowNoCollateral, std::string reference,
               TDXCollateral collateral = {})
      : Roots(std::move(roots)),
        Collateral(std::move(collateral)),
        AllowNoCollateral(allowNoCollateral),
        Reference(std::move(reference)) {}

  base::Result<Appraisal> Appraise(const base::Context& ctx, const Evidence& evidence, std::string_view expected,
                                   base::Time now) override;
  std::string Kind() const override { return kKindTDX; }
};

// ---- Intel's collateral and the TCB rules ----

struct tcbStatusLevel {
  std::vector<int64_t> SGX;  // svn of each sgxtcbcomponents entry
  int64_t PCESVN = 0;
  std::vector<int64_t> TDX;
  int64_t ISVSVN = 0;
  std::string Status;
};

struct tdxModuleID {
  std::string ID, MRSIGNER, Attr, AttrMask;
  std::vector<tcbStatusLevel> Levels;
};

struct tdxTCBInfo {
  std::string ID;
  int64_t Version = 0;
  base::Time NextUpdate;
  std::string FMSPC;
  tdxModuleID Module;
  std::vector<tdxModuleID> Modules;
  std::vector<tcbStatusLevel> Levels;
};

struct qeIdentity {
  std::string ID;
  base::Time NextUpdate;
  std::string MiscSelect, MiscMask, Attr, AttrMask, MRSIGNER;
  int64_t ISVProdID = 0;
  std::vector<tcbStatusLevel> Levels;
};

// The signed member read leniently: names without regard to case, unknown members ignored.
base::Result<tdxTCBInfo> decodeTCBInfo(std::string_view member);
base::Result<qeIdentity> decodeQEIdentity(std::string_view member);

// Each top-level member of one JSON object with its value exactly as it stands in `body`;
// nothing unless `body` is one whole valid JSON object.
std::optional<std::map<std::string, std::string_view>> jsonMembers(std::string_view body);

struct tdxStatuses {
  std::string platform, module, qe;
};
base::Result<tdxStatuses> evalTDX(const tdxTCBInfo& info, const qeIdentity& qe, const TDXCollateralInput& in);

struct pckTCB {
  int64_t PCESVN = 0;
  std::vector<int64_t> SGX;  // 16 component SVNs
};
base::Result<pckTCB> parsePCKTCB(std::string_view element);
bool hexEq(std::string_view hex, std::string_view bytes);
bool masked(std::string_view valueHex, std::string_view maskHex, std::string_view bytes);

inline constexpr char kIntelPCS[] = "https://api.trustedservices.intel.com";

class intelCollateral {
 public:
  std::string Base;                             // https base address
  std::optional<base::crypto::CertPool> Roots;  // Intel's SGX root(s)
  std::shared_ptr<base::http::Client> Client;   // null: 30-second time-out
  std::set<std::string> Accept = {"UpToDate", "SWHardeningNeeded"};
  base::Duration Refresh{};  // 0 or less: 12 hours
  base::Duration MinGap{};   // 0 or less: 60 seconds

  base::Result<void> Check(const base::Context& ctx, base::Time now, const TDXCollateralInput& in);
  // The signed member of the cached document at `path`, fetched when due.
  base::Result<std::string> get(const base::Context& ctx, const std::string& path, std::string_view header,
                                std::string_view member, base::Time now);
  struct fetched {
    std::string raw;
    base::Time next;
  };
  base::Result<fetched> fetch(const base::Context& ctx, const std::string& path, std::string_view header,
                              std::string_view member, base::Time now);
  // What fetch makes of an answer: `chain` is the issuer chain header's value.
  base::Result<fetched> read(std::string_view body, std::string_view chain, std::string_view header,
                             std::string_view member, base::Time now) const;

 private:
  struct signedDoc {
    std::optional<std::string> raw;
    base::Time next, at, tried;
    std::optional<base::Error> lastFailed;
  };
  ContextMutex mu_;
  std::map<std::string, signedDoc> docs_;
  std::shared_ptr<base::http::Client> defaultClient_;
};

// The accepted statuses of a comma-separated list, each trimmed of blanks.
std::set<std::string> tdxAcceptList(std::string_view list);

// `Check` of `c` as an appraiser's collateral check.
TDXCollateral TDXCollateralCheck(std::shared_ptr<intelCollateral> c);

}  // namespace attestation
