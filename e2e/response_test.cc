/*
 * Checks the frame layout against plain AES-GCM, then runs sealer and reader against each other.
 * Every sealer and reader here starts from the same key and nonce with its counter at 0, so
 * separately built streams share identical leading frames. The broken-stream cases rely on that
 * when they cut, alter and reorder frames.
 */
#include <gtest/gtest.h>

#include "base/crypto/aes_gcm.h"
#include "base/encoding.h"
#include "e2e/response.h"

namespace e2e {
namespace {

const std::string kKey(16, 'k');
// Exactly 12 bytes, the AES-GCM nonce size, so index 11 below is the last byte.
const std::string kNonce = "base-nonce-1";

ResponseKeys keys() { return ResponseKeys{*base::crypto::AESGCM::New(kKey), kNonce}; }

TEST(ResponseSealer, FramesNoncesAndFlags) {
  ResponseSealer sealer(keys());
  auto aead = *base::crypto::AESGCM::New(kKey);
  std::string f0 = *sealer.Seal("hello", false);
  std::string f1 = *sealer.Seal("world", false);
  std::string last = *sealer.Seal("", true);

  // Header, text and tag: 5 + 5 + 16 = 26 bytes. The length field holds 21, which is 0x15.
  ASSERT_EQ(f0.size(), 5u + 5 + 16);
  EXPECT_EQ(f0.substr(0, 5), std::string("\x00\x00\x00\x00\x15", 5));
  // The first frame uses the base nonce as it is; the second differs in the last byte only.
  EXPECT_EQ(*aead.Open(kNonce, std::string(1, '\0'), f0.substr(5)), "hello");
  std::string n1 = kNonce;
  n1[11] ^= 1;
  EXPECT_EQ(*aead.Open(n1, std::string(1, '\0'), f1.substr(5)), "world");
  // The second frame must not open under the first frame's nonce, which shows that the counter
  // really enters it.
  EXPECT_FALSE(aead.Open(kNonce, std::string(1, '\0'), f1.substr(5)));
  // An empty final chunk is a frame of 21 bytes with flag 1, length 16, and the flag as AAD.
  ASSERT_EQ(last.size(), 21u);
  EXPECT_EQ(last.substr(0, 5), std::string("\x01\x00\x00\x00\x10", 5));
  std::string n2 = kNonce;
  n2[11] ^= 2;
  EXPECT_EQ(*aead.Open(n2, "\x01", last.substr(5)), "");

  auto after = sealer.Seal("more", false);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "e2e: response already finished");
}

TEST(ResponseSealer, AnOversizedChunkLeavesTheSealerAsItWas) {
  ResponseSealer sealer(keys());
  ResponseReader reader(keys());
  EXPECT_EQ(*reader.Feed(*sealer.Seal("a", false)), "a");
  // Asks for a final frame on purpose: the refusal must neither mark the answer finished nor use
  // up a counter value, or the next seal or its reading would fail.
  auto big = sealer.Seal(std::string(kMaxChunk + 1, 'x'), true);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "e2e: chunk too large");
  std::string full(kMaxChunk, 'y');
  std::string frame = *sealer.Seal(full, true);
  // The largest frame allowed: 5 + 4194304 + 16 = 4194325 bytes.
  EXPECT_EQ(frame.size(), kFrameHeaderSize + kMaxFrameCiphertext);
  EXPECT_EQ(*reader.Feed(frame), full);  // sealed with the next counter value, 1
  EXPECT_TRUE(reader.Finish());
}

// Seals "chunk0", "chunk1" and so on, then "end" if a final frame is wanted.
std::string stream(int frames, bool withFinal) {
  ResponseSealer sealer(keys());
  std::string out;
  for (int i = 0; i < frames; ++i) out += *sealer.Seal("chunk" + std::to_string(i), false);
  if (withFinal) out += *sealer.Seal("end", true);
  return out;
}

TEST(ResponseReader, ReadsPiecesOfAnySizeAndRefusesBrokenStreams) {
  std::string whole = stream(3, true);
  ResponseReader bytewise(keys());
  std::string text;
  // Feed returns an empty string until a frame's last byte arrives: "chunk0" takes 5 + 6 + 16 = 27
  // calls, and only the last gives text.
  for (char c : whole) text += *bytewise.Feed(std::string_view(&c, 1));
  EXPECT_EQ(text, "chunk0chunk1chunk2end");
  EXPECT_TRUE(bytewise.Finish());

  auto flipped = [](std::string s, size_t at, char x) {
    s[at] ^= x;
    return s;
  };
  std::string f0 = stream(1, false);
  // Each case fails either in Feed or in Finish, and the other error stays empty. The length 00 40
  // 00 11 is 4194321, one above the limit. Offset 7 is past the 5-byte header, so that flip hits
  // ciphertext. In the reordered stream the frame sealed with counter 1 comes first and is opened
  // with counter 0.
  struct Case {
    std::string name, bytes, feedError, finishError;
  } cases[] = {
      {"cut after a frame", stream(2, false), "", "e2e: the answer was cut short"},
      {"cut inside a frame", whole.substr(0, whole.size() - 1), "", "e2e: the answer was cut short"},
      {"flag 2", flipped(whole, 0, 2), "e2e: bad frame", ""},
      {"length above 4 MiB + 16", std::string("\x00\x00\x40\x00\x11", 5), "e2e: bad frame", ""},
      {"changed ciphertext", flipped(whole, 7, 1), "e2e: a part of the answer failed authentication", ""},
      {"flag changed to final", flipped(f0, 0, 1), "e2e: a part of the answer failed authentication", ""},
      {"frames out of order", stream(2, true).substr(f0.size()) + f0, "e2e: a part of the answer failed authentication", ""},
      {"data after the final frame", whole + "x", "e2e: data after the final frame", ""},
  };
  for (const Case& c : cases) {
    ResponseReader r(keys());
    auto fed = r.Feed(c.bytes);
    if (!c.feedError.empty()) {
      ASSERT_FALSE(fed) << c.name;
      EXPECT_EQ(fed.error().message(), c.feedError) << c.name;
      // A failed Feed must also make Finish fail, so a broken answer cannot pass as complete.
      EXPECT_FALSE(r.Finish()) << c.name;
      continue;
    }
    ASSERT_TRUE(fed) << c.name;
    auto done = r.Finish();
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message(), c.finishError) << c.name;
  }
}

}  // namespace
}  // namespace e2e
