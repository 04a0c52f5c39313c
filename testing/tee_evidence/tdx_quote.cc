/*
 * Assembles TDX quotes byte by byte, signs them with test keys, and makes the DER, JSON and header
 * text that goes with them. TDXQuote::Sign works from the inside out: the QE report is filled and
 * signed, wrapped with the PCK chain as certification data, and appended to the quote body, which
 * has its own signature. PCKTCB supplies the TCB element that SGXExtension embeds. The functions
 * share no state, and each result depends only on its arguments and the quote's fields.
 */
#include "testing/tee_evidence/tdx_quote.h"

#include <nlohmann/json.hpp>

#include "base/crypto/der.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/url.h"

namespace tee_evidence {

namespace {

void writeLE(std::string& buf, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) buf[at + i] = char((v >> (8 * i)) & 0xff);
}

// Keeps the buffer's length as long as the value fits before its end. A value longer than its
// field overwrites the start of the next one.
void place(std::string& buf, size_t at, std::string_view bytes) { buf.replace(at, bytes.size(), bytes); }

std::string signRS(const Key& key, std::string_view message) {
  auto [r, s] = key.SignDigest(base::crypto::SHA256(message));
  // A P-384 signer's wider numbers are cut to the quote's 64 bytes: the layout stays
  // readable and the signature is simply wrong.
  return (r + s).substr(0, 64);
}

}  // namespace

std::string RawPoint(const base::crypto::ECPublicKey& key) { return key.x() + key.y(); }

std::string TDXQuote::Sign(const Key& attest, const Key& pck) const {
  const std::string signingKey = RawPoint(attest.ecPublic());
  // With writtenKey set and boundKey empty, the QE report binds the written key, so only the body
  // signature fails to match. With boundKey alone, only the binding hash is wrong.
  const std::string keyBytes = writtenKey.empty() ? signingKey : writtenKey;
  std::string qe(384, '\0');
  writeLE(qe, 16, qeMiscSelect, 4);
  place(qe, 48, qeAttributes);
  place(qe, 128, qeMRSIGNER);
  writeLE(qe, 256, qeISVProdID, 2);
  writeLE(qe, 258, qeISVSVN, 2);
  place(qe, 320, base::crypto::SHA256((boundKey.empty() ? keyBytes : boundKey) + qeAuth));

  std::string chain = pckChainPEM + std::string(chainPadding, '\0');
  std::string inner(6, '\0');
  writeLE(inner, 0, innerType, 2);
  writeLE(inner, 2, chain.size(), 4);
  inner += chain;
  std::string cert = qe + signRS(pck, qe);
  std::string authLen(2, '\0');
  writeLE(authLen, 0, qeAuth.size(), 2);
  cert += authLen + qeAuth + inner;

  // A 48-byte header and a 584-byte body; all 632 bytes must be in place before signRS, while the
  // length field that follows is not signed.
  std::string q(632, '\0');
  writeLE(q, 0, version, 2);
  writeLE(q, 2, keyType, 2);
  writeLE(q, 4, teeType, 4);
  place(q, 48, teeTCBSVN);
  place(q, 64, mrseam);
  place(q, 112, mrsignerseam);
  place(q, 160, seamAttributes);
  place(q, 168, tdAttributes);
  place(q, 184, mrtd);
  place(q, 376, rtmrs);
  place(q, 568, reportData);
  std::string sigData = signRS(attest, q) + keyBytes;
  std::string certHead(6, '\0');
  writeLE(certHead, 0, certificationType, 2);
  // With a 64-byte key this size lands at 632 + 4 + 64 + 64 + 2 = 766, which is kTDXCertDataSize.
  writeLE(certHead, 2, cert.size(), 4);
  sigData += certHead + cert;
  std::string sigLen(4, '\0');
  writeLE(sigLen, 0, sigData.size(), 4);
  return q + sigLen + sigData;
}

std::string TDXEvidenceJSON(std::string_view quote) {
  return nlohmann::ordered_json{{"quote", base::Base64Encode(quote)}}.dump();
}

std::string DEROID(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + uint64_t(c - '0');
    }
  }
  // The last arc has no dot after it. At least two arcs are needed, as the first two share one
  // number.
  arcs.push_back(v);
  std::string body;
  auto base128 = [&](uint64_t n) {
    // Seven bits a byte, high group first, with the top bit on all but the last: 840 becomes 0x86
    // 0x48.
    std::string b(1, char(n & 0x7f));
    for (n >>= 7; n > 0; n >>= 7) b.insert(b.begin(), char(0x80 | (n & 0x7f)));
    body += b;
  };
  base128(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); i++) base128(arcs[i]);
  return base::crypto::DERElement(0x06, body);
}

std::string DERSequence(std::string_view contents) { return base::crypto::DERElement(0x30, contents); }
std::string DEROctets(std::string_view bytes) { return base::crypto::DERElement(0x04, bytes); }

std::string PCKTCB(const std::vector<int>& sgx, int pcesvn) {
  std::string pairs;
  const std::string arc = "1.2.840.113741.1.13.1.2.";
  // Sixteen entries fill arcs 1 to 16; a seventeenth would repeat arc 17 below.
  for (size_t i = 0; i < sgx.size(); i++) {
    pairs += DERSequence(DEROID(arc + std::to_string(i + 1)) + DERInteger(sgx[i]));
  }
  pairs += DERSequence(DEROID(arc + "17") + DERInteger(pcesvn));
  pairs += DERSequence(DEROID(arc + "18") + DEROctets(std::string(16, '\x01')));
  return DERSequence(pairs);
}

std::string SGXExtension(std::string_view ppid, std::string_view tcb, std::string_view fmspc) {
  const std::string arc = "1.2.840.113741.1.13.1.";
  std::string pairs = DERSequence(DEROID(arc + "1") + DEROctets(ppid));
  pairs += DERSequence(DEROID(arc + "2") + std::string(tcb));
  pairs += DERSequence(DEROID(arc + "3") + DEROctets(std::string(2, '\0')));
  pairs += DERSequence(DEROID(arc + "4") + DEROctets(fmspc));
  return DERSequence(pairs);
}

// The text is spliced in unparsed, because the signature covers its exact bytes.
std::string SignedCollateral(std::string_view member, std::string_view memberText, const Key& signer) {
  return "{\"" + std::string(member) + "\":" + std::string(memberText) + ",\"signature\":\"" +
         base::HexEncode(signRS(signer, memberText)) + "\"}";
}

std::string IssuerChainHeader(const std::vector<base::crypto::Certificate>& chain) {
  std::string pem;
  for (const auto& c : chain) pem += CertificatePEM(c);
  return base::http::QueryEscape(pem);
}

}  // namespace tee_evidence
