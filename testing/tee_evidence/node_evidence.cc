/*
 * Fabricates the attestation evidence of one test node: GPU claims as signed JWTs and an SEV-SNP
 * report with its certificates. The constructor builds the chain, with ark signing itself and ask,
 * and ask signing vcek. For makes the GPU evidence first, because the report's data depends on its
 * digest, and then has vcek sign the report. RootsPEM and KeysJSON give a verifier the public side
 * of the two signers.
 */
#include "testing/tee_evidence/node_evidence.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace tee_evidence {

using nlohmann::json;

namespace {
// Goes into both the VCEK's extensions and each report's tcb, so that certificate and report
// agree.
constexpr uint8_t kTCB[4] = {3, 0, 8, 115};
}

// Members are initialised in the order the class declares them, not the order written here: the
// keys and chip must be declared before the certificates, and each issuer's certificate before the
// one it signs.
NodeEvidence::NodeEvidence()
    : chip(base::crypto::SHA512("node chip")),
      measurement(base::crypto::SHA384("node guest")),
      arkCert_(MakeCertificate({.commonName = "ARK-Test", .serial = "\x01", .isCA = true}, ark, ark, nullptr)),
      askCert_(MakeCertificate({.commonName = "SEV-Test-ASK", .serial = "\x02", .isCA = true}, ask, ark, &arkCert_)),
      vcekCert_(MakeCertificate(
          {.commonName = "SEV-VCEK", .serial = "\x03", .extensions = VCEKExtensions(chip, kTCB)}, vcek, ask,
          &askCert_)) {}

std::string NodeEvidence::RootsPEM() const { return CertificatePEM(arkCert_); }

std::string NodeEvidence::KeysJSON() const { return json{{KeyID, nras.publicPEM()}}.dump(); }

std::string NodeEvidence::MeasurementHex() const { return base::HexEncode(measurement); }

attestation::Evidence GPUEvidenceFor(const Key& nras, std::string_view issuer, std::string_view keyID,
                                     const std::vector<std::string>& gpus, std::string_view gpuNonce,
                                     base::Time now) {
  const json header = {{"alg", "ES384"}, {"kid", keyID}};
  // Issued slightly in the past and valid for two hours: a now of 1000 gives iat 990 and exp 8200.
  const int64_t iat = now.UnixSeconds() - 10, exp = now.UnixSeconds() + 7200;
  json overall = {{"iss", issuer}, {"eat_nonce", gpuNonce}, {"x-nvidia-overall-att-result", true},
                  {"submods", json::object()}, {"iat", iat}, {"exp", exp}};
  json doc = {{"devices", json::array()}};
  for (const std::string& ueid : gpus) {
    overall["submods"]["GPU-" + ueid] = json::array();
    const json device = {{"iss", issuer},      {"eat_nonce", gpuNonce}, {"measres", "success"}, {"dbgstat", "disabled"},
                         {"secboot", true},    {"ueid", ueid},          {"iat", iat},           {"exp", exp}};
    doc["devices"].push_back(SignJWT(nras, header.dump(), device.dump()));
  }
  // Signed after the loop because the signature covers submods, which the loop fills. With no GPUs
  // this token is still made, over an empty submods.
  doc["overall"] = SignJWT(nras, header.dump(), overall.dump());
  return {.Kind = attestation::kKindNvidiaGPU, .Blob = doc.dump()};
}

attestation::Evidence NodeEvidence::GPU(std::string_view gpuNonce, base::Time now) const {
  return GPUEvidenceFor(nras, Issuer, KeyID, gpus, gpuNonce, now);
}

std::string NodeEvidence::SNPReportFor(std::string_view reportData) const {
  SNPReport report;
  report.measurement = measurement;
  report.chipID = chip;
  std::copy(std::begin(kTCB), std::end(kTCB), std::begin(report.tcb));
  report.reportData = std::string(reportData);
  return report.Sign(vcek);
}

std::string NodeEvidence::CertTable() const {
  return SNPCertTable({{kVCEKGUID, vcekCert_.der()}, {kASKGUID, askCert_.der()}, {kARKGUID, arkCert_.der()}});
}

std::vector<attestation::Evidence> NodeEvidence::For(std::string_view nonce, std::string_view e2eKey,
                                                     base::Time now) const {
  attestation::Evidence gpu = GPU(attestation::GPUNonceFor(nonce), now);
  // The digest binds the report to this exact gpu value, which is also the one returned. Making it
  // anew for the result could give other signature bytes and break the binding.
  const std::string data =
      attestation::ReportData(attestation::CPUBinding(nonce, attestation::GPUDigest({gpu}), e2eKey));
  attestation::Evidence cpu{
      .Kind = attestation::kKindSEVSNP,
      .Blob = SNPEvidenceJSON(SNPReportFor(data), CertificatePEM(vcekCert_), CertificatePEM(askCert_))};
  return {gpu, cpu};
}

namespace {

void putLE32(std::string& out, uint32_t v) {
  // Lowest byte first: 0x120 is written as 20 01 00 00.
  for (int i = 0; i < 4; i++) out.push_back(char((v >> (8 * i)) & 0xff));
}

// The 16 bytes of a GUID's text: the first three fields little-endian, the rest as written.
std::string guidBytes(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex.push_back(c);
  }
  // Text that does not decode gives 16 zero bytes. Text that does must hold at least 8 bytes,
  // since the swaps below reach that far; a GUID has 16.
  std::string b = base::HexDecode(hex).value_or(std::string(16, '\0'));
  // For example, 00112233-4455-6677 at the start becomes 33 22 11 00 55 44 77 66.
  std::reverse(b.begin(), b.begin() + 4);
  std::reverse(b.begin() + 4, b.begin() + 6);
  std::reverse(b.begin() + 6, b.begin() + 8);
  return b;
}

}  // namespace

std::string SNPCertTable(const std::vector<std::pair<std::string, std::string>>& guidAndDER) {
  std::string entries, certs;
  // Each entry takes 24 bytes (16 of GUID, 4 of offset, 4 of length), plus one for the terminator.
  // Three certificates give 96, where the first one starts.
  size_t at = 24 * (guidAndDER.size() + 1);
  for (const auto& [guid, der] : guidAndDER) {
    entries += guidBytes(guid);
    // Offsets count from the start of the table, and certs does not yet hold this certificate:
    // after a first one of 1000 bytes, the second lies at 1096.
    putLE32(entries, uint32_t(at + certs.size()));
    putLE32(entries, uint32_t(der.size()));
    certs += der;
  }
  // The all-zero entry ends the list; the offsets above already allow for it.
  entries += std::string(24, '\0');
  return entries + certs;
}

}  // namespace tee_evidence
