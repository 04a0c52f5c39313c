/*
 * Tests key wrapping against a fixed vector made elsewhere and by round trips with fresh keys. The
 * vector pins the byte layout and the additional data, which a round trip alone would not notice
 * changing on both sides.
 */
#include "artifact/data_key.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace artifact {
namespace {

// A fixed key whose bytes count from 0x00 to 0x1f, as the vector below requires.
std::string testKEK() {
  std::string k(32, '\0');
  for (size_t i = 0; i < k.size(); i++) k[i] = char(i);
  return k;
}

TEST(DataKey, OpensAKeyWrappedByAnIndependentImplementation) {
  // Node's crypto: nonce aa*12, master key 00..1f, data key 11*32, additional data "dek:m".
  const std::string wrapped = *base::HexDecode(
      "aaaaaaaaaaaaaaaaaaaaaaaabeb0fc350dfb86bfc888fdf8f2bba9a3f57b47ae105c9ac85039fc7df7a863fcbb955f7afc6ebb1362ccf6fe3"
      "9423527");
  auto dek = UnwrapDEK(testKEK(), wrapped, "m");
  ASSERT_TRUE(dek) << dek.error().message();
  EXPECT_EQ(*dek, std::string(32, '\x11'));
}

TEST(DataKey, WrapIsBoundToKeyAndName) {
  const std::string kek = NewDEK(), dek = NewDEK();
  EXPECT_EQ(dek.size(), 32u);
  EXPECT_NE(NewDEK(), dek);
  auto wrapped = WrapDEK(kek, dek, "llama-70b");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), kWrappedDEKSize);
  EXPECT_NE(*WrapDEK(kek, dek, "llama-70b"), *wrapped);  // a fresh nonce every time
  EXPECT_EQ(*UnwrapDEK(kek, *wrapped, "llama-70b"), dek);

  struct tc {
    const char* what;
    std::string kek, wrapped, model, err;
  };
  // Xor, not a fixed value: a byte that already held the fixed value would stay the same.
  std::string flipped = *wrapped;
  // Byte 20 lies past the 12-byte nonce, so this damages the encrypted key, at its offset 8.
  flipped[20] ^= 0x01;
  // The message names the model that was asked for, not the one used for wrapping. Eleven bytes is
  // one short of a nonce, and the 31-byte master key is refused before the wrapped bytes are
  // looked at.
  const tc cases[] = {
      {"another name", kek, *wrapped, "llama-8b", "wrapped key does not open for model \"llama-8b\""},
      {"another master key", NewDEK(), *wrapped, "llama-70b", "wrapped key does not open for model \"llama-70b\""},
      {"a flipped byte", kek, flipped, "llama-70b",
       "wrapped key does not open for model \"llama-70b\""},
      {"shorter than a nonce", kek, wrapped->substr(0, 11), "llama-70b", ErrCorrupt.message()},
      {"a short master key", kek.substr(0, 31), *wrapped, "llama-70b", "key must be 32 bytes"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.what);
    auto r = UnwrapDEK(t.kek, t.wrapped, t.model);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), t.err);
  }
  EXPECT_TRUE(UnwrapDEK(kek, "short", "m").error().is(ErrCorrupt));
  // Sixteen bytes is a valid AES key length, yet it is refused here.
  EXPECT_EQ(WrapDEK(kek.substr(0, 16), dek, "m").error().message(), "key must be 32 bytes");
}

}  // namespace
}  // namespace artifact
