/*
 * Exercises the update record, the rollout choice and the release links on real files, with a
 * temporary folder for every test. Results are mostly read back from disk instead of being taken
 * from the return values, because another program shares the record and depends on its exact form.
 * Trials are driven the way a start-up would do it, or begun from a saved record that already
 * stands at the wanted count.
 */
#include "client/update/update_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"

namespace client {
namespace {

nlohmann::json fileJSON(const std::string& path) { return nlohmann::json::parse(*base::fs::ReadFile(path)); }

// Plays the full trial of 1.5.0 twice on one record: recorded, two counted starts, then the
// roll-back to 1.4.0.
TEST(UpdateState, PendingVersionGetsTwoStartsThenRollsBack) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("state/update-state.json");
  // The earlier bad version and the id are there to show that neither recording nor rolling back
  // loses them.
  ASSERT_TRUE(SaveUpdateState(path, {.BadVersions = {"0.9.0"}, .InstallID = "id"}));
  // In the second round 1.5.0 is already marked bad, which is what shows that it is not listed
  // twice.
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(RecordPendingUpdate(path, "1.4.0", "1.5.0"));
    nlohmann::json rec = fileJSON(path);
    EXPECT_EQ(rec["pending_version"], "1.5.0");
    EXPECT_EQ(rec["previous_version"], "1.4.0");
    EXPECT_FALSE(rec.contains("attempts")) << "0 is left out";
    const std::string at = rec["started_at"];
    // The form YYYY-MM-DDThh:mm:ssZ has exactly 20 characters; a fraction or a numeric offset
    // would change the length or the last letter.
    EXPECT_TRUE(base::ParseRFC3339(at) && at.size() == 20 && at.back() == 'Z') << at;

    // Another version's start leaves the record alone.
    const std::string before = *base::fs::ReadFile(path);
    auto other = BeginStartupCheck(path, "1.4.0");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->rolledBack);
    EXPECT_EQ(*base::fs::ReadFile(path), before);

    for (int64_t attempts : {1, 2}) {
      auto r = BeginStartupCheck(path, "1.5.0");
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->rolledBack);
      // The count is read from the file, since only a saved count survives a crash of the version
      // on trial.
      EXPECT_EQ(fileJSON(path)["attempts"], attempts);
    }
    // Attempts now stands at 2, so this start is the one that gives up.
    auto r = BeginStartupCheck(path, "1.5.0");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->rolledBack);
    EXPECT_EQ(r->previous, "1.4.0");
    EXPECT_EQ(fileJSON(path), (nlohmann::json{{"bad_versions", {"0.9.0", "1.5.0"}}, {"install_id", "id"}}))
        << "round " << round << ": gained once, pending members gone";
  }
  struct stat st;
  ASSERT_EQ(::stat(tmp.Path("state").c_str(), &st), 0);
  // The "state" folder did not exist before the first save, so its mode is the one replaceFile
  // gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UpdateState, FileFormAndTheDesktopProgramsForm) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("update-state.json");
  // 1 << 40 does not fit in 32 bits, which shows that the count is written as a 64-bit number.
  ASSERT_TRUE(SaveUpdateState(path, {.PendingVersion = "2.0", .Attempts = int64_t(1) << 40, .BadVersions = {"1.0"}}));
  EXPECT_EQ(*base::fs::ReadFile(path),
            "{\n  \"pending_version\": \"2.0\",\n  \"attempts\": 1099511627776,\n  \"bad_versions\": [\n"
            "    \"1.0\"\n  ]\n}\n");
  // The desktop program writes every member, the empty ones as "", [] and 0.
  ASSERT_TRUE(base::fs::WriteAtomic(path, R"({"pending_version":"","previous_version":"","attempts":0,
      "bad_versions":[],"started_at":0,"install_id":"","other":true})"));
  auto s = LoadUpdateState(path);
  ASSERT_TRUE(s) << s.error().message();
  // The empty values are read as missing ones and the unknown member "other" is not carried over,
  // so nothing remains to be written.
  EXPECT_EQ(EncodeUpdateState(*s), "{}\n");
  ASSERT_TRUE(base::fs::WriteAtomic(path, R"({"pending_version":"2.0","started_at":1700000000,"attempts":1})"));
  // Counting this start rewrites the file, so the time below has gone through a load and a save.
  ASSERT_TRUE(BeginStartupCheck(path, "2.0"));
  EXPECT_EQ(fileJSON(path)["started_at"], 1700000000) << "kept as the desktop program wrote it";

  // A missing file is a normal first run and gives an empty record, not an error.
  auto missing = LoadUpdateState(tmp.Path("none.json"));
  EXPECT_TRUE(missing && EncodeUpdateState(*missing) == "{}\n");
  EXPECT_TRUE(LoadUpdateState(""));
  EXPECT_TRUE(SaveUpdateState("", {}));
}

