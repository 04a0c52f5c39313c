// A verifier's trust files and a node's evidence made for them, for tests that run the
// built verifier: an AMD-style root chain (the -snp-roots file), an NVIDIA-style signing key
// (the -nras-keys file), and for a controller nonce the GPU tokens and the SEV-SNP report
// bound to it, valid around `now`.
//
//   tee_evidence::NodeEvidence node;
//   write("roots.pem", node.RootsPEM());  write("keys.json", node.KeysJSON());
//   auto evidence = node.For(nonce, "", base::Now());   // {gpu, cpu}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attestation/evidence.h"
#include "testing/tee_evidence/tee_evidence.h"

namespace tee_evidence {

struct NodeEvidence {
  std::string Issuer = "https://nras.test";  // the verifier's -nras-issuer
  std::string KeyID = "k1";
  Key ark = Key::P384(), ask = Key::P384(), vcek = Key::P384(), nras = Key::P384();
  std::string chip;          // 64 bytes
  std::string measurement;   // 48 bytes
  std::vector<std::string> gpus = {"gpu-a", "gpu-b"};  // each GPU's "ueid"

  NodeEvidence();
  std::string RootsPEM() const;
  // {KeyID: the PEM public key of nras}
  std::string KeysJSON() const;
  // The measurement as the claims carry it: 96 lower-case hex digits.
  std::string MeasurementHex() const;
  // The GPU evidence, then the SEV-SNP report that binds it with `nonce` and `e2eKey`.
  std::vector<attestation::Evidence> For(std::string_view nonce, std::string_view e2eKey, base::Time now) const;

  // The GPU evidence command's JSON for a GPU nonce: an overall token and one per GPU,
  // signed by nras and valid around `now`.
  attestation::Evidence GPU(std::string_view gpuNonce, base::Time now) const;
  // The signed SEV-SNP report carrying 64 bytes of report data.
  std::string SNPReportFor(std::string_view reportData) const;
  // The chip's certificates, DER.
  std::string VCEKDER() const { return vcekCert_.der(); }
  std::string ASKDER() const { return askCert_.der(); }
  // The certificate table a host hands its guest: the VCEK, the ASK and the ARK.
  std::string CertTable() const;

 private:
  base::crypto::Certificate arkCert_, askCert_, vcekCert_;
};

// The JSON a GPU evidence command prints for a GPU nonce: an overall token and one per GPU
// (each GPU's "ueid"), signed by `nras` under `keyID`, valid from 10 seconds before `now`
// for two hours.
attestation::Evidence GPUEvidenceFor(const Key& nras, std::string_view issuer, std::string_view keyID,
                                     const std::vector<std::string>& gpus, std::string_view gpuNonce,
                                     base::Time now);

// AMD's GUIDs of the certificates in an SEV-SNP certificate table.
inline constexpr char kVCEKGUID[] = "63da758d-e664-4564-adc5-f4b93be8accd";
inline constexpr char kASKGUID[] = "4ab7b379-bbac-4fe4-a02f-05aef327c782";
inline constexpr char kARKGUID[] = "c0b406a4-a803-4952-9743-3fb6014cd0ae";

// An SEV-SNP certificate table: one 24-byte entry per certificate (the GUID in its mixed
// byte order, then offset and length, little-endian), a zero entry, then the certificates.
std::string SNPCertTable(const std::vector<std::pair<std::string, std::string>>& guidAndDER);

}  // namespace tee_evidence
