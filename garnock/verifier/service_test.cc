// The verifier's appraisal core, co-signing, its HTTP routes and rate limit, with
// appraisers written here that answer what each case needs.
#include "garnock/verifier/service.h"

#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "attestation/token.h"
#include "attestation/verifier_wire.h"
#include "base/crypto/ed25519.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/encoding.h"
#include "base/log_capture.h"
#include "garnock/verifier/limiter.h"
#include "garnock/verifier/serve.h"

namespace garnock {
namespace {

using attestation::Appraisal;
using attestation::Evidence;

// A fixed instant, so expiry times can be compared exactly.
const base::Time kNow = base::Time::Unix(1'781'000'000);
const std::string kNonce = std::string(32, 'a');
const std::string kM = std::string(96, 'f');

// An appraiser of one kind whose answer a case chooses; it notes the expected texts and
// contexts it was handed.
struct testAppraiser : attestation::Appraiser {
  std::string kind;
  std::function<base::Result<Appraisal>(const Evidence&)> answer;
  std::vector<std::string> expected;
  // An entry is empty when the context had no deadline.
  std::vector<std::optional<base::Time>> deadlines;

  base::Result<Appraisal> Appraise(const base::Context& ctx, const Evidence& e, std::string_view exp,
                                   base::Time) override {
    // Recorded before the answer is made, so a case that returns an error leaves its entry too.
    expected.emplace_back(exp);
    deadlines.push_back(ctx.Deadline());
    return answer(e);
  }
  std::string Kind() const override { return kind; }
};

// A GPU appraiser that names the GPU and device after the blob, and a CPU one that proves
// kM on one chip.
std::shared_ptr<testAppraiser> gpuAppraiser() {
  auto a = std::make_shared<testAppraiser>();
  a->kind = attestation::kKindNvidiaGPU;
  a->answer = [](const Evidence& e) -> base::Result<Appraisal> {
    // For the blob g2 this gives "gpu g2" and "nvgpu:g2". Measurement stays empty, so the CPU side
    // alone supplies it.
    return Appraisal{.GPU = "gpu " + e.Blob, .Devices = {"nvgpu:" + e.Blob}};
  };
  return a;
}
std::shared_ptr<testAppraiser> cpuAppraiser() {
  auto a = std::make_shared<testAppraiser>();
  a->kind = attestation::kKindSEVSNP;
  a->answer = [](const Evidence&) -> base::Result<Appraisal> {
    // No NotAfter is set, so the ttl and the verifier's limit alone decide the expiry.
    return Appraisal{.CPU = "SEV-SNP", .Devices = {"snp:chip"}, .Measurement = kM};
  };
  return a;
}

const Evidence kGPU1{.Kind = attestation::kKindNvidiaGPU, .Blob = "g1"};
const Evidence kGPU2{.Kind = attestation::kKindNvidiaGPU, .Blob = "g2"};
const Evidence kCPU{.Kind = attestation::kKindSEVSNP, .Blob = "report"};

// A verifier with a fresh key and one appraiser per side. The rig shares the appraisers with v, so
// a test can swap an answer or read the recorded calls after construction.
struct rig {
  std::shared_ptr<testAppraiser> gpu = gpuAppraiser();
  std::shared_ptr<testAppraiser> cpu = cpuAppraiser();
  VerifierService v;
  rig() {
    v.ID = "v1";
    v.Key = base::crypto::Ed25519GenerateKey();
    // The CPU appraiser is listed first, yet GPU items are still appraised first: Attest orders
    // the evidence, not this list.
    v.Appraisers = {cpu, gpu};
  }
  std::string pub() const { return std::string(base::crypto::Ed25519PublicOf(v.Key)); }
  // Puts the claims and the signature in a token and counts the signers known by this id and
  // public key. A signature over other claims would not count.
  bool verifies(const attestation::Claims& c, const attestation::Sig& s) const {
    attestation::Token t{.Claims = c, .Sigs = {s}};
    return t.Signers({{v.ID, pub()}}) == 1;
  }
};

TEST(VerifierCore, ClaimsFromTheAppraisals) {
  rig r;
  // The CPU item comes first in the request but is appraised after both GPU items.
  auto got = r.v.Attest(base::Background(), "n1", kNonce, "", {kCPU, kGPU1, kGPU2}, kNow, base::kHour);
  ASSERT_TRUE(got) << got.error().message();
  const attestation::Claims& c = got->first;
  // One entry per GPU item, both with the plain nonce.
  EXPECT_EQ(r.gpu->expected, (std::vector<std::string>{kNonce, kNonce}));
  // A single call, whose text covers both GPU items in request order and leaves the CPU item out
  // of the digest.
  EXPECT_EQ(r.cpu->expected,
            std::vector<std::string>{attestation::CPUBinding(kNonce, attestation::GPUDigest({kGPU1, kGPU2}), "")});
  EXPECT_EQ(c.GPU, "gpu g2") << "the later GPU appraisal wins";
  // GPU devices come before CPU devices, and nvgpu:g1 is absent because the second GPU appraisal
  // replaced the first whole.
  EXPECT_EQ(c.Devices, (std::vector<std::string>{"nvgpu:g2", "snp:chip"}));
  EXPECT_EQ(c.Measurement, kM);
  EXPECT_EQ(c.CPU, "SEV-SNP");
  EXPECT_EQ(c.Class, "confidential");
  EXPECT_EQ(c.E2EKey, "");
  EXPECT_EQ(c.Issued, kNow);
  // The rig leaves MaxTTL at zero, so the hour asked for stands.
  EXPECT_EQ(c.Expires, kNow + base::kHour);
  EXPECT_EQ(got->second.Verifier, "v1");
  EXPECT_TRUE(r.verifies(c, got->second));

  // A key commitment makes the claims secret and goes into the CPU binding.
  auto secret = r.v.Attest(base::Background(), "n1", kNonce, "commit", {kGPU1, kCPU}, kNow, base::kHour);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->first.Class, "secret");
  EXPECT_EQ(secret->first.E2EKey, "commit");
  // The last entry is read because the first Attest call already left one in the same list.
  EXPECT_EQ(r.cpu->expected.back(), attestation::CPUBinding(kNonce, attestation::GPUDigest({kGPU1}), "commit"));
}

// Each case sets the verifier's limit, the ttl asked for and a NotAfter per side; the earliest
// bound must win. A default NotAfter stands for none.
TEST(VerifierCore, Expiry) {
  struct tc {
    const char* name;
    base::Duration maxTTL;
    base::Duration ttl;
    base::Time gpuNotAfter, cpuNotAfter;
    std::optional<base::Time> expires;  // none: refused as already expired
  };
  // In the third case the limit first cuts an hour to 10 minutes, then the CPU side's NotAfter
  // cuts that to 4. In the last case NotAfter equals the current time, which is refused because
  // the expiry must lie strictly after it.
  const tc cases[] = {
      {"the verifier's limit", base::kMinute * 10, base::kHour, {}, {}, kNow + base::kMinute * 10},
      {"no limit of its own", {}, base::kHour * 3, {}, {}, kNow + base::kHour * 3},
      {"an earlier certificate", base::kMinute * 10, base::kHour, {}, kNow + base::kMinute * 4, kNow + base::kMinute * 4},
      {"the earliest of both", {}, base::kHour, kNow + base::kMinute * 2, kNow + base::kMinute * 4,
       kNow + base::kMinute * 2},
      {"a later certificate changes nothing", {}, base::kHour, kNow + base::kHour * 2, {}, kNow + base::kHour},
      {"evidence that ran out", {}, base::kHour, kNow, {}, std::nullopt},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    rig r;
    r.v.MaxTTL = t.maxTTL;
    // Capturing t by reference works because the rig, and this function with it, ends within the
    // same loop pass.
    r.gpu->answer = [&](const Evidence&) -> base::Result<Appraisal> {
      return Appraisal{.GPU = "H100", .Devices = {"g"}, .NotAfter = t.gpuNotAfter};
    };
    r.cpu->answer = [&](const Evidence&) -> base::Result<Appraisal> {
      // The CPU side names no device; the GPU's "g" is enough to pass the device check.
      return Appraisal{.CPU = "SNP", .Measurement = kM, .NotAfter = t.cpuNotAfter};
    };
    auto got = r.v.Attest(base::Background(), "n1", kNonce, "", {kGPU1, kCPU}, kNow, t.ttl);
    if (!t.expires) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "evidence already expired");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first.Expires, *t.expires);
  }
}

