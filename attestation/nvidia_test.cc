/*
 * Runs the appraiser of NVIDIA GPU evidence against tokens signed on the spot with throwaway keys
 * and a fixed clock. GPUFixture holds the claims as plain JSON; a test alters them, then
 * evidence() signs the result and Appraise judges it, so a refusal comes from the altered claim
 * and not from a broken signature. The parseJWKS cases feed key sets in directly. The key set
 * tests replace the pinned key with one shared jwksKeys object behind a local TLS server, move the
 * time passed to Appraise, and count requests to see when a fetch happened.
 */
#include "attestation/nvidia.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/log_capture.h"
#include "testing/fileserver/fileserver.h"
#include "testing/tee_evidence/tee_evidence.h"

namespace attestation {
namespace {

using base::Time;
using nlohmann::json;
using tee_evidence::Key;

constexpr char kIssuer[] = "https://nras.test";
// Passed to Appraise as the current time, so token ages and expiries are exact and do not depend
// on when the test runs.
const Time kNow = Time::Unix(1'800'000'000);

// One evidence document as NVIDIA's service would issue it for two GPUs, each part open to
// change before it is signed.
struct GPUFixture {
  // The tokens carry GPUNonceFor(nonce) while Appraise is given the nonce itself. A token holding
  // the raw value is refused, as the case "device nonce of another" shows.
  std::string nonce = "00112233445566778899aabbccddeeff";
  Key k1 = Key::P384();
  // addDevice copies this header, so a change made after construction reaches the overall token
  // and devices added later, but not the two devices already there.
  json overallHeader = {{"alg", "ES384"}, {"kid", "k1"}};
  json overall;
  // Runs parallel to devices: evidence() reads both at the same index, so an element added to or
  // removed from one must be matched in the other.
  std::vector<json> deviceHeaders;
  std::vector<json> devices;

  GPUFixture() {
    // The submods pairs become a JSON object with two members, which is the device count the
    // appraiser compares with the token list. Tokens are issued 10 seconds ago and last two hours,
    // longer than the one hour an appraisal is valid for.
    overall = {{"iss", kIssuer},
               {"eat_nonce", GPUNonceFor(nonce)},
               {"x-nvidia-overall-att-result", true},
               {"submods", {{"GPU-0", json::array()}, {"GPU-1", json::array()}}},
               {"iat", kNow.UnixSeconds() - 10},
               {"exp", kNow.UnixSeconds() + 7200}};
    for (int i = 0; i < 2; i++) addDevice();
  }
  // Numbers the ueid by the devices already present, so the first gets ueid-0 and the next ueid-1,
  // and they stay unique. The overall claims are left alone: after a third call submods still
  // names two GPUs, which some tests rely on.
  void addDevice() {
    deviceHeaders.push_back(overallHeader);
    devices.push_back({{"iss", kIssuer},
                       {"eat_nonce", GPUNonceFor(nonce)},
                       {"measres", "success"},
                       {"dbgstat", "disabled"},
                       {"secboot", true},
                       {"ueid", "ueid-" + std::to_string(devices.size())},
                       {"iat", kNow.UnixSeconds() - 10},
                       {"exp", kNow.UnixSeconds() + 7200}});
  }
  // Tokens signed by `signer`, k1 unless said otherwise.
  Evidence evidence(const Key* signer = nullptr) const {
    // One key signs the overall token and the device tokens alike, while the headers keep naming
    // their own kid. A different signer therefore yields tokens that claim k1 but do not verify
    // with it.
    const Key& key = signer ? *signer : k1;
    json doc = {{"overall", tee_evidence::SignJWT(key, overallHeader.dump(), overall.dump())}, {"devices", json::array()}};
    for (size_t i = 0; i < devices.size(); i++) {
      // Signing happens here, from the claims as they stand now, so tests have to make their
      // changes before calling evidence().
      doc["devices"].push_back(tee_evidence::SignJWT(key, deviceHeaders[i].dump(), devices[i].dump()));
    }
    return {.Kind = kKindNvidiaGPU, .Blob = doc.dump()};
  }
  // Pins the public half of k1, so evidence from the same fixture verifies without any key set
  // being fetched.
  NVIDIAAppraiser appraiser() const {
    NVIDIAAppraiser a;
    a.Keys = {{"k1", k1.ecPublic()}};
    a.Issuers = {kIssuer};
    a.Reference = "ref-1";
    return a;
  }
};

TEST(NVIDIA, AppraisesTheGPUsOfAGoodEvidence) {
  GPUFixture f;
  auto a = f.appraiser().Appraise(base::Background(), f.evidence(), f.nonce, kNow);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->GPU, "nvidia-cc");
  EXPECT_EQ(a->CPU, "");
  EXPECT_EQ(a->Devices, (std::vector<std::string>{"nvgpu:ueid-0", "nvgpu:ueid-1"}));
  EXPECT_EQ(a->Measurement, "");
  // The tokens run for two hours, so the hour comes from the appraiser's own limit and not from
  // their expiry.
  EXPECT_EQ(a->NotAfter, kNow + base::kHour);
  EXPECT_EQ(a->Reference, "ref-1");
  EXPECT_TRUE(a->VouchesForGPU());
}

// The appraisal ends at the earliest device expiry or after one hour, whichever comes first. With
// devices expiring in 1200 and 3000 seconds the result is 1200 seconds, the 20 minutes of the
// first case.
TEST(NVIDIA, ValidityFollowsTheDeviceTokens) {
  struct Case {
    const char* name;
    // Seconds after kNow, like overallExp.
    int64_t deviceExp[2];
    int64_t overallExp;
    base::Duration want;
  };
  const Case cases[] = {
      {"device tokens expiring in 20 minutes", {1200, 3000}, 7200, base::kMinute * 20},
      {"tokens valid for a day", {86400, 86400}, 86400, base::kHour},
      {"the overall token's expiry does not count", {7200, 7200}, 600, base::kHour},
      {"fraction of a second dropped", {1200, 7200}, 7200, base::kMinute * 20},
  };
  for (const Case& c : cases) {
    GPUFixture f;
    f.overall["exp"] = kNow.UnixSeconds() + c.overallExp;
    // The added 0.75 turns exp into a JSON floating-point number. The wanted times are whole
    // seconds, so each case also checks that such a number is accepted and its fraction dropped.
    for (int i = 0; i < 2; i++) f.devices[i]["exp"] = double(kNow.UnixSeconds() + c.deviceExp[i]) + 0.75;
    auto a = f.appraiser().Appraise(base::Background(), f.evidence(), f.nonce, kNow);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message();
    EXPECT_EQ(a->NotAfter, kNow + c.want) << c.name;
  }
}

// Each case changes one thing in a fresh good fixture and names the exact refusal. Where a case
// contains more than one fault, the wanted message also fixes the order of the checks.
TEST(NVIDIA, RefusalsOneChangeEach) {
  // Declared before the table because a case stores a pointer to it, which has to stay valid until
  // the loop has run.
  Key other = Key::P384();
  struct Case {
    const char* name;
    std::function<void(GPUFixture&)> change;
    std::string want;  // empty: passes
    // Null leaves the signing to k1, following the default of evidence().
    const Key* signer = nullptr;
  };
  const auto sec = [](int64_t d) { return kNow.UnixSeconds() + d; };
  // The pairs around a limit belong together: eight devices pass and nine do not, and an iat 59
  // seconds ahead passes while 61 seconds does not. Claims are compared with their JSON type, so
  // secboot as the string "true" is refused even though the message reads "is true, want true".
  const std::vector<Case> cases = {
      {"nine device tokens",
       [](GPUFixture& f) {
         while (f.devices.size() < 9) f.addDevice();
       },
       "nvidia: 9 devices, at most 8 accepted"},
      {"eight device tokens",
       [](GPUFixture& f) {
         while (f.devices.size() < 8) f.addDevice();
         // submods still names two GPUs and would be refused against eight tokens. Without the
         // claim there is no count to compare, so the case tests the device limit alone.
         f.overall.erase("submods");
       },
       ""},
      {"an empty device list", [](GPUFixture& f) { f.devices.clear(); f.deviceHeaders.clear(); }, "nvidia: bad evidence"},
      {"a repeated ueid", [](GPUFixture& f) { f.devices[1]["ueid"] = "ueid-0"; },
       "nvidia: device 1 has no unique device id"},
      {"an empty ueid", [](GPUFixture& f) { f.devices[0]["ueid"] = ""; }, "nvidia: device 0 has no unique device id"},
      {"a numeric ueid", [](GPUFixture& f) { f.devices[0]["ueid"] = 7; }, "nvidia: device 0 has no unique device id"},
      {"secboot as a string", [](GPUFixture& f) { f.devices[0]["secboot"] = "true"; },
       "nvidia: device 0 claim secboot is true, want true"},
      {"measres missing", [](GPUFixture& f) { f.devices[1].erase("measres"); },
       "nvidia: device 1 claim measres is <nil>, want success"},
      {"a required number", [](GPUFixture& f) { f.devices[0]["dbgstat"] = 1e6; },
       "nvidia: device 0 claim dbgstat is 1e+06, want disabled"},
      {"iat 59 s ahead", [sec](GPUFixture& f) { f.devices[0]["iat"] = sec(59); }, ""},
      {"no iat", [](GPUFixture& f) { f.devices[0].erase("iat"); }, ""},
      {"iat 61 s ahead", [sec](GPUFixture& f) { f.devices[0]["iat"] = sec(61); },
       "nvidia: device 0 token: token issued in the future"},
      {"exp equal to now", [sec](GPUFixture& f) { f.devices[1]["exp"] = sec(0); },
       "nvidia: device 1 token: token expired or without expiry"},
      {"exp as a string", [sec](GPUFixture& f) { f.overall["exp"] = std::to_string(sec(600)); },
       "nvidia: overall token: token expired or without expiry"},
      {"alg es384", [](GPUFixture& f) { f.overallHeader["alg"] = "es384"; },
       "nvidia: overall token: algorithm must be ES384"},
      {"an unknown kid", [](GPUFixture& f) { f.deviceHeaders[0]["kid"] = "k9"; },
       "nvidia: device 0 token: unknown signing key"},
      {"another issuer", [](GPUFixture& f) { f.overall["iss"] = "https://nras.evil"; },
       "nvidia: overall token: issuer \"https://nras.evil\" is not accepted"},
      {"signed by another key", [](GPUFixture&) {}, "nvidia: overall token: signature is not valid", &other},
      {"overall nonce of another", [](GPUFixture& f) { f.overall["eat_nonce"] = GPUNonceFor("ffff"); },
       "nvidia: token nonce does not match"},
      {"overall result false", [](GPUFixture& f) { f.overall["x-nvidia-overall-att-result"] = false; },
       "nvidia: overall attestation result is not success"},
      {"overall result as a string", [](GPUFixture& f) { f.overall["x-nvidia-overall-att-result"] = "true"; },
       "nvidia: overall attestation result is not success"},
      {"device nonce of another", [](GPUFixture& f) { f.devices[1]["eat_nonce"] = f.nonce; },
       "nvidia: device 1 token nonce does not match"},
      {"submods of two, three devices", [](GPUFixture& f) { f.addDevice(); },
       "nvidia: overall token covers a different number of devices"},
      {"submods of two, the third device bad", [](GPUFixture& f) {
         f.addDevice();
         // Both the claim and the device count are wrong now. The wanted message is about the
         // claim, so the device tokens have to be checked before the count is compared with
         // submods.
         f.devices[2]["dbgstat"] = "enabled";
       },
       "nvidia: device 2 claim dbgstat is enabled, want disabled"},
      {"submods empty", [](GPUFixture& f) { f.overall["submods"] = json::object(); f.addDevice(); }, ""},
      {"submods a list", [](GPUFixture& f) { f.overall["submods"] = json::array({1}); }, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that one change cannot leak into the next.
    GPUFixture f;
    c.change(f);
    auto a = f.appraiser().Appraise(base::Background(), f.evidence(c.signer), f.nonce, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(a) << c.name << ": " << a.error().message();
    } else {
      // The error is read only when there is one; an unexpected success shows up as "passed" in
      // the failure output.
      EXPECT_EQ(a ? "passed" : a.error().message(), c.want) << c.name;
    }
  }
}

// These faults lie in the document or in the shape of a token, so the blobs are put together by
// hand instead of through evidence().
TEST(NVIDIA, MalformedTokensAndDocuments) {
  GPUFixture f;
  std::string good = tee_evidence::SignJWT(f.k1, f.overallHeader.dump(), f.overall.dump());
  // Keeps the header and payload up to the last dot and encodes the signature again without its
  // first byte. An ES384 signature is 96 bytes, so 95 remain, and the length check has to refuse
  // it before any verification.
  std::string shortSig = good.substr(0, good.rfind('.') + 1) +
                         base::Base64URLEncode(base::Base64URLDecode(good.substr(good.rfind('.') + 1))->substr(1));
  struct Case {
    std::string blob, want;
  };
  auto doc = [&](const std::string& overall) {
    // The device entry is merely a filler that makes the list non-empty: each document built here
    // is wanted to fail at its overall token, before the devices matter.
    return json{{"overall", overall}, {"devices", {good}}}.dump();
  };
  // The messages show how far a token gets. A padded segment is refused as bad encoding, whereas a
  // header that decodes but is not JSON counts as having the wrong algorithm.
  const Case cases[] = {
      {"not json", "nvidia: bad evidence"},
      {R"({"overall":"","devices":["x"]})", "nvidia: bad evidence"},
      {R"({"overall":"a.b.c","devices":"x"})", "nvidia: bad evidence"},
      {doc("a.b"), "nvidia: overall token: not a JWT"},
      {doc("a.b.c.d"), "nvidia: overall token: not a JWT"},
      {doc("e30=.e30.e30"), "nvidia: overall token: bad encoding"},
      {doc(base::Base64URLEncode("{") + ".e30.e30"), "nvidia: overall token: algorithm must be ES384"},
      {doc(shortSig), "nvidia: overall token: bad signature length"},
      {doc(tee_evidence::SignJWT(f.k1, f.overallHeader.dump(), "[1]")), "nvidia: overall token: bad payload"},
  };
  NVIDIAAppraiser a = f.appraiser();
  for (const Case& c : cases) {
    auto r = a.Appraise(base::Background(), {.Kind = kKindNvidiaGPU, .Blob = c.blob}, f.nonce, kNow);
    EXPECT_EQ(r ? "passed" : r.error().message(), c.want) << c.blob;
  }
}

// A root and a certificate for a key under it, as NVIDIA's x5c chains carry them.
struct KeyChain {
  // Has to stay above root: members are initialised in the order of declaration, and root is
  // signed with this key.
  Key rootKey = Key::P384();
  base::crypto::Certificate root =
      tee_evidence::MakeCertificate({.commonName = "nvidia test root", .isCA = true}, rootKey, rootKey, nullptr);
  // Holds this chain's root alone, so a leaf from another KeyChain does not verify against it.
  base::crypto::CertPool pool() const {
    base::crypto::CertPool p;
    p.Add(root);
    return p;
  }
  // Certifies whichever key is passed. Giving it a key other than the one in the JWK yields a
  // chain that verifies but belongs to the wrong key.
  base::crypto::Certificate leafFor(const Key& k) const {
    return tee_evidence::MakeCertificate({.commonName = "signer", .serial = "\x07"}, k, rootKey, &root);
  }
};

// Covers the two ways a key is left out. A key that is unsuitable by curve, use, alg or missing
// kid is skipped without a word, while one with bad coordinates or a bad chain adds a note in
// brackets to the error.
TEST(NVIDIA, ParseJWKS) {
  Key k1 = Key::P384();
  KeyChain chain, otherChain;
  json bad = json::parse(tee_evidence::JWK("k1", k1.ecPublic()));
  // A P-384 coordinate is 48 bytes; dropping the first leaves 47, which must be refused for its
  // length.
  bad["x"] = base::Base64URLEncode(k1.ecPublic().x().substr(1));
  json offCurve = json::parse(tee_evidence::JWK("k1", k1.ecPublic()));
  std::string y = k1.ecPublic().y();
  // Flips one bit and keeps the length at 48 bytes, so the key passes the length check and fails
  // on the curve equation.
  y[5] ^= 1;
  offCurve["y"] = base::Base64URLEncode(y);
  // Member names in mixed case, including the kid and the coordinates, must be found as if they
  // were in lower case.
  json upper = {{"KTY", "EC"}, {"Crv", "P-384"}, {"KID", "k1"}, {"X", base::Base64URLEncode(k1.ecPublic().x())},
                {"y", base::Base64URLEncode(k1.ecPublic().y())}};
  base::crypto::CertPool roots = chain.pool();

  struct Case {
    const char* name;
    std::string body;
    const base::crypto::CertPool* roots;
    // How much of the message is compared depends on its ending; the loop below decides.
    std::string want;  // an error's start, or "" for a set holding k1
  };
  // Null roots mean no certificate chain is asked for. With roots set, a key needs an x5c chain
  // that verifies and whose leaf holds the same public key.
  const std::vector<Case> cases = {
      {"only a P-256 key", tee_evidence::JWKSet({tee_evidence::JWK("k1", Key::P256().ecPublic(), "sig", "")}), nullptr,
       "no usable ES384 key in the set"},
      {"47-byte x", tee_evidence::JWKSet({bad.dump()}), nullptr, "no usable ES384 key in the set: [k1: bad coordinates]"},
      {"off the curve", tee_evidence::JWKSet({offCurve.dump()}), nullptr,
       "no usable ES384 key in the set: [k1: not on the curve]"},
      {"use enc", tee_evidence::JWKSet({tee_evidence::JWK("k1", k1.ecPublic(), "enc")}), nullptr,
       "no usable ES384 key in the set"},
      {"alg ES256", tee_evidence::JWKSet({tee_evidence::JWK("k1", k1.ecPublic(), "sig", "ES256")}), nullptr,
       "no usable ES384 key in the set"},
      {"no kid", tee_evidence::JWKSet({tee_evidence::JWK("", k1.ecPublic())}), nullptr, "no usable ES384 key in the set"},
      {"no use or alg", tee_evidence::JWKSet({tee_evidence::JWK("k1", k1.ecPublic(), "", "")}), nullptr, ""},
      {"members in other case", tee_evidence::JWKSet({upper.dump()}), nullptr, ""},
      {"not JSON", "{", nullptr, "not a JWK set: "},
      {"keys not a list", R"({"keys":{}})", nullptr, "not a JWK set: "},
      {"roots, no x5c", tee_evidence::JWKSet({tee_evidence::JWK("k1", k1.ecPublic())}), &roots,
       "no usable ES384 key in the set: [k1: no certificate chain (x5c)]"},
      {"roots, a chain to another root",
       tee_evidence::JWKSet({tee_evidence::JWK("k1", k1.ecPublic(), "sig", "ES384", {otherChain.leafFor(k1)})}), &roots,
       "no usable ES384 key in the set: [k1: chain does not verify: "},
      {"roots, another key's certificate",
       tee_evidence::JWKSet({tee_evidence::JWK("k1", k1.ecPublic(), "sig", "ES384", {chain.leafFor(Key::P384())})}),
       &roots, "no usable ES384 key in the set: [k1: the certificate is not for this key]"},
      {"roots, a good chain",
       tee_evidence::JWKSet({tee_evidence::JWK("k1", k1.ecPublic(), "sig", "ES384", {chain.leafFor(k1), chain.root})}),
       &roots, ""},
      {"two notes", tee_evidence::JWKSet({bad.dump(), offCurve.dump()}), nullptr,
       "no usable ES384 key in the set: [k1: bad coordinates k1: not on the curve]"},
  };
  for (const Case& c : cases) {
    auto keys = parseJWKS(c.body, c.roots);
    if (c.want.empty()) {
      ASSERT_TRUE(keys) << c.name << ": " << keys.error().message();
      ASSERT_EQ(keys->size(), 1u) << c.name;
      EXPECT_TRUE(keys->at("k1") == k1.ecPublic()) << c.name;
    } else {
      ASSERT_FALSE(keys) << c.name;
      EXPECT_TRUE(keys.error().message().starts_with(c.want)) << c.name << ": " << keys.error().message();
      // A text ending in a bracket, or the bare message, is compared in full, so a silently
      // skipped key must add no note. The others end in detail from the JSON parser or the chain
      // check, and only their start is fixed.
      if (c.want.back() == ']' || c.want == "no usable ES384 key in the set") {
        EXPECT_EQ(keys.error().message(), c.want) << c.name;
      }
    }
  }

  // A later key of the same kid replaces an earlier one.
  Key k1b = Key::P384();
  auto keys = parseJWKS(
      tee_evidence::JWKSet({tee_evidence::JWK("k1", k1.ecPublic()), tee_evidence::JWK("k1", k1b.ecPublic())}), nullptr);
  ASSERT_TRUE(keys);
  // The comparison is with k1b, the second entry of the set.
  EXPECT_TRUE(keys->at("k1") == k1b.ecPublic());
}

// The key set served over HTTPS by the stand-in, and an appraiser that pins nothing.
struct KeySetFixture {
  standin::FileServer srv{{.tls = true}};
  // Shared by the appraisers this fixture hands out. The held keys and the time of the last
  // attempt live here, so they carry over from one appraisal to the next although each uses a new
  // NVIDIAAppraiser.
  std::shared_ptr<jwksKeys> keys = std::make_shared<jwksKeys>();
  GPUFixture f;
  Key k2 = Key::P384();

  KeySetFixture() {
    keys->URL = srv.url("/jwks");
    // The server's certificate comes from its own CA, so the client has to be given that CA for
    // the TLS handshake to succeed.
    keys->Client = std::make_shared<base::http::Client>(
        base::http::ClientOptions{.tls = base::http::TLSClientConfig{.rootsPEM = srv.caPEM()}});
    // The set starts with k1 alone, so k2 stays unknown until a test serves it.
    serve({&f.k1});
  }
  // Replaces what the address answers from now on; keys already fetched are not touched.
  void serve(const std::vector<const Key*>& set, int status = 200) {
    std::vector<std::string> jwks;
    for (size_t i = 0; i < set.size(); i++) {
      // The kid is chosen by address, not by key value: &k2 becomes "k2" and any other pointer
      // "k1". A copy of k2 would be served under the wrong kid.
      jwks.push_back(tee_evidence::JWK(set[i] == &k2 ? "k2" : "k1", set[i]->ecPublic()));
    }
    srv.route("/jwks", tee_evidence::JWKSet(jwks), status);
  }
  NVIDIAAppraiser appraiser() {
    NVIDIAAppraiser a = f.appraiser();
    // A pinned k1 would be used in place of the fetched one, so the pins are cleared to make the
    // key set the only source.
    a.Keys.clear();
    a.JWKS = keys;
    return a;
  }
  // Appraises evidence signed by k2 under the kid "k2".
  base::Result<Appraisal> appraiseK2(Time at) {
    // Works on a copy, so f keeps its k1 headers and expiries for other calls.
    GPUFixture g = f;
    g.overallHeader["kid"] = "k2";
    for (auto& h : g.deviceHeaders) h["kid"] = "k2";
    // Expiry moves along with the appraisal time, so a refusal at a later time is about the key
    // and not about an expired token.
    for (auto& d : g.devices) d["exp"] = at.UnixSeconds() + 7200;
    g.overall["exp"] = at.UnixSeconds() + 7200;
    return appraiser().Appraise(base::Background(), g.evidence(&k2), g.nonce, at);
  }
};

// Follows one key set through time: a first fetch without k2, a gap in which no request may go
// out, a rotation, an hour of age, a failing service and the loss of k2. The request count after
// each step tells a fetch from an answer out of the held set.
TEST(NVIDIAKeySet, FetchesAtMostOncePerGapAndFollowsRotation) {
  KeySetFixture s;
  ASSERT_TRUE(s.srv.ok());
  base::log::CapturedDefaultLog log;

  auto first = s.appraiseK2(kNow);
  EXPECT_EQ(first.error().message(), "nvidia: overall token: unknown signing key");
  EXPECT_EQ(s.srv.count("/jwks"), 1);

  s.serve({&s.f.k1, &s.k2});
  // k2 is being served by now, but the last attempt was less than a minute ago, so it is still
  // refused and the count stays at one.
  for (int sec : {1, 30, 59}) {
    auto r = s.appraiseK2(kNow + base::kSecond * sec);
    EXPECT_EQ(r ? "passed" : r.error().message(), "nvidia: overall token: unknown signing key") << sec;
  }
  EXPECT_EQ(s.srv.count("/jwks"), 1);

  // Exactly one minute after the first fetch the gap is over, and the unknown kid leads to the
  // second request.
  Time t1 = kNow + base::kMinute;
  EXPECT_TRUE(s.appraiseK2(t1));
  EXPECT_EQ(s.srv.count("/jwks"), 2);
  EXPECT_TRUE(s.appraiseK2(t1 + base::kMinute * 30));  // fresh: no fetch
  EXPECT_EQ(s.srv.count("/jwks"), 2);

  // Stale, and the service fails: the held keys keep serving.
  s.serve({&s.f.k1}, 500);
  // One hour after the last successful fetch the set is stale, so a request goes out even though
  // k2 is held.
  Time t2 = t1 + base::kHour;
  EXPECT_TRUE(s.appraiseK2(t2));
  EXPECT_EQ(s.srv.count("/jwks"), 3);
  EXPECT_EQ(log.count("NRAS signing keys not fetched; keeping the ones there are"), 1);
  EXPECT_TRUE(log.has("500 Internal Server Error"));
  // The failed attempt starts a gap of its own: 30 seconds later the set is still stale, yet no
  // fourth request is sent.
  EXPECT_TRUE(s.appraiseK2(t2 + base::kSecond * 30));
  EXPECT_EQ(s.srv.count("/jwks"), 3);

  // A set fetched later without k2 drops it.
  s.serve({&s.f.k1});
  // One minute after the failed attempt the fetch succeeds, and the new set replaces the held one
  // instead of being merged into it.
  auto gone = s.appraiseK2(t2 + base::kMinute);
  EXPECT_EQ(s.srv.count("/jwks"), 4);
  EXPECT_EQ(gone ? "passed" : gone.error().message(), "nvidia: overall token: unknown signing key");
}

TEST(NVIDIAKeySet, APinnedKeyOfAnotherCurveIsNotReplaced) {
  KeySetFixture s;
  NVIDIAAppraiser a = s.appraiser();
  // The pin has the kid the tokens name but a P-256 key, which cannot verify ES384. The pin still
  // settles the lookup: the kid counts as unknown and no request is made.
  a.Keys = {{"k1", Key::P256().ecPublic()}};
  auto r = a.Appraise(base::Background(), s.f.evidence(), s.f.nonce, kNow);
  EXPECT_EQ(r ? "passed" : r.error().message(), "nvidia: overall token: unknown signing key");
  EXPECT_EQ(s.srv.count("/jwks"), 0);
  // Without the pin the fetched P-384 key of k1 serves.
  EXPECT_TRUE(s.appraiser().Appraise(base::Background(), s.f.evidence(), s.f.nonce, kNow));
}

TEST(NVIDIAKeySet, TheRequestDeadlineEndsFetchAndWait) {
  KeySetFixture s;
  s.srv.put("jwks", std::string(64 << 10, ' '));
  s.srv.stallAfter = 10;
  // This address starts to answer and never finishes, so only the end of the request's context can
  // end the fetch.
  s.keys->URL = s.srv.url("/stall/jwks");
  base::log::CapturedDefaultLog log;

  // A real second on the wall clock, unlike kNow, which just feeds the token and refresh checks.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond);
  auto r = s.appraiser().Appraise(ctx, s.f.evidence(), s.f.nonce, kNow);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(log.count("NRAS signing keys not fetched"), 1);

  // While one appraisal's fetch hangs, another one waiting for the set gives up when its
  // own context ends.
  std::promise<void> fetching;
  // A promise can be set only once and a second call would throw, so this also relies on the
  // hanging appraisal being the only one to send a request.
  s.srv.onRequest = [&](const standin::FileServer::seen&) { fetching.set_value(); };
  auto [slowCtx, stopSlow] = base::WithCancel(base::Background());
  // One minute after the failed attempt, so the gap is over and the next appraisal fetches again.
  Time later = kNow + base::kMinute;
  // The async policy gives the call a thread of its own; a deferred one would not start until
  // get(), and the wait below would never end.
  auto slow = std::async(std::launch::async, [&] {
    return s.appraiser().Appraise(slowCtx, s.f.evidence(), s.f.nonce, later);
  });
  // Once the server has seen the request, the first appraisal is known to be inside its fetch, so
  // the second finds the set busy.
  fetching.get_future().wait();
  auto [waitCtx, stopWait] = base::WithCancel(base::Background());
  auto waiter = std::async(std::launch::async, [&] {
    return s.appraiser().Appraise(waitCtx, s.f.evidence(), s.f.nonce, later);
  });
  // Whether the second appraisal is already waiting or has yet to start, it must end with
  // ErrCanceled.
  stopWait();
  // Returns while the first fetch is still hanging, since stopSlow has not been called yet. A wait
  // that ignored its context would block here.
  auto waited = waiter.get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(base::ErrCanceled)) << waited.error().message();
  // One request from the deadline part and one from the hanging appraisal; the waiter sent none.
  EXPECT_EQ(s.srv.count("/stall/jwks"), 2);
  // Has to come before slow.get(), which would otherwise wait for a fetch that does not end by
  // itself.
  stopSlow();
  EXPECT_TRUE(slow.get().error().is(base::ErrCanceled));
}

}  // namespace
}  // namespace attestation
