/*
 * Tests the SNP appraiser and its revocation lists with certificates, reports and lists made on
 * the spot. SNPFixture makes evidence that passes; a test changes one part of the fixture or the
 * appraiser and compares the exact error message, which also pins the order of the checks.
 * CRLFixture adds a local TLS file server and a shared snpCRLs, whose state carries over from one
 * appraisal to the next. Time is passed in as a value, so hours of refreshing are played through
 * without waiting.
 */
#include "attestation/snp.h"

#include <gtest/gtest.h>

#include "attestation/binding.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/log_capture.h"
#include "testing/fileserver/fileserver.h"
#include "testing/standin/free_port.h"
#include "testing/tee_evidence/tee_evidence.h"

namespace attestation {
namespace {

using base::Time;
using base::crypto::Certificate;
using tee_evidence::Key;

// The fixed time that the tests hand over as `now`; expiry dates and refresh times are reckoned
// from it, not from the clock of the machine.
const Time kAt = Time::Unix(1'800'000'000);
constexpr char kSNPNonce[] = "00112233445566778899aabbccddeeff";

// An ARK, ASK and VCEK with a report of the VCEK's chip, each open to change before the
// evidence is made.
struct SNPFixture {
  // The constructor's own initialisers for rsaRoots and arkKey replace the defaults given here.
  bool rsaRoots = false;
  Key arkKey = rsaRoots ? Key::RSAPSS() : Key::P384();
  Key askKey = Key::P384();
  Key vcekKey = Key::P384();
  // SHA-512 gives 64 bytes, which is why the device name later has 128 hex digits.
  std::string chip = base::crypto::SHA512("chip");
  // The constructor copies these values into the report. A change made afterwards reaches only the
  // VCEK, which is how a test makes certificate and report disagree.
  uint8_t certTCB[4] = {3, 0, 8, 115};
  // A separate copy of the chip id for the certificate, so that a test can alter it while the
  // report keeps the full one.
  std::string chipExtension = chip;
  Time vcekNotAfter = kAt + base::kHour * 24 * 365;
  tee_evidence::SNPReport report;
  bool withASK = true;
  // Runs on the report after signing, so the signature does not cover what it changes.
  std::function<void(std::string&)> mangle;

  explicit SNPFixture(bool rsa = false) : rsaRoots(rsa), arkKey(rsa ? Key::RSAPSS() : Key::P384()) {
    report.measurement = base::crypto::SHA384("launch");
    report.chipID = chip;
    std::copy(std::begin(certTCB), std::end(certTCB), std::begin(report.tcb));
    // Must be made from the same inputs as binding(), otherwise even the unchanged evidence would
    // be refused.
    report.reportData = ReportData(CPUBinding(kSNPNonce, GPUDigest({}), ""));
  }
  std::string binding() const { return CPUBinding(kSNPNonce, GPUDigest({}), ""); }

  Certificate ark() const {
    return tee_evidence::MakeCertificate({.commonName = "ARK-Test", .serial = "\x01", .isCA = true}, arkKey, arkKey,
                                         nullptr);
  }
  Certificate ask(const Certificate& ark) const {
    return tee_evidence::MakeCertificate({.commonName = "SEV-Test-ASK", .serial = "\x02", .isCA = true}, askKey, arkKey,
                                         &ark);
  }
  Certificate vcek(const Certificate& ask) const {
    tee_evidence::CertSpec spec{.commonName = "SEV-VCEK", .serial = "\x03", .notAfter = vcekNotAfter};
    spec.extensions = tee_evidence::VCEKExtensions(chip, certTCB);
    // Overwrites the last extension, so this relies on VCEKExtensions putting the chip id at the
    // end.
    spec.extensions.back().second = chipExtension;
    return tee_evidence::MakeCertificate(spec, vcekKey, askKey, &ask);
  }

  // Members are initialised in the order of their declaration, so these two must stand after the
  // keys they are signed with. They are made once: a later change to arkKey or askKey would not
  // reach them. The VCEK is made anew in each evidence() call and so follows changes to vcekKey,
  // certTCB, chipExtension and vcekNotAfter.
  Certificate arkCert = ark();
  Certificate askCert = ask(arkCert);

  Evidence evidence() const {
    std::string bytes = report.Sign(vcekKey);
    if (mangle) mangle(bytes);
    return {.Kind = kKindSEVSNP,
            .Blob = tee_evidence::SNPEvidenceJSON(bytes, tee_evidence::CertificatePEM(vcek(askCert)),
                                                  withASK ? tee_evidence::CertificatePEM(askCert) : "")};
  }
  SNPAppraiser appraiser() const {
    SNPAppraiser a;
    a.Roots.emplace();
    a.Roots->Add(arkCert);
    a.Reference = "ref-2";
    return a;
  }
};

// Only the ARK's key changes between the two rounds; the ASK and the VCEK have P-384 keys in both.
TEST(SNP, AppraisesAGoodReportUnderEitherRoot) {
  for (bool rsa : {false, true}) {
    SNPFixture f(rsa);
    auto a = f.appraiser().Appraise(base::Background(), f.evidence(), f.binding(), kAt);
    ASSERT_TRUE(a) << (rsa ? "RSA-PSS: " : "P-384: ") << a.error().message();
    EXPECT_EQ(a->CPU, "sev-snp");
    EXPECT_EQ(a->GPU, "");
    EXPECT_EQ(a->Devices, std::vector<std::string>{"snp:" + base::HexEncode(f.chip)});
    // The prefix "snp:" has 4 characters and the 64-byte chip id gives 128 hex digits.
    EXPECT_EQ(a->Devices[0].size(), 4u + 128u);
    EXPECT_EQ(a->Measurement, base::HexEncode(f.report.measurement));
    EXPECT_EQ(a->Measurement.size(), 96u);
    // The VCEK runs for another year, so the default validity of one hour decides;
    // ValidityFollowsTheVCEK covers the opposite case.
    EXPECT_EQ(a->NotAfter, kAt + base::kHour);
    EXPECT_EQ(a->Reference, "ref-2");
    EXPECT_TRUE(a->VouchesForCPU());
  }
}

TEST(SNP, RefusalsOneChangeEach) {
  struct Case {
    const char* name;
    std::function<void(SNPFixture&, SNPAppraiser&)> change;
    std::string want;  // empty: passes; ending in "…": the start of the message
  };
  // Some cases pin the order of the checks. With only policy bit 19 set, bit 17 is clear as well,
  // yet the debugging message is expected, so that check comes first. Bytes 600 and 700 lie in the
  // signed part and in the signature, and both give the same message. A component equal to its
  // minimum passes: 3 against 3 is accepted, 3 against 4 is not. The revoked serial "3" is the
  // decimal form of the VCEK's serial byte.
  const std::vector<Case> cases = {
      {"1183 bytes", [](auto& f, auto&) { f.mangle = [](std::string& r) { r.pop_back(); }; },
       "snp: report is 1183 bytes, want 1184"},
      {"1185 bytes", [](auto& f, auto&) { f.mangle = [](std::string& r) { r.push_back(0); }; },
       "snp: report is 1185 bytes, want 1184"},
      {"version 1", [](auto& f, auto&) { f.report.version = 1; }, "snp: report version 1 not supported"},
      {"version 6", [](auto& f, auto&) { f.report.version = 6; }, "snp: report version 6 not supported"},
      {"version 5", [](auto& f, auto&) { f.report.version = 5; }, ""},
      {"algorithm 2", [](auto& f, auto&) { f.report.signatureAlgorithm = 2; },
       "snp: signature algorithm is not ECDSA P-384"},
      {"no ASK, both in the roots",
       [](auto& f, auto& a) {
         // The evidence no longer carries the ASK, so the chain can be built only if the
         // appraiser's own pool supplies it. The next case leaves the pool alone and fails.
         f.withASK = false;
         a.Roots->Add(f.askCert);
       },
       ""},
      {"no ASK, the ARK alone", [](auto& f, auto&) { f.withASK = false; }, "snp: certificate chain: …"},
      {"VCEK expired at the appraisal time", [](auto& f, auto&) { f.vcekNotAfter = kAt - base::kSecond; },
       "snp: certificate chain: …"},
      {"no roots", [](auto&, auto& a) { a.Roots.reset(); }, "snp: no root certificate configured"},
      {"a P-256 VCEK", [](auto& f, auto&) { f.vcekKey = Key::P256(); }, "snp: VCEK is not a P-384 key"},
      {"one flipped signed byte", [](auto& f, auto&) { f.mangle = [](std::string& r) { r[600] ^= 1; }; },
       "snp: report signature is not valid"},
      {"a flipped signature byte", [](auto& f, auto&) { f.mangle = [](std::string& r) { r[700] ^= 1; }; },
       "snp: report signature is not valid"},
      {"an 8-byte chip id", [](auto& f, auto&) { f.chipExtension = f.chip.substr(0, 8); },
       "snp: VCEK is for another chip than the report's"},
      {"SPL 3, minimum 3", [](auto&, auto& a) { a.MinReportedTCB = {3, 0, 0, 0}; }, ""},
      {"SPL 3, minimum 4", [](auto&, auto& a) { a.MinReportedTCB = {4, 0, 0, 0}; },
       "snp: reported TCB component 0 is 3, below the minimum 4"},
      {"microcode below the minimum", [](auto&, auto& a) { a.MinReportedTCB = {0, 0, 0, 200}; },
       "snp: reported TCB component 3 is 115, below the minimum 200"},
      {"VCEK SPL 4 for report byte 3",
       [](auto& f, auto& a) {
         // The report still says 3, so it is below the minimum of 4 too. The message expected is
         // the one about the difference, which shows that certificate and report are compared
         // before the minimum is applied.
         f.certTCB[0] = 4;
         a.MinReportedTCB = {4, 0, 0, 0};
       },
       "snp: VCEK TCB differs from the report's"},
      {"report SNP firmware byte differs", [](auto& f, auto&) { f.report.tcb[2] = 9; },
       "snp: VCEK TCB differs from the report's"},
      {"debugging with bit 17 clear", [](auto& f, auto&) { f.report.policy = uint64_t(1) << 19; },
       "snp: guest allows debugging"},
      {"bit 17 clear", [](auto& f, auto&) { f.report.policy = 0; }, "snp: policy reserved bit is not set"},
      {"VMPL 1", [](auto& f, auto&) { f.report.vmpl = 1; }, "snp: report is not from VMPL 0"},
      {"report data from the nonce alone", [](auto& f, auto&) { f.report.reportData = ReportData(kSNPNonce); },
       "snp: report data does not match the nonce"},
      {"a revoked VCEK serial", [](auto&, auto& a) { a.Revoked = {"3"}; }, "snp: VCEK is revoked"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps changes from adding up. The appraiser is made before the
    // change and the evidence after it, so a case can alter either.
    SNPFixture f;
    SNPAppraiser a = f.appraiser();
    c.change(f, a);
    auto r = a.Appraise(base::Background(), f.evidence(), f.binding(), kAt);
    std::string got = r ? "" : r.error().message();
    if (c.want.ends_with("…")) {
      // The ellipsis takes more than one byte in UTF-8, so its whole length is cut off. The
      // message must also go on beyond the prefix, which proves that a cause was appended.
      std::string start = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(start) && got.size() > start.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(SNP, BadEvidenceAndCertificates) {
  SNPFixture f;
  SNPAppraiser a = f.appraiser();
  std::string report = f.report.Sign(f.vcekKey);
  std::string vcek = tee_evidence::CertificatePEM(f.vcek(f.askCert));
  struct Case {
    std::string blob, want;
  };
  // The first three fail before any certificate is read: no JSON, a string that is not base64, and
  // a number in place of a string. The "PUBLIC KEY" block is well-formed PEM but of the wrong
  // type, and gets the same message as plain text. The last case needs a good VCEK to get as far
  // as the ASK.
  const Case cases[] = {
      {"not json", "snp: bad evidence"},
      {R"({"report":"not base64!"})", "snp: bad evidence"},
      {R"({"report":1})", "snp: bad evidence"},
      {tee_evidence::SNPEvidenceJSON(report, "no pem here", ""), "snp: vcek: not a PEM certificate"},
      {tee_evidence::SNPEvidenceJSON(report, base::crypto::PEMEncode("PUBLIC KEY", "x"), ""),
       "snp: vcek: not a PEM certificate"},
      {tee_evidence::SNPEvidenceJSON(report, vcek, "junk"), "snp: ask: not a PEM certificate"},
  };
  for (const Case& c : cases) {
    auto r = a.Appraise(base::Background(), {.Kind = kKindSEVSNP, .Blob = c.blob}, f.binding(), kAt);
    EXPECT_EQ(r ? "passed" : r.error().message(), c.want) << c.blob.substr(0, 40);
  }
}

// The VCEK expires after 20 minutes, sooner than the default hour, so the appraisal must end with
// the certificate.
TEST(SNP, ValidityFollowsTheVCEK) {
  SNPFixture f;
  f.vcekNotAfter = kAt + base::kMinute * 20;
  auto a = f.appraiser().Appraise(base::Background(), f.evidence(), f.binding(), kAt);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->NotAfter, kAt + base::kMinute * 20);
}

TEST(SNP, Helpers) {
  // The lengths are given because both strings contain a zero byte; without them the first would
  // lose its last byte and the second would be empty.
  EXPECT_EQ(leBig(std::string("\x01\x02\x00", 3)), std::string("\x00\x02\x01", 3));
  Key k = Key::P384();
  Certificate c = tee_evidence::MakeCertificate(
      {.extensions = {{"1.2.3.1", tee_evidence::DERInteger(115)},
                      {"1.2.3.2", tee_evidence::DERInteger(1) + std::string(1, '\0')},
                      {"1.2.3.3", "\x04\x01\x05"}}},
      k, k, nullptr);
  EXPECT_EQ(extInt(c, "1.2.3.1"), 115);
  EXPECT_EQ(extInt(c, "1.2.3.2"), std::nullopt);  // trailing byte
  EXPECT_EQ(extInt(c, "1.2.3.3"), std::nullopt);  // not an INTEGER
  EXPECT_EQ(extInt(c, "1.2.3.4"), std::nullopt);
  // The good certificate stands between junk and a broken block: text before it is skipped, and
  // what follows the first block does not matter.
  std::string text = "junk\n" + tee_evidence::CertificatePEM(c) + base::crypto::PEMEncode("CERTIFICATE", "bad");
  auto first = parseOnePEM(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->der(), c.der());
  // Here the PEM reads well but its content is no certificate, so the first block itself fails.
  EXPECT_FALSE(parseOnePEM(base::crypto::PEMEncode("CERTIFICATE", "bad")));
}

// Three revocation list addresses on the stand-in.
struct CRLFixture {
  SNPFixture f;
  standin::FileServer srv{{.tls = true}};
  std::shared_ptr<snpCRLs> crls = std::make_shared<snpCRLs>();
  const std::vector<std::string> paths = {"/vcek/v1/Milan/crl", "/vcek/v1/Genoa/crl", "/vcek/v1/Turin/crl"};

  CRLFixture() {
    for (const auto& p : paths) {
      crls->URLs.push_back(srv.url(p));
      // Each address starts with an empty list signed by the ARK, so an appraisal passes until a
      // test replaces one.
      srv.route(p, tee_evidence::MakeCRL(f.arkCert, f.arkKey, {}, kAt));
    }
    crls->Issuers = {f.arkCert};
    // The server's certificate comes from its own test authority, so the client has to be given
    // that authority as a root.
    crls->Client = std::make_shared<base::http::Client>(
        base::http::ClientOptions{.tls = base::http::TLSClientConfig{.rootsPEM = srv.caPEM()}});
  }
  // Every call makes a new appraiser but shares `crls`, so held lists and refresh times last from
  // call to call within a test.
  base::Result<Appraisal> appraise(Time at, const base::Context& ctx = base::Background()) {
    SNPAppraiser a = f.appraiser();
    a.CRLs = crls;
    return a.Appraise(ctx, f.evidence(), f.binding(), at);
  }
};

std::string messageOf(const base::Result<Appraisal>& r) { return r ? "passed" : r.error().message(); }

TEST(SNPRevocation, NothingFetchedRefusesEveryAppraisal) {
  CRLFixture s;
  int port = standin::FreePort();
  s.crls->URLs.clear();
  for (const auto& p : s.paths) s.crls->URLs.push_back(fmt::format("https://127.0.0.1:{}{}", port, p));
  base::log::CapturedDefaultLog log;
  // The first call tries all three addresses. Ten seconds later the default gap of a minute has
  // not passed, so nothing is tried. After five minutes all three are tried again, which makes 3 +
  // 0 + 3 = 6 warnings.
  for (auto at : {kAt, kAt + base::kSecond * 10, kAt + base::kMinute * 5}) {
    EXPECT_EQ(messageOf(s.appraise(at)), "snp: AMD's revocation list has not been fetched yet");
  }
  EXPECT_EQ(log.count("AMD revocation list not fetched; keeping the one there is"), 6);  // two refreshes of three
}

TEST(SNPRevocation, ListsByTheRootRevokeAlongTheChain) {
  CRLFixture s;
  EXPECT_EQ(messageOf(s.appraise(kAt)), "passed");

  // The ARK's list names the ASK: due again after Refresh.
  s.srv.route(s.paths[1], tee_evidence::MakeCRL(s.f.arkCert, s.f.arkKey, {"\x02"}, kAt));
  // One hour is less than the default refresh of 12 hours, so the new list is not seen yet. At
  // exactly 12 hours the refresh is due, because the comparison includes equality.
  EXPECT_EQ(messageOf(s.appraise(kAt + base::kHour)), "passed");  // still the held lists
  EXPECT_EQ(messageOf(s.appraise(kAt + base::kHour * 12)), "snp: certificate \"SEV-Test-ASK\" is revoked by AMD");

  // A list naming the VCEK's serial but signed by the ARK, not by the VCEK's issuer, says
  // nothing of the VCEK.
  CRLFixture t;
  t.srv.route(t.paths[0], tee_evidence::MakeCRL(t.f.arkCert, t.f.arkKey, {"\x03"}, kAt));
  EXPECT_EQ(messageOf(t.appraise(kAt)), "passed");
}

TEST(SNPRevocation, AListByAnotherKeyIsNotKept) {
  CRLFixture s;
  Key other = Key::P384();
  // These lists carry the ARK's name but another key's signature, and they name the ASK. Had one
  // been kept, the message would speak of a revoked or accepted chain, not of a missing list.
  for (const auto& p : s.paths) s.srv.route(p, tee_evidence::MakeCRL(s.f.arkCert, other, {"\x02"}, kAt));
  base::log::CapturedDefaultLog log;
  EXPECT_EQ(messageOf(s.appraise(kAt)), "snp: AMD's revocation list has not been fetched yet");
  EXPECT_EQ(log.count("AMD revocation list not fetched; keeping the one there is"), 3);
  EXPECT_TRUE(log.has("the list is not signed by a pinned AMD root"));
}

TEST(SNPRevocation, OneFailingAddressIsRetriedAfterTheGap) {
  CRLFixture s;
  s.srv.route(s.paths[0], "gone", 500);
  s.srv.route(s.paths[2], "not a list");
  // The one good list is kept and used: here it revokes the ASK.
  s.srv.route(s.paths[1], tee_evidence::MakeCRL(s.f.arkCert, s.f.arkKey, {"\x02"}, kAt));
  base::log::CapturedDefaultLog log;
  EXPECT_EQ(messageOf(s.appraise(kAt)), "snp: certificate \"SEV-Test-ASK\" is revoked by AMD");
  EXPECT_TRUE(log.has("500 Internal Server Error"));
  EXPECT_TRUE(log.has("not a CRL: "));

  // Two of three fetched: the lists stay due, retried one gap later and not before.
  EXPECT_EQ(messageOf(s.appraise(kAt + base::kSecond * 59)), "snp: certificate \"SEV-Test-ASK\" is revoked by AMD");
  // The try at kAt started the gap, and 59 seconds is one short of it, so no second request went
  // out.
  EXPECT_EQ(s.srv.count(s.paths[0]), 1);
  s.srv.route(s.paths[0], tee_evidence::MakeCRL(s.f.arkCert, s.f.arkKey, {}, kAt));
  s.srv.route(s.paths[2], tee_evidence::MakeCRL(s.f.arkCert, s.f.arkKey, {}, kAt));
  EXPECT_EQ(messageOf(s.appraise(kAt + base::kMinute)), "snp: certificate \"SEV-Test-ASK\" is revoked by AMD");
  // The retry asks every address again, also the one that had answered well, so all three counts
  // go from 1 to 2.
  for (const auto& p : s.paths) EXPECT_EQ(s.srv.count(p), 2) << p;
  // Every address fetched: not due before Refresh.
  EXPECT_EQ(messageOf(s.appraise(kAt + base::kMinute * 2)), "snp: certificate \"SEV-Test-ASK\" is revoked by AMD");
  EXPECT_EQ(s.srv.count(s.paths[1]), 2);
  // A failing address keeps the list it held.
  s.srv.route(s.paths[1], "gone", 503);
  // The full refresh came at kAt plus one minute, and the 12 hours run from there, not from the
  // first try.
  Time due = kAt + base::kMinute + base::kHour * 12;
  EXPECT_EQ(messageOf(s.appraise(due)), "snp: certificate \"SEV-Test-ASK\" is revoked by AMD");
  for (const auto& p : s.paths) EXPECT_EQ(s.srv.count(p), 3) << p;
}

TEST(SNPRevocation, TheRequestDeadlineEndsTheRefresh) {
  CRLFixture s;
  s.crls->Refresh = base::kMinute;
  // One address is enough to fill the cache, so that a held list exists when the later refresh is
  // cut short.
  s.crls->URLs = {s.srv.url(s.paths[1])};
  ASSERT_EQ(messageOf(s.appraise(kAt)), "passed");

  // The next refresh meets an address that holds its answer.
  s.srv.put("crl", std::string(64 << 10, '\0'));
  s.srv.stallAfter = 10;
  s.crls->URLs = {s.srv.url(s.paths[1]), s.srv.url("/stall/crl")};
  base::log::CapturedDefaultLog log;
  // One minute meets both conditions exactly: the refresh set above and the default gap since the
  // first try.
  Time due = kAt + base::kMinute;
  // This second passes in real time, unlike `due`. It is shorter than the 30 seconds a fetch may
  // take, so the request ends first. The appraisal then fails although a list is held.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond);
  auto r = s.appraise(due, ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(log.has("AMD revocation list not fetched; keeping the one there is"));
  // The cut-short refresh counts as tried: within the gap the held list serves and nothing
  // is fetched again.
  EXPECT_EQ(messageOf(s.appraise(due + base::kSecond)), "passed");
  EXPECT_EQ(s.srv.count("/stall/crl"), 1);
}

}  // namespace
}  // namespace attestation