TEST(UpdateState, BrokenRecords) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("update-state.json");
  // A lone brace stands for a record that was cut off.
  ASSERT_TRUE(base::fs::WriteAtomic(path, "{"));
  EXPECT_FALSE(LoadUpdateState(path));
  EXPECT_FALSE(BeginStartupCheck(path, "1.0"));
  EXPECT_FALSE(ConfirmStartupHealthy(path, "1.0"));
  EXPECT_EQ(*base::fs::ReadFile(path), "{") << "checks change nothing";

  // The same broken file is no obstacle here: the id is made from an empty record and saved over
  // it.
  InstallID id = EnsureInstallID(path);
  EXPECT_FALSE(id.err);
  // 16 random bytes make 32 hexadecimal digits.
  EXPECT_EQ(id.id.size(), 32u);
  EXPECT_EQ(id.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fileJSON(path), (nlohmann::json{{"install_id", id.id}})) << "started over";
  // The second call must find the saved id instead of making another, or the rollout bucket would
  // change between calls.
  EXPECT_EQ(EnsureInstallID(path).id, id.id);

  // A save that cannot rename leaves the old file and no temporary file.
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("dir.json/x")));
  // A file cannot be renamed over a folder, so this save fails at its last step, when the
  // temporary file already exists and has to be removed.
  EXPECT_FALSE(SaveUpdateState(tmp.Path("dir.json"), {.InstallID = "x"}));
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-state-")) << entry.path();
  }
}

TEST(UpdateState, ConfirmClearsOnlyTheRunningPendingVersion) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("update-state.json");
  const UpdateState pending{.PendingVersion = "1.5.0", .PreviousVersion = "1.4.0", .Attempts = 1,
                            .BadVersions = {"1.3.0"}, .InstallID = "id"};
  struct Case {
    const char* version;
    bool cleared;
  } cases[] = {{"1.5.0", true}, {"", true}, {"1.4.0", false}};
  for (const Case& c : cases) {
    // The record is written anew for each case, because a confirmed one no longer has a pending
    // version.
    ASSERT_TRUE(SaveUpdateState(path, pending));
    ASSERT_TRUE(ConfirmStartupHealthy(path, c.version));
    // When nothing is cleared the file must still equal the full pending record, attempts
    // included.
    const nlohmann::json want = c.cleared ? nlohmann::json{{"bad_versions", {"1.3.0"}}, {"install_id", "id"}}
                                          : nlohmann::json::parse(EncodeUpdateState(pending));
    EXPECT_EQ(fileJSON(path), want) << c.version;
  }
  EXPECT_TRUE(ConfirmStartupHealthy("", "1.5.0"));
}

// The bucket as sha256sum computes it: the first four hexadecimal digits modulo 100.
int bucketBySha256sum(const base::fs::TempDir& tmp, const std::string& id, const std::string& version) {
  const std::string file = tmp.Path("text");
  EXPECT_TRUE(base::fs::WriteAtomic(file, id + ":" + version));
  auto r = base::proc::Run(base::Background(), {.path = "/usr/bin/sha256sum", .args = {file}});
  EXPECT_TRUE(r.ok()) << r.output;
  // Four hexadecimal digits are the same two bytes, high one first: "ff00" is 65280, which gives
  // bucket 80.
  return int(std::stoul(r.output.substr(0, 4), nullptr, 16) % 100);
}

// Compares InRollout with a bucket worked out by a separate program, so a mistake in the hash text
// or the byte order would show.
TEST(UpdateState, Rollout) {
  base::fs::TempDir tmp;
  int in = 0, out = 0;
  for (const char* id : {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100",
                         "0123456789abcdef0123456789abcdef", "deadbeefdeadbeefdeadbeefdeadbeef"}) {
    const int bucket = bucketBySha256sum(tmp, id, "1.5.0");
    EXPECT_EQ(InRollout(id, "1.5.0", 50), bucket < 50) << id << " bucket " << bucket;
    // The limit is strict: bucket 37 is in at 38 percent and out at 37.
    EXPECT_EQ(InRollout(id, "1.5.0", bucket + 1), true) << id;
    EXPECT_EQ(InRollout(id, "1.5.0", bucket), false) << id;
    (bucket < 50 ? in : out)++;
    EXPECT_TRUE(InRollout(id, "1.5.0", 100));
    EXPECT_TRUE(InRollout(id, "1.5.0", 250));
    EXPECT_TRUE(InRollout(id, "1.5.0", std::nullopt));
    EXPECT_FALSE(InRollout(id, "1.5.0", 0));
    EXPECT_FALSE(InRollout(id, "1.5.0", -1));
  }
  // Both counts must be above 0, or the check at 50 percent would have seen only one of its two
  // answers.
  EXPECT_GT(in, 0);
  EXPECT_GT(out, 0);
}

