/*
 * Exercises key loading against real files in temporary folders: first creation and reading back,
 * content of the wrong length, paths that can be neither read nor created, and several threads
 * creating one file. Each test has its own folder, so they share no state.
 */
#include "pki/keyfile.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/fs.h"

namespace pki {
namespace {

TEST(KeyFile, CreatedOnceOwnerOnlyThenReadBack) {
  base::fs::TempDir dir;
  std::string path = dir.Path("node.key");
  auto first = loadOrCreateKey(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 64u);
  struct stat st;
  // The mode is read from the file system itself; the mask below drops the file type bits and
  // keeps the permissions.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
  // The public half is the one the seed gives.
  EXPECT_EQ(*base::crypto::Ed25519KeyFromSeed(first->substr(0, 32)), *first);
  EXPECT_EQ(*loadOrCreateKey(path), *first);
}

TEST(KeyFile, WrongLengthIsRefusedAndLeftAlone) {
  base::fs::TempDir dir;
  std::string path = dir.Path("short.key");
  // 32 bytes is the length of a bare seed, half of what a key file holds.
  std::string content(32, 'k');
  ASSERT_TRUE(base::fs::WriteAtomic(path, content));
  auto key = loadOrCreateKey(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), path + ": not an ed25519 private key");
  EXPECT_EQ(*base::fs::ReadFile(path), content);
}

TEST(KeyFile, UnreadableOrUncreatableIsAnError) {
  base::fs::TempDir dir;
  // A folder where the file should be: reading fails for another reason than absence.
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("a.key")));
  EXPECT_FALSE(loadOrCreateKey(dir.Path("a.key")));
  // The folder of the path is not created.
  EXPECT_FALSE(loadOrCreateKey(dir.Path("missing/node.key")));
  EXPECT_FALSE(base::fs::Exists(dir.Path("missing")));
}

TEST(KeyFile, RacingCreatorsAgreeOnOneKey) {
  base::fs::TempDir dir;
  std::string path = dir.Path("race.key");
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed. A
  // failed load becomes an empty string, which cannot equal the stored key.
  for (auto& k : keys) threads.emplace_back([&] { k = loadOrCreateKey(path).value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(keys[0], *base::fs::ReadFile(path));
}

}  // namespace
}  // namespace pki
