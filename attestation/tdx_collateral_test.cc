#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "attestation/tdx.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/log_capture.h"
#include "testing/fileserver/fileserver.h"
#include "testing/tee_evidence/tdx_quote.h"

namespace attestation {
namespace {

using base::Time;
using base::crypto::Certificate;
using nlohmann::ordered_json;
using tee_evidence::Key;

// 2027-01-15T08:00:00Z, between the issueDate and the nextUpdate of the fixture's TCB info.
const Time kPCSAt = Time::Unix(1'800'000'000);
// The FMSPC is in lower case here and in upper case in the signed document, so each passing case
// also shows that evalTDX ignores case.
constexpr char kTCBTarget[] = "/tdx/certification/v4/tcb?fmspc=00906ea10000";
// The same target without its query, used for asking the server how often it was called.
constexpr char kTCBRoute[] = "/tdx/certification/v4/tcb";
constexpr char kQETarget[] = "/tdx/certification/v4/qe/identity";
constexpr char kPCSNonce[] = "0123456789abcdef0123456789abcdef";
// The length is given because the bytes begin with a zero, at which a plain C string would end.
// They are the FMSPC 00906ea10000 in binary.
const std::string kPlatform("\x00\x90\x6e\xa1\x00\x00", 6);

// n is there for lists of the wrong length; evalTDX wants exactly 16.
ordered_json components(int svn, size_t n = 16) {
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < n; i++) list.push_back({{"svn", svn}});
  return list;
}

// All 16 components of a kind get the same SVN; a case that needs one to differ changes it
// afterwards.
ordered_json tcbLevel(int sgx, int pce, int tdx, const char* status) {
  return {{"tcb", {{"sgxtcbcomponents", components(sgx)}, {"pcesvn", pce}, {"tdxtcbcomponents", components(tdx)}}},
          {"tcbDate", "2026-01-01T00:00:00Z"},
          {"tcbStatus", status}};
}

// Intel's provisioning service on 127.0.0.1: a signing certificate under a test SGX root
// signs the TCB information and the QE identity of one platform, and a quote of that
// platform with its PCK chain under the same root.
struct PCS {
  standin::FileServer srv{{.tls = true}};
  // The keys are declared before the certificates because members are initialised in that order
  // and the certificates are signed with them.
  Key rootKey = Key::P256();
  Key signKey = Key::P256();
  Key pckKey = Key::P256();
  Key attestKey = Key::P256();
  Certificate root =
      tee_evidence::MakeCertificate({.commonName = "Test SGX Root", .isCA = true}, rootKey, rootKey, nullptr);
  Certificate signer =
      tee_evidence::MakeCertificate({.commonName = "Test TCB Signing", .serial = "\x03"}, signKey, rootKey, &root);
  std::string qeSigner = base::crypto::SHA256("intel qe");
  std::string seamSigner = base::crypto::SHA384("intel seam");
  // The one level asks for SGX 3 and PCE 11, just what pckCert below carries, so raising either by
  // one makes the platform miss it.
  ordered_json tcb = {{"id", "TDX"},
                      {"version", 3},
                      {"issueDate", "2027-01-15T00:00:00Z"},
                      {"nextUpdate", "2027-02-14T00:00:00Z"},
                      {"fmspc", "00906EA10000"},
                      {"pceId", "0000"},
                      {"tdxModule",
                       {{"mrsigner", base::HexEncode(seamSigner)},
                        {"attributes", "0000000000000000"},
                        {"attributesMask", "FFFFFFFFFFFFFFFF"}}},
                      {"tdxModuleIdentities", ordered_json::array()},
                      {"tcbLevels", {tcbLevel(3, 11, 0, "UpToDate")}}};
  // Mask FB leaves out bit 2 of the first attribute byte, which the two cases on QE attributes
  // rely on.
  ordered_json qe = {{"id", "TD_QE"},
                     {"version", 2},
                     {"nextUpdate", "2027-02-14T00:00:00Z"},
                     {"miscselect", "00000000"},
                     {"miscselectMask", "FFFFFFFF"},
                     {"attributes", "11000000000000000000000000000000"},
                     {"attributesMask", "FBFFFFFFFFFFFFFF0000000000000000"},
                     {"mrsigner", base::HexEncode(qeSigner)},
                     {"isvprodid", 2},
                     {"tcbLevels", {{{"tcb", {{"isvsvn", 4}}}, {"tcbStatus", "UpToDate"}}}}};
  tee_evidence::TDXQuote quote;
  Certificate pckCert = tee_evidence::MakeCertificate(
      {.commonName = "Test PCK",
       .serial = "\x09",
       .extensions = {{tee_evidence::kSGXExtensionOID,
                       tee_evidence::SGXExtension("ppid-ppid-ppid-1", tee_evidence::PCKTCB(std::vector<int>(16, 3), 11),
                                                  kPlatform)}}},
      pckKey, rootKey, &root);