TEST(UpdateState, CurrentAndPrevLinks) {
  base::fs::TempDir tmp;
  const std::string base = tmp.Path("base");
  // Reads the text of the link itself. The release folders are not created in this test, so the
  // links lead nowhere.
  auto readLink = [&](const char* name) {
    char buf[256];
    ssize_t n = ::readlink(base::fs::Join(base, name).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  };
  EXPECT_EQ(RollbackCurrentSymlink(base).error().message(), "no previous release symlink to roll back to");
  auto first = SwapCurrentSymlink(base, "1.0.0");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "");
  EXPECT_EQ(readLink("current"), "releases/1.0.0");
  EXPECT_FALSE(base::fs::Exists(base + "/prev")) << "no prev on the first switch";
  struct stat st;
  // lstat looks at the entry itself and would also find a link whose target is missing.
  EXPECT_NE(::lstat((base + "/prev").c_str(), &st), 0);

  // The answer is what "current" pointed at before the switch, and "prev" now holds the same
  // target.
  EXPECT_EQ(*SwapCurrentSymlink(base, "1.1.0"), "releases/1.0.0");
  EXPECT_EQ(readLink("prev"), "releases/1.0.0");
  EXPECT_EQ(readLink("current"), "releases/1.1.0");
  for (const char* bad : {"..", "a/b", ""}) {
    EXPECT_EQ(SwapCurrentSymlink(base, bad).error().message(), "invalid release version name") << bad;
  }
  // "prev" still names 1.0.0, so the refused names above did not disturb it.
  EXPECT_EQ(*RollbackCurrentSymlink(base), "releases/1.0.0");
  EXPECT_EQ(readLink("current"), "releases/1.0.0");
  EXPECT_FALSE(base::fs::Exists(base + "/current.tmp"));

  // The headless check: the third start of the pending version goes back to "prev".
  const std::string state = tmp.Path("data/update-state.json");
  ASSERT_TRUE(SwapCurrentSymlink(base, "1.1.0"));
  // Attempts is saved as 2, which makes the next check the third start without running the first
  // two.
  ASSERT_TRUE(SaveUpdateState(state, {.PendingVersion = "1.1.0", .PreviousVersion = "1.0.0", .Attempts = 2}));
  auto r = CheckHeadlessStartupRollback(base, state, "1.1.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->rolledBack);
  EXPECT_EQ(r->previous, "releases/1.0.0");
  EXPECT_EQ(readLink("current"), "releases/1.0.0");
  // The roll-back cleared the pending members, so the same call is now an ordinary start.
  EXPECT_FALSE(CheckHeadlessStartupRollback(base, state, "1.1.0")->rolledBack);

  // Without "prev" a roll-back is due but has no target, and the check must report that instead of
  // claiming success.
  ASSERT_TRUE(base::fs::Remove(base + "/prev"));
  ASSERT_TRUE(SaveUpdateState(state, {.PendingVersion = "1.1.0", .Attempts = 2}));
  EXPECT_EQ(CheckHeadlessStartupRollback(base, state, "1.1.0").error().message(),
            "no previous release symlink to roll back to");
}

TEST(UpdateState, DetectReleasesBase) {
  base::fs::TempDir tmp;
  const std::string base = tmp.Path("base");
  ASSERT_TRUE(base::fs::MkdirAll(base + "/releases/2.0.0"));
  EXPECT_EQ(DetectReleasesBase(base + "/releases/2.0.0/tembramesh-core"), "") << "no current yet";
  ASSERT_EQ(::symlink("releases/2.0.0", (base + "/current").c_str()), 0);
  // The path goes through the link and is not resolved; the folder name "current" alone gives the
  // base.
  EXPECT_EQ(DetectReleasesBase(base + "/current/tembramesh-core"), base);
  EXPECT_EQ(DetectReleasesBase(base + "/releases/2.0.0/tembramesh-core"), base);
  EXPECT_EQ(DetectReleasesBase(tmp.Path("bin/tembramesh-core")), "");
  // An empty path has the parent ".", which matches neither layout.
  EXPECT_EQ(DetectReleasesBase(""), "");
}

}  // namespace
}  // namespace client