// Each case breaks one condition of Attest and compares the whole error message, so a change of
// wording there has to be made here too.
TEST(VerifierCore, Refusals) {
  using answerFn = std::function<base::Result<Appraisal>(const Evidence&)>;
  struct tc {
    const char* name;
    std::vector<Evidence> evidence;
    answerFn gpu, cpu;  // empty: the rig's
    // Drops the CPU appraiser from the verifier, which separates an unsupported kind from missing
    // evidence.
    bool gpuOnly = false;
    std::string node = "n1";
    std::string why;
  };
  // Errors that arise at one item carry its kind in front, as in "sev-snp-report: report data does
  // not match"; those about the merged result have no prefix.
  const tc cases[] = {
      {"no node", {kGPU1, kCPU}, {}, {}, false, "", "node and nonce required"},
      {"cpu without a measurement", {kGPU1, kCPU}, {},
       [](const Evidence&) -> base::Result<Appraisal> { return Appraisal{.CPU = "SNP", .Devices = {"c"}}; }, false,
       "n1", "measurements missing or disagree"},
      {"gpu with another measurement", {kGPU1, kCPU},
       [](const Evidence&) -> base::Result<Appraisal> {
         // 96 times e against the CPU's 96 times f: both are present, so it is the disagreement
         // that refuses.
         return Appraisal{.GPU = "H100", .Devices = {"g"}, .Measurement = std::string(96, 'e')};
       },
       {}, false, "n1", "measurements missing or disagree"},
      {"an appraiser's error", {kGPU1, kCPU}, {},
       [](const Evidence&) -> base::Result<Appraisal> { return base::Error("report data does not match"); }, false,
       "n1", "sev-snp-report: report data does not match"},
      {"vouches for nothing", {kGPU1, kCPU}, {},
       [](const Evidence&) -> base::Result<Appraisal> { return Appraisal{.Measurement = kM}; }, false, "n1",
       "sev-snp-report: appraisal vouches for nothing"},
      {"two gpu items, no cpu", {kGPU1, kGPU2}, {}, {}, false, "n1", "need both GPU and CPU evidence"},
      {"no devices", {kGPU1, kCPU},
       [](const Evidence&) -> base::Result<Appraisal> { return Appraisal{.GPU = "H100"}; },
       [](const Evidence&) -> base::Result<Appraisal> { return Appraisal{.CPU = "SNP", .Measurement = kM}; }, false,
       "n1", "no hardware identifiers proved"},
      {"only the gpu appraiser, a cpu item", {kGPU1, kCPU}, {}, {}, true, "n1",
       "evidence kind \"sev-snp-report\" not supported"},
      {"only the gpu appraiser, no cpu item", {kGPU1}, {}, {}, true, "n1", "need both GPU and CPU evidence"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    rig r;
    // An empty function keeps the rig's own answer, so a case spells out just the side it changes.
    if (t.gpu) r.gpu->answer = t.gpu;
    if (t.cpu) r.cpu->answer = t.cpu;
    // The last two cases differ in the CPU item alone. With it, no appraiser matches its kind;
    // without it, the loop finishes and the CPU result is still unset.
    if (t.gpuOnly) r.v.Appraisers = {r.gpu};
    auto got = r.v.Attest(base::Background(), t.node, kNonce, "", t.evidence, kNow, base::kHour);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), t.why);
  }
  // A gpu appraisal without a measurement is fine.
  rig r;
  EXPECT_TRUE(r.v.Attest(base::Background(), "n1", kNonce, "", {kGPU1, kCPU}, kNow, base::kHour));
}

