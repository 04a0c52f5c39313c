// The controller's attestation routes: nonces, accepting tokens with every refusal,
// revocation with the work it takes away, the measurement allow-list against the stand-in
// transparency log, and the views.
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attestation/token.h"
#include "base/crypto/ed25519.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/controller_testing.h"
#include "garnock/test_support/ledger_testing.h"
#include "tlog/log_fixture.h"
#include "tlog/publish.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Drives the attestation routes in-process through the controller's router and checks both the
// answers and the maps behind them. A fixture holds the verifiers' private keys, so a test can
// take a nonce, build claims around it, sign them and post the token. The nonce has to come first
// because the signed claims carry it, and a newer one for the same node replaces it. An accepted
// token is filed under its reference in attestRefs and made the node's current one in attestCur,
// which the views, revocation and hardware checks are then tested on. Time moves only when a test
// assigns the rig's clock.
const std::string kAttNode = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRivalNode = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Lower-case hex of 64 digits fits what the measurement routes take: 32 to 128 hex digits, looked
// up in lower case. The DELETE test relies on that to find this entry by its path.
const std::string kAllowedM = std::string(64, 'd');

// Exceptions are off, so a body that is not JSON gives a discarded value instead of throwing
// during the parse. Refusals are plain text, so their tests compare body() directly and do not
// come through here.
nlohmann::json answerOf(const base::http::ResponseRecorder& w) { return nlohmann::json::parse(w.body(), nullptr, false); }

// A controller that trusts verifiers v1 and v2 with quorum 2 and allows measurement kAllowedM,
// and the verifiers' keys to sign claims with; "v3" is a verifier it does not list.
struct attestRig : ledgerRig {
  // Private keys by verifier name; the controller is given only public halves.
  std::map<std::string, std::string> verifierKeys;

  attestRig() {
    for (const char* v : {"v1", "v2", "v3"}) verifierKeys[v] = base::crypto::Ed25519GenerateKey();
    // v3 has a key but is left out here, so it can produce a well-formed signature that must not
    // count towards the quorum.
    for (const char* v : {"v1", "v2"}) c->AttestVerifiers[v] = std::string(base::crypto::Ed25519PublicOf(verifierKeys[v]));
    c->AttestQuorum = 2;
    // Written straight into the map, so no test needs the PUT route or a transparency log before
    // its first token.
    c->measurements[kAllowedM] = {.Name = "guest-v1", .Added = now};
  }

  // Every call replaces the node's outstanding nonce, so claims built on an earlier one stop being
  // acceptable. The status check is an EXPECT because a gtest ASSERT cannot be used in a function
  // that returns a value.
  std::string nonce(const std::string& node) {
    auto w = call("GET", "/v1/nodes/" + node + "/attest/nonce");
    EXPECT_EQ(w.status(), 200) << w.body();
    return answerOf(w).value("nonce", "");
  }
  // Claims that are accepted as they stand, so a test changes just the field it is about. Device
  // names contain the node's ID, which keeps two nodes' default claims from colliding over
  // hardware.
  attestation::Claims claims(const std::string& node, const std::string& nonce) const {
    return {.NodeID = node,
            .Nonce = nonce,
            .Measurement = kAllowedM,
            .GPU = "H100",
            .CPU = "SEV-SNP",
            .Devices = std::vector<std::string>{"nvgpu:" + node, "snp:" + node},
            .Class = attestation::kClassConfidential,
            .Issued = now,
            .Expires = now + base::kMinute * 30};
  }
  // Signatures follow the order of `by`, repeats included, so with the default signers Sigs[1] is
  // v2's. Names must be keys of verifierKeys; for another name the map lookup would insert an
  // empty key.
  attestation::Token sign(const attestation::Claims& cl, const std::vector<std::string>& by = {"v1", "v2"}) {
    attestation::Token t{.Claims = cl};
    for (const std::string& v : by) t.Sigs.push_back(*attestation::Sign(cl, v, verifierKeys[v]));
    return t;
  }
  base::http::ResponseRecorder submit(const std::string& node, const attestation::Token& t) {
    return call("POST", "/v1/nodes/" + node + "/attest", base::json::Canonical(t.ToJSON()));
  }
  // Fetches a nonce for the node and has its token accepted; the reference.
  std::string attest(const std::string& node) {
    auto w = submit(node, sign(claims(node, nonce(node))));
    EXPECT_EQ(w.status(), 200) << w.body();
    return answerOf(w).value("ref", "");
  }
};

