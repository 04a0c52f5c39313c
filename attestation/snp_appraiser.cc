/*
 * Judges an SEV-SNP report by working from the certificate towards the claims. Appraise decodes
 * the JSON evidence and checks the report's form, chain() ties the VCEK to a configured root,
 * revocation is checked, and the VCEK's key then verifies the report. The chip, TCB, policy and
 * nonce fields are read after that, when the signature covers them, and the Appraisal is filled in
 * last. Fields are taken at fixed offsets, so the size check has to stay ahead of them.
 */
#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "attestation/snp.h"
#include "base/crypto/der.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/encoding.h"
#include "base/json_loose.h"

namespace attestation {

namespace {

constexpr size_t kReportSize = 1184;
// The signature begins right where the signed bytes end, at offset 672.
constexpr size_t kSignedSize = 672;
constexpr char kChipIDOID[] = "1.3.6.1.4.1.3704.1.4";

// TCB components 0 to 3: the VCEK extension and the report byte of each.
struct tcbComponent {
  const char* oid;
  size_t offset;
};
// The order matches MinReportedTCB, as Appraise uses one index for both. The offsets are not
// consecutive: report bytes 386 to 389 are not compared.
constexpr tcbComponent kTCB[4] = {{"1.3.6.1.4.1.3704.1.3.1", 384},
                                  {"1.3.6.1.4.1.3704.1.3.2", 385},
                                  {"1.3.6.1.4.1.3704.1.3.3", 390},
                                  {"1.3.6.1.4.1.3704.1.3.8", 391}};

// Byte i is shifted by 8*i bits, so 02 00 00 00 gives 2. The caller makes sure that at + n lies
// within r and that n is at most 8. The cast to uint8_t keeps bytes of 0x80 and above from being
// sign-extended into the higher bits.
uint64_t readLE(std::string_view r, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= uint64_t(uint8_t(r[at + i])) << (8 * i);
  return v;
}

struct SNPEvidence {
  // Report holds base64 text at first; readSNPEvidence replaces it with the decoded bytes.
  std::string Report, VCEK, ASK;
};

std::optional<SNPEvidence> readSNPEvidence(std::string_view blob) {
  nlohmann::json j = base::json::ParseLoose(blob);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  SNPEvidence e;
  // A JSON null counts as evidence with empty fields, so Appraise refuses it for a report of 0
  // bytes and not as bad evidence.
  if (j.is_null()) return e;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    // A missing or null member leaves its field empty and is no error; a value of another type
    // refuses the whole document.
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("report", e.Report) || !text("vcek", e.VCEK) || !text("ask", e.ASK)) return std::nullopt;
  auto report = base::Base64Decode(e.Report);
  if (!report) return std::nullopt;
  e.Report = std::move(*report);
  return e;
}

}  // namespace

