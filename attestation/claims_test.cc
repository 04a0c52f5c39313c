#include "attestation/claims.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attestation/token.h"
#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"

namespace attestation {
namespace {

// A statement that exercises every writing rule: escaped characters, a device list out of
// byte order (with a non-ASCII identifier, which sorts after ASCII), a commitment, and a
// fraction of a second with trailing zeros.
Claims fixtureClaims() {
  return Claims{
      .NodeID = "n1<&>",
      .Nonce = "00112233445566778899aabbccddeeff",
      .Measurement = "ab12",
      .GPU = "H100\u2028x2",
      .CPU = "SEV-SNP",
      .Devices = std::vector<std::string>{"\u00e9-cpu", "gpu-b", "gpu-a"},
      .Class = "secret",
      .E2EKey = "k",
      .Issued = base::Time::Unix(1'700'000'000, 120'000'000),
      .Expires = base::Time::Unix(1'700'003'600),
  };
}

// Written out by hand from the format's rules; the reference is SHA-256 of these bytes as an
// independent tool computes it.
constexpr std::string_view kFixtureCanonical =
    R"({"node_id":"n1\u003c\u0026\u003e","nonce":"00112233445566778899aabbccddeeff",)"
    R"("measurement":"ab12","gpu":"H100\u2028x2","cpu":"SEV-SNP",)"
    "\"devices\":[\"gpu-a\",\"gpu-b\",\"\u00e9-cpu\"],"
    R"("class":"secret","e2e_key":"k","issued":"2023-11-14T22:13:20.12Z",)"
    R"("expires":"2023-11-14T23:13:20Z"})";
constexpr std::string_view kFixtureRef = "313b7822e32c2d9efacf79da71845c87";

TEST(Claims, CanonicalBytesAndReference) {
  Claims c = fixtureClaims();
  EXPECT_EQ(c.Canonical(), kFixtureCanonical);
  EXPECT_EQ(c.Ref(), kFixtureRef);
  // Sorting happens in a copy: the claims keep the verifier's order.
  EXPECT_EQ((*c.Devices)[0], "\u00e9-cpu");
}

// A verifier's signature over the fixture, made by an independent Ed25519 implementation with
// the seed of 32 bytes 0x07.
TEST(Claims, SignatureOverTheFixtureBytes) {
  auto priv = base::crypto::Ed25519KeyFromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(priv);
  const std::string pub = *base::HexDecode("ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c");
  ASSERT_EQ(base::crypto::Ed25519PublicOf(*priv), pub);
  const std::string want = *base::HexDecode(
      "b97dfc78829560ef317f109374e01bd6210594897fbd21ce255156f6f84c27e7"
      "fada74013e2bb543a969ac330341668ad9ef499906b355de6a8b9d39ec269702");
  auto sig = Sign(fixtureClaims(), "v1", *priv);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Signature, want);
  EXPECT_EQ((Token{.Claims = fixtureClaims(), .Sigs = {*sig}}.Signers({{"v1", pub}})), 1);
}

TEST(Claims, DeviceOrderDoesNotChangeTheSignedBytes) {
  Claims a = fixtureClaims();
  Claims b = a;
  b.Devices = std::vector<std::string>{"gpu-a", "\u00e9-cpu", "gpu-b"};
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Canonical(), b.Canonical());
  EXPECT_EQ(a.Ref(), b.Ref());
  // The JSON form that travels in a token keeps the listed order.
  EXPECT_NE(base::json::Canonical(a.ToJSON()), base::json::Canonical(b.ToJSON()));
}

TEST(Claims, OptionalPartsOfTheCanonicalForm) {
  Claims c{.NodeID = "n", .Nonce = "x", .Class = "confidential",
           .Issued = base::Time::Unix(1'700'000'000), .Expires = base::Time::Unix(1'700'000'000, 5)};
  EXPECT_EQ(c.Canonical(),
            R"({"node_id":"n","nonce":"x","measurement":"","gpu":"","cpu":"","devices":null,)"
            R"("class":"confidential","issued":"2023-11-14T22:13:20Z","expires":"2023-11-14T22:13:20.000000005Z"})");
  c.Devices = std::vector<std::string>{};
  EXPECT_NE(c.Canonical().find(R"("devices":[],)"), std::string::npos) << c.Canonical();
}

TEST(Claims, DecodingRebuildsTheSameBytes) {
  Claims c = fixtureClaims();
  c.Issued = base::Time::Unix(1'700'000'000, 123'456'789);
  std::string wire = base::json::Canonical(c.ToJSON());
  Claims back;
  ASSERT_TRUE(base::json::Decode(wire, back)) << wire;
  EXPECT_EQ(back, c);
  EXPECT_EQ(back.Canonical(), c.Canonical());

  // Absent and empty device lists come back apart.
  Claims none{.NodeID = "n"}, noneBack;
  ASSERT_TRUE(base::json::Decode(base::json::Canonical(none.ToJSON()), noneBack));
  EXPECT_FALSE(noneBack.Devices.has_value());
  Claims empty{.NodeID = "n", .Devices = std::vector<std::string>{}}, emptyBack;
  ASSERT_TRUE(base::json::Decode(base::json::Canonical(empty.ToJSON()), emptyBack));
  ASSERT_TRUE(emptyBack.Devices.has_value());
  EXPECT_TRUE(emptyBack.Devices->empty());
}

TEST(Claims, ValidityFollowsTheClock) {
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  Claims c{.Issued = clock.Now() + base::Duration::Seconds(10),
           .Expires = clock.Now() + base::Duration::Seconds(70)};
  EXPECT_FALSE(c.ValidAt(clock.Now()));  // not yet issued
  clock.Advance(base::Duration::Seconds(10));
  EXPECT_TRUE(c.ValidAt(clock.Now()));  // from the issue time on
  clock.Advance(base::Duration::Seconds(60) - base::Duration::Nanoseconds(1));
  EXPECT_TRUE(c.ValidAt(clock.Now()));
  clock.Advance(base::Duration::Nanoseconds(1));
  EXPECT_FALSE(c.ValidAt(clock.Now()));  // the expiry itself is outside
}

}  // namespace
}  // namespace attestation
