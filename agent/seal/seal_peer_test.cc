// Both envelope versions against independent implementations, both ways: WebCrypto for
// version 1 as the hive pages use it, @noble/curves and @noble/post-quantum with WebCrypto's
// HKDF and AES-GCM for version 2.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/seal/pqc_envelope.h"
#include "agent/seal/seal.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"

namespace agent {
namespace {

using nlohmann::ordered_json;
using base::HexEncode;

// Sends all steps to one Node process as a JSON array and expects an array of equally many
// replies. On any failure it records a test failure and returns an empty array, so callers must
// assert the size before they index the result.
ordered_json peer(const ordered_json& steps) {
  const std::string dir = PEERS_DIR;
  if (!base::fs::Exists(dir + "/node_modules/@noble/post-quantum")) {
    // `ADD_FAILURE` is used because the fatal assertions return without a value and cannot stand
    // in a function that returns one.
    ADD_FAILURE() << "test peers are missing: run scripts/install-test-peers " << dir << "/..";
    return ordered_json::array();
  }
  base::proc::Command node{.path = "node", .dir = dir};
  // The script is passed as text, not as a path, so its package imports resolve from the working
  // directory, where the check above found the modules.
  node.args = {"--input-type=module", "-e", *base::fs::ReadFile(std::string(PEER_SCRIPTS_DIR) + "/seal_peer.mjs")};
  node.input = base::proc::Input::kBytes;
  node.stdinBytes = steps.dump();
  node.output = base::proc::Output::kCombined;
  auto r = base::proc::Run(base::Background(), node);
  EXPECT_TRUE(r.ok()) << r.output;
  auto out = base::json::Parse(r.output);
  EXPECT_TRUE(out) << r.output;
  return out && out->size() == steps.size() ? *out : ordered_json::array();
}

std::string peerBytes(const ordered_json& j) { return *base::HexDecode(j.get<std::string>()); }

// The length is given because the text holds zero bytes: 4 + 1 + 6 + 1 + 5 = 17. Without it the
// string would end after "hive".
const std::string kPeerAAD = std::string("hive\0host-7\0enrol", 17);
const std::string kPeerText = "sealed across the wire \xe2\x9c\x93";

TEST(SealPeer, Version1BothWays) {
  auto ours = NewSealKey();
  ASSERT_TRUE(ours);
  ordered_json first = peer({{{"op", "keygen1"}},
                            {{"op", "seal1"}, {"pub", ours->PublicB64()}, {"pt", HexEncode(kPeerText)}, {"aad", HexEncode(kPeerAAD)}},
                            {{"op", "seal1"}, {"pub", ours->PublicB64()}, {"pt", ""}, {"aad", ""}}});
  ASSERT_EQ(first.size(), 3u);
  ASSERT_FALSE(first[1].contains("error")) << first[1].dump();
  EXPECT_EQ(*ours->Open(peerBytes(first[1]["env"]), kPeerAAD), kPeerText);
  EXPECT_EQ(*ours->Open(peerBytes(first[2]["env"]), ""), "");
  // "hive" is the associated data cut at its first zero byte, so this fails if either side stops
  // reading there.
  EXPECT_FALSE(ours->Open(peerBytes(first[1]["env"]), "hive"));

  auto theirs = ParseSealPublic(first[0]["pub"].get<std::string>());
  ASSERT_TRUE(theirs) << theirs.error().message();
  auto env = Seal(*theirs, kPeerText, kPeerAAD);
  ASSERT_TRUE(env);
  // Both steps open the same envelope with the same key; only the associated data differs, the
  // second being a single zero byte in hex, so its error can come from nothing else.
  ordered_json opened = peer({{{"op", "open1"}, {"jwk", first[0]["jwk"]}, {"env", HexEncode(*env)}, {"aad", HexEncode(kPeerAAD)}},
                             {{"op", "open1"}, {"jwk", first[0]["jwk"]}, {"env", HexEncode(*env)}, {"aad", "00"}}});
  ASSERT_EQ(opened.size(), 2u);
  // The default value turns an error reply into a failed comparison that prints the reply, where a
  // plain lookup would throw.
  EXPECT_EQ(opened[0].value("pt", ""), HexEncode(kPeerText)) << opened[0].dump();
  EXPECT_TRUE(opened[1].contains("error"));
}

TEST(SealPeer, Version2BothWays) {
  auto ours = GenerateHybridPQKey();
  ASSERT_TRUE(ours);
  ordered_json first = peer({{{"op", "keygen2"}},
                            {{"op", "seal2"}, {"pub", HexEncode(ours->PublicBytes())}, {"pt", HexEncode(kPeerText)},
                             {"aad", HexEncode(kPeerAAD)}}});
  ASSERT_EQ(first.size(), 2u);
  ASSERT_FALSE(first[1].contains("error")) << first[1].dump();
  auto mine = ours->OpenPQ(peerBytes(first[1]["env"]), kPeerAAD);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(*mine, kPeerText);

  // Here the peer's public key travels as hex of the raw bytes, unlike the base64url text of
  // version 1.
  auto env = SealPQ(peerBytes(first[0]["pub"]), kPeerText, kPeerAAD);
  ASSERT_TRUE(env) << env.error().message();
  ordered_json opened = peer({{{"op", "open2"}, {"xsk", first[0]["xsk"]}, {"ksk", first[0]["ksk"]},
                              {"env", HexEncode(*env)}, {"aad", HexEncode(kPeerAAD)}}});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].value("pt", ""), HexEncode(kPeerText)) << opened[0].dump();
}

}  // namespace
}  // namespace agent
