// HPKE against an independent implementation (@hpke/core and its KEM modules), both ways,
// for every suite: what we seal the peer opens, what the peer seals we open, and both sides
// export the same secrets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/hpke.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"

namespace base::crypto {
namespace {

using nlohmann::ordered_json;

// Runs the peer script over a list of steps and returns its list of results.
ordered_json peer(const ordered_json& steps) {
  std::string dir = PEERS_DIR;
  // ADD_FAILURE does not end the test, so an empty array goes back and the caller's ASSERT_EQ on
  // the size stops it before any result is indexed.
  if (!fs::Exists(dir + "/node_modules/@hpke/core")) {
    ADD_FAILURE() << "test peers are missing: run scripts/install-test-peers " << dir << "/..";
    return ordered_json::array();
  }
  proc::Command node{.path = "node", .dir = dir};
  // With -e, node resolves the script's bare imports from the working directory, so dir must be
  // the folder that holds node_modules.
  node.args = {"--input-type=module", "-e", *fs::ReadFile(std::string(CRYPTO_TESTDATA) + "/hpke_peer.mjs")};
  node.input = proc::Input::kBytes;
  node.stdinBytes = steps.dump();
  node.output = proc::Output::kCombined;
  auto r = proc::Run(Background(), node);
  EXPECT_TRUE(r.ok()) << r.output;
  auto out = json::Parse(r.output);
  EXPECT_TRUE(out) << r.output;
  return out ? *out : ordered_json::array();
}

// Decodes hex into raw bytes, despite the name; j must be a JSON string of valid hex.
std::string hex(const ordered_json& j) { return *HexDecode(j.get<std::string>()); }

struct Suite {
  uint16_t kem, aead;
};
// The position in this table ties the tests together: keys, steps and peer results are matched by
// index, so the peer must answer in the order it was asked.
constexpr Suite kSuites[] = {{kHPKEKEMX25519, kHPKEAEADAES128GCM},
                             {kHPKEKEMX25519, kHPKEAEADAES256GCM},
                             {kHPKEKEMXWing, kHPKEAEADAES128GCM},
                             {kHPKEKEMXWing, kHPKEAEADAES256GCM}};

// The length is spelled out because construction from a plain literal stops at the first zero
// byte: 10 + 1 + 3 = 14 bytes here, against 10 without it.
const std::string kInfo = std::string("suite info\0ref", 14);
const std::string kAAD = std::string("ref\0model\0/v1/chat/completions", 31);
// Pairs of hex context and length. The array calls are explicit because nlohmann turns a braced
// list of string-first pairs into an object. The Export calls in both tests repeat these contexts
// and lengths in this order, so change them together.
const ordered_json kExports = ordered_json::array(
    {ordered_json::array({HexEncode("ctx1 response key"), 32}), ordered_json::array({HexEncode("ctx1 response nonce"), 12})});

// Takes two peer runs: the first makes the recipient keys, the second opens what was sealed to
// them here.
TEST(HPKEPeer, WeSealTheyOpen) {
  ordered_json keygen = ordered_json::array();
  for (const Suite& s : kSuites) keygen.push_back({{"op", "keygen"}, {"kem", s.kem}});
  ordered_json keys = peer(keygen);
  ASSERT_EQ(keys.size(), std::size(kSuites));

  ordered_json opens = ordered_json::array();
  std::vector<std::vector<std::string>> want;
  for (size_t i = 0; i < std::size(kSuites); ++i) {
    HPKESuite suite{kSuites[i].kem, kHPKEKDFSHA256, kSuites[i].aead};
    auto s = HPKESetupBaseSender(suite, hex(keys[i]["pk"]), kInfo);
    ASSERT_TRUE(s) << s.error().message();
    std::string pt = "plaintext of suite " + std::to_string(i);
    auto ct = s->context.Seal(kAAD, pt);
    ASSERT_TRUE(ct);
    opens.push_back({{"op", "open"}, {"kem", suite.kem}, {"aead", suite.aead}, {"sk", keys[i]["sk"]},
                     {"enc", HexEncode(s->enc)}, {"info", HexEncode(kInfo)}, {"aad", HexEncode(kAAD)},
                     {"ct", HexEncode(*ct)}, {"pt_want", HexEncode(pt)}, {"exports", kExports}});
    // Exported now because the context ends with this loop pass.
    want.push_back({HexEncode(*s->context.Export("ctx1 response key", 32)),
                    HexEncode(*s->context.Export("ctx1 response nonce", 12))});
  }
  ordered_json opened = peer(opens);
  ASSERT_EQ(opened.size(), opens.size());
  for (size_t i = 0; i < opened.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(opened[i].contains("error")) << opened[i].dump();
    // A missing pt reads as an empty string, which cannot equal the expected hex, so it shows as a
    // mismatch and not as an exception.
    EXPECT_EQ(opened[i].value("pt", ""), opens[i]["pt_want"].get<std::string>());
    EXPECT_EQ(opened[i]["exports"][0].get<std::string>(), want[i][0]);
    EXPECT_EQ(opened[i]["exports"][1].get<std::string>(), want[i][1]);
  }
}

// One peer run is enough in this direction, as the recipient keys are made here and the private
// halves stay in keys.
TEST(HPKEPeer, TheySealWeOpen) {
  ordered_json seals = ordered_json::array();
  std::vector<HPKEKeyPair> keys;
  for (const Suite& s : kSuites) {
    keys.push_back(HPKEKEMFor(s.kem)->GenerateKeyPair());
    seals.push_back({{"op", "seal"}, {"kem", s.kem}, {"aead", s.aead}, {"pk", HexEncode(keys.back().publicKey)},
                     {"info", HexEncode(kInfo)}, {"aad", HexEncode(kAAD)}, {"pt", HexEncode("from the peer")},
                     {"exports", kExports}});
  }
  ordered_json sealed = peer(seals);
  ASSERT_EQ(sealed.size(), seals.size());
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(sealed[i].contains("error")) << sealed[i].dump();
    HPKESuite suite{kSuites[i].kem, kHPKEKDFSHA256, kSuites[i].aead};
    auto r = HPKESetupBaseReceiver(suite, hex(sealed[i]["enc"]), keys[i].privateKey, kInfo);
    ASSERT_TRUE(r) << r.error().message();
    auto pt = r->Open(kAAD, hex(sealed[i]["ct"]));
    ASSERT_TRUE(pt) << pt.error().message();
    EXPECT_EQ(*pt, "from the peer");
    EXPECT_EQ(HexEncode(*r->Export("ctx1 response key", 32)), sealed[i]["exports"][0].get<std::string>());
    EXPECT_EQ(HexEncode(*r->Export("ctx1 response nonce", 12)), sealed[i]["exports"][1].get<std::string>());
    // The peer's ciphertext does not open under other associated data.
    auto r2 = HPKESetupBaseReceiver(suite, hex(sealed[i]["enc"]), keys[i].privateKey, kInfo);
    // r2 is a new context so that its counter is 0, matching the peer's first message. On r,
    // already at 1, the open would fail for the nonce and prove nothing about the associated data.
    EXPECT_FALSE(r2->Open("other", hex(sealed[i]["ct"])));
  }
}

}  // namespace
}  // namespace base::crypto
