/*
 * Tests sealing and opening an envelope, by way of its JSON text where the wire form matters. The
 * helper sealed makes a valid envelope for a given time, and the tests read it back, alter it or
 * open it at the fixed kNow, so ages are exact and no real clock is involved.
 */
#include "pki/envelope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "pki/keyfile.h"

namespace pki {
namespace {

struct Report {
  std::string model;
  int64_t slots = 0;
  void ReadJSON(const base::json::Reader& r) {
    r.get("model", model);
    r.get("slots", slots);
  }
};

const base::Time kNow = base::Time::Unix(1'800'000'000);
const base::Duration kWindow = base::kSecond * 120;

Envelope sealed(const std::string& key, base::Time at) {
  Envelope env;
  EXPECT_TRUE(seal(key, {{"model", "qwen3"}, {"slots", 4}}, at, env));
  return env;
}

TEST(Envelope, SignedBytesAreUTCTimeLineFeedBody) {
  // Half a second past 12:00:00 in a zone two hours ahead of UTC.
  base::Time t = *base::ParseRFC3339("2026-12-15T12:00:00.5+02:00");
  EXPECT_EQ(signedBytes(R"({"a":1})", t), "2026-12-15T10:00:00.5Z\n{\"a\":1}");
  EXPECT_EQ(signedBytes("{}", base::Time::Unix(0)), "1970-01-01T00:00:00Z\n{}");
}

TEST(Envelope, NodeIDOfZeroKey) {
  EXPECT_EQ(NodeID(std::string(32, '\0')), "66687aadf862bd776c8fc18b8e9f8e20");
}

TEST(Envelope, RoundTripThroughJSONOpensAndNamesTheSigner) {
  std::string key = base::crypto::Ed25519GenerateKey();
  Envelope env = sealed(key, kNow);
  std::string wire = base::json::Canonical(env.ToJSON());
  // The body stands in the JSON as an object and not as a quoted string, with its keys in the
  // order they were given.
  EXPECT_TRUE(wire.starts_with(R"({"body":{"model":"qwen3","slots":4},"public_key":")")) << wire;

  Envelope got;
  ASSERT_TRUE(base::json::Decode(wire, got));
  Report report;
  auto id = open(kNow, kWindow, &report, got);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, NodeID(base::crypto::Ed25519PublicOf(key)));
  EXPECT_EQ(report.model, "qwen3");
  EXPECT_EQ(report.slots, 4);
}

TEST(Envelope, RefusalsTable) {
  std::string key = base::crypto::Ed25519GenerateKey();
  using WireEdit = std::function<void(std::string&)>;
  using EnvEdit = std::function<void(Envelope&)>;
  struct Case {
    const char* name;
    base::Time signedAt;
    WireEdit onWire;
    EnvEdit onEnvelope;
    const char* error;  // empty: opens
  };
  // Edits that change nothing, for the cases that test only the signing time.
  WireEdit asSent = [](std::string&) {};
  EnvEdit asRead = [](Envelope&) {};
  // The window includes its ends: 120 seconds passes, 121 fails, and a time ahead shows as a
  // negative age, -2m1s. The added space leaves the JSON equal in meaning, but the signature
  // covers the exact bytes, so it must fail.
  for (const Case& c : std::vector<Case>{
           {"exactly the window", kNow - kWindow, asSent, asRead, ""},
           {"a minute in the future", kNow + base::kSecond * 60, asSent, asRead, ""},
           {"121 seconds old", kNow - base::kSecond * 121, asSent, asRead,
            "envelope signed 2m1s ago, outside the 2m0s window"},
           {"121 seconds ahead", kNow + base::kSecond * 121, asSent, asRead,
            "envelope signed -2m1s ago, outside the 2m0s window"},
           {"space added inside the body", kNow,
            [](std::string& wire) { wire.replace(wire.find("\"slots\""), 1, " \""); }, asRead,
            "envelope signature invalid"},
           {"31-byte public key", kNow, asSent, [](Envelope& env) { env.publicKey.pop_back(); },
            "envelope signature invalid"},
           {"flipped signature bit", kNow, asSent, [](Envelope& env) { env.signature[0] ^= 1; },
            "envelope signature invalid"},
       }) {
    SCOPED_TRACE(c.name);
    std::string wire = base::json::Canonical(sealed(key, c.signedAt).ToJSON());
    c.onWire(wire);
    Envelope env;
    ASSERT_TRUE(base::json::Decode(wire, env));
    c.onEnvelope(env);
    // With no output record the body is not decoded, so each case is about signature and time
    // alone; the type is named because nullptr gives nothing to deduce it from.
    auto id = open<Report>(kNow, kWindow, nullptr, env);
    if (*c.error == '\0') {
      EXPECT_TRUE(id) << id.error().message();
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
}

TEST(Envelope, BodyThatDoesNotFitTheRecordIsTheDecodersError) {
  std::string key = base::crypto::Ed25519GenerateKey();
  Envelope env;
  // The signature and time are good, so the error can come only from decoding "four" into the
  // integer slots.
  ASSERT_TRUE(seal(key, {{"slots", "four"}}, kNow, env));
  Report report;
  auto id = open(kNow, kWindow, &report, env);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("slots"), std::string::npos) << id.error().message();
}

}  // namespace
}  // namespace pki