  // Brings the quote in line with the two documents, so that an unchanged fixture passes and each
  // case breaks one thing.
  PCS() {
    quote.reportData = ReportData(binding());
    quote.mrsignerseam = seamSigner;
    quote.qeMRSIGNER = qeSigner;
    quote.qeAttributes[0] = 0x11;
    quote.pckChainPEM = tee_evidence::CertificatePEM(pckCert);
  }
  // The quote's report data and the call to Appraise both use this, so they have to agree on nonce
  // and GPU digest.
  static std::string binding() { return CPUBinding(kPCSNonce, GPUDigest({}), ""); }
  // The signing certificate goes first, as read takes the front of the chain for the signer.
  std::string header() const { return tee_evidence::IssuerChainHeader({signer, root}); }
  // Signs the documents as they are at this moment, so changes to tcb or qe have to come before
  // the call.
  void serve() {
    srv.answer(kTCBTarget, tee_evidence::SignedCollateral("tcbInfo", tcb.dump(), signKey),
               {{"TCB-Info-Issuer-Chain", header()}});
    srv.answer(kQETarget, tee_evidence::SignedCollateral("enclaveIdentity", qe.dump(), signKey),
               {{"SGX-Enclave-Identity-Issuer-Chain", header()}});
  }
  // Each call gives a checker with an empty cache. Accept is left at its default, which by the
  // cases below lets UpToDate and SWHardeningNeeded through but not OutOfDate.
  std::shared_ptr<intelCollateral> collateral() const {
    auto c = std::make_shared<intelCollateral>();
    c->Base = srv.url("/");
    c->Roots.emplace();
    c->Roots->Add(root);
    c->Client = std::make_shared<base::http::Client>(
        base::http::ClientOptions{.tls = base::http::TLSClientConfig{.rootsPEM = srv.caPEM()}});
    return c;
  }
  // The quote is signed on each call, so changes to it count without another serve. Passing the
  // same c again keeps its cache, which the Cache test needs.
  base::Result<Appraisal> appraise(std::shared_ptr<intelCollateral> c, Time now = kPCSAt) const {
    base::crypto::CertPool roots;
    roots.Add(root);
    TDXAppraiser a(roots, false, "ref", TDXCollateralCheck(std::move(c)));
    Evidence e{.Kind = kKindTDX, .Blob = tee_evidence::TDXEvidenceJSON(quote.Sign(attestKey, pckKey))};
    return a.Appraise(base::Background(), e, binding(), now);
  }
};

TEST(TDXCollateral, TCBStatus) {
  struct Case {
    const char* name;
    std::function<void(PCS&)> change;
    std::string want;
  };
  // An empty want means the appraisal passes. The platform has SGX 3 and PCE 11 throughout. In the
  // first-match case the level 2/10 is met and its OutOfDate stands, although the level after it
  // says UpToDate; in the next case 4 is above 3, so the second level counts. The list of 15
  // components asks only for 0, so its length alone keeps it from matching.
  const std::vector<Case> cases = {
      {"up to date", [](PCS&) {}, ""},
      {"first level SWHardeningNeeded", [](PCS& p) { p.tcb["tcbLevels"][0]["tcbStatus"] = "SWHardeningNeeded"; }, ""},
      {"OutOfDate", [](PCS& p) { p.tcb["tcbLevels"][0]["tcbStatus"] = "OutOfDate"; },
       "tdx: TCB status: platform TCB status is OutOfDate"},
      {"the first matching level counts",
       [](PCS& p) { p.tcb["tcbLevels"] = {tcbLevel(2, 10, 0, "OutOfDate"), tcbLevel(1, 1, 0, "UpToDate")}; },
       "tdx: TCB status: platform TCB status is OutOfDate"},
      {"a level above the platform is passed over",
       [](PCS& p) { p.tcb["tcbLevels"] = {tcbLevel(4, 11, 0, "UpToDate"), tcbLevel(3, 11, 0, "SWHardeningNeeded")}; },
       ""},
      {"15 SGX components never match",
       [](PCS& p) { p.tcb["tcbLevels"][0]["tcb"]["sgxtcbcomponents"] = components(0, 15); },
       "tdx: TCB status: platform TCB status is no matching TCB level"},
      {"PCE SVN below the level", [](PCS& p) { p.tcb["tcbLevels"][0]["tcb"]["pcesvn"] = 12; },
       "tdx: TCB status: platform TCB status is no matching TCB level"},
      {"byte 1 is 0: the tdxModule signer is compared",
       [](PCS& p) {
         // An identity with an OutOfDate level that must have no effect: with byte 1 at 0 only
         // tdxModule is read. The 96 digits make a well-formed 48-byte signer that is simply
         // another one.
         p.tcb["tdxModuleIdentities"] = {{{"id", "TDX_00"}, {"tcbLevels", {tcbLevel(0, 0, 0, "OutOfDate")}}}};
         p.tcb["tdxModule"]["mrsigner"] = std::string(96, 'a');
       },
       "tdx: TCB status: TDX module TCB status is TDX module signer or attributes differ"},
      {"byte 1 is 3 and no TDX_03",
       [](PCS& p) {
         // The only identity is for 1, so the lookup for TDX_03 finds nothing and the module
         // status names the missing id.
         p.quote.teeTCBSVN[1] = 3;
         p.tcb["tdxModuleIdentities"] = {{{"id", "TDX_01"}}};
       },
       "tdx: TCB status: TDX module TCB status is unknown TDX module TDX_03"},
      {"byte 1 is 3, identity found ignoring case, components from index 2",
       [](PCS& p) {
         // Byte 0 is the module's SVN: 5 misses the level of 6 and meets the one of 5, so UpToDate
         // counts. The 9 at component 1 exceeds the platform's 3 and would spoil the match if the
         // comparison started at index 0.
         p.quote.teeTCBSVN[0] = 5;
         p.quote.teeTCBSVN[1] = 3;
         p.tcb["tcbLevels"][0]["tcb"]["tdxtcbcomponents"][1]["svn"] = 9;
         p.tcb["tdxModuleIdentities"] = {
             {{"id", "tdx_03"},
              {"mrsigner", ""},
              {"tcbLevels", {{{"tcb", {{"isvsvn", 6}}}, {"tcbStatus", "OutOfDate"}},
                             {{"tcb", {{"isvsvn", 5}}}, {"tcbStatus", "UpToDate"}}}}}};
       },
       ""},
      {"a TDX component above the platform",
       [](PCS& p) { p.tcb["tcbLevels"][0]["tcb"]["tdxtcbcomponents"][4]["svn"] = 1; },
       "tdx: TCB status: platform TCB status is no matching TCB level"},
      {"empty mrsigner, attributes and mask accept any signer",
       [](PCS& p) {
         // A signer unlike the fixture's: the case passes only because empty members demand
         // nothing.
         p.quote.mrsignerseam = std::string(48, '\x07');
         p.tcb["tdxModule"] = {{"mrsigner", ""}, {"attributes", ""}, {"attributesMask", ""}};
       },
       ""},
      {"a QE identity of id QE", [](PCS& p) { p.qe["id"] = "QE"; },
       "tdx: TCB status: quoting enclave TCB status is QE identity is not for the TD quoting enclave"},
      {"another QE signer", [](PCS& p) { p.quote.qeMRSIGNER[0] ^= 1; },
       "tdx: TCB status: quoting enclave TCB status is quoting enclave is not Intel's TD quoting enclave"},
      {"QE attributes differ under the mask", [](PCS& p) { p.quote.qeAttributes[0] = 0x19; },
       "tdx: TCB status: quoting enclave TCB status is quoting enclave is not Intel's TD quoting enclave"},
      {"QE attributes differ outside the mask", [](PCS& p) { p.quote.qeAttributes[0] = 0x15; }, ""},
      {"QE below every level", [](PCS& p) { p.quote.qeISVSVN = 3; },
       "tdx: TCB status: quoting enclave TCB status is no matching QE level"},
      {"TCB info for another platform", [](PCS& p) { p.tcb["fmspc"] = "00906EA10001"; },
       "tdx: TCB status: TCB info is not TDX TCB info for this platform"},
      {"member names in any case",
       [](PCS& p) {
         // Renames members at two depths, the list itself and a name inside its first level, as
         // lowerKeys has to reach into arrays.
         p.tcb["TCBLEVELS"] = p.tcb["tcbLevels"];
         p.tcb.erase("tcbLevels");
         p.tcb["TCBLEVELS"][0]["TcbStatus"] = "OutOfDate";
         p.tcb["TCBLEVELS"][0].erase("tcbStatus");
       },
       "tdx: TCB status: platform TCB status is OutOfDate"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so neither a changed document nor a cached one carries over.
    PCS q;
    c.change(q);
    q.serve();
    auto r = q.appraise(q.collateral());
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }
}

TEST(TDXCollateral, Cache) {
  PCS p;
  const Time nine = base::ParseRFC3339("2027-01-15T09:00:00Z").value();
  // Exactly 24 hours after nine, so there is room for one refresh at 12 hours before the documents
  // run out.
  p.tcb["nextUpdate"] = "2027-01-16T09:00:00Z";
  p.qe["nextUpdate"] = "2027-01-16T09:00:00Z";
  p.serve();
  auto c = p.collateral();
  ASSERT_TRUE(p.appraise(c, nine));
  // At 20:59:59 the document is one second short of 12 hours old, so the counts stay at 1; at
  // 21:00:00 both documents are fetched again.
  ASSERT_TRUE(p.appraise(c, nine + base::kHour * 12 - base::kSecond));
  EXPECT_EQ(p.srv.count(kTCBRoute), 1);
  EXPECT_EQ(p.srv.count(kQETarget), 1);
  ASSERT_TRUE(p.appraise(c, nine + base::kHour * 12));
  EXPECT_EQ(p.srv.count(kTCBRoute), 2);
  EXPECT_EQ(p.srv.count(kQETarget), 2);

  // The service goes down: what is held serves until its own next update, then not.
  p.srv.answer(kTCBTarget, "", {}, 503);
  p.srv.answer(kQETarget, "", {}, 503);
  const Time next = base::ParseRFC3339("2027-01-16T09:00:00Z").value();
  // The last fetch was at 21:00:00, so at 08:59:59 the document is not yet due and is served
  // without asking the service.
  EXPECT_TRUE(p.appraise(c, next - base::kSecond));
  // Now it is due by its next update. The attempt fails with 503, the old document is kept, and
  // the error speaks of its age and not of the 503.
  auto r = p.appraise(c, next + base::kSecond);
  EXPECT_EQ(r ? "" : r.error().message(),
            "tdx: TCB status: Intel collateral /tdx/certification/v4/tcb?fmspc=00906ea10000 is past its next update "
            "(2027-01-16T09:00:00Z)");

  // Never fetched; and whatever the traffic, one attempt per document and MinGap.
  base::log::CapturedDefaultLog log;
  // Starts with nothing held, so there is no old document to fall back on. Counts are taken
  // relative to before, as the server has already seen the requests above.
  auto fresh = p.collateral();
  const int before = p.srv.count(kTCBRoute);
  // Requests at 0, 10, 20, 30 and 40 seconds: the first one fetches and the other four get the
  // stored error with the same text.
  for (int i = 0; i < 5; i++) {
    auto r = p.appraise(fresh, nine + base::kSecond * (i * 10));
    EXPECT_EQ(r ? "" : r.error().message(),
              "tdx: TCB status: Intel collateral /tdx/certification/v4/tcb?fmspc=00906ea10000 not fetched: 503 "
              "Service Unavailable");
  }
  EXPECT_EQ(p.srv.count(kTCBRoute), before + 1);
  // 60 seconds after the first attempt the gap is over, so a second one is made and fails as well.
  EXPECT_FALSE(p.appraise(fresh, nine + base::kMinute));
  EXPECT_EQ(p.srv.count(kTCBRoute), before + 2);
  // One warning per attempt, not per request. The QE identity adds none, as Check stops at the TCB
  // info.
  EXPECT_EQ(log.count("Intel collateral not fetched; keeping what there is"), 2);
  p.serve();
  // The service answers again, but only 59 seconds have passed since the last attempt, so the
  // stored error still stands. One second later the third attempt succeeds.
  EXPECT_FALSE(p.appraise(fresh, nine + base::kMinute + base::kSecond * 59));
  EXPECT_TRUE(p.appraise(fresh, nine + base::kMinute * 2));
  EXPECT_EQ(p.srv.count(kTCBRoute), before + 3);
}

TEST(TDXCollateral, AFetchCutShortByTheRequestLeavesNoGap) {
  PCS p;
  p.srv.put("tdx/certification/v4/tcb", std::string(5000, '{'));
  auto c = p.collateral();
  c->Base = p.srv.url("/stall");
  // FMSPC is enough, since the fetch fails before the other fields would be compared.
  TDXCollateralInput in{.FMSPC = "00906ea10000"};
  // Far shorter than the 30 seconds of the fetch itself, so it is the request that ends first.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 300);
  auto r = c->Check(ctx, kPCSAt, in);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().message();
  // The stand-in stalls again, but the next request is let through at once.
  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), base::kMillisecond * 300);
  // Same now as before, so no time has passed for MinGap. Had the first attempt been recorded,
  // this call would make no request and the count below would be 1.
  EXPECT_FALSE(c->Check(ctx2, kPCSAt, in));
  cancel2();
  EXPECT_EQ(p.srv.count("/stall/tdx/certification/v4/tcb"), 2);
}

TEST(TDXCollateral, Fetch) {
  PCS p;
  // The text is kept because the signature covers these bytes; the cases below reuse it or change
  // it on purpose.
  const std::string member = p.tcb.dump();
  const std::string body = tee_evidence::SignedCollateral("tcbInfo", member, p.signKey);
  Key otherRoot = Key::P256();
  Certificate other =
      tee_evidence::MakeCertificate({.commonName = "Other Root", .isCA = true}, otherRoot, otherRoot, nullptr);
  // Made with the fixture's own signing key, so the signature on the body holds and only the chain
  // to the other root can be what fails.
  Certificate stray =
      tee_evidence::MakeCertificate({.commonName = "Stray Signer", .serial = "\x05"}, p.signKey, otherRoot, &other);
  // A signing certificate alone, as raw PEM with only its line ends escaped, chosen so
  // that a "+" stands in its base64: the blank it becomes spoils the block.
  std::string plus;
  // Whether a "+" turns up depends on the random key, hence the repeated tries and the assertion
  // after the loop.
  for (int i = 0; i < 100 && plus.empty(); i++) {
    std::string pem = tee_evidence::CertificatePEM(
        tee_evidence::MakeCertificate({.commonName = "Test TCB Signing"}, Key::P256(), p.rootKey, &p.root));
    if (pem.find('+') != std::string::npos) plus = pem;
  }
  ASSERT_FALSE(plus.empty());
  // Each pass removes one line end, so the loop stops when none is left.
  for (size_t at; (at = plus.find('\n')) != std::string::npos;) plus.replace(at, 1, "%0A");

  std::string oneBlank = body;
  // Changed after signing and equal as JSON, so it passes only if the check ran on parsed values
  // instead of the bytes. 11 is the length of the text replaced.
  oneBlank.replace(oneBlank.find("\"version\":3"), 11, "\"version\": 3");
  // Blanks and a line end are part of what is signed here, so a read that wrote the JSON out anew
  // would fail.
  const std::string spaced = "{ \"version\" : 3 ,\n \"id\": \"TDX\", \"nextUpdate\":\"2027-02-14T00:00:00Z\" }";
  struct Case {
    const char* name;
    std::string body, header, want;
  };
  // Each case fails at one step of read, roughly in the order of its steps, and the last one
  // succeeds. The 126 digits make 63 bytes, one too few. "Another signer" is a new key signing the
  // body while the header still carries the fixture's certificate. The deep nesting is signed
  // correctly but is refused by the parser at the start, before the signature is looked at.
  const Case cases[] = {
      {"a body that is not JSON", "{\"tcbInfo\":{}", p.header(), "not JSON"},
      {"two objects", body + body, p.header(), "not JSON"},
      {"no signed member", R"({"signature":"00"})", p.header(), "no tcbInfo or signature"},
      {"a signature that is not text", "{\"tcbInfo\":{},\"signature\":5}", p.header(), "no tcbInfo or signature"},
      {"a 63-byte signature", "{\"tcbInfo\":" + member + ",\"signature\":\"" + std::string(126, 'a') + "\"}",
       p.header(), "signature is not 64 hex bytes"},
      {"an unescaped +", body, plus, "no certificate chain in TCB-Info-Issuer-Chain"},
      {"a bad escape", body, "%zz", "TCB-Info-Issuer-Chain: …"},
      {"a signing chain to another root", body, tee_evidence::IssuerChainHeader({stray, other}),
       "signing certificate: …"},
      {"one blank changed inside the member", oneBlank, p.header(), "signature is not valid"},
      {"another signer under the root", tee_evidence::SignedCollateral("tcbInfo", member, Key::P256()), p.header(),
       "signature is not valid"},
      {"no nextUpdate", tee_evidence::SignedCollateral("tcbInfo", R"({"id":"TDX"})", p.signKey), p.header(),
       "no nextUpdate"},
      {"a signed member nested 100,000 levels",
       tee_evidence::SignedCollateral("tcbInfo", R"({"id":"TDX","x":)" + std::string(100000, '[') +
                                                     std::string(100000, ']') + "}", p.signKey),
       p.header(), "not JSON"},
      {"extra blanks signed as they stand", tee_evidence::SignedCollateral("tcbInfo", spaced, p.signKey), p.header(),
       ""},
  };
  // One checker will do for all cases, because fetch is called directly and neither the cache nor
  // MinGap comes into play.
  auto c = p.collateral();
  for (const Case& k : cases) {
    p.srv.answer(kTCBTarget, k.body, {{"TCB-Info-Issuer-Chain", k.header}});
    auto r = c->fetch(base::Background(), kTCBTarget, "TCB-Info-Issuer-Chain", "tcbInfo", kPCSAt);
    std::string got = r ? "" : r.error().message();
    // A want ending in "…" fixes only the start, as the rest is the wording of a library;
    // something must still follow it.
    if (k.want.ends_with("…")) {
      std::string start = k.want.substr(0, k.want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(start) && got.size() > start.size()) << k.name << ": " << got;
    } else {
      EXPECT_EQ(got, k.want) << k.name;
    }
    if (r) {
      // Only the case with extra blanks gets here, and its text has to come back byte for byte.
      EXPECT_EQ(r->raw, spaced) << k.name;
    }
  }
}

TEST(TDXCollateral, MembersAndHelpers) {
  // Holds what could mislead the scan: a closing brace inside a string, escaped quotes in a name
  // and in a value, blanks before a colon and at both ends, and plain values that end at a comma
  // or a blank.
  auto m = jsonMembers(R"( {"a" : [1, {"b":"}"}] , "s\"q":"x\"}", "n":-1.5e3,"t":true} )");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), R"([1, {"b":"}"}])");
  EXPECT_EQ(m->at("s\"q"), R"("x\"}")");
  EXPECT_EQ(m->at("n"), "-1.5e3");
  EXPECT_EQ(m->at("t"), "true");
  // An array and a string are valid JSON but have no members, so they too give nullopt.
  for (const char* bad : {"[1]", "\"x\"", "{\"a\":1} {}", "{\"a\":}", ""}) EXPECT_FALSE(jsonMembers(bad)) << bad;
  // An empty object is a present, empty map, which differs from nullopt.
  EXPECT_EQ(jsonMembers("{}")->size(), 0u);

  EXPECT_TRUE(hexEq("0aFF", "\x0a\xff"));
  EXPECT_FALSE(hexEq("0aff00", "\x0a\xff"));
  EXPECT_FALSE(hexEq("", "\x0a"));
  EXPECT_TRUE(masked("", "", "anything"));
  // Under mask f0 the byte 1f gives 10 and matches, while 2f gives 20 and does not.
  EXPECT_TRUE(masked("10", "f0", "\x1f"));
  EXPECT_FALSE(masked("10", "f0", "\x2f"));
  // Only both texts empty mean no demand; a value without its mask fails, and so, in the next
  // line, do two bytes held against one.
  EXPECT_FALSE(masked("10", "", "\x10"));
  EXPECT_FALSE(masked("1000", "f0f0", "\x10"));
  // Blanks on either side and a tab are cut from the items, while the set drops their order.
  EXPECT_EQ(tdxAcceptList(" UpToDate ,SWHardeningNeeded,\tOutOfDate"),
            (std::set<std::string>{"UpToDate", "SWHardeningNeeded", "OutOfDate"}));
}

}  // namespace
}  // namespace attestation
