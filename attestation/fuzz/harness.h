// What the attestation fuzz targets and their seed writer share: the test keys and chains
// that evidence is signed with, made once per process, and the input forms.
//
// An input's first byte chooses what the rest is:
//   verifier_nvidia_fuzz: 0 the evidence blob as sent; 1 a document {"overall":[header,
//     payload],"devices":[[header,payload],...]} whose tokens the harness signs with the
//     pinned key "k1", so the fuzzer reaches past the signatures; 2 a JWK set body.
//   verifier_snp_fuzz: 0 the evidence blob as sent; 1 report bytes that the harness signs
//     with its VCEK and sends with its chain; 2 a revocation list body.
//   verifier_tdx_fuzz: 0 the evidence blob as sent; 1 quote bytes whose QE report and body
//     the harness signs again in place; 2 a certificate through pckFields; 3 a DER element
//     through parsePCKTCB.
//   verifier_collateral_fuzz: 0 a collateral body through the member scanner and what a
//     fetch makes of it; 1 an issuer chain header value through the unescape and parsePEMs.
// Keys are made anew in every process, so seeds of form 0 stop at the signature check;
// form 1 is how the fuzzer reaches the checks behind it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "attestation/nvidia.h"
#include "attestation/snp.h"
#include "attestation/tdx.h"
#include "base/crypto/hash.h"
#include "base/json_loose.h"
#include "testing/tee_evidence/tdx_quote.h"
#include "testing/tee_evidence/tee_evidence.h"

namespace attestation::fuzz {

inline constexpr char kNonce[] = "00112233445566778899aabbccddeeff";
inline constexpr char kIssuer[] = "https://nras.test";
inline const base::Time kAt = base::Time::Unix(1'800'000'000);

struct GPUHarness {
  tee_evidence::Key k1 = tee_evidence::Key::P384();

  // The blob of a form-1 document; empty when it is not one.
  std::string sign(std::string_view doc) const {
    nlohmann::json j = base::json::ParseLoose(doc);
    if (!j.is_object()) return "";
    auto token = [&](const nlohmann::json& pair) -> std::string {
      if (!pair.is_array() || pair.size() != 2) return "x";
      return tee_evidence::SignJWT(k1, pair[0].dump(), pair[1].dump());
    };
    nlohmann::json out = {{"overall", token(j.value("overall", nlohmann::json()))}, {"devices", nlohmann::json::array()}};
    if (auto it = j.find("devices"); it != j.end() && it->is_array()) {
      for (const auto& d : *it) out["devices"].push_back(token(d));
    }
    return out.dump();
  }
  NVIDIAAppraiser appraiser() const {
    NVIDIAAppraiser a;
    a.Keys = {{"k1", k1.ecPublic()}};
    a.Issuers = {kIssuer};
    return a;
  }
};

struct SNPHarness {
  tee_evidence::Key arkKey = tee_evidence::Key::P384();
  tee_evidence::Key askKey = tee_evidence::Key::P384();
  tee_evidence::Key vcekKey = tee_evidence::Key::P384();
  std::string chip = std::string(64, '\x5a');
  uint8_t tcb[4] = {3, 0, 8, 115};
  base::crypto::Certificate ark = tee_evidence::MakeCertificate(
      {.commonName = "ARK-Fuzz", .isCA = true}, arkKey, arkKey, nullptr);
  base::crypto::Certificate ask = tee_evidence::MakeCertificate(
      {.commonName = "ASK-Fuzz", .serial = "\x02", .isCA = true}, askKey, arkKey, &ark);
  base::crypto::Certificate vcek = tee_evidence::MakeCertificate(
      {.commonName = "VCEK-Fuzz", .serial = "\x03", .extensions = tee_evidence::VCEKExtensions(chip, tcb)}, vcekKey,
      askKey, &ask);

  tee_evidence::SNPReport report() const {
    tee_evidence::SNPReport r;
    r.chipID = chip;
    std::copy(std::begin(tcb), std::end(tcb), std::begin(r.tcb));
    r.reportData = ReportData(CPUBinding(kNonce, GPUDigest({}), ""));
    return r;
  }
  // The report bytes re-signed in place (when long enough to hold a signature) and sent
  // with the chain.
  std::string evidence(std::string report) const {
    if (report.size() >= 816) {
      auto [r, s] = vcekKey.SignDigest(base::crypto::SHA384(std::string_view(report).substr(0, 672)));
      std::fill(report.begin() + 672, report.begin() + 816, '\0');
      for (size_t i = 0; i < r.size(); i++) report[672 + i] = r[r.size() - 1 - i];
      for (size_t i = 0; i < s.size(); i++) report[744 + i] = s[s.size() - 1 - i];
    }
    return tee_evidence::SNPEvidenceJSON(report, tee_evidence::CertificatePEM(vcek), tee_evidence::CertificatePEM(ask));
  }
  SNPAppraiser appraiser() const {
    SNPAppraiser a;
    a.Roots.emplace();
    a.Roots->Add(ark);
    return a;
  }
};

struct TDXHarness {
  tee_evidence::Key rootKey = tee_evidence::Key::P256();
  tee_evidence::Key pckKey = tee_evidence::Key::P256();
  tee_evidence::Key attestKey = tee_evidence::Key::P256();
  base::crypto::Certificate root = tee_evidence::MakeCertificate(
      {.commonName = "SGX-Root-Fuzz", .isCA = true}, rootKey, rootKey, nullptr);
  base::crypto::Certificate pck = tee_evidence::MakeCertificate(
      {.commonName = "PCK-Fuzz",
       .serial = "\x02",
       .extensions = {{tee_evidence::kSGXExtensionOID,
                       tee_evidence::SGXExtension("ppid-fuzz-000001", tee_evidence::PCKTCB(std::vector<int>(16, 2), 9),
                                                  std::string("\x00\x90\x6e\xa1\x00\x00", 6))}}},
      pckKey, rootKey, &root);
  tee_evidence::TDXQuote quote() const {
    tee_evidence::TDXQuote q;
    q.reportData = ReportData(CPUBinding(kNonce, GPUDigest({}), ""));
    q.pckChainPEM = tee_evidence::CertificatePEM(pck);
    return q;
  }
  // The quote with its QE report and body signed again in place, when it is long enough
  // to hold both signatures.
  std::string evidence(std::string q) const {
    if (q.size() >= 1226) {
      auto place = [&](const tee_evidence::Key& key, std::string_view message, size_t at) {
        auto [r, s] = key.SignDigest(base::crypto::SHA256(message));
        q.replace(at, 64, r + s);
      };
      place(pckKey, std::string(std::string_view(q).substr(770, 384)), 1154);
      place(attestKey, std::string(std::string_view(q).substr(0, 632)), 636);
    }
    return tee_evidence::TDXEvidenceJSON(q);
  }
  TDXAppraiser appraiser() const {
    base::crypto::CertPool roots;
    roots.Add(root);
    return TDXAppraiser(roots, true, "fuzz");
  }
};

}  // namespace attestation::fuzz
