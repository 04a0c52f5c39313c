/*
 * Pins the exact bytes that get signed and the rules for reading token counts. One sample receipt
 * feeds both the byte comparison and the sign-and-verify round trip, a table drives Usage, and the
 * last test checks that receipts built from streamed digests equal those built from whole answers.
 * If the byte comparison fails, signatures on receipts already issued would stop verifying too.
 */
#include "receipt/receipt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"

namespace receipt {
namespace {

Receipt sample() {
  Receipt r;
  r.RequestID = "req-1";
  r.RequestHash = Hash("in");
  r.ResponseHash = Hash("out");
  r.Model = "<b>&";
  r.Engine = "llama";
  r.NodeID = "n1";
  r.GatewayID = "gw";
  r.InputTokens = 12;
  // A negative count shows that the number is written as it stands, without clamping.
  r.OutputTokens = -3;
  // 14:00 at +02:00 must come out as 12:00Z, with the fraction kept as .12 and not padded with
  // zeros.
  r.Time = *base::ParseRFC3339("2026-12-15T14:00:00.12+02:00");
  return r;
}

TEST(Receipt, CanonicalBytes) {
  Receipt r = sample();
  // The empty data_class has to appear, while the empty attestation, proof_hash and tenant must
  // not.
  EXPECT_EQ(r.Canonical(),
            "{\"request_id\":\"req-1\",\"request_hash\":\"" + Hash("in") + "\",\"response_hash\":\"" + Hash("out") +
                "\",\"model\":\"\\u003cb\\u003e\\u0026\",\"engine\":\"llama\",\"data_class\":\"\","
                "\"node_id\":\"n1\",\"gateway_id\":\"gw\",\"input_tokens\":12,\"output_tokens\":-3,"
                "\"time\":\"2026-12-15T12:00:00.12Z\"}");
  r.Tenant = "t";
  r.Attestation = "att";
  // A whole second is written without a fraction.
  r.Time = *base::ParseRFC3339("2026-12-15T12:00:00Z");
  std::string c = r.Canonical();
  EXPECT_NE(c.find(R"("gateway_id":"gw","attestation":"att","input_tokens")"), std::string::npos) << c;
  EXPECT_TRUE(c.ends_with(R"("time":"2026-12-15T12:00:00Z","tenant":"t"})")) << c;
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Receipt, AttestationCarriesTheCanonicalReceiptAndVerifies) {
  std::string key = base::crypto::Ed25519GenerateKey();
  Attestation a = Attest(key, sample());
  EXPECT_TRUE(Verify(a));
  std::string wire = base::json::Canonical(a.ToJSON());
  // The receipt sits inside the attestation as the very text that was signed, not in a second
  // format.
  std::string prefix = "{\"receipt\":" + sample().Canonical() + ",\"public_key\":\"";
  EXPECT_TRUE(wire.starts_with(prefix)) << wire;
  EXPECT_NE(wire.find("\",\"signature\":\""), std::string::npos);
  Attestation back;
  ASSERT_TRUE(base::json::Decode(wire, back));
  EXPECT_EQ(back, a);
  // Moves the count from -3 to -2, which changes the signed text while the signature stays the
  // same.
  back.receipt.OutputTokens++;
  EXPECT_FALSE(Verify(back));
}

TEST(Receipt, UsageTable) {
  struct Case { const char* answer; TokenCounts want; };
  // The 1e3 row gives no counts although its value is a whole number, and two objects in a row are
  // refused instead of being read as the first.
  for (const Case& c : std::vector<Case>{
           {R"({"usage":{"prompt_tokens":7}})", {7, 0, true}},
           {R"({"usage":{"completion_tokens":7}})", {0, 0, false}},
           {R"(  {"usage":{"prompt_tokens":3,"completion_tokens":4},"x":[1]})", {3, 4, true}},
           {R"({"usage":null})", {0, 0, false}},
           {R"({"usage":{"prompt_tokens":1.5}})", {0, 0, false}},
           {R"({"usage":{"prompt_tokens":1e3}})", {0, 0, false}},
           {R"({"usage":{"prompt_tokens":1}}{"usage":{"prompt_tokens":2}})", {0, 0, false}},
           {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n"
            "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n\ndata: [DONE]\n",
            {5, 6, true}},
           {"data:{\"usage\":{\"prompt_tokens\":9}}", {9, 0, true}},
           // A later event without a prompt count leaves the earlier counts standing.
           {"data: {\"usage\":{\"prompt_tokens\":5}}\ndata: {\"usage\":{\"completion_tokens\":2}}\n\n", {5, 0, true}},
           {"\ndata: {\"usage\":{\"prompt_tokens\":4}}", {4, 0, true}},
           {"Data: {\"usage\":{\"prompt_tokens\":9}}\n", {0, 0, false}},
           {"data: {\"choices\":[]}\ndata: {broken\n", {0, 0, false}},
           {"", {0, 0, false}},
       }) {
    TokenCounts got = Usage(c.answer);
    EXPECT_EQ(got.input, c.want.input) << c.answer;
    EXPECT_EQ(got.output, c.want.output) << c.answer;
    // Checked apart from the counts, because two zeros alone cannot tell a reported zero from no
    // usage at all.
    EXPECT_EQ(got.found, c.want.found) << c.answer;
  }
}

TEST(Receipt, ObserveFillsHashesAndCounts) {
  base::Time at = base::Time::Unix(1000);
  Receipt r = Observe("id", at, "m", "e", "secret", "node", "gw", "req",
                      R"({"usage":{"prompt_tokens":2,"completion_tokens":3}})");
  EXPECT_EQ(r.RequestHash, Hash("req"));
  EXPECT_EQ(r.InputTokens, 2);
  EXPECT_EQ(r.OutputTokens, 3);
  EXPECT_EQ(r.DataClass, "secret");
  EXPECT_TRUE(r.Tenant.empty() && r.Attestation.empty() && r.ProofHash.empty());
  // "frames" is not JSON, so 4 and 5 can come only from the arguments.
  Receipt s = ObserveSealed("id", at, "m", "e", "", "node", "gw", "env", "frames", 4, 5);
  EXPECT_EQ(s.ResponseHash, Hash("frames"));
  EXPECT_EQ(s.InputTokens, 4);
  EXPECT_EQ(s.OutputTokens, 5);
  // Hashed while streaming, in two pieces: the same receipt bytes.
  base::crypto::SHA256Stream streamed;
  streamed.Write("fra");
  streamed.Write("mes");
  // StreamedSHA256 takes the raw digest, not the hexadecimal text that Hash returns.
  Receipt t = ObserveSealed("id", at, "m", "e", "", "node", "gw", "env", StreamedSHA256{streamed.Sum()}, 4, 5);
  EXPECT_EQ(t.Canonical(), s.Canonical());
  // A plain answer hashed as it went out, of which a cut copy was kept: the same receipt.
  const std::string answer = R"({"usage":{"prompt_tokens":2,"completion_tokens":3}})";
  Receipt u = Observe("id", at, "m", "e", "secret", "node", "gw", "req", answer.substr(0, answer.size() - 1) + "}",
                      StreamedSHA256{base::crypto::SHA256(answer)});
  // r hashed the answer itself and u was handed the digest; equal canonical text means that either
  // form of Observe leads to the same signed bytes, counts 2 and 3 included.
  EXPECT_EQ(u.Canonical(), r.Canonical());
}

}  // namespace
}  // namespace receipt
