// gpu_evidence: stands in for the operator's GPU attestation command of a confidential node.
// It reads the GPU nonce from $DUVRA_GPU_NONCE and prints the evidence JSON the NVIDIA
// appraiser reads ({"overall": token, "devices": [token, ...]}), signed with the P-256 or
// P-384 private key (PEM) in the file given by -key.
//
//   gpu_evidence -key nras.pem [-kid k1] [-issuer https://nras.test] [-gpus gpu-a,gpu-b]
//
// Misbehaviours for tests, one at a time:
//   -word W    print W in place of the JSON
//   -blank     print blank lines before and after the JSON
//   -fail      print "gpu attestation failed" on standard error and exit 3
//   -sleep S   wait S seconds before printing
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "testing/tee_evidence/node_evidence.h"

int main(int argc, char** argv) {
  std::string keyFile, kid = "k1", issuer = "https://nras.test", word;
  std::vector<std::string> gpus = {"gpu-a", "gpu-b"};
  bool blank = false, fail = false;
  int sleepFor = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "gpu_evidence: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-key") {
      keyFile = next();
    } else if (a == "-kid") {
      kid = next();
    } else if (a == "-issuer") {
      issuer = next();
    } else if (a == "-gpus") {
      gpus.clear();
      std::stringstream list(next());
      for (std::string g; std::getline(list, g, ',');) gpus.push_back(g);
    } else if (a == "-word") {
      word = next();
    } else if (a == "-blank") {
      blank = true;
    } else if (a == "-fail") {
      fail = true;
    } else if (a == "-sleep") {
      sleepFor = std::atoi(next().c_str());
    } else {
      std::fprintf(stderr, "gpu_evidence: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (sleepFor > 0) ::sleep(unsigned(sleepFor));
  if (fail) {
    std::fprintf(stderr, "gpu attestation failed\n");
    return 3;
  }
  if (!word.empty()) {
    std::printf("%s\n", word.c_str());
    return 0;
  }
  const char* nonce = std::getenv("DUVRA_GPU_NONCE");
  if (nonce == nullptr) {
    std::fprintf(stderr, "gpu_evidence: DUVRA_GPU_NONCE is not set\n");
    return 1;
  }
  std::ifstream in(keyFile);
  std::stringstream pem;
  pem << in.rdbuf();
  auto key = tee_evidence::Key::FromPEM(pem.str());
  if (!key) {
    std::fprintf(stderr, "gpu_evidence: %s holds no ECDSA private key\n", keyFile.c_str());
    return 1;
  }
  const attestation::Evidence e =
      tee_evidence::GPUEvidenceFor(*key, issuer, kid, gpus, nonce, base::SystemClock().Now());
  std::printf(blank ? "\n\n%s\n\n" : "%s\n", e.Blob.c_str());
  return 0;
}