// One rig makes the claims and a second, with its own key and id, is asked to co-sign an edited
// copy of them. Both appraise alike, so a refusal comes from the edit or from the second rig's
// limit.
TEST(VerifierCore, CoSigning) {
  rig first;
  // No limit applies to the first rig, so the proposal expires 30 minutes after kNow.
  auto p = first.v.Attest(base::Background(), "n1", kNonce, "", {kGPU1, kCPU}, kNow, base::kMinute * 30);
  ASSERT_TRUE(p);
  struct tc {
    const char* name;
    // Empty leaves the proposal as the first verifier made it.
    std::function<void(attestation::Claims&)> change;
    // The co-signer's limit, not that of the verifier that proposed.
    base::Duration maxTTL;
    std::string why;  // empty: signed
  };
  // An issue time 60 seconds off sits exactly on the slack and passes, 61 does not. Expiry moved
  // to 30:30 against a limit of 30:00 is within a minute. A limit of 28:59 plus the slack reaches
  // 29:59, one second short of the proposed 30:00. The changed class fails because an empty key
  // commitment gives "confidential".
  const tc cases[] = {
      {"as proposed", {}, {}, ""},
      {"devices in another order",
       [](attestation::Claims& c) { std::reverse(c.Devices->begin(), c.Devices->end()); }, {}, ""},
      {"issued 60 s behind", [](attestation::Claims& c) { c.Issued = kNow - base::kSecond * 60; }, {}, ""},
      {"issued 61 s ahead", [](attestation::Claims& c) { c.Issued = kNow + base::kSecond * 61; }, {},
       "proposed issue time is not near this verifier's clock"},
      {"expired", [](attestation::Claims& c) { c.Expires = kNow; }, {}, "proposed claims already expired"},
      {"expiry 30 s beyond this verifier's", [](attestation::Claims& c) { c.Expires = c.Expires + base::kSecond * 30; },
       base::kMinute * 30, ""},
      {"expiry 61 s beyond this verifier's", [](attestation::Claims&) {}, base::kMinute * 29 - base::kSecond,
       "proposed expiry is later than this verifier allows"},
      {"another device list", [](attestation::Claims& c) { c.Devices->push_back("nvgpu:extra"); }, {},
       "this verifier's appraisal differs from the proposed claims"},
      {"another measurement", [](attestation::Claims& c) { c.Measurement = std::string(96, 'e'); }, {},
       "this verifier's appraisal differs from the proposed claims"},
      {"another class", [](attestation::Claims& c) { c.Class = "secret"; }, {},
       "this verifier's appraisal differs from the proposed claims"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    rig second;
    second.v.ID = "v2";
    second.v.MaxTTL = t.maxTTL;
    // A copy, so that an edit does not reach the cases after it.
    attestation::Claims proposed = p->first;
    if (t.change) t.change(proposed);
    auto sig = second.v.CoSign(base::Background(), {kGPU1, kCPU}, kNow, proposed);
    if (!t.why.empty()) {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error().message(), t.why);
      continue;
    }
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->Verifier, "v2");
    EXPECT_TRUE(second.verifies(proposed, *sig)) << "over the proposed claims, not its own";
  }
}

