/*
 * Runs the store against real temporary folders and reads the files behind its back to compare
 * bytes and modes. The tests follow a store's life: opening a new, a too open or a damaged folder,
 * updating the record, failing to save, and keeping the key. Several open a store, change the disk
 * directly and then call the store again, which shows what it holds in memory and what it reads
 * afresh. Each test has its own folder, so their order does not matter.
 */
#include "client/settings/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

// The file as the store writes it, byte for byte.
constexpr std::string_view kUpdatedFile = R"({
  "gateway": "https://gw.example",
  "account": "acct-7",
  "consent": {
    "version": 2,
    "at": "0001-01-01T00:00:00Z",
    "share": true,
    "share_vram_gib": 0,
    "idle_only": true,
    "idle_minutes": 5,
    "max_disk_gib": 20
  },
  "autostart": false,
  "tor": true
})";

// The permission bits alone, without the file type, so that results compare with plain octal
// numbers. A failed stat is reported with the path.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Store, NewFolderStartsEmptyAndOneUpdateWritesTheFixture) {
  base::fs::TempDir tmp;
  // None of the three levels exists yet, so opening has to make the parents as well.
  const std::string dir = tmp.Path("a/b/Tembra");
  auto store = OpenStore(dir, "https://gw.example/");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(modeOf(dir), 0700u);
  Config want;
  want.Gateway = "https://gw.example";
  EXPECT_EQ((*store)->Get(), want);
  // Opening writes nothing; the file first appears with an update.
  EXPECT_FALSE(base::fs::Exists(tmp.Path("a/b/Tembra/config.json")));

  ASSERT_TRUE((*store)->Update([](Config& c) {
    c.Account = "acct-7";
    c.Consent = DefaultConsent();
    c.Tor = true;
  }));
  const std::string file = base::fs::Join(dir, "config.json");
  EXPECT_EQ(*base::fs::ReadFile(file), kUpdatedFile);
  EXPECT_EQ(modeOf(file), 0600u);

  // A second store over the same folder reads the record back.
  auto again = OpenStore(dir, "https://other.example");
  // The other default gateway has no effect, because the file already names one.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get(), (*store)->Get());
}

TEST(Store, AnOpenFolderIsNarrowedToItsOwner) {
  // Each mode gives the group or others at least one bit; 0701 gives others nothing but the right
  // to pass through.
  for (mode_t wide : {0755, 0770, 0701, 0777}) {
    base::fs::TempDir tmp;
    const std::string dir = tmp.Path("Tembra");
    ASSERT_TRUE(base::fs::MkdirAll(dir));
    // Set with chmod, because the umask may take bits away from the mode given when a folder is
    // made.
    ASSERT_EQ(::chmod(dir.c_str(), wide), 0);
    ASSERT_TRUE(OpenStore(dir, "https://gw.example"));
    EXPECT_EQ(modeOf(dir), 0700u) << std::oct << wide;
  }
}

TEST(Store, TrailingSlashesAreCutInMemoryOnly) {
  base::fs::TempDir tmp;
  const std::string file = tmp.Path("config.json");
  const std::string text = R"({"gateway": "https://gw.example//", "future_key": 1})";
  ASSERT_TRUE(base::fs::WriteAtomic(file, text));
  auto store = OpenStore(tmp.path(), "https://default.example");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Get().Gateway, "https://gw.example");
  EXPECT_EQ(*base::fs::ReadFile(file), text);
  // Even an empty change rewrites the whole file. That is when the cut gateway reaches the disk,
  // and the unknown "future_key" goes, since the record has no place for it.
  ASSERT_TRUE((*store)->Update([](Config&) {}));
  EXPECT_EQ(*base::fs::ReadFile(file), "{\n  \"gateway\": \"https://gw.example\",\n  \"autostart\": false\n}");
}

