#include "agent/hive/grant.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/hive/hive_rig_test.h"
#include "agent/tools/private_address.h"
#include "base/crypto/aes_gcm.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace agent {
namespace {

using hive_testing::errorOf;
using hive_testing::Rig;

const std::string kKey(32, '\x2a');

// Gives the nonce followed by what Seal appends, so the overhead is 12 bytes of nonce and 16 of
// tag. The nonce is random: the same text sealed twice has different bytes and a different content
// address.
std::string sealChunk(const std::string& plain, const std::string& key = kKey) {
  auto aead = *base::crypto::AESGCM::New(key);
  const std::string nonce = base::crypto::RandomBytes(12);
  std::string out = nonce;
  EXPECT_TRUE(aead.Seal(nonce, "", plain, out));
  return out;
}

// Uses two encodings: the signature is standard Base64 inside the JSON, and the whole JSON is
// URL-safe Base64. With `caveats` at 0 the "c" field is absent, not an empty array.
std::string capFor(const std::string& id, int caveats = 1, std::string sig = "sig") {
  nlohmann::json c = nlohmann::json::array();
  for (int i = 0; i < caveats; i++) c.push_back({{"k", "chunk"}, {"v", std::to_string(i)}});
  nlohmann::json o{{"i", id}, {"s", base::Base64Encode(sig)}};
  if (caveats) o["c"] = c;
  return "hivec_" + base::Base64URLEncode(o.dump());
}

struct Library {
  explicit Library(Rig& rig) : rig(rig) {}
  // Puts the bytes under `id` (their own address when empty) and gives the chunk.
  GrantChunk put(const std::string& bytes, std::string id = "") {
    // Passing an `id` of its own lets a test store bytes under an address that is not theirs.
    if (id.empty()) id = base::HexEncode(base::crypto::SHA256(bytes));
    // The counter goes up with every put, so the capability identifiers show in which order chunks
    // were made: cap-1, cap-2 and so on.
    GrantChunk c{id, capFor("cap-" + std::to_string(n++))};
    rig.store.dispatcher().PutChunk(id, bytes, c.Cap);
    return c;
  }
  Grant grant(std::vector<GrantChunk> chunks, std::string name = "books/a.txt") {
    // The base ends in "/" on purpose: requests are later looked up under "/library/blobs/", which
    // a doubled slash would not match.
    return Grant{name, rig.base + "/library/", base::Base64Encode(kKey), std::move(chunks)};
  }
  Rig& rig;
  int n = 1;
};

TEST(GrantFetch, JoinsTheChunksAndRecordsTheUse) {
  Rig rig;
  Library lib(rig);
  const auto ctx = base::Background();
  GrantUse use;
  // A braced list is evaluated left to right, so the first put takes cap-1 and the second cap-2.
  auto data = lib.grant({lib.put(sealChunk("hello, ")), lib.put(sealChunk("world"))}).Fetch(ctx, rig.client, use);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, "hello, world");
  // The last number counts plain bytes: 7 for "hello, " and 5 for "world" give 12, without the 28
  // bytes of sealing per chunk.
  EXPECT_EQ(use, (GrantUse{"books/a.txt", {"cap-1", "cap-2"}, 2, 12}));
  auto asked = rig.requests("/library/blobs/");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].header["Authorization"].starts_with("Bearer hivec_")) << asked[0].header["Authorization"];

  // A sealed empty piece is 28 bytes and adds nothing.
  auto empty = sealChunk("");
  ASSERT_EQ(empty.size(), 28u);
  data = lib.grant({lib.put(sealChunk("x")), lib.put(empty)}).Fetch(ctx, rig.client, use);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, "x");
  // The same `use` went through both calls; 2 instead of 4 shows that Fetch starts the record
  // anew.
  EXPECT_EQ(use.chunks, 2);
}

