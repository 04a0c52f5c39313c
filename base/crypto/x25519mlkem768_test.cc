#include <gtest/gtest.h>

#include "base/crypto/x25519.h"
#include "base/crypto/x25519mlkem768.h"

namespace base::crypto {
namespace {

// Each part of the shares and of the secret must sit where the group's definition puts it,
// ML-KEM-768 first: checked against the two component algorithms on their own.
TEST(X25519MLKEM768, SharesAndSecretInTheGroupsOrder) {
  X25519MLKEM768Keys client = X25519MLKEM768GenerateKey();
  ASSERT_EQ(client.share.size(), kX25519MLKEM768ClientShareSize);
  // The decapsulation key embeds its encapsulation key after the 1152-byte secret vector.
  EXPECT_EQ(client.share.substr(0, 1184), client.mlkemDecapsulationKey.substr(1152, 1184));
  EXPECT_EQ(client.share.substr(1184), *X25519PublicOf(client.x25519Private));

  auto server = X25519MLKEM768Encapsulate(client.share);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_EQ(server->ciphertext.size(), kX25519MLKEM768ServerShareSize);
  ASSERT_EQ(server->sharedSecret.size(), kX25519MLKEM768SharedSecretSize);
  EXPECT_EQ(server->sharedSecret.substr(0, 32),
            *MLKEM768Decapsulate(client.mlkemDecapsulationKey, server->ciphertext.substr(0, 1088)));
  EXPECT_EQ(server->sharedSecret.substr(32), *X25519(client.x25519Private, server->ciphertext.substr(1088)));

  // The client's side, against a server share built from the parts by hand.
  auto m = MLKEM768Encapsulate(client.share.substr(0, 1184));
  std::string e(32, '\x42');
  std::string share = m->ciphertext + *X25519PublicOf(e);
  auto ss = X25519MLKEM768Decapsulate(client, share);
  ASSERT_TRUE(ss) << ss.error().message();
  EXPECT_EQ(*ss, m->sharedSecret + *X25519(e, client.share.substr(1184)));
  EXPECT_EQ(*X25519MLKEM768Decapsulate(client, server->ciphertext), server->sharedSecret);
}

TEST(X25519MLKEM768, RefusesWhatTLSMustRefuse) {
  X25519MLKEM768Keys client = X25519MLKEM768GenerateKey();
  auto server = X25519MLKEM768Encapsulate(client.share);
  ASSERT_TRUE(server);

  EXPECT_EQ(X25519MLKEM768Encapsulate(client.share.substr(1)).error().message(),
            "x25519mlkem768: client share must be 1216 bytes");
  EXPECT_EQ(X25519MLKEM768Decapsulate(client, server->ciphertext + "x").error().message(),
            "x25519mlkem768: server share must be 1120 bytes");

  // An encapsulation key with a coefficient not below q fails the ML-KEM input check.
  std::string badKey = client.share;
  badKey[0] = '\xff';
  badKey[1] = char(badKey[1] | 0x0f);
  EXPECT_FALSE(X25519MLKEM768Encapsulate(badKey));

  // An X25519 part of small order (here zero) gives the all-zero secret: refused both ways.
  std::string zeroX = client.share.substr(0, 1184) + std::string(32, '\0');
  EXPECT_FALSE(X25519MLKEM768Encapsulate(zeroX));
  EXPECT_FALSE(X25519MLKEM768Decapsulate(client, server->ciphertext.substr(0, 1088) + std::string(32, '\0')));

  // A forged ML-KEM ciphertext is not an error here; it yields an unrelated secret.
  std::string forged = server->ciphertext;
  forged[7] ^= 1;
  auto other = X25519MLKEM768Decapsulate(client, forged);
  ASSERT_TRUE(other);
  EXPECT_NE(other->substr(0, 32), server->sharedSecret.substr(0, 32));
  EXPECT_EQ(other->substr(32), server->sharedSecret.substr(32));
}

}  // namespace
}  // namespace base::crypto
