/*
 * Reads a TDX quote out of JSON evidence, checks it and turns it into an appraisal. parseTDXQuote
 * cuts the bytes into views, and Appraise then follows the signatures link by link: root to PCK
 * certificate, PCK to QE report, QE report to attestation key, attestation key to quote. Only
 * after that does it judge the quote's fields, the nonce binding and the TCB status. The first
 * failed check ends the appraisal with its own error.
 */
#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "attestation/tdx.h"
#include "base/crypto/der.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/encoding.h"
#include "base/json_loose.h"

namespace attestation {

namespace {

// Header 48, body 584 and the 4-byte signature data length make 636; the signed part stops before
// that length, at 632.
constexpr size_t kMinQuote = 636;
constexpr size_t kSigned = 632;
constexpr char kSGXExtension[] = "1.2.840.113741.1.13.1";
constexpr char kPPIDOID[] = "1.2.840.113741.1.13.1.1";
constexpr char kTCBOID[] = "1.2.840.113741.1.13.1.2";
constexpr char kFMSPCOID[] = "1.2.840.113741.1.13.1.4";

// Reads n bytes, at most 8, lowest first: 04 00 gives 4. The caller must have checked that they
// exist. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended.
uint64_t quoteLE(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

// Nothing means malformed evidence. A null document or a missing or null "quote" gives an empty
// string instead, which parseTDXQuote then refuses as too short.
std::optional<std::string> readQuoteBlob(std::string_view blob) {
  nlohmann::json j = base::json::ParseLoose(blob);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  if (j.is_null()) return std::string();
  auto it = j.find("quote");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  auto q = base::Base64Decode(it->get<std::string>());
  if (!q) return std::nullopt;
  return *q;
}

}  // namespace

base::Result<tdxQuote> parseTDXQuote(std::string_view q) {
  const size_t L = q.size();
  if (L < kMinQuote) return base::Error("tdx: quote too short");
  if (auto v = quoteLE(q, 0, 2); v != 4) return base::Errorf("tdx: quote version {} not supported", v);
  if (quoteLE(q, 2, 2) != 2) return base::Error("tdx: attestation key is not ECDSA P-256");
  if (quoteLE(q, 4, 4) != 0x81) return base::Error("tdx: not a TDX quote");
  // Each length check covers the reads that follow it.
  if (const uint64_t n = quoteLE(q, 632, 4); n != L - 636 || n < 134) {
    return base::Error("tdx: signature data length is wrong");
  }
  if (quoteLE(q, 764, 2) != 6) return base::Error("tdx: unexpected certification data type");
  // The check before ensures L is at least 636 + 134 = 770, so this read and the subtraction hold.
  // At least 450 bytes here (384 + 64 + 2) bring L to 1220, which covers the length read at 1218.
  if (const uint64_t n = quoteLE(q, 766, 4); n != L - 770 || n < 450) {
    return base::Error("tdx: certification data length is wrong");
  }
  const size_t A = quoteLE(q, 1218, 2);
  // The 6 bytes are the type and length fields after the authentication data. With A = 32 they
  // stand at 1252 and 1254, and the chain starts at 1258. Comparing this way round cannot
  // underflow, as L is at least 1220.
  if (L - 1220 < A + 6) return base::Error("tdx: QE authentication data is truncated");
  if (quoteLE(q, 1220 + A, 2) != 5) return base::Error("tdx: certificate chain is not PCK PEM");
  if (quoteLE(q, 1222 + A, 4) != L - 1226 - A) return base::Error("tdx: certificate data length is wrong");
  tdxQuote out;
  out.header = q.substr(0, 48);
  out.body = q.substr(48, 584);
  out.signedPart = q.substr(0, kSigned);
  out.signature = q.substr(636, 64);
  out.attestKey = q.substr(700, 64);
  out.qeReport = q.substr(770, 384);
  out.qeReportSig = q.substr(1154, 64);
  out.qeAuth = q.substr(1220, A);
  std::string_view chain = q.substr(1226 + A);
  while (!chain.empty() && chain.back() == '\0') chain.remove_suffix(1);
  out.pckChain = chain;
  return out;
}

base::Result<std::vector<base::crypto::Certificate>> parsePEMs(std::string_view text) {
  std::vector<base::crypto::Certificate> out;
  // Each PEMDecode call moves `text` past the block it returns. Text without a block gives an
  // empty list, not an error, so callers must check for that.
  while (auto block = base::crypto::PEMDecode(text)) {
    auto cert = base::crypto::Certificate::Parse(block->bytes);
    if (!cert) return cert.error();
    out.push_back(*cert);
  }
  return out;
}

bool verifyRS(const base::crypto::ECPublicKey& key, std::string_view message, std::string_view sig) {
  // Must come first: substr(32) throws on a string shorter than 32 bytes.
  if (sig.size() != 64) return false;
  return key.Verify(base::crypto::SHA256(message), sig.substr(0, 32), sig.substr(32));
}

base::Result<base::crypto::ECPublicKey> p256Pub(std::string_view xy) {
  if (xy.size() != 64) return base::Error("key is not 64 bytes");
  auto key = base::crypto::ECPublicKey::FromPoint(base::crypto::ECCurve::P256, xy.substr(0, 32), xy.substr(32));
  if (!key) return base::Error("key is not on the curve");
  return *key;
}

std::optional<pckInfo> pckFields(const base::crypto::Certificate& cert) {
  auto value = cert.extension(kSGXExtension);
  if (!value) return std::nullopt;
  base::crypto::DERReader outer(*value);
  auto seq = outer.Sequence();
  // Bytes after the sequence make the whole extension unreadable.
  if (!seq || !outer.empty()) return std::nullopt;
  pckInfo out;
  while (!seq->empty()) {
    auto pair = seq->Sequence();
    if (!pair) return std::nullopt;
    auto oid = pair->OID();
    if (!oid) return std::nullopt;
    // A copy of the reader from before Any moves on, so that the same value can be read again as
    // an octet string.
    base::crypto::DERReader valueStart = *pair;
    auto any = pair->Any();
    if (!any) return std::nullopt;
    if (*oid == kPPIDOID || *oid == kFMSPCOID) {
      auto octets = valueStart.OctetString();
      if (!octets) return std::nullopt;
      (*oid == kPPIDOID ? out.PPID : out.FMSPC) = *octets;
    } else if (*oid == kTCBOID) {
      // The reader takes only the shortest length form, so these are the bytes that stood
      // in the certificate.
      out.TCB = base::crypto::DERElement(any->first, any->second);
    }
  }
  if (out.PPID.empty() || out.FMSPC.empty()) return std::nullopt;
  return out;
}

base::Result<Appraisal> TDXAppraiser::Appraise(const base::Context& ctx, const Evidence& evidence,
                                               std::string_view expected, base::Time now) {
  auto quote = readQuoteBlob(evidence.Blob);
  if (!quote) return base::Error("tdx: bad evidence");
  // The views in `q` and `t` point into `quote`, which therefore has to stay alive and unchanged
  // to the end.
  const std::string_view q = *quote;
  auto parsed = parseTDXQuote(q);
  if (!parsed) return parsed.error();
  const tdxQuote& t = *parsed;
  if (!Roots || Roots->empty()) return base::Error("tdx: no root certificate configured");
  auto chain = parsePEMs(t.pckChain);
  if (!chain || chain->empty()) return base::Error("tdx: bad PCK certificate chain");
  const base::crypto::Certificate& pck = chain->front();
  // The chain is known to be non-empty here, so front() and begin() + 1 are valid. Certificates
  // sent with the quote serve only as intermediates; trust comes from Roots.
  base::crypto::VerifyOptions opts{.roots = &*Roots,
                                   .intermediates = std::vector(chain->begin() + 1, chain->end()),
                                   .at = now};
  if (auto ok = base::crypto::VerifyChain(pck, opts); !ok) return ok.error().wrap("tdx: PCK chain");
  const std::string serial = pck.serialDecimal().empty() ? "<nil>" : pck.serialDecimal();
  if (RevokedPCK.contains(serial)) return base::Error("tdx: PCK certificate is revoked");
  const auto& pckKey = pck.ecdsaPublicKey();
  if (!pckKey || pckKey->curve() != base::crypto::ECCurve::P256) return base::Error("tdx: PCK is not a P-256 key");
  if (!verifyRS(*pckKey, t.qeReport, t.qeReportSig)) return base::Error("tdx: QE report signature is not valid");
  // The QE report's 64 bytes of report data hold this 32-byte hash at 320 and zeros from 352. This
  // ties the attestation key to the enclave the PCK vouches for.
  const std::string bound = base::crypto::SHA256(std::string(t.attestKey) + std::string(t.qeAuth));
  if (t.qeReport.substr(320, 32) != bound || t.qeReport.substr(352, 32) != std::string(32, '\0')) {
    return base::Error("tdx: attestation key is not bound by the QE report");
  }
  if (uint8_t(t.qeReport[48]) & 0x02) return base::Error("tdx: quoting enclave is a debug enclave");
  auto attestKey = p256Pub(t.attestKey);
  if (!attestKey) return attestKey.error().wrap("tdx: attestation key");
  if (!verifyRS(*attestKey, t.signedPart, t.signature)) return base::Error("tdx: quote signature is not valid");
  // Offsets into `q` count from the start of the quote, so body offset 16 is 64 here. This and the
  // later fields end by 632, inside the part whose signature was just verified.
  const std::string mrseam = base::HexEncode(q.substr(64, 48));
  if (!AllowedMRSEAM.empty() && !AllowedMRSEAM.contains(mrseam)) {
    return base::Error("tdx: TDX module is not on the allowlist");
  }
  if (q.substr(160, 8) != std::string(8, '\0')) return base::Error("tdx: SEAM attributes are not clear");
  if (uint8_t(q[168]) & 0x01) return base::Error("tdx: trust domain allows debugging");
  if (q.substr(568, 64) != ReportData(expected)) return base::Error("tdx: report data does not match the nonce");
  auto ids = pckFields(pck);
  if (!ids) return base::Error("tdx: PCK certificate lacks platform identifiers");
  if (Collateral) {
    // Runs last because it may fetch over the network; by now the quote has passed every local
    // check.
    TDXCollateralInput in{.FMSPC = base::HexEncode(ids->FMSPC),
                          .PCKTCB = ids->TCB,
                          .TEETCBSVN = std::string(q.substr(48, 16)),
                          .MRSIGNERSEAM = std::string(q.substr(112, 48)),
                          .SEAMAttr = std::string(q.substr(160, 8)),
                          .QEReport = std::string(t.qeReport)};
    if (auto ok = Collateral(ctx, now, in); !ok) return ok.error().wrap("tdx: TCB status");
  } else if (!AllowNoCollateral) {
    return base::Error("tdx: no TCB collateral check configured");
  }

  Appraisal out;
  out.CPU = "tdx";
  out.Devices = {"tdx:" + base::HexEncode(ids->PPID)};
  // Hashes 48 bytes from 184 and 192 bytes from 376 as one 240-byte string, so a change in either
  // gives another measurement.
  out.Measurement = base::HexEncode(base::crypto::SHA384(std::string(q.substr(184, 48)) + std::string(q.substr(376, 192))));
  out.NotAfter = now + (ValidFor > base::Duration() ? ValidFor : base::kHour);
  // The appraisal must not outlive the PCK certificate: with 20 minutes left on it, the default
  // hour shrinks to 20 minutes.
  if (pck.notAfter().Before(out.NotAfter)) out.NotAfter = pck.notAfter();
  out.Reference = Reference;
  return out;
}

}  // namespace attestation