// One record is carried through the whole test: the token accepted near the top is what the
// cluster view, the charge, the token route and the list read further down.
TEST(AttestRoutes, MainRoad) {
  attestRig rig;
  Controller& c = *rig.c;
  base::log::CapturedDefaultLog log;

  auto nw = rig.call("GET", "/v1/nodes/" + kAttNode + "/attest/nonce");
  ASSERT_EQ(nw.status(), 200);
  // Sixteen random bytes make 32 hex digits. The pattern also pins the member order and the
  // closing newline.
  EXPECT_TRUE(std::regex_match(nw.body(), std::regex(R"(\{"expires":"[^"]+","nonce":"[0-9a-f]{32}"\}\n)")))
      << nw.body();
  EXPECT_EQ(answerOf(nw)["expires"], (rig.now + base::kSecond * 120).RFC3339());
  const std::string nonce = answerOf(nw)["nonce"];

  const attestation::Claims cl = rig.claims(kAttNode, nonce);
  auto w = rig.submit(kAttNode, rig.sign(cl));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"class":"confidential","ref":")" + cl.Ref() + R"(","until":")" + cl.Expires.RFC3339() + "\"}\n");
  EXPECT_EQ(log.count("node attested"), 1);
  EXPECT_FALSE(c.nonces.count(kAttNode)) << "used up";
  EXPECT_EQ(c.attestCur[kAttNode], cl.Ref());
  // The empty suffix reads the state file itself, so this shows the record reached the disk and
  // not just the maps.
  EXPECT_NE(rig.read("").find(cl.Ref()), std::string::npos) << "saved";

  // The routing table shows the raised trust and clearance with the reference.
  c.nodes[kAttNode].Node = "n";
  // The node is put into the tables by hand, with both times taken from the rig's clock so that
  // neither the node nor its instance looks old.
  c.seen[kAttNode] = rig.now;
  c.assigned[kAttNode] = {.Model = "m", .Engine = "cuda"};
  c.instances[kAttNode] = {.instance = {.Model = "m", .Endpoint = "https://n:1", .Engine = "cuda"}, .seen = rig.now};
  auto cw = rig.call("GET", "/v1/clusters");
  ASSERT_EQ(cw.status(), 200);
  for (const std::string& want : {std::string(R"("trust":"tee")"), std::string(R"("max_class":"confidential")"),
                                  R"("attestation":")" + cl.Ref() + "\""}) {
    EXPECT_NE(cw.body().find(want), std::string::npos) << want << " in " << cw.body();
  }

  // A confidential request served under the record is charged at 1.5 times.
  auto uw = rig.call("POST", "/v1/usage",
                     R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1000000,)"
                     R"("data_class":"confidential","node_id":")" + kAttNode + R"(","attestation":")" + cl.Ref() + R"("}])");
  ASSERT_EQ(uw.status(), 200) << uw.body();
  // The rig's default price is 2 credits per million input tokens, so 1,000,000 tokens cost 2, and
  // 2 * 1.5 = 3.
  EXPECT_DOUBLE_EQ(rig.account("alice").Spent, 3);

  // Anyone may fetch the token and count its signatures.
  auto tw = rig.call("GET", "/v1/attest/token/" + cl.Ref());
  ASSERT_EQ(tw.status(), 200);
  auto tj = answerOf(tw);
  // This route sends "revoked" even when it is empty, while the list further down leaves it out of
  // a row that was not revoked.
  EXPECT_EQ(tj["revoked"], "");
  EXPECT_EQ(tj["until"], cl.Expires.RFC3339());
  attestation::Token back;
  ASSERT_TRUE(base::json::Decode(tj["token"].dump(), back));
  EXPECT_EQ(back.Claims, cl);
  const attestation::VerifierKeys keys(c.AttestVerifiers.begin(), c.AttestVerifiers.end());
  // Counted on the token decoded from the answer, with public keys alone, as an outside checker
  // would do it.
  EXPECT_EQ(back.Signers(keys), 2);
  EXPECT_EQ(rig.call("GET", "/v1/attest/token/nope").status(), 404);

  auto lw = rig.call("GET", "/v1/attest");
  ASSERT_EQ(lw.status(), 200);
  EXPECT_EQ(lw.body(), R"({"enabled":true,"measurements":{")" + kAllowedM + R"(":{"name":"guest-v1","added":")" +
                           rig.now.RFC3339() + R"("}},"quorum":2,"tokens":[{"class":"confidential","node":")" + kAttNode +
                           R"(","ref":")" + cl.Ref() + R"(","until":")" + cl.Expires.RFC3339() + R"(","valid":true}]})" +
                           "\n");
}