// A request to the handler from `addr`.
std::unique_ptr<base::http::Request> request(const std::string& method, const std::string& target, std::string body,
                                             const std::string& addr = "10.0.0.1:4000") {
  base::http::RequestParts p;
  p.method = method;
  p.target = target;
  // The size must be taken before the next line moves the body away.
  p.contentLength = int64_t(body.size());
  p.body = base::http::StringBody(std::move(body));
  p.remoteAddr = addr;
  auto r = base::http::Request::New(std::move(p));
  // GoogleTest's ASSERT macros need a function that returns void, so a request that cannot be
  // built stops the run here.
  if (!r) abort();
  return std::move(*r);
}

struct served {
  int status;
  std::string body;
};
// Hands the request straight to the handler without a socket. Calls that leave addr out share one
// address, and so one rate limit bucket.
served call(const base::http::Handler& h, const std::string& method, const std::string& target, std::string body = "",
            const std::string& addr = "10.0.0.1:4000") {
  auto req = request(method, target, std::move(body), addr);
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  return {w.status(), w.body()};
}

// A ttl of 0 stands for none asked, and a proposal turns the request into one for a co-signature.
std::string attestBody(const std::vector<Evidence>& items, int64_t ttl = 0,
                       std::optional<attestation::Claims> proposed = std::nullopt) {
  attestation::AttestRequest req{.NodeID = "n1", .Nonce = kNonce, .Evidence = items, .TTLSeconds = ttl};
  req.Proposed = std::move(proposed);
  return base::json::Canonical(req.ToJSON());
}

