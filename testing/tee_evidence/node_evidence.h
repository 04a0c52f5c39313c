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

 private:
  base::crypto::Certificate arkCert_, askCert_;
};

}  // namespace tee_evidence