TEST(AttestRoutes, TheTokenRouteNeedsNoCertificate) {
  // Nothing is served: the rig is used for a controller that has a CA, and the handler is called
  // directly.
  testing::tlsRig rig(false);
  rig.c->Now = [] { return base::Time::Unix(1765000000); };
  // The record ends at exactly the current time. The token route looks it up by reference without
  // asking whether it is still valid, so an ended record can still be read.
  rig.c->attestRefs["r1"] = {.Ref = "r1", .Until = base::Time::Unix(1765000000)};
  auto h = rig.c->Handler();
  // A null component leaves the peer certificates empty but keeps the TLS state, so the router
  // sees an anonymous TLS caller.
  auto req = testing::inProcess("GET", "/v1/attest/token/r1", nullptr);
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  EXPECT_EQ(w.status(), 200) << w.body();
}

// Each case starts from a token that would be accepted and spoils one thing, so the expected text
// shows which check refused it.
TEST(AttestRoutes, RefusalsChangeNothingAndLeaveTheNonce) {
  using mutateClaims = std::function<void(attestRig&, attestation::Claims&)>;
  using mutateToken = std::function<void(attestRig&, attestation::Token&)>;
  struct tc {
    const char* name;
    // Runs before signing, so the signatures cover the change and the refusal cannot come from
    // them. It may also alter the rig, such as the clock or the allow-list.
    mutateClaims claims;
    // Runs after signing, to change the signatures or the public key sent beside the claims.
    // Either function may be left empty and is then skipped.
    mutateToken token;
    int status;
    std::string why;
  };
  const e2e::PublicKey key{.KEM = 0x0020, .Key = std::string(32, 'k')};
  // Same bytes as `key` under another KEM. Its case commits to this key's hash and also sends this
  // key, so commitment and key agree and only the KEM is left to refuse.
  const e2e::PublicKey oddKEM{.KEM = 0x0010, .Key = std::string(32, 'k')};
  const tc cases[] = {
      {"another node's claims", [](attestRig&, attestation::Claims& c) { c.NodeID = kRivalNode; }, {}, 403,
       "token is for another node"},
      {"class public", [](attestRig&, attestation::Claims& c) { c.Class = "public"; }, {}, 400,
       "class must be confidential or secret"},
      {"secret without a key", [](attestRig&, attestation::Claims& c) { c.Class = "secret"; }, {}, 400,
       "secret needs the key users encrypt to"},
      {"secret with a swapped key",
       [&](attestRig&, attestation::Claims& c) {
         c.Class = "secret";
         // The claims commit to this key, while the token then carries one of the same KEM and
         // length with other bytes.
         c.E2EKey = key.Hash();
       },
       [](attestRig&, attestation::Token& t) { t.E2E = e2e::PublicKey{.KEM = 0x0020, .Key = std::string(32, 'x')}; },
       400, "the public key is not the one the token commits to"},
      {"secret with KEM 0x0010",
       [&](attestRig&, attestation::Claims& c) {
         c.Class = "secret";
         c.E2EKey = oddKEM.Hash();
       },
       [&](attestRig&, attestation::Token& t) { t.E2E = oddKEM; }, 400,
       "the public key is not the one the token commits to"},
      {"no devices", [](attestRig&, attestation::Claims& c) { c.Devices = std::vector<std::string>{}; }, {}, 400,
       "evidence must name the gpu, the cpu tee and the devices"},
      {"no gpu", [](attestRig&, attestation::Claims& c) { c.GPU.clear(); }, {}, 400,
       "evidence must name the gpu, the cpu tee and the devices"},
      {"issued 61 s ahead",
       [](attestRig& r, attestation::Claims& c) {
         c.Issued = r.now + base::kSecond * 61;
         // The expiry moves along with the issue time, leaving a lifetime of one minute, so only
         // the start in the future is at fault. A start 59 s ahead is accepted in the next test.
         c.Expires = c.Issued + base::kMinute;
       },
       {}, 400, "token lifetime is not acceptable"},
      {"longer than an hour",
       [](attestRig& r, attestation::Claims& c) { c.Expires = c.Issued + base::kHour + base::kSecond; }, {}, 400,
       "token lifetime is not acceptable"},
      {"already expired", [](attestRig& r, attestation::Claims& c) { c.Expires = r.now; }, {}, 400,
       "token lifetime is not acceptable"},
      {"an old nonce", [](attestRig& r, attestation::Claims&) { r.now = r.now + base::kSecond * 121; }, {}, 403,
       "nonce is not fresh"},
      {"another nonce", [](attestRig&, attestation::Claims& c) { c.Nonce = std::string(32, '0'); }, {}, 403,
       "nonce is not fresh"},
      {"one verifier twice and an unlisted one", {},
       [](attestRig& r, attestation::Token& t) { t = r.sign(t.Claims, {"v1", "v1", "v3"}); }, 403,
       "1 of 2 verifier signatures"},
      {"a signature over other claims", {},
       [](attestRig& r, attestation::Token& t) {
         attestation::Claims other = t.Claims;
         other.GPU = "A100";
         // This is a genuine v2 signature, but over claims naming another GPU. v1's still matches,
         // hence 1 of 2.
         t.Sigs[1] = r.sign(other).Sigs[1];
       },
       403, "1 of 2 verifier signatures"},
      {"unknown measurement", [](attestRig&, attestation::Claims& c) { c.Measurement = std::string(64, 'e'); }, {},
       403, "software measurement is not allowed"},
      {"revoked measurement", [](attestRig& r, attestation::Claims&) { r.c->measurements[kAllowedM].Revoked = "revoked x"; },
       {}, 403, "software measurement is not allowed"},
      {"a gpu held by another node",
       [](attestRig& r, attestation::Claims& c) {
         // The rival's record is filed directly in both maps, as acceptance would leave it. Its
         // empty nonce does not matter because these claims are never submitted.
         attestation::Claims theirs = r.claims(kRivalNode, "");
         theirs.Devices = std::vector<std::string>{"nvgpu:shared"};
         r.c->attestRefs["theirs"] = {.Ref = "theirs", .Claims = theirs, .Since = r.now, .Until = r.now + base::kHour};
         r.c->attestCur[kRivalNode] = "theirs";
         // Added to the node's own two devices, so a single shared one out of three is enough for
         // the conflict.
         c.Devices->push_back("nvgpu:shared");
       },
       {}, 409, "a hardware device in this token is already held by another node"},
      {"an owner without an account",
       [](attestRig& r, attestation::Claims&) {
         r.c->MinTEEDeposit = 10;
         r.c->owners[kAttNode] = "nobody";
       },
       {}, 402, "confidential nodes need a deposit of at least 10 credits"},
      {"an owner below the deposit",
       [](attestRig& r, attestation::Claims&) {
         r.c->MinTEEDeposit = 10;
         r.c->owners[kAttNode] = "alice";
         // Short of 10 by 0.0000006, which is refused; the next test is short by 0.0000004 and
         // passes, so the tolerance lies between the two.
         r.account("alice").Deposit.Purchased = 9.9999994;
       },
       {}, 402, "confidential nodes need a deposit of at least 10 credits"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    // A new rig for each case keeps a moved clock, a revoked measurement or a deposit rule from
    // reaching the next one.
    attestRig rig;
    const std::string nonce = rig.nonce(kAttNode);
    attestation::Claims cl = rig.claims(kAttNode, nonce);
    if (t.claims) t.claims(rig, cl);
    attestation::Token tok = rig.sign(cl);
    if (t.token) t.token(rig, tok);
    // Copied after the case's changes, because the shared-device case files a record of its own
    // that has to be part of the comparison.
    const auto refsBefore = rig.c->attestRefs;
    base::log::CapturedDefaultLog log;
    auto w = rig.submit(kAttNode, tok);
    EXPECT_EQ(w.status(), t.status);
    EXPECT_EQ(w.body(), t.why + "\n");
    EXPECT_EQ(log.count("attestation refused"), 1);
    EXPECT_EQ(rig.c->attestRefs, refsBefore);
    // Uses count, since operator[] would create the very entry whose absence is being checked.
    EXPECT_FALSE(rig.c->attestCur.count(kAttNode));
    EXPECT_EQ(rig.c->nonces[kAttNode].Nonce, nonce) << "still usable";
  }
}

TEST(AttestRoutes, LifetimesNoncesAndHardwareOverTime) {
  attestRig rig;
  Controller& c = *rig.c;
  // An expiry 1 h 59 s ahead is taken when issued at most an hour before it.
  attestation::Claims cl = rig.claims(kAttNode, rig.nonce(kAttNode));
  cl.Expires = rig.now + base::kHour + base::kSecond * 59;
  // With the clock at 1765000000 the token expires at 1765003659 and is issued at 1765000059:
  // exactly one hour long and starting 59 s ahead.
  cl.Issued = cl.Expires - base::kHour;
  const attestation::Token tok = rig.sign(cl);
  ASSERT_EQ(rig.submit(kAttNode, tok).status(), 200);
  // The signatures are as good as before; the repeat fails because the first acceptance used up
  // the nonce.
  auto again = rig.submit(kAttNode, tok);
  EXPECT_EQ(again.status(), 403);
  EXPECT_EQ(again.body(), "nonce is not fresh\n");
  rig.now = cl.Issued;  // from here on the record is valid

  // A secret token keeps its key; a deposit at the minimum passes.
  c.MinTEEDeposit = 10;
  c.owners[kRivalNode] = "bob";
  rig.account("bob").Deposit.Purchased = 9.9999996;
  const e2e::PublicKey key{.KEM = 0x647A, .Key = std::string(1216, 'k')};
  attestation::Claims secret = rig.claims(kRivalNode, rig.nonce(kRivalNode));
  secret.Class = "secret";
  secret.E2EKey = key.Hash();
  secret.Devices = std::vector<std::string>{"nvgpu:" + kAttNode};  // the device kAttNode holds
  attestation::Token st = rig.sign(secret);
  st.E2E = key;
  auto held = rig.submit(kRivalNode, st);
  EXPECT_EQ(held.status(), 409);
  // Once kAttNode's record is revoked the device is free.
  ASSERT_EQ(rig.call("POST", "/v1/nodes/" + kAttNode + "/attest/revoke", "{}").status(), 204);
  // The identical token goes through now, which works only because the 409 left its nonce unused.
  auto w = rig.submit(kRivalNode, st);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(answerOf(w)["class"], "secret");
  EXPECT_EQ(c.attestRefs[secret.Ref()].E2E, key);

  // A node's own earlier record is no conflict, and an earlier record stays filed.
  attestation::Claims renewed = rig.claims(kRivalNode, rig.nonce(kRivalNode));
  // Both of this node's records name the same device, so the renewal would fail if its own current
  // record counted as another holder.
  renewed.Devices = secret.Devices;
  ASSERT_EQ(rig.submit(kRivalNode, rig.sign(renewed)).status(), 200);
  EXPECT_EQ(c.attestCur[kRivalNode], renewed.Ref());
  EXPECT_TRUE(c.attestRefs.count(secret.Ref()));
  EXPECT_FALSE(c.attestRefs[renewed.Ref()].E2E) << "only secret records keep the key";
}

TEST(AttestRoutes, TooManyOutstandingNoncesAreAllDropped) {
  attestRig rig;
  // The bound is inclusive, giving 10001 entries. The route clears the map only when it already
  // holds more than 10000, so one entry fewer would leave them all in place.
  for (int i = 0; i <= 10000; ++i) rig.c->nonces["n" + std::to_string(i)] = {.Nonce = "x", .Exp = rig.now};
  const std::string nonce = rig.nonce(kAttNode);
  ASSERT_EQ(rig.c->nonces.size(), 1u);
  EXPECT_EQ(rig.c->nonces[kAttNode].Nonce, nonce);
  // Up to the limit they stay; a node's new nonce replaces its old one.
  EXPECT_NE(rig.nonce(kAttNode), nonce);
  EXPECT_EQ(rig.c->nonces.size(), 1u);
}

TEST(AttestRoutes, OffWithoutQuorumOrVerifiers) {
  // Attestation needs a quorum above zero and at least one verifier; each variant takes away one
  // of the two.
  for (int variant = 0; variant < 2; ++variant) {
    attestRig rig;
    if (variant == 0) rig.c->AttestQuorum = 0;
    else rig.c->AttestVerifiers.clear();
    for (const char* method : {"GET", "POST"}) {
      std::string path = "/v1/nodes/" + kAttNode + "/attest" + (std::string(method) == "GET" ? "/nonce" : "");
      auto w = rig.call(method, path, "{}");
      EXPECT_EQ(w.status(), 404) << path;
      EXPECT_EQ(w.body(), "attestation is not enabled\n");
    }
    // The list route still answers while attestation is off and reports it in this member, unlike
    // the two routes above.
    EXPECT_EQ(answerOf(rig.call("GET", "/v1/attest"))["enabled"], false);
  }
}

TEST(AttestRoutes, RevocationEndsTheRecordAndItsWork) {
  attestRig rig;
  Controller& c = *rig.c;
  CatalogModel m;
  m.Name = "m";
  // The node is cleared for this class only by its attestation, so losing the record must cost it
  // the assignment.
  m.Class = "confidential";
  c.Catalog = {m};
  const std::string ref = rig.attest(kAttNode);
  c.assigned[kAttNode] = {.Model = "m"};
  base::log::CapturedDefaultLog log;

  ASSERT_EQ(rig.call("POST", "/v1/nodes/" + kAttNode + "/attest/revoke", "{}").status(), 204);
  EXPECT_FALSE(c.assigned.count(kAttNode)) << "held only through its clearance";
  // The first half comes from the lapse pass, which the revocation runs in the same call; the rest
  // is the reason the node no longer qualifies for the model.
  EXPECT_EQ(log.count("reason=\"attestation lapsed; not cleared for confidential\""), 1);
  EXPECT_EQ(log.count("attestation revoked"), 1);
  auto row = answerOf(rig.call("GET", "/v1/attest"))["tokens"][0];
  EXPECT_EQ(row["valid"], false);
  EXPECT_EQ(row["revoked"], "revoked by operator");
  // Revoking pulled the end back from 30 minutes ahead to the current time.
  EXPECT_EQ(row["until"], rig.now.RFC3339());

  // The record is still the node's current one, but it already carries a revocation, so there is
  // nothing left to end. A node that never attested gets the same 404.
  auto twice = rig.call("POST", "/v1/nodes/" + kAttNode + "/attest/revoke", "{}");
  EXPECT_EQ(twice.status(), 404);
  EXPECT_EQ(twice.body(), "no valid token\n");
  EXPECT_EQ(rig.call("POST", "/v1/nodes/" + kRivalNode + "/attest/revoke", "").status(), 404);

  // An expired record that was never revoked can still be, with the reason given; its
  // end stays where it was.
  const std::string other = rig.attest(kRivalNode);
  rig.now = rig.now + base::kHour;
  ASSERT_EQ(rig.call("POST", "/v1/nodes/" + kRivalNode + "/attest/revoke", R"({"reason":"lost the chassis"})").status(),
            204);
  EXPECT_EQ(c.attestRefs[other].Revoked, "lost the chassis");
  // The record ran out 30 minutes into the hour that passed. Revocation only ever moves the end
  // earlier, so it stays there instead of becoming the time of the revocation.
  EXPECT_EQ(c.attestRefs[other].Until, rig.now - base::kMinute * 30);
}

TEST(AttestRoutes, MeasurementsGoThroughTheLog) {
  attestRig rig;
  Controller& c = *rig.c;
  tlog::testing::StandinLog log;
  c.Publish = tlog::Publisher{.url = log.url(), .token = "t"};
  const std::string hash = std::string(96, 'a');

  // Sent in upper case, while the log entry and the map key below are both expected in lower case.
  ASSERT_EQ(rig.call("PUT", "/v1/attest/measurements/" + std::string(96, 'A'), R"({"name":"guest-v2"})").status(), 204);
  auto got = log.received()["received"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"], R"({"type":"measurement-allow","name":"guest-v2","data":")" + hash + R"(","time":""})");
  EXPECT_EQ(c.measurements[hash].Name, "guest-v2");

  log.answer(500, "disk full");
  const auto before = c.measurements;
  auto refused = rig.call("PUT", "/v1/attest/measurements/" + std::string(64, 'b'), R"({"name":"x"})");
  EXPECT_EQ(refused.status(), 502);
  EXPECT_EQ(refused.body().rfind("the transparency log did not take it: ", 0), 0u) << refused.body();
  // The change is published before the map is touched, so a refusal by the log leaves the list as
  // it was.
  EXPECT_EQ(c.measurements, before);

  // The extra half second shows the truncation: 1765000001.5 is written as 1765000001.
  rig.now = rig.now + base::kMillisecond * 1500;
  auto del = rig.call("DELETE", "/v1/attest/measurements/" + hash);
  ASSERT_EQ(del.status(), 200);
  EXPECT_EQ(del.body(), "{\"tokens_ended\":0}\n");
  EXPECT_EQ(c.measurements[hash].Revoked, "revoked " + base::Time::Unix(1765000001).RFC3339());
  got = log.received()["received"];
  // The refused attempt reached the log too, so it counts: allow, refused allow, revoke.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["body"], R"({"type":"measurement-revoke","data":")" + hash + R"(","time":""})");

  // A hash never allowed is refused before anything reaches the log.
  auto unknown = rig.call("DELETE", "/v1/attest/measurements/" + std::string(64, 'c'));
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(unknown.body(), "unknown measurement\n");
  EXPECT_EQ(log.received()["received"].size(), 3u);

  // Revoking the measurement a record names ends that record.
  const std::string ref = rig.attest(kAttNode);
  auto ended = rig.call("DELETE", "/v1/attest/measurements/" + kAllowedM);
  EXPECT_EQ(ended.body(), "{\"tokens_ended\":1}\n");
  EXPECT_EQ(c.attestRefs[ref].Revoked, "measurement revoked");

  // Allowing it again clears the revocation.
  ASSERT_EQ(rig.call("PUT", "/v1/attest/measurements/" + kAllowedM, R"({"name":"guest-v1b"})").status(), 204);
  // The PUT replaces the whole entry, so the old revocation text goes with it. Records already
  // ended are not touched.
  EXPECT_EQ(c.measurements[kAllowedM].Revoked, "");

  // In turn: too short, too long, an odd number of digits, not hex, an empty name, no name, and a
  // body that is not JSON. The 130 digits are even in number, so only the length can refuse them.
  for (const auto& [h, body] : std::vector<std::pair<std::string, std::string>>{
           {std::string(31, 'a'), R"({"name":"n"})"},
           {std::string(130, 'a'), R"({"name":"n"})"},
           {std::string(33, 'a'), R"({"name":"n"})"},
           {std::string(32, 'g'), R"({"name":"n"})"},
           {std::string(32, 'a'), R"({"name":""})"},
           {std::string(32, 'a'), "{}"},
           {std::string(32, 'a'), "not json"},
       }) {
    auto w = rig.call("PUT", "/v1/attest/measurements/" + h, body);
    EXPECT_EQ(w.status(), 400) << h << " " << body;
    EXPECT_EQ(w.body(), "need a hex hash and a name\n");
  }
  // Three from before, then the revocation and the renewed allowance of kAllowedM. None of the
  // malformed requests was published.
  EXPECT_EQ(log.received()["received"].size(), 5u);
}

}  // namespace
}  // namespace garnock