// Bytes 34 12 become 12 34. The length is kept, so a 72-byte signature field holding a 48-byte
// number comes out with 24 leading zero bytes.
std::string leBig(std::string_view bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

base::Result<void> snpVerifySig(const base::crypto::ECPublicKey& key, std::string_view report) {
  // 816 is 744 + 72, the end of s. Without this check a short report would make substr throw or
  // return a shortened number.
  if (report.size() < 816) return base::Error("report too short for its signature");
  std::string r = leBig(report.substr(672, 72));
  std::string s = leBig(report.substr(744, 72));
  if (!key.Verify(base::crypto::SHA384(report.substr(0, kSignedSize)), r, s)) {
    return base::Error("signature does not verify");
  }
  return base::Ok();
}

base::Result<base::crypto::Certificate> parseOnePEM(std::string_view text) {
  auto block = base::crypto::PEMDecode(text);
  if (!block || block->type != "CERTIFICATE") return base::Error("not a PEM certificate");
  return base::crypto::Certificate::Parse(block->bytes);
}

std::optional<int64_t> extInt(const base::crypto::Certificate& cert, std::string_view oid) {
  auto value = cert.extension(oid);
  if (!value) return std::nullopt;
  base::crypto::DERReader r(*value);
  auto n = r.Integer();
  // Bytes left over after the integer make the extension count as absent, which Appraise treats as
  // a TCB mismatch.
  if (!n || !r.empty()) return std::nullopt;
  return *n;
}

base::Result<std::pair<base::crypto::Certificate, std::vector<base::crypto::Certificate>>> SNPAppraiser::chain(
    std::string_view vcekPEM, std::string_view askPEM, base::Time now) const {
  auto vcek = parseOnePEM(vcekPEM);
  if (!vcek) return vcek.error().wrap("snp: vcek");
  std::vector<base::crypto::Certificate> intermediates;
  // The ASK may be absent, in which case the path has to be built from the configured roots alone.
  // One that is present but unreadable is an error and is not skipped.
  if (!askPEM.empty()) {
    auto ask = parseOnePEM(askPEM);
    if (!ask) return ask.error().wrap("snp: ask");
    intermediates.push_back(*ask);
  }
  if (!Roots || Roots->empty()) return base::Error("snp: no root certificate configured");
  std::vector<base::crypto::Certificate> path;
  // VerifyChain writes the path it found into path, which Appraise passes on to the revocation
  // check.
  base::crypto::VerifyOptions opts{.roots = &*Roots, .intermediates = intermediates, .at = now, .chain = &path};
  if (auto ok = base::crypto::VerifyChain(*vcek, opts); !ok) return ok.error().wrap("snp: certificate chain");
  return std::pair{*vcek, std::move(path)};
}

base::Result<Appraisal> SNPAppraiser::Appraise(const base::Context& ctx, const Evidence& evidence,
                                               std::string_view expected, base::Time now) {
  auto ev = readSNPEvidence(evidence.Blob);
  if (!ev) return base::Error("snp: bad evidence");
  const std::string& r = ev->Report;
  // An exact match, so the fixed offsets read below all lie inside the report.
  if (r.size() != kReportSize) return base::Errorf("snp: report is {} bytes, want {}", r.size(), kReportSize);
  const uint64_t version = readLE(r, 0, 4);
  if (version < 2 || version > 5) return base::Errorf("snp: report version {} not supported", version);
  if (readLE(r, 52, 4) != 1) return base::Error("snp: signature algorithm is not ECDSA P-384");

  auto built = chain(ev->VCEK, ev->ASK, now);
  if (!built) return built.error();
  const auto& [vcek, path] = *built;
  if (CRLs) BASE_RETURN_IF_ERROR(CRLs->Check(ctx, path, now));
  const std::string serial = vcek.serialDecimal().empty() ? "<nil>" : vcek.serialDecimal();
  if (Revoked.contains(serial)) return base::Error("snp: VCEK is revoked");
  const auto& key = vcek.ecdsaPublicKey();
  if (!key || key->curve() != base::crypto::ECCurve::P384) return base::Error("snp: VCEK is not a P-384 key");
  if (!snpVerifySig(*key, r)) return base::Error("snp: report signature is not valid");

  const std::string_view chipID = std::string_view(r).substr(416, 64);
  auto certChip = vcek.extension(kChipIDOID);
  if (!certChip || *certChip != chipID) return base::Error("snp: VCEK is for another chip than the report's");
  // The certificate must state the same value as the report before the minimum is applied. With 3
  // in both and a minimum of 4 for component 0, the refusal reads "component 0 is 3, below the
  // minimum 4".
  for (int i = 0; i < 4; i++) {
    const int reported = uint8_t(r[kTCB[i].offset]);
    auto inCert = extInt(vcek, kTCB[i].oid);
    if (!inCert || *inCert != reported) return base::Error("snp: VCEK TCB differs from the report's");
    if (reported < MinReportedTCB[i]) {
      return base::Errorf("snp: reported TCB component {} is {}, below the minimum {}", i, reported,
                          int(MinReportedTCB[i]));
    }
  }

  // Two bits are tested: 19, which allows debugging, must be clear, and 17, which is reserved,
  // must be set.
  const uint64_t policy = readLE(r, 8, 8);
  if (policy & (uint64_t(1) << 19)) return base::Error("snp: guest allows debugging");
  if (!(policy & (uint64_t(1) << 17))) return base::Error("snp: policy reserved bit is not set");
  if (readLE(r, 48, 4) != 0) return base::Error("snp: report is not from VMPL 0");
  // Ties the report to this request: its 64 bytes of report data must equal what ReportData makes
  // of the expected binding.
  if (std::string_view(r).substr(80, 64) != ReportData(expected)) {
    return base::Error("snp: report data does not match the nonce");
  }

  Appraisal out;
  out.CPU = "sev-snp";
  out.Devices = {"snp:" + base::HexEncode(chipID)};
  out.Measurement = base::HexEncode(std::string_view(r).substr(144, 48));
  out.NotAfter = now + (ValidFor > base::Duration() ? ValidFor : base::kHour);
  // The appraisal never outlives the VCEK: with an hour allowed and a certificate ending in 20
  // minutes, it ends in 20 minutes.
  if (vcek.notAfter().Before(out.NotAfter)) out.NotAfter = vcek.notAfter();
  out.Reference = Reference;
  return out;
}

}  // namespace attestation