// The clock stands still here, so no tokens come back. The eight requests from the default address
// fit in the burst of 20; a test that grows past that would start to see 429.
TEST(VerifierHandler, Routes) {
  rig r;
  base::Time now = kNow;
  r.v.Now = [&] { return now; };
  // Two hours leaves room for the one-hour default checked below; with a limit under an hour that
  // check would see the limit instead.
  r.v.MaxTTL = base::kHour * 2;
  auto h = r.v.Handler();
  // Must exist before the requests whose log lines are counted.
  base::log::CapturedDefaultLog log;

  auto info = call(h, "GET", "/v1/info");
  ASSERT_EQ(info.status, 200);
  auto ij = nlohmann::json::parse(info.body);
  EXPECT_EQ(ij["id"], "v1");
  std::string pub;
  // getBytes yields the raw key, which is the form pub() returns.
  ASSERT_TRUE(base::json::Reader(nlohmann::ordered_json(ij)).getBytes("public_key", pub));
  EXPECT_EQ(pub, r.pub());

  auto ok = call(h, "POST", "/v1/attest", attestBody({kGPU1, kCPU}, 600));
  ASSERT_EQ(ok.status, 200) << ok.body;
  attestation::AttestResponse resp;
  ASSERT_TRUE(base::json::Decode(ok.body, resp));
  // 600 seconds asked and a limit of two hours: 10 minutes on the test's clock.
  EXPECT_EQ(resp.Claims.Expires, kNow + base::kMinute * 10);
  EXPECT_TRUE(r.verifies(resp.Claims, resp.Sig));
  EXPECT_EQ(log.count("evidence appraised"), 1);
  // The appraisers get the request's 20-second limit.
  ASSERT_TRUE(r.cpu->deadlines.back());
  // This deadline runs on the system clock, not on the test's. Time has passed since the request
  // began, so the deadline can be at most 20 seconds from now, and an exact comparison would fail.
  EXPECT_LE(*r.cpu->deadlines.back(), base::SystemClock().Now() + base::kSecond * 20);

  auto dflt = call(h, "POST", "/v1/attest", attestBody({kGPU1, kCPU}));
  ASSERT_EQ(dflt.status, 200);
  ASSERT_TRUE(base::json::Decode(dflt.body, resp));
  EXPECT_EQ(resp.Claims.Expires, kNow + base::kHour) << "no ttl asked: an hour";

  // Decoding the previous answer replaced resp, so the proposal is the one-hour set of claims and
  // not the 10-minute one.
  auto co = call(h, "POST", "/v1/attest", attestBody({kGPU1, kCPU}, 0, resp.Claims));
  ASSERT_EQ(co.status, 200) << co.body;
  attestation::AttestResponse coResp;
  ASSERT_TRUE(base::json::Decode(co.body, coResp));
  EXPECT_EQ(coResp.Claims, resp.Claims);

  // A readable request whose evidence falls short gets 422 with Attest's own message, unlike the
  // unreadable ones below.
  auto refused = call(h, "POST", "/v1/attest", attestBody({kGPU1}));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, "need both GPU and CPU evidence\n");
  EXPECT_EQ(log.count("evidence refused"), 1);

  // No items, nine items and cut-off JSON all get the same fixed text, which does not say what was
  // wrong.
  for (const std::string& bad : {attestBody({}), attestBody(std::vector<Evidence>(9, kGPU1)), std::string("{")}) {
    auto w = call(h, "POST", "/v1/attest", bad);
    EXPECT_EQ(w.status, 400) << bad;
    EXPECT_EQ(w.body, "bad request\n");
  }
}

