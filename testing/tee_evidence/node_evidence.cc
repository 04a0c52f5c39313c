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
constexpr uint8_t kTCB[4] = {3, 0, 8, 115};
}

NodeEvidence::NodeEvidence()
    : chip(base::crypto::SHA512("node chip")),
      measurement(base::crypto::SHA384("node guest")),
      arkCert_(MakeCertificate({.commonName = "ARK-Test", .serial = "\x01", .isCA = true}, ark, ark, nullptr)),
      askCert_(MakeCertificate({.commonName = "SEV-Test-ASK", .serial = "\x02", .isCA = true}, ask, ark, &arkCert_)) {}

std::string NodeEvidence::RootsPEM() const { return CertificatePEM(arkCert_); }

std::string NodeEvidence::KeysJSON() const { return json{{KeyID, nras.publicPEM()}}.dump(); }

std::string NodeEvidence::MeasurementHex() const { return base::HexEncode(measurement); }

std::vector<attestation::Evidence> NodeEvidence::For(std::string_view nonce, std::string_view e2eKey,
                                                     base::Time now) const {
  const json header = {{"alg", "ES384"}, {"kid", KeyID}};
  const int64_t iat = now.UnixSeconds() - 10, exp = now.UnixSeconds() + 7200;
  const std::string gpuNonce = attestation::GPUNonceFor(nonce);
  json overall = {{"iss", Issuer}, {"eat_nonce", gpuNonce}, {"x-nvidia-overall-att-result", true},
                  {"submods", json::object()}, {"iat", iat}, {"exp", exp}};
  json doc = {{"devices", json::array()}};
  for (const std::string& ueid : gpus) {
    overall["submods"]["GPU-" + ueid] = json::array();
    const json device = {{"iss", Issuer},      {"eat_nonce", gpuNonce}, {"measres", "success"}, {"dbgstat", "disabled"},
                         {"secboot", true},    {"ueid", ueid},          {"iat", iat},           {"exp", exp}};
    doc["devices"].push_back(SignJWT(nras, header.dump(), device.dump()));
  }
  doc["overall"] = SignJWT(nras, header.dump(), overall.dump());
  attestation::Evidence gpu{.Kind = attestation::kKindNvidiaGPU, .Blob = doc.dump()};

  SNPReport report;
  report.measurement = measurement;
  report.chipID = chip;
  std::copy(std::begin(kTCB), std::end(kTCB), std::begin(report.tcb));
  report.reportData = attestation::ReportData(attestation::CPUBinding(nonce, attestation::GPUDigest({gpu}), e2eKey));
  CertSpec spec{.commonName = "SEV-VCEK", .serial = "\x03"};
  spec.extensions = VCEKExtensions(chip, kTCB);
  const auto vcekCert = MakeCertificate(spec, vcek, ask, &askCert_);
  attestation::Evidence cpu{.Kind = attestation::kKindSEVSNP,
                            .Blob = SNPEvidenceJSON(report.Sign(vcek), CertificatePEM(vcekCert), CertificatePEM(askCert_))};
  return {gpu, cpu};
}

}  // namespace tee_evidence
