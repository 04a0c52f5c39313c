#include "base/crypto/der.h"

#include <gtest/gtest.h>

namespace base::crypto {
namespace {

using namespace std::string_literals;

TEST(DER, IntegersInShortestFormOnly) {
  struct Case {
    std::string der;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"\x02\x01\x03"s, 3},
      {"\x02\x01\x00"s, 0},
      {"\x02\x02\x00\x80"s, 128},
      {"\x02\x01\xff"s, -1},
      {"\x02\x02\x00\x03"s, std::nullopt},        // needless leading zero
      {"\x02\x02\xff\x80"s, std::nullopt},        // needless leading ones
      {"\x02\x00"s, std::nullopt},                // empty
      {"\x02\x02\x03"s, std::nullopt},            // runs past the input
      {"\x02\x81\x01\x03"s, std::nullopt},        // long form for a short length
      {"\x04\x01\x03"s, std::nullopt},            // an OCTET STRING
      {"\x02\x09\x01\x00\x00\x00\x00\x00\x00\x00\x00"s, std::nullopt},  // over 64 bits
  };
  for (const Case& c : cases) {
    DERReader r(c.der);
    auto n = r.Integer();
    EXPECT_EQ(n ? std::optional<int64_t>(*n) : std::nullopt, c.want) << testing::PrintToString(c.der);
  }
  const std::string twoElements = "\x02\x01\x03\x00"s;
  DERReader trailing(twoElements);
  ASSERT_TRUE(trailing.Integer());
  EXPECT_FALSE(trailing.Finish());
}

TEST(DER, SequencesOfOIDAndValue) {
  // SEQUENCE { OID 1.2.840.113741.1.13.1.2, OCTET STRING 0xab, INTEGER 5 }
  std::string der = "\x30\x12\x06\x0a\x2a\x86\x48\x86\xf8\x4d\x01\x0d\x01\x02\x04\x01\xab\x02\x01\x05"s;
  DERReader r(der);
  auto seq = r.Sequence();
  ASSERT_TRUE(seq);
  EXPECT_TRUE(r.empty());
  auto oid = seq->OID();
  ASSERT_TRUE(oid);
  EXPECT_EQ(*oid, "1.2.840.113741.1.13.1.2");
  auto octets = seq->OctetString();
  ASSERT_TRUE(octets);
  EXPECT_EQ(*octets, "\xab");
  auto n = seq->Integer();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5);
  EXPECT_TRUE(seq->Finish());

  // A SEQUENCE whose length runs past its input, and an OID with a padded arc, fail.
  const std::string overrun = "\x30\x05\x02\x01\x05"s, padded = "\x06\x02\x80\x01"s;
  EXPECT_FALSE(DERReader(overrun).Sequence());
  EXPECT_FALSE(DERReader(padded).OID());
}

}  // namespace
}  // namespace base::crypto