TEST(VerifierHandler, RateLimitPerAddress) {
  rig r;
  base::Time now = kNow;
  // Captured by reference, so moving now forward later in the test refills the buckets.
  r.v.Now = [&] { return now; };
  auto h = r.v.Handler();
  const std::string body = attestBody({kGPU1, kCPU});
  // Twenty calls from twenty ports empty a single bucket, which shows that the port is not part of
  // the key.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(call(h, "POST", "/v1/attest", body, "10.0.0.1:" + std::to_string(4000 + i)).status, 200) << i;
  }
  // 900 milliseconds are 0.015 minutes, and times 6 that is 0.09 of a token, too little for a
  // request.
  now = now + base::kMillisecond * 900;
  auto slow = call(h, "POST", "/v1/attest", body, "10.0.0.1:5000");
  EXPECT_EQ(slow.status, 429);
  EXPECT_EQ(slow.body, "slow down\n");
  EXPECT_EQ(call(h, "POST", "/v1/attest", body, "10.0.0.2:4000").status, 200) << "another address has its own";
  // The refused call left 0.09 in the bucket, and 10 seconds add 1, making 1.09. One request
  // passes and the next finds 0.09 again.
  now = now + base::kSecond * 10;
  EXPECT_EQ(call(h, "POST", "/v1/attest", body, "10.0.0.1:4000").status, 200);
  EXPECT_EQ(call(h, "POST", "/v1/attest", body, "10.0.0.1:4000").status, 429);
}

// The clock does not move in this test, so "a" can get tokens back only when the whole map is
// dropped.
TEST(VerifierLimiter, ForgetsEveryoneWhenTooManyAddressesHoldABucket) {
  base::Time now = kNow;
  verifierLimiter l([&] { return now; });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l.allow("a"));
  ASSERT_FALSE(l.allow("a"));
  // With "a" these make 10,000 addresses, which is the limit itself and not yet past it.
  for (int i = 0; i < 9999; ++i) l.allow("b" + std::to_string(i));
  EXPECT_FALSE(l.allow("a")) << "10,000 addresses are kept";
  // Becomes the 10,001st entry. The size is checked before an address is added, so the map is
  // emptied by the next call, and "a" then starts with 20 tokens.
  l.allow("one more");
  EXPECT_TRUE(l.allow("a")) << "past 10,000 every bucket starts full again";
}

TEST(VerifierServe, AnnouncesTheBoundAddress) {
  rig r;
  base::log::CapturedDefaultLog log;
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one; the log
  // has to name the port picked.
  auto srv = listenVerifier(r.v, "127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error().message();
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->port());
  EXPECT_EQ(log.count("verifier ready"), 1);
  EXPECT_EQ(log.count("listen=" + addr), 1);
  // Built from the rig's public key rather than with controllerFlag, so it checks which half of
  // the private key is announced.
  EXPECT_EQ(log.count("controller_flag=\"v1=" + base::HexEncode(r.pub()) + "\""), 1);
  // 32 bytes make 64 hex digits, and regex_match must cover the whole text, so nothing may follow
  // them.
  EXPECT_TRUE(std::regex_match(controllerFlag(r.v), std::regex("v1=[0-9a-f]{64}")));
  base::http::Client client;
  // Goes through the real socket, unlike call(), and so shows that the logged address answers.
  auto resp = client.Get(base::Background(), "http://" + addr + "/v1/info");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header().Get("Content-Type"), "application/json");
  EXPECT_TRUE((*srv)->Shutdown(base::kSecond * 5));
  // A failed bind comes back as an error instead of a server.
  EXPECT_FALSE(listenVerifier(r.v, "not an address"));
}

}  // namespace
}  // namespace garnock
