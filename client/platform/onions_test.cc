/*
 * Tests the onion lists through their public calls: cleaning, opening from a file, learning, and
 * the order after a host answered. The tests pass their own lists, so the results do not depend on
 * the build's. Those that need a file take a fresh temporary folder, because OpenOnions hands back
 * the same object for a path it has seen.
 */
#include "client/platform/onions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

const std::string kA = std::string(56, 'a') + ".onion";
// The 7 is the highest digit allowed, and upper-casing leaves it alone.
const std::string kB = std::string(55, 'b') + "7.onion";
const OnionLists kBuiltIn = {{"gateway", {kA}}, {"chat", {kA}}};

TEST(Onions, CleaningKeepsValidHostsOnceInLowerCase) {
  std::string upper = kB;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The rejected entries each break one rule: 57 characters, 55 characters, the digit 8, an https
  // prefix, and a second trailing slash. kB comes twice and is kept once, at its first place.
  EXPECT_EQ(cleanOnions({" HTTP://" + upper + "/ ", kB, kA + "/", std::string(56, 'a') + "1.onion",
                         std::string(55, 'a') + ".onion", std::string(56, '8') + ".onion", "https://" + kA,
                         kA + "//"}),
            (std::vector<std::string>{kB, kA}));
}

TEST(Onions, TheFileReplacesOnlyTheListsItHolds) {
  base::fs::TempDir tmp;
  std::string upper = kB;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // "x.onion" is too short, so the gateway list is empty after cleaning.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("onions.json"),
                                    R"({"version":"2","lists":{"chat":["HTTP://)" + upper + R"(/"],"gateway":["x.onion"]}})"));
  auto onions = OpenOnions(tmp.path(), kBuiltIn);
  EXPECT_EQ(onions->order("chat"), std::vector<std::string>{kB});
  EXPECT_EQ(onions->order("gateway"), std::vector<std::string>{kA}) << "a list without valid hosts keeps the built-in";
  EXPECT_EQ(onions->Version(), "2");
  EXPECT_EQ(OpenOnions(tmp.path(), kBuiltIn), onions) << "one object per data folder";
  EXPECT_NE(OpenOnions("", kBuiltIn), OpenOnions("", kBuiltIn));

  base::fs::TempDir broken;
  ASSERT_TRUE(base::fs::WriteAtomic(broken.Path("onions.json"), "{not json"));
  EXPECT_EQ(OpenOnions(broken.path(), kBuiltIn)->order("chat"), std::vector<std::string>{kA});
}

TEST(Onions, LearnAdoptsOnlyKnownServicesAndNeverAnOlderVersion) {
  base::fs::TempDir tmp;
  auto onions = OpenOnions(tmp.path(), kBuiltIn);
  onions->Learn("1.2", {{"gateway", {kB, kA}}, {"other", {kB}}});
  EXPECT_EQ(onions->order("gateway"), (std::vector<std::string>{kB, kA}));
  EXPECT_TRUE(onions->order("other").empty());
  EXPECT_EQ(onions->order("chat"), std::vector<std::string>{kA});
  const std::string file = tmp.Path("onions.json");
  // The exact text holds because the document keeps insertion order, version first, while the map
  // sorts chat before gateway. The chat list is written although it was not learned.
  EXPECT_EQ(*base::fs::ReadFile(file),
            R"({"version":"1.2","lists":{"chat":[")" + kA + R"("],"gateway":[")" + kB + R"(",")" + kA + R"("]}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first call fails on its version. The second has a newer version but no valid host, so
  // Learn returns before adopting it and the version stays 1.2.
  onions->Learn("1.1", {{"gateway", {kA}}});
  onions->Learn("1.3", {{"gateway", {"not an onion"}}});
  EXPECT_EQ(onions->order("gateway"), (std::vector<std::string>{kB, kA}));
  EXPECT_EQ(onions->Version(), "1.2");
}

TEST(Onions, TheHostThatAnsweredComesFirst) {
  // The empty path keeps this object off the disk.
  Onions onions("", "", {{"gateway", {kA, kB}}});
  onions.worked("gateway", kB);
  EXPECT_EQ(onions.order("gateway"), (std::vector<std::string>{kB, kA}));
  onions.worked("gateway", "gone.onion");
  EXPECT_EQ(onions.order("gateway"), (std::vector<std::string>{kA, kB})) << "a sticky host no longer listed is ignored";
}

}  // namespace
}  // namespace client
