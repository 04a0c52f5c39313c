// Intel TDX evidence made from test keys: version-4 TD quotes with the QE report
// certification data and a PCK chain, the SGX extension of a PCK certificate, and the
// signed collateral documents with their issuer chain header.
//
//   tee_evidence::TDXQuote q;
//   q.reportData = attestation::ReportData(binding);
//   q.pckChainPEM = CertificatePEM(pck) + CertificatePEM(pckCA);
//   std::string quote = q.Sign(attestKey, pckKey);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/tee_evidence/tee_evidence.h"

namespace tee_evidence {

// The fields of a quote that the appraiser reads; everything else is zero.
struct TDXQuote {
  uint16_t version = 4;
  uint16_t keyType = 2;
  uint32_t teeType = 0x81;
  std::string teeTCBSVN = std::string(16, '\0');
  std::string mrseam = std::string(48, '\0');
  std::string mrsignerseam = std::string(48, '\0');
  std::string seamAttributes = std::string(8, '\0');
  std::string tdAttributes = std::string(8, '\0');
  std::string mrtd = std::string(48, '\0');
  std::string rtmrs = std::string(192, '\0');  // RTMR0 to RTMR3
  std::string reportData = std::string(64, '\0');
  // The QE report.
  uint32_t qeMiscSelect = 0;
  std::string qeAttributes = std::string(16, '\0');
  std::string qeMRSIGNER = std::string(32, '\0');
  uint16_t qeISVProdID = 2;
  uint16_t qeISVSVN = 4;
  std::string qeAuth = std::string("QE authentication data");
  // The PEM chain, leaf first, followed by this many zero bytes.
  std::string pckChainPEM;
  size_t chainPadding = 0;
  uint16_t certificationType = 6;
  uint16_t innerType = 5;
  // The key the QE report binds (X then Y); empty: the signing attestation key's.
  std::string boundKey;
  // The attestation key written into the quote; empty: the signing key's.
  std::string writtenKey;

  // The quote: body signed by `attest`, the QE report signed by `pck` (P-256, SHA-256).
  std::string Sign(const Key& attest, const Key& pck) const;
};

// X then Y of a P-256 key.
std::string RawPoint(const base::crypto::ECPublicKey& key);

// Offsets into a quote with `qeAuth` bytes of QE authentication data, for tests that break
// one field.
inline constexpr size_t kTDXCertDataSize = 766;
inline constexpr size_t kTDXQEAuthSize = 1218;

// The JSON text of the "tdx-quote" evidence.
std::string TDXEvidenceJSON(std::string_view quote);

// DER: one (OID, value) pair and a SEQUENCE of concatenated elements.
std::string DEROID(std::string_view dotted);
std::string DERSequence(std::string_view contents);
std::string DEROctets(std::string_view bytes);
// A PCK TCB entry: components 1 to 16 from `sgx`, the PCE SVN as arc 17 and a CPU SVN as
// arc 18.
std::string PCKTCB(const std::vector<int>& sgx, int pcesvn);
// The value of the SGX extension with a PPID, a TCB element and an FMSPC.
std::string SGXExtension(std::string_view ppid, std::string_view tcb, std::string_view fmspc);
inline constexpr char kSGXExtensionOID[] = "1.2.840.113741.1.13.1";

// A collateral answer {"<member>":<memberText>,"signature":"<hex>"} with the signature of
// `signer` over exactly `memberText`.
std::string SignedCollateral(std::string_view member, std::string_view memberText, const Key& signer);
// PEM certificates percent-encoded as a URL query component, as Intel sends the chain.
std::string IssuerChainHeader(const std::vector<base::crypto::Certificate>& chain);

}  // namespace tee_evidence