TEST(GrantFetch, RefusesEveryFaultInItsOrder) {
  Rig rig;
  Library lib(rig);
  const auto ctx = base::Background();
  const std::string lower = "abcdef01" + std::string(56, '0');
  const std::string upper = "ABCDEF01" + std::string(56, '0');
  std::vector<GrantChunk> many;
  // One more than kMaxGrantChunks. Nothing is stored under this id, as the count must be refused
  // before a request is made.
  for (int i = 0; i < 65; i++) many.push_back({lower, capFor("c")});

  // `grant` is a function because building a grant also changes the store, which must happen just
  // before that case's own fetch. `asksLibrary` separates faults seen in the grant itself from
  // those found only after a request. An empty `want` marks a message that depends on a random
  // chunk id.
  struct Case {
    const char* name;
    std::function<Grant()> grant;
    std::string want;
    bool asksLibrary;
  };
  const std::vector<Case> cases = {
      {"a .. inside a name", [&] { return lib.grant({lib.put(sealChunk("x"))}, "a..b"); },
       "grant name \"a..b\" is not a plain relative path", false},
      {"an absolute name", [&] { return lib.grant({lib.put(sealChunk("x"))}, "/etc/x"); },
       "grant name \"/etc/x\" is not a plain relative path", false},
      {"no chunks", [&] { return lib.grant({}); }, "a grant holds between 1 and 64 chunks", false},
      {"65 chunks", [&] { return lib.grant(many); }, "a grant holds between 1 and 64 chunks", false},
      {"a short key",
       [&] {
         auto g = lib.grant({lib.put(sealChunk("x"))});
         // Valid Base64 of 16 bytes, so it is the length that fails and not the decoding.
         g.Key = base::Base64Encode(std::string(16, 'k'));
         return g;
       },
       "the grant's key is not a 256-bit key", false},
      {"a short chunk id", [&] { return lib.grant({{"abc", capFor("c")}}); }, "bad chunk id", false},
      {"not a capability", [&] { return lib.grant({{lower, "token"}}); }, "not a capability", false},
      {"refused by the library",
       [&] {
         rig.store.AddScript({.method = "GET", .path = "/library/blobs/", .status = 403});
         return lib.grant({lib.put(sealChunk("x"), lower)});
       },
       "chunk abcdef01: the library said 403", true},
      {"an upper-case id", [&] { return lib.grant({lib.put(sealChunk("x"), upper)}); },
       "chunk ABCDEF01 is not what its name says", true},
      {"other bytes than the id names",
       [&] {
         // Both chunks are properly sealed with the right key; only the address is wrong, so the
         // hash check must catch it.
         const std::string a = sealChunk("a");
         return lib.grant({lib.put(sealChunk("b"), base::HexEncode(base::crypto::SHA256(a)))});
       },
       "", true},
      {"over 17 MiB", [&] { return lib.grant({lib.put(std::string(kMaxGrantChunkBytes + 1, 'z'))}); },
       "a chunk is larger than any chunk should be", true},
      {"too short to be sealed", [&] { return lib.grant({lib.put(std::string(27, 's'))}); },
       "a chunk is too short to be sealed", true},
      {"another key", [&] { return lib.grant({lib.put(sealChunk("x", std::string(32, 'o')))}); }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.store.ResetRequests();
    Grant g = c.grant();
    GrantUse use;
    auto got = g.Fetch(ctx, rig.client, use);
    ASSERT_FALSE(got);
    std::string want = c.want;
    if (want.empty()) {
      // The id changes with the random nonce, so the expected message takes its first 8 digits
      // from the grant just built.
      const std::string id8 = g.Chunks[0].ID.substr(0, 8);
      want = std::string(c.name) == "another key" ? "chunk " + id8 + " does not open with the grant's key"
                                                  : "chunk " + id8 + " is not what its name says";
    }
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(!rig.requests("/library/").empty(), c.asksLibrary);
    EXPECT_EQ(use.name, g.Name);
    // A chunk that fails leaves no identifier, even when it was downloaded.
    EXPECT_TRUE(use.caps.empty());
  }

  // A failure after the first chunk keeps that chunk's identifier.
  GrantUse use;
  // 27 bytes is one short of the smallest sealed chunk, so the second piece fails after the first
  // has passed.
  auto got = lib.grant({lib.put(sealChunk("ok")), lib.put(std::string(27, 's'))}).Fetch(ctx, rig.client, use);
  ASSERT_FALSE(got);
  ASSERT_EQ(use.caps.size(), 1u) << got.error().message();
}

TEST(GrantFetch, WithoutAClientNoPrivateAddressIsReached) {
  Rig rig;
  Library lib(rig);
  GrantUse use;
  auto got = lib.grant({lib.put(sealChunk("x"))}).Fetch(base::Background(), nullptr, use);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("that address is on a private network and cannot be reached"),
            std::string::npos)
      << got.error().message();
  EXPECT_TRUE(rig.requests("/library/").empty());
}

TEST(DecodeCap, ChecksTheFormOnly) {
  // 64 caveats is the highest count accepted; their values run from "0" to "63".
  auto cap = DecodeCap(capFor("id-1", 64));
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_EQ(cap->ID, "id-1");
  EXPECT_EQ(cap->Caveats.size(), 64u);
  EXPECT_EQ(cap->Caveats[63].V, "63");
  EXPECT_EQ(cap->Sig, "sig");

  struct Case {
    std::string token, want;
  };
  // The first row is one caveat over the limit, and the next two have an empty identifier and an
  // empty signature. An array in place of the object is malformed too, while a wrong prefix has
  // its own message.
  const std::vector<Case> cases = {
      {capFor("id", 65), "malformed capability"},
      {capFor("", 0), "malformed capability"},
      {capFor("id", 0, ""), "malformed capability"},
      {"hivec_" + base::Base64URLEncode("[1]"), "malformed capability"},
      {"hivex_" + base::Base64URLEncode("{}"), "not a capability"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(DecodeCap(c.token)), c.want) << c.token;
  EXPECT_FALSE(DecodeCap("hivec_***"));
}

}  // namespace
}  // namespace agent
