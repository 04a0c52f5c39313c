// Writes the seed corpora of the attestation fuzzers from the test builders: good evidence
// in each input form, with a few variants, and key sets and revocation lists.
//
//   attestation_fuzz_seeds <folder>   writes <folder>/nvidia/*, snp/*, tdx/* and collateral/*

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "attestation/fuzz/harness.h"

namespace {

// The form is written as the raw byte 1, not the digit '1'. Truncating lets a second run replace
// the seeds of the first.
bool write(const std::filesystem::path& path, char form, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(form);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Builds a form 1 document, still unsigned. Its times start at kAt, so the tokens are in date only
// for an appraisal at about that time.
nlohmann::json gpuDocument(int devices) {
  using nlohmann::json;
  const int64_t at = attestation::fuzz::kAt.UnixSeconds();
  json header = {{"alg", "ES384"}, {"kid", "k1"}};
  json overall = {{"iss", attestation::fuzz::kIssuer},
                  {"eat_nonce", attestation::GPUNonceFor(attestation::fuzz::kNonce)},
                  {"x-nvidia-overall-att-result", true},
                  {"submods", json::object()},
                  {"iat", at},
                  {"exp", at + 3600}};
  json doc = {{"overall", {header, overall}}, {"devices", json::array()}};
  for (int i = 0; i < devices; i++) {
    // One submods entry per device keeps the count equal to the number of device tokens, which
    // Appraise compares.
    overall["submods"]["GPU-" + std::to_string(i)] = json::array();
    // Copying the overall payload gives each device token the same issuer, nonce and times. The
    // ueid counts up from 1000, so device 0 is "1000" and device 7 is "1007"; a repeated id would
    // be refused.
    json d = overall;
    d.erase("submods");
    d.update({{"measres", "success"}, {"dbgstat", "disabled"}, {"secboot", true}, {"ueid", std::to_string(1000 + i)}});
    doc["devices"].push_back({header, d});
  }
  // The document took its copy of the overall payload before submods was filled, so the finished
  // one has to be put in its place.
  doc["overall"][1] = overall;
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: attestation_fuzz_seeds <folder>\n");
    return 2;
  }
  std::filesystem::path root = argv[1];
  std::error_code ec;
  // A folder that cannot be made shows up later, when the writes into it fail.
  std::filesystem::create_directories(root / "nvidia", ec);
  std::filesystem::create_directories(root / "snp", ec);
  std::filesystem::create_directories(root / "tdx", ec);
  std::filesystem::create_directories(root / "collateral", ec);
  // Combined with &=, so one failed write changes the exit status but the remaining seeds are
  // still written.
  bool ok = true;

  attestation::fuzz::GPUHarness gpu;
  // 8 is the most devices an appraiser accepts when MaxDevices is unset, so the largest seed sits
  // right at the limit.
  for (int n : {1, 2, 8}) {
    std::string doc = gpuDocument(n).dump();
    ok &= write(root / "nvidia" / ("signed-" + std::to_string(n)), 1, doc);
    ok &= write(root / "nvidia" / ("blob-" + std::to_string(n)), 0, gpu.sign(doc));
  }
  tee_evidence::Key other = tee_evidence::Key::P384();
  ok &= write(root / "nvidia" / "jwks", 2,
              tee_evidence::JWKSet({tee_evidence::JWK("k1", gpu.k1.ecPublic()),
                                    tee_evidence::JWK("k2", other.ecPublic(), "enc", ""),
                                    tee_evidence::JWK("k3", tee_evidence::Key::P256().ecPublic(), "", "")}));

  attestation::fuzz::SNPHarness snp;
  tee_evidence::SNPReport report = snp.report();
  ok &= write(root / "snp" / "report", 1, report.Sign(snp.vcekKey));
  ok &= write(root / "snp" / "blob", 0, snp.evidence(report.Sign(snp.vcekKey)));
  // Changed only after the good seeds are written, so the new version and policy bit appear in the
  // report-debug seed alone.
  report.version = 5;
  report.policy |= uint64_t(1) << 19;
  ok &= write(root / "snp" / "report-debug", 1, report.Sign(snp.vcekKey));
  // The serials listed are those the harness gives its ASK and VCEK certificates.
  ok &= write(root / "snp" / "crl", 2, tee_evidence::MakeCRL(snp.ark, snp.arkKey, {"\x02", "\x03"}, attestation::fuzz::kAt));

  attestation::fuzz::TDXHarness tdx;
  tee_evidence::TDXQuote quote = tdx.quote();
  const std::string signedQuote = quote.Sign(tdx.attestKey, tdx.pckKey);
  ok &= write(root / "tdx" / "quote", 1, signedQuote);
  ok &= write(root / "tdx" / "blob", 0, tdx.evidence(signedQuote));
  // signedQuote is already a finished string, so these changes reach only the padded seed, which
  // is signed afresh.
  quote.chainPadding = 17;
  quote.qeAuth = "";
  ok &= write(root / "tdx" / "quote-padded", 1, quote.Sign(tdx.attestKey, tdx.pckKey));
  ok &= write(root / "tdx" / "pck", 2, tdx.pck.der());
  ok &= write(root / "tdx" / "pck-tcb", 3, tee_evidence::PCKTCB(std::vector<int>(16, 2), 9));
  // The values agree with the harness's PCK certificate: the fmspc spells its bytes 00 90 6e a1 00
  // 00, and svn 2 with pcesvn 9 match the TCB it was built with.
  const std::string tcbInfo =
      R"({"id":"TDX","version":3,"nextUpdate":"2027-02-14T00:00:00Z","fmspc":"00906EA10000",)"
      R"("tdxModule":{"mrsigner":"","attributes":"","attributesMask":""},"tdxModuleIdentities":[{"id":"TDX_03",)"
      R"("tcbLevels":[{"tcb":{"isvsvn":3},"tcbStatus":"UpToDate"}]}],"tcbLevels":[{"tcb":{"sgxtcbcomponents":)"
      R"([{"svn":2}],"pcesvn":9,"tdxtcbcomponents":[{"svn":0}]},"tcbStatus":"UpToDate"}]})";
  ok &= write(root / "collateral" / "tcb", 0, tee_evidence::SignedCollateral("tcbInfo", tcbInfo, tdx.rootKey));
  ok &= write(root / "collateral" / "qe", 0,
              tee_evidence::SignedCollateral(
                  "enclaveIdentity",
                  R"({"id":"TD_QE","nextUpdate":"2027-02-14T00:00:00Z","miscselect":"00000000","isvprodid":2})",
                  tdx.rootKey));
  ok &= write(root / "collateral" / "chain", 1, tee_evidence::IssuerChainHeader({tdx.pck, tdx.root}));
  return ok ? 0 : 1;
}