TEST(Store, DamagedOrUnreadableSettingsAreRefusedAndLeftAlone) {
  base::fs::TempDir tmp;
  const std::string file = tmp.Path("config.json");
  ASSERT_TRUE(base::fs::WriteAtomic(file, "{\"gateway\": "));
  auto store = OpenStore(tmp.path(), "https://gw.example");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("config.json is damaged: ")) << store.error().message();
  // The refused file must still hold the same bytes, so what can be saved from it is not lost.
  EXPECT_EQ(*base::fs::ReadFile(file), "{\"gateway\": ");

  // A folder where the file should be cannot be read: that error comes back unchanged.
  base::fs::TempDir other;
  ASSERT_TRUE(base::fs::MkdirAll(other.Path("config.json")));
  auto unreadable = OpenStore(other.path(), "https://gw.example");
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().message().starts_with("config.json is damaged")) << unreadable.error().message();

  // The data folder cannot be made under a file.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("plain"), "x"));
  // "plain" is a file, so no folder can be made below it and opening fails at its first step.
  EXPECT_FALSE(OpenStore(tmp.Path("plain/sub"), "https://gw.example"));
}

TEST(Store, GetReturnsACopy) {
  base::fs::TempDir tmp;
  auto store = OpenStore(tmp.path(), "https://gw.example");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](Config& c) {
    c.Consent = DefaultConsent();
    c.Hive = HiveConfig{.VMCPUs = 2};
  }));
  Config copy = (*store)->Get();
  // Both changes reach into optional sections, which have to be copied along with the record for
  // the store to stay unchanged.
  copy.Consent->Share = false;
  copy.Hive->VMCPUs = 8;
  EXPECT_TRUE((*store)->Get().Consent->Share);
  EXPECT_EQ((*store)->Get().Hive->VMCPUs, 2);
}

// "config.json" replaced by a folder: the rename fails even for root. The failed change is
// not taken, so no reader acts on a setting the next start would not have.
TEST(Store, AChangeThatCannotBeSavedIsNotTaken) {
  base::fs::TempDir tmp;
  auto store = OpenStore(tmp.path(), "https://gw.example");
  ASSERT_TRUE(store);
  // A first change that succeeds gives the store a value to fall back on.
  ASSERT_TRUE((*store)->Update([](Config& c) { c.NodeName = "desk"; }));
  ASSERT_TRUE(base::fs::Remove(tmp.Path("config.json")));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("config.json"), 0700));

  // Changes a plain field and adds a section; the checks below want neither of them in the record.
  auto r = (*store)->Update([](Config& c) {
    c.NodeName = "laptop";
    c.Hive = HiveConfig{.VMShareIdle = true};
  });
  EXPECT_FALSE(r);
  EXPECT_EQ((*store)->Get().NodeName, "desk");
  EXPECT_FALSE((*store)->Get().Hive.has_value());

  // Once the file can be written again the next change goes in alone.
  ASSERT_TRUE(base::fs::RemoveAll(tmp.Path("config.json")));
  ASSERT_TRUE((*store)->Update([](Config& c) { c.Tor = true; }));
  EXPECT_EQ((*store)->Get().NodeName, "desk");
  // Had the failed change stayed in memory, this successful write would have carried "laptop" to
  // the disk.
  EXPECT_EQ(base::fs::ReadFile(tmp.Path("config.json"))->find("laptop"), std::string::npos);
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("config.json")), EncodeConfig((*store)->Get()));
  // Nor may the failed write leave a temporary file behind.
  EXPECT_FALSE(base::fs::Exists(tmp.Path("config.json.tmp")));
}

TEST(Store, KeyFile) {
  base::fs::TempDir tmp;
  auto store = OpenStore(tmp.path(), "https://gw.example");
  ASSERT_TRUE(store);
  Store& s = **store;
  const std::string file = tmp.Path("api.key");
  // No key file yet, which reads as an empty key and not as an error.
  EXPECT_EQ(s.Key(), "");
  ASSERT_TRUE(s.SetKey("sk-123"));
  // The line end is part of the file only; reading the key trims it.
  EXPECT_EQ(*base::fs::ReadFile(file), "sk-123\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(s.Key(), "sk-123");

  // Written past the store, as another process would do it. The open store sees the new key at
  // once, without the blanks, the carriage return and the tab around it.
  ASSERT_TRUE(base::fs::WriteAtomic(file, "  sk-456 \r\n\t"));
  EXPECT_EQ(s.Key(), "sk-456");

  ASSERT_TRUE(s.SetKey(""));
  EXPECT_FALSE(base::fs::Exists(file));
  // Removing a key that is no longer there succeeds as well.
  EXPECT_TRUE(s.SetKey(""));
  EXPECT_EQ(s.Key(), "");
}

}  // namespace
}  // namespace client
