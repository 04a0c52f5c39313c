#include "client/platform/trial.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"

namespace client {
namespace {

TEST(Trial, ProofOfWork) {
  EXPECT_EQ(*solveTrial(base::Background(), "anything", 0), "0");

  // The smallest n whose digest starts with a zero byte, found here the plain way.
  const std::string challenge = "c0ffee";
  uint64_t n = 0;
  while (base::crypto::SHA256(challenge + ":" + std::to_string(n))[0] != 0) ++n;
  auto found = solveTrial(base::Background(), challenge, 8);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::to_string(n));
  EXPECT_GE(leadingZeroBits(challenge, *found), 8);
  EXPECT_LT(leadingZeroBits(challenge, std::to_string(n - 1 + (n == 0))), n == 0 ? 256 : 8);
}

TEST(Trial, AnEndedContextStopsTheSearch) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // 40 bits would take hours: only the context ends it.
  EXPECT_FALSE(solveTrial(ctx, "c0ffee", 40));
}

TEST(Trial, LeadingZeroBitsCountsFromTheFirstByte) {
  // Each count checked against the digest's own bits.
  for (int i = 0; i < 64; i++) {
    const std::string nonce = std::to_string(i);
    const std::string d = base::crypto::SHA256("x:" + nonce);
    int want = 0;
    for (unsigned char c : d) {
      int bits = c == 0 ? 8 : __builtin_clz(unsigned(c)) - 24;
      want += bits;
      if (bits < 8) break;
    }
    EXPECT_EQ(leadingZeroBits("x", nonce), want) << nonce;
  }
}

}  // namespace
}  // namespace client
