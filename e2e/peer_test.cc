// End-to-end requests against an independent sender and reader (testing/peers/e2e_peer.mjs
// on @hpke/core), which takes its labels from labels.json as the chat page does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/hpke.h"
#include "base/encoding.h"
#include "base/json.h"
#include "e2e/keys.h"
#include "e2e/test_sender.h"
#include "testing/peers/e2e_peer.h"

namespace e2e {
namespace {

using nlohmann::ordered_json;

// Runs the steps in the peer and returns one result per step, in order. A failed run is recorded
// and gives an empty array, so callers must compare sizes before they index the result.
ordered_json peer(ordered_json steps) {
  auto out = standin::peers::E2E(std::move(steps));
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : ordered_json::array();
}

struct Variant {
  uint16_t kem;
  int v;
};
// Both KEMs crossed with both envelope versions.
constexpr Variant kVariants[] = {{0x20, 1}, {0x20, 2}, {0x647a, 1}, {0x647a, 2}};
constexpr std::string_view kModel = "qwen3-8b";
constexpr std::string_view kPath = "/v1/chat/completions";

// Talks to the peer twice: it first seals one envelope per variant, then reads the streams that we
// sealed after opening them. Index i means the same variant in keys, seals and sealed.
TEST(E2EPeer, TheyMakeTheEnvelopeWeOpenItAndTheyReadOurAnswer) {
  std::vector<GeneratedKey> keys;
  ordered_json seals = ordered_json::array();
  for (const Variant& x : kVariants) {
    keys.push_back(*GenerateKey(x.kem));
    seals.push_back({{"op", "seal"}, {"pub", ordered_json::parse(base::json::Canonical(keys.back().pub.ToJSON()))},
                     {"v", x.v}, {"ref", "att-ref-7"}, {"model", kModel}, {"path", kPath},
                     {"body", R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})"}});
  }
  ordered_json sealed = peer(seals);
  ASSERT_EQ(sealed.size(), seals.size());

  ordered_json reads = ordered_json::array();
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(sealed[i].contains("error")) << sealed[i].dump();
    // The peer works out the commitment from the public key it was given, so this compares two
    // separate computations of the hash.
    EXPECT_EQ(sealed[i]["commitment"].get<std::string>(), keys[i].pub.Hash());
    Envelope env;
    ASSERT_TRUE(base::json::Decode(sealed[i]["envelope"].get<std::string>(), env));
    // The model is part of the request's AAD, so another name must not open the envelope. The
    // failed attempt changes nothing in the key, and the next line opens the same envelope.
    EXPECT_FALSE(keys[i].priv.OpenRequest("other-model", kPath, env));
    auto opened = keys[i].priv.OpenRequest(kModel, kPath, env);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->body, seals[i]["body"].get<std::string>());
    std::string stream;
    // The empty piece in the middle is a valid frame that is not final: it adds 21 bytes to the
    // stream and no text.
    for (std::string_view piece : {"data: {\"a\":1}\n\n", "", "data: [DONE]\n\n"}) {
      stream += *opened->sealer.Seal(piece, false);
    }
    stream += *opened->sealer.Seal("", true);
    // Each variant adds two reads, the whole stream and then a cut one. The final frame seals an
    // empty chunk, 5 header bytes and a 16-byte tag, so dropping 21 bytes removes exactly that
    // frame.
    reads.push_back({{"op", "frames"}, {"key", sealed[i]["key"]}, {"nonce", sealed[i]["nonce"]},
                     {"stream", base::HexEncode(stream)}});
    // A stream cut before its final frame is refused by the reader too.
    reads.push_back({{"op", "frames"}, {"key", sealed[i]["key"]}, {"nonce", sealed[i]["nonce"]},
                     {"stream", base::HexEncode(stream.substr(0, stream.size() - 21))}});
  }
  ordered_json read = peer(reads);
  ASSERT_EQ(read.size(), reads.size());
  // Results come in pairs: for variant 1 the whole stream is at index 2 and the cut one at index
  // 3.
  for (size_t i = 0; i < read.size(); i += 2) {
    EXPECT_EQ(read[i].value("text", ""), "data: {\"a\":1}\n\ndata: [DONE]\n\n") << read[i].dump();
    EXPECT_EQ(read[i + 1].value("error", ""), "the answer was cut short") << read[i + 1].dump();
  }
}

TEST(E2EPeer, WeMakeTheEnvelopeTheyOpenItAndExportTheSameAnswerKeys) {
  std::vector<Sent> sent;
  ordered_json opens = ordered_json::array();
  for (const Variant& x : kVariants) {
    // The pair comes straight from the KEM because PrivateKey gives no access to its bytes, and
    // the peer needs them to open the envelope.
    base::crypto::HPKEKeyPair kp = base::crypto::HPKEKEMFor(x.kem)->GenerateKeyPair();
    auto s = SealForTest(PublicKey{x.kem, kp.publicKey}, x.v, "ref", kModel, kPath, "request body");
    ASSERT_TRUE(s);
    opens.push_back({{"op", "open"}, {"kem", x.kem}, {"sk", base::HexEncode(kp.privateKey)},
                     {"envelope", base::json::Canonical(s->envelope.ToJSON())}, {"model", kModel},
                     {"path", kPath}});
    // Moved only after the envelope has been written into the step above. The order matches opens,
    // so sent[i] holds the answer keys for opened[i].
    sent.push_back(std::move(*s));
  }
  ordered_json opened = peer(opens);
  ASSERT_EQ(opened.size(), opens.size());
  for (size_t i = 0; i < opened.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(opened[i].contains("error")) << opened[i].dump();
    EXPECT_EQ(opened[i]["body"].get<std::string>(), "request body");
    // An answer sealed under the peer's exported key and nonce reads with ours.
    auto aead = base::crypto::AESGCM::New(*base::HexDecode(opened[i]["key"].get<std::string>()));
    ASSERT_TRUE(aead);
    // The sealer takes the peer's exported values and the reader takes ours, so the text comes
    // back only if both sides exported the same key and nonce.
    ResponseSealer sealer(ResponseKeys{std::move(*aead), *base::HexDecode(opened[i]["nonce"].get<std::string>())});
    ResponseReader reader(std::move(sent[i].keys));
    std::string frames = *sealer.Seal("answer", false);
    frames += *sealer.Seal("", true);
    EXPECT_EQ(*reader.Feed(frames), "answer");
    EXPECT_TRUE(reader.Finish());
  }
}

}  // namespace
}  // namespace e2e
