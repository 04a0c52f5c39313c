/*
 * Tests TDX quote appraisal on quotes built and signed in memory. TDXFixture holds keys,
 * certificates and quote fields; a test changes some of them, and evidence() then issues the PCK
 * certificate, signs the quote and wraps it as JSON for an appraiser that holds the fixture's
 * root. The parsers parseTDXQuote, pckFields and parsePCKTCB are also called directly, with bytes
 * edited at fixed offsets or with hand-assembled DER. Where a refusal's message is compared, the
 * text also pins which check answers first.
 */
#include "attestation/tdx.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/log_capture.h"
#include "testing/fileserver/fileserver.h"
#include "testing/tee_evidence/tdx_quote.h"

namespace attestation {
namespace {

using base::Time;
using base::crypto::Certificate;
using tee_evidence::Key;

// The instant handed to Appraise as the current time. Certificate ends and NotAfter are given
// relative to it, so results don't depend on the real clock.
const Time kTDXAt = Time::Unix(1'800'000'000);
constexpr char kTDXNonce[] = "ffeeddccbbaa99887766554433221100";
// The length is passed because the value starts with a zero byte; built from the literal alone,
// the string would be empty.
const std::string kFMSPC("\x00\x90\x6e\xa1\x00\x00", 6);

// The fixture and the tests must agree on this value: the fixture puts ReportData(binding()) in
// the quote, and the tests pass binding() to Appraise.
std::string binding() { return CPUBinding(kTDXNonce, GPUDigest({}), "key-commitment"); }

// An SGX root, a PCK CA and a PCK certificate with a quote signed under them; each part
// may be changed before the evidence is made.
struct TDXFixture {
  // Declaration order matters: the initializers of root and ca below use rootKey and caKey, and ca
  // also uses root. Those two certificates are made once, so replacing rootKey or caKey later
  // doesn't reissue them. pckKey and attestKey are read only when pck() or bytes() runs, so a test
  // may replace them before that.
  Key rootKey = Key::P256();
  Key caKey = Key::P256();
  Key pckKey = Key::P256();
  Key attestKey = Key::P256();
  std::string ppid = base::crypto::SHA256("ppid").substr(0, 16);
  std::string fmspc = kFMSPC;
  // Parentheses give sixteen components of value 3; braces would give a two-element vector holding
  // 16 and 3.
  std::vector<int> sgx = std::vector<int>(16, 3);
  int pcesvn = 11;
  Time pckNotAfter = kTDXAt + base::kHour * 24 * 365;
  std::optional<std::string> sgxExtension;  // set: in place of the one built from the fields
  tee_evidence::TDXQuote quote;
  // Runs on the finished bytes after signing, so what it alters no longer matches the signature
  // over it. Changes made in quote are signed as usual and so can reach the checks behind the
  // signatures.
  std::function<void(std::string&)> mangle;
  Certificate root = tee_evidence::MakeCertificate({.commonName = "Test SGX Root", .isCA = true}, rootKey, rootKey,
                                                   nullptr);
  Certificate ca = tee_evidence::MakeCertificate({.commonName = "Test PCK CA", .serial = "\x02", .isCA = true}, caKey,
                                                 rootKey, &root);

  TDXFixture() {
    quote.reportData = ReportData(binding());
    quote.mrtd = base::crypto::SHA384("mrtd");
    // Four 48-byte registers in one 192-byte string, r0 first; the measurement depends on this
    // order.
    quote.rtmrs = base::crypto::SHA384("r0") + base::crypto::SHA384("r1") + base::crypto::SHA384("r2") +
                  base::crypto::SHA384("r3");
    quote.mrseam = base::crypto::SHA384("seam");
  }
  // Issued anew on each call from the current fields, so changes made after construction take
  // effect. When sgxExtension is set, ppid, sgx, pcesvn and fmspc no longer influence the
  // certificate.
  Certificate pck() const {
    tee_evidence::CertSpec spec{.commonName = "Test PCK", .serial = "\x07", .notAfter = pckNotAfter};
    spec.extensions = {{tee_evidence::kSGXExtensionOID,
                        sgxExtension.value_or(tee_evidence::SGXExtension(ppid, tee_evidence::PCKTCB(sgx, pcesvn), fmspc))}};
    return tee_evidence::MakeCertificate(spec, pckKey, caKey, &ca);
  }
  std::string bytes() const {
    // A copy, so the generated chain isn't stored in quote and a later call builds it again from
    // the fields.
    tee_evidence::TDXQuote q = quote;
    // Leaf first, then its issuer; the root is left out because the appraiser holds it. A chain
    // set by the test is used as it stands.
    if (q.pckChainPEM.empty()) q.pckChainPEM = tee_evidence::CertificatePEM(pck()) + tee_evidence::CertificatePEM(ca);
    std::string out = q.Sign(attestKey, pckKey);
    if (mangle) mangle(out);
    return out;
  }
  Evidence evidence() const { return {.Kind = kKindTDX, .Blob = tee_evidence::TDXEvidenceJSON(bytes())}; }
  // Missing collateral is allowed by default, so tests of the other checks need no Collateral
  // callback.
  TDXAppraiser appraiser() const {
    base::crypto::CertPool roots;
    roots.Add(root);
    return TDXAppraiser(roots, /*allowNoCollateral=*/true, "ref-tdx");
  }
};

// Writes the low n bytes of v at offset at, least significant first: setLE(q, 632, 133, 4) stores
// 85 00 00 00. Higher bytes of v are dropped. The range must already lie within q, as the string
// isn't grown.
void setLE(std::string& q, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) q[at + i] = char((v >> (8 * i)) & 0xff);
}

// The message, or "" for success; a want ending in "…" is the start of the message.
void expectOutcome(const base::Result<Appraisal>& r, const std::string& want, const std::string& name) {
  std::string got = r ? "" : r.error().message();
  if (want.ends_with("…")) {
    // The ellipsis takes several bytes in UTF-8, so its length is measured, not assumed to be one.
    std::string start = want.substr(0, want.size() - std::string("…").size());
    // Something must follow the prefix: "tdx: PCK chain: " alone fails, because the cause belongs
    // after it.
    EXPECT_TRUE(got.starts_with(start) && got.size() > start.size()) << name << ": " << got;
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

TEST(TDX, AppraisesTheFixtureQuote) {
  TDXFixture f;
  TDXCollateralInput seen;
  TDXAppraiser a = f.appraiser();
  // With missing collateral disallowed, success here depends on the callback being set and
  // returning Ok.
  a.AllowNoCollateral = false;
  a.Collateral = [&](const base::Context&, Time now, const TDXCollateralInput& in) -> base::Result<void> {
    EXPECT_EQ(now, kTDXAt);
    seen = in;
    return base::Ok();
  };
  auto r = a.Appraise(base::Background(), f.evidence(), binding(), kTDXAt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CPU, "tdx");
  EXPECT_EQ(r->GPU, "");
  EXPECT_EQ(r->Devices, std::vector<std::string>{"tdx:" + base::HexEncode(f.ppid)});
  // One SHA-384 over mrtd and then the four registers, 48 + 192 bytes. The 48-byte digest gives
  // the 96 hex digits checked next.
  EXPECT_EQ(r->Measurement, base::HexEncode(base::crypto::SHA384(f.quote.mrtd + f.quote.rtmrs)));
  EXPECT_EQ(r->Measurement.size(), 96u);
  // The PCK certificate lasts a year, so the limit of one hour from the appraisal time is the one
  // that applies.
  EXPECT_EQ(r->NotAfter, kTDXAt + base::kHour);
  EXPECT_EQ(r->Reference, "ref-tdx");
  EXPECT_EQ(seen.FMSPC, "00906ea10000");
  EXPECT_EQ(seen.PCKTCB, tee_evidence::PCKTCB(f.sgx, f.pcesvn));
  EXPECT_EQ(seen.QEReport.size(), 384u);
  EXPECT_EQ(seen.TEETCBSVN, f.quote.teeTCBSVN);
  EXPECT_EQ(seen.SEAMAttr, std::string(8, '\0'));

  // Without a check: allowed passes, refused only once every other check has passed.
  TDXAppraiser open = f.appraiser();
  EXPECT_TRUE(open.Appraise(base::Background(), f.evidence(), binding(), kTDXAt));
  open.AllowNoCollateral = false;
  expectOutcome(open.Appraise(base::Background(), f.evidence(), binding(), kTDXAt),
                "tdx: no TCB collateral check configured", "no check");
  // Two refusals are now possible and the debug one must win, which shows that the missing check
  // is reported later.
  f.quote.tdAttributes[0] = 1;
  expectOutcome(open.Appraise(base::Background(), f.evidence(), binding(), kTDXAt), "tdx: trust domain allows debugging",
                "no check, debug TD");

  // A refusing check is wrapped; a PCK that ends sooner shortens the appraisal.
  TDXFixture g;
  TDXAppraiser refusing = g.appraiser();
  refusing.Collateral = [](const base::Context&, Time, const TDXCollateralInput&) -> base::Result<void> {
    return base::Error("platform TCB status is OutOfDate");
  };
  expectOutcome(refusing.Appraise(base::Background(), g.evidence(), binding(), kTDXAt),
                "tdx: TCB status: platform TCB status is OutOfDate", "refused");
  g.pckNotAfter = kTDXAt + base::kMinute * 10;
  // A new appraiser without the refusing callback. The PCK's ten minutes are less than the usual
  // hour, so the earlier end is expected.
  auto shortLived = g.appraiser().Appraise(base::Background(), g.evidence(), binding(), kTDXAt);
  ASSERT_TRUE(shortLived) << shortLived.error().message();
  EXPECT_EQ(shortLived->NotAfter, kTDXAt + base::kMinute * 10);
}

// Offsets used below: version at 0, key type at 2, TEE type at 4, signature data length at 632 and
// its data from 636. Inside that, the certification type is at 764, its size at 766, the QE report
// at 770, the QE authentication length at 1218 and its bytes at 1220. With A authentication bytes,
// the inner type is at 1220 + A, its size at 1222 + A and the chain at 1226 + A.
TEST(TDX, QuoteLayout) {
  TDXFixture f;
  const std::string good = f.bytes();
  const size_t L = good.size();
  const size_t A = f.quote.qeAuth.size();
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string want;
  };
  // Turns an edit into a maker that applies it to its own copy of the good quote, so no case sees
  // another's change.
  auto changed = [&](auto change) {
    return [=] {
      std::string q = good;
      change(q);
      return q;
    };
  };
  // Several lengths sit one byte off a limit. 635 is one short of the 636 bytes that precede the
  // signature data. An authentication length of L - 1220 - 5 leaves five bytes, one fewer than the
  // inner type and size take. L - 635 and L - 1226 - A + 1 each claim one byte more than there is.
  const std::vector<Case> cases = {
      {"635 bytes", [&] { return good.substr(0, 635); }, "tdx: quote too short"},
      {"version 5", changed([](std::string& q) { setLE(q, 0, 5, 2); }), "tdx: quote version 5 not supported"},
      {"key type 3", changed([](std::string& q) { setLE(q, 2, 3, 2); }), "tdx: attestation key is not ECDSA P-256"},
      {"SGX quote", changed([](std::string& q) { setLE(q, 4, 0, 4); }), "tdx: not a TDX quote"},
      {"signature data 133 = L - 636",
       [&] {
         // The length field agrees with the cut quote, so only the minimum can refuse it:
         // signature 64, key 64, type 2 and size 4 make 134 bytes, one more than 133.
         std::string q = good.substr(0, 636 + 133);
         setLE(q, 632, 133, 4);
         return q;
       },
       "tdx: signature data length is wrong"},
      {"signature data one off", changed([&](std::string& q) { setLE(q, 632, L - 635, 4); }),
       "tdx: signature data length is wrong"},
      {"certification type 5", changed([](std::string& q) { setLE(q, 764, 5, 2); }),
       "tdx: unexpected certification data type"},
      {"certification data 449 = L - 770",
       [&] {
         // Both length fields match the cut, 1219 - 636 = 583 outside and 449 inside; a wrong
         // outer length would be refused first with another message. The QE report, its signature
         // and the authentication length need 384 + 64 + 2 = 450 bytes, so one is lacking.
         std::string q = good.substr(0, 770 + 449);
         setLE(q, 632, q.size() - 636, 4);
         setLE(q, 766, 449, 4);
         return q;
       },
       "tdx: certification data length is wrong"},
      {"QE authentication past the end", changed([&](std::string& q) { setLE(q, 1218, L - 1220 - 5, 2); }),
       "tdx: QE authentication data is truncated"},
      {"QE authentication of 65535", changed([&](std::string& q) { setLE(q, 1218, 65535, 2); }),
       "tdx: QE authentication data is truncated"},
      {"inner type 4", changed([&](std::string& q) { setLE(q, 1220 + A, 4, 2); }),
       "tdx: certificate chain is not PCK PEM"},
      {"inner size one off", changed([&](std::string& q) { setLE(q, 1222 + A, L - 1226 - A + 1, 4); }),
       "tdx: certificate data length is wrong"},
  };
  for (const Case& c : cases) {
    // A copy of exactly the quote's size, so a read past its end shows under ASan.
    const std::string q = c.make();
    auto r = parseTDXQuote(q);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }

  auto ok = parseTDXQuote(good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->qeAuth, f.quote.qeAuth);
  EXPECT_EQ(ok->pckChain.substr(0, 27), "-----BEGIN CERTIFICATE-----");

  // Zero bytes after the PEM text are dropped; the chain still decodes.
  f.quote.chainPadding = 40;
  const std::string padded = f.bytes();
  auto p = parseTDXQuote(padded);
  ASSERT_TRUE(p) << p.error().message();
  // Ending in the PEM text's own newline shows that all 40 padding bytes are gone.
  EXPECT_EQ(p->pckChain.back(), '\n');
  EXPECT_TRUE(f.appraiser().Appraise(base::Background(), f.evidence(), binding(), kTDXAt));
}

TEST(TDX, AppraisalRefusalsOneChangeEach) {
  struct Case {
    const char* name;
    std::function<void(TDXFixture&, TDXAppraiser&)> change;
    std::string want;
  };
  // Byte 770 + 200 lies inside the 384-byte QE report and byte 200 lies before the length field at
  // 632, so the two flips break different signatures. The revoked entry "7" matches the serial
  // byte 07, without a leading zero. The key off the curve is the point x = 0, y = 5.
  const std::vector<Case> cases = {
      {"no roots", [](auto&, auto& a) { a.Roots.reset(); }, "tdx: no root certificate configured"},
      {"chain text without a certificate", [](auto& f, auto&) { f.quote.pckChainPEM = "no PEM here\n"; },
       "tdx: bad PCK certificate chain"},
      {"a chain to another root",
       [](auto&, auto& a) {
         // The pool is replaced, not extended, so the fixture's root is no longer in it.
         Key other = Key::P256();
         a.Roots.emplace();
         a.Roots->Add(tee_evidence::MakeCertificate({.commonName = "Other Root", .isCA = true}, other, other, nullptr));
       },
       "tdx: PCK chain: …"},
      {"PCK expired", [](auto& f, auto&) { f.pckNotAfter = kTDXAt - base::kSecond; }, "tdx: PCK chain: …"},
      {"revoked serial", [](auto&, auto& a) { a.RevokedPCK = {"7"}; }, "tdx: PCK certificate is revoked"},
      {"a P-384 PCK key", [](auto& f, auto&) { f.pckKey = Key::P384(); }, "tdx: PCK is not a P-256 key"},
      {"QE report byte flipped",
       [](auto& f, auto&) { f.mangle = [](std::string& q) { q[770 + 200] ^= 1; }; },
       "tdx: QE report signature is not valid"},
      {"another attestation key, same QE report",
       [](auto& f, auto&) {
         // The old key's point must be saved before the key is replaced. The QE report is then
         // made for the old key while the quote is signed with the new one, so only the binding
         // between them fails.
         f.quote.boundKey = tee_evidence::RawPoint(f.attestKey.ecPublic());
         f.attestKey = Key::P256();
       },
       "tdx: attestation key is not bound by the QE report"},
      {"debug quoting enclave", [](auto& f, auto&) { f.quote.qeAttributes[0] = 0x02; },
       "tdx: quoting enclave is a debug enclave"},
      {"attestation key off the curve",
       [](auto& f, auto&) { f.quote.writtenKey = std::string(63, '\0') + "\x05"; },
       "tdx: attestation key: key is not on the curve"},
      {"body byte flipped", [](auto& f, auto&) { f.mangle = [](std::string& q) { q[200] ^= 1; }; },
       "tdx: quote signature is not valid"},
      {"MRSEAM allowed", [](auto& f, auto& a) { a.AllowedMRSEAM = {base::HexEncode(f.quote.mrseam)}; }, ""},
      {"MRSEAM in upper case",
       [](auto& f, auto& a) {
         // Allowlist entries must be lower-case hex; the same value in capitals doesn't match.
         std::string up = base::HexEncode(f.quote.mrseam);
         for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
         a.AllowedMRSEAM = {up};
       },
       "tdx: TDX module is not on the allowlist"},
      {"SEAM attributes with the debug bit",
       [](auto& f, auto&) {
         // Both attribute fields are bad, and the expected message shows that the SEAM attributes
         // are checked before the debug bit of the trust domain.
         f.quote.seamAttributes[7] = 1;
         f.quote.tdAttributes[0] = 1;
       },
       "tdx: SEAM attributes are not clear"},
      {"debug TD", [](auto& f, auto&) { f.quote.tdAttributes[0] = 1; }, "tdx: trust domain allows debugging"},
      {"report data from the nonce alone", [](auto& f, auto&) { f.quote.reportData = ReportData(kTDXNonce); },
       "tdx: report data does not match the nonce"},
      {"PCK without FMSPC",
       [](auto& f, auto&) { f.sgxExtension = tee_evidence::SGXExtension(f.ppid, tee_evidence::PCKTCB(f.sgx, 1), ""); },
       "tdx: PCK certificate lacks platform identifiers"},
  };
  for (const Case& c : cases) {
    TDXFixture f;
    // Made before the change so that the change can edit it too. The evidence is built only
    // afterwards, when evidence() reads the altered fields.
    TDXAppraiser a = f.appraiser();
    c.change(f, a);
    expectOutcome(a.Appraise(base::Background(), f.evidence(), binding(), kTDXAt), c.want, c.name);
  }
  TDXFixture f;
  // These fail on JSON syntax, base64 and field type, yet give the same message without a cause.
  for (const char* blob : {"not json", R"({"quote":"not base64!"})", R"({"quote":7})"}) {
    expectOutcome(f.appraiser().Appraise(base::Background(), {.Kind = kKindTDX, .Blob = blob}, binding(), kTDXAt),
                  "tdx: bad evidence", blob);
  }
}

TEST(TDX, PCKFields) {
  TDXFixture f;
  auto ok = pckFields(f.pck());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->PPID, f.ppid);
  EXPECT_EQ(ok->FMSPC, kFMSPC);
  EXPECT_EQ(ok->TCB, tee_evidence::PCKTCB(f.sgx, f.pcesvn));
  const std::string tcb = tee_evidence::PCKTCB(f.sgx, f.pcesvn);
  const std::string good = tee_evidence::SGXExtension(f.ppid, tcb, kFMSPC);
  // The first lacks a PPID, the second has a DER NULL after a complete element, and the third is
  // an empty OCTET STRING instead of a SEQUENCE.
  for (const std::string& ext : {tee_evidence::SGXExtension("", tcb, kFMSPC), good + std::string("\x05\x00", 2),
                                 std::string("\x04\x00", 2)}) {
    f.sgxExtension = ext;
    EXPECT_FALSE(pckFields(f.pck())) << base::HexEncode(ext);
  }
}

TEST(TDX, PCKTCB) {
  using tee_evidence::DEROID;
  using tee_evidence::DERSequence;
  // Arcs 1 to 16 under this prefix hold the SGX components and arc 17 the PCE SVN; arc n lands in
  // SGX[n - 1].
  const std::string arc = "1.2.840.113741.1.13.1.2.";
  auto pair = [&](int n, const std::string& value) { return DERSequence(DEROID(arc + std::to_string(n)) + value); };
  std::string sixteen;
  for (int n = 1; n <= 16; n++) sixteen += pair(n, tee_evidence::DERInteger(n));
  struct Case {
    const char* name;
    std::string element;
    std::string want;
  };
  // The parser wants exactly 17 entries and doesn't merge repeats: sixteen components, a second
  // arc 3 and arc 17 make 18.
  const Case cases[] = {
      {"16 values and no PCE SVN", DERSequence(sixteen), "PCK TCB has 16 of 17 values"},
      {"a value that is not an integer",
       DERSequence(sixteen + pair(17, tee_evidence::DEROctets("x"))), "PCK TCB value is not an integer"},
      {"trailing bytes", DERSequence(sixteen + pair(17, tee_evidence::DERInteger(9))) + std::string("\x00", 1),
       "PCK TCB is not readable"},
      {"not a sequence", tee_evidence::DERInteger(1), "PCK TCB is not readable"},
      {"arc 18 skipped, 17 values", tee_evidence::PCKTCB(std::vector<int>(16, 2), 9), ""},
      {"a repeated arc counts again", DERSequence(sixteen + pair(3, tee_evidence::DERInteger(40)) +
                                                  pair(17, tee_evidence::DERInteger(9))),
       "PCK TCB has 18 of 17 values"},
  };
  for (const Case& c : cases) {
    auto r = parsePCKTCB(c.element);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }
  // Sixteen in all with component 3 twice: the last value wins.
  std::string fifteen;
  // Leaving out arc 4 makes room for the extra arc 3: 1 + 15 + 1 = 17 entries, so the count check
  // passes.
  for (int n = 1; n <= 16; n++) {
    if (n != 4) fifteen += pair(n, tee_evidence::DERInteger(n));
  }
  // The first arc 3 holds 1 and the one from the loop holds 3, so SGX[2] ends as 3.
  auto last = parsePCKTCB(DERSequence(pair(3, tee_evidence::DERInteger(1)) + fifteen + pair(17, tee_evidence::DERInteger(9))));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->SGX[2], 3);
  // Arc 4 was not given, so its component stays zero.
  EXPECT_EQ(last->SGX[3], 0);
  EXPECT_EQ(last->PCESVN, 9);
}

}  // namespace
}  // namespace attestation
