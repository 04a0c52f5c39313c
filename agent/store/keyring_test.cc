/*
 * Checks the keyring's sealing rules, the reading of master key files, and agreement with a second
 * implementation run under Node. The keyring cases seal one small record, then vary one input at a
 * time (plaintext, label, agent, master key, a single byte) to show that each one counts. The key
 * file cases write good and bad files to a temporary directory and read them back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/store/keyring.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"

namespace agent {
namespace {

const std::string kKeyringMaster(32, '\x07');

// Records a test failure and returns null if the keyring cannot be made; callers use the result
// directly, so they must pass a 32-byte key and a name.
std::shared_ptr<const Keyring> keyring(std::string_view master, std::string_view agent) {
  auto k = NewKeyring(master, agent);
  EXPECT_TRUE(k) << k.error().message();
  return k ? *k : nullptr;
}

TEST(Keyring, RefusesABadKeyOrName) {
  auto shortKey = NewKeyring(std::string(16, 'k'), "a");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "the master key must be 32 bytes, got 16");
  auto noName = NewKeyring(kKeyringMaster, "");
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().message(), "the agent has no name");
}

TEST(Keyring, SealsDeterministicallyAndBindsLabelAndAgent) {
  auto k = keyring(kKeyringMaster, "hive-t1");
  const std::string sealed = k->seal("entry", "{\"seq\":1}");
  // 12 nonce bytes, 9 of plaintext and a 16-byte tag make 37: the cipher adds no padding.
  EXPECT_EQ(sealed.size(), 12 + 9 + 16u);
  EXPECT_EQ(k->seal("entry", "{\"seq\":1}"), sealed);
  // Only the first 12 bytes are compared, because the rest would differ for another plaintext even
  // if the nonce were the same.
  EXPECT_NE(k->seal("entry", "{\"seq\":2}").substr(0, 12), sealed.substr(0, 12)) << "the nonce ignores the plaintext";
  EXPECT_NE(k->seal("head", "{\"seq\":1}").substr(0, 12), sealed.substr(0, 12)) << "the nonce ignores the label";
  EXPECT_EQ(*k->open("entry", sealed), "{\"seq\":1}");
  // An empty plaintext seals to 28 bytes, the shortest input that open accepts.
  EXPECT_EQ(*k->open("empty", k->seal("empty", "")), "");

  std::string tampered = sealed;
  // Ciphertext fills bytes 12 to 20 and the tag starts at 21, so this flips a bit in the last
  // ciphertext byte.
  tampered[20] ^= 1;
  // The error names the label given to open, not the one used to seal, hence "opening head" for a
  // sealed entry. The 27-byte case is one below the minimum and is refused before any decryption.
  const std::vector<std::pair<std::string, base::Result<std::string>>> refused = {
      {"opening head: wrong key or tampered data", k->open("head", sealed)},
      {"opening entry: wrong key or tampered data", keyring(kKeyringMaster, "hive-t2")->open("entry", sealed)},
      {"opening entry: wrong key or tampered data", keyring(std::string(32, '\x08'), "hive-t1")->open("entry", sealed)},
      {"opening entry: wrong key or tampered data", k->open("entry", tampered)},
      {"sealed data is too short", k->open("entry", sealed.substr(0, 27))},
  };
  for (const auto& [want, got] : refused) {
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
  EXPECT_NE(keyring(kKeyringMaster, "hive-t2")->seal("entry", "{\"seq\":1}"), sealed);
}

TEST(MasterKey, ReadsWhatIsGeneratedAndRefusesTheRest) {
  base::fs::TempDir dir;
  auto key = GenerateMasterKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  // Decoding accepts either case and encoding gives lower case, so an upper-case digit in the
  // generated key would break the equality.
  EXPECT_EQ(*key, base::HexEncode(*base::HexDecode(*key))) << "not lower-case hexadecimal";
  EXPECT_NE(*GenerateMasterKey(), *key);

  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("hive.key"), "\n  " + *key + "\n"));
  EXPECT_EQ(*ReadMasterKey(dir.Path("hive.key")), *base::HexDecode(*key));
  std::string upper = *key;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("upper.key"), upper));
  EXPECT_EQ(*ReadMasterKey(dir.Path("upper.key")), *base::HexDecode(*key));

  // In turn: 31 bytes, 33 bytes, the right length with a digit that is not hexadecimal, and an
  // empty file.
  for (std::string bad : std::vector<std::string>{key->substr(0, 62), *key + "00", key->substr(0, 63) + "g", std::string("")}) {
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("bad.key"), bad));
    auto got = ReadMasterKey(dir.Path("bad.key"));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), dir.Path("bad.key") + " is not a 32-byte hex key");
  }
  // A read error passes through unchanged, so a caller can tell a missing key file from a
  // malformed one.
  EXPECT_TRUE(ReadMasterKey(dir.Path("none.key")).error().is(base::fs::ErrNotExist));
}

// The browser's construction (WebCrypto only, as the hive pages seal bundles) against ours.
TEST(KeyringPeer, WebCryptoSealsTheSameBytes) {
  const std::string master = *base::HexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string agentName = "hive-3f2a9c";
  const std::string label = "bundle";
  const std::string plaintext = "{\"task\":\"summarise the notes\",\"files\":[\"a.txt\"]}";
  auto k = keyring(master, agentName);
  const std::string ours = k->seal(label, plaintext);

  // Keys and sealed bytes travel as hexadecimal because a JSON string cannot carry arbitrary
  // bytes.
  nlohmann::ordered_json req{{"master", base::HexEncode(master)}, {"agent", agentName}, {"label", label},
                             {"plaintext", base::HexEncode(plaintext)}, {"sealed", base::HexEncode(ours)}};
  base::proc::Command node{.path = "node"};
  node.args = {std::string(PEER_SCRIPTS_DIR) + "/keyring_peer.mjs"};
  node.input = base::proc::Input::kBytes;
  node.stdinBytes = req.dump();
  // Puts the script's error text into the assertion messages; it also means that a good run may
  // print nothing besides the JSON.
  node.output = base::proc::Output::kCombined;
  auto r = base::proc::Run(base::Background(), node);
  ASSERT_TRUE(r.ok()) << r.output;
  auto out = base::json::Parse(r.output);
  ASSERT_TRUE(out) << r.output;

  // Opening each other's records would not be enough: a sealed record carries its own nonce, so it
  // opens even if the two sides derive nonces differently. Only equal bytes prove the same
  // derivation.
  EXPECT_EQ((*out)["sealed"].get<std::string>(), base::HexEncode(ours));
  EXPECT_EQ(*base::HexDecode((*out)["opened"].get<std::string>()), plaintext);
  auto theirs = k->open(label, *base::HexDecode((*out)["sealed"].get<std::string>()));
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(*theirs, plaintext);
}

}  // namespace
}  // namespace agent
