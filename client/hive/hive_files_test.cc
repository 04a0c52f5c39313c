// Task estimates, input files, and the workspace files listed and read from the live folder
// and from the newest snapshot in the agent store.
#include "client/hive/hive_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "agent/store/file_store.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_journal_rig_test.h"

namespace client {
namespace {

using hiverig::AgentRig;
using hiverig::codeOf;
using hiverig::ctx;
using hiverig::Hive;

// The "export-" folders left in the agent folder.
int exports(const AgentRig& a) {
  int n = 0;
  DIR* d = ::opendir(a.file("").c_str());
  // A folder that cannot be opened counts as -1, so a check for 0 fails there instead of passing
  // on a wrong path.
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with("export-");
  ::closedir(d);
  return n;
}

// The cases fix one rate, 500000 tokens to a credit: 0.2 credits give 100000 tokens, and 5000
// tokens give 0.01 credits. Without limits the estimate is 200000 tokens, or 0.4 credits. With
// both limits set the tighter one decides, and both figures follow it: 0.7 credits allow 350000
// tokens, so a limit of 900000 comes down to 350000, while 5000 stands and lowers the credits.
TEST(HiveEstimate, TokensAndCreditsBothWays) {
  const std::string note = "最多花这么多；做完通常花得少。到了上限就停，没做完的部分会列出来。";
  struct estimateCase {
    HiveStart req;
    int64_t tokens;
    double credits;
  };
  const std::vector<estimateCase> cases = {
      {{.Task = "t", .MaxCredits = 0.2}, 100000, 0.2},
      {{.Task = "t"}, 200000, 0.4},
      {{.Task = "t", .MaxCredits = 0.7}, 350000, 0.7},
      {{.Task = "t", .MaxTokens = 5000, .MaxCredits = 0.7}, 5000, 0.01},
      {{.Task = "t", .MaxTokens = 900000, .MaxCredits = 0.7}, 350000, 0.7},
  };
  for (const auto& c : cases) {
    auto e = HiveEstimateFor(c.req);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->MaxTokens, c.tokens);
    EXPECT_EQ(e->MaxCredits, c.credits) << "exactly, not one rounding step off";
    EXPECT_TRUE(e->Estimated);
    EXPECT_EQ(e->Note, note);
  }
  // Comparing the whole text also holds the key names, their order and the written form of 0.7,
  // which the field checks above cannot see.
  EXPECT_EQ(base::json::Canonical(HiveEstimateFor({.Task = "t", .MaxCredits = 0.7})->ToJSON()),
            R"({"max_credits":0.7,"max_tokens":350000,"estimated":true,"note":")" + note + "\"}");
  // A known template does not stand in for the task: blanks alone still count as no task.
  EXPECT_EQ(codeOf(HiveEstimateFor({.Task = "  ", .Template = "organize_photos"}).error()), "no_task");
  EXPECT_EQ(codeOf(HiveEstimateFor({.Task = "x", .Template = "nope"}).error()), "no_template");
}

TEST(HiveImport, FileNamesAndTheSizeLimit) {
  // The length limit lies between this list and the next: 201 characters are refused, 200 pass.
  // Backslash and colon are refused along with the slash.
  for (const std::string& bad : std::vector<std::string>{"a/b", "a\\b", "a:b", ".", "..", "", std::string(201, 'x')}) {
    auto r = validFileName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "文件名不对（只能是一个文件名，不能带文件夹）。");
    EXPECT_EQ(codeOf(r.error()), "bad_name");
    EXPECT_EQ(AsHiveError(r.error())->MessageEn, "Invalid file name (one file name only, without folders).");
  }
  for (const std::string& good : std::vector<std::string>{"照片 1.jpg", std::string(200, 'y')}) {
    EXPECT_TRUE(validFileName(good)) << good;
  }

  Hive h;
  AgentRig a(h);
  auto body = [](std::string s) { return base::http::StringBody(std::move(s)); };
  // The last argument is the size limit and it is inclusive: 100 bytes pass here, and 101 bytes
  // are refused below.
  ASSERT_TRUE(HiveImport(ctx(), *h.store, a.id, "照片 1.jpg", *body(std::string(100, 'p')), 100));
  EXPECT_EQ(h.read(a.file("workspace/input/照片 1.jpg")), std::string(100, 'p'));
  // The input file and its folder are open to their owner alone.
  EXPECT_EQ(hiverig::modeOf(a.file("workspace/input/照片 1.jpg")), 0600);
  EXPECT_EQ(hiverig::modeOf(a.file("workspace/input")), 0700);

  auto big = HiveImport(ctx(), *h.store, a.id, "big.bin", *body(std::string(101, 'b')), 100);
  ASSERT_FALSE(big);
  EXPECT_EQ(codeOf(big.error()), "too_big");
  EXPECT_EQ(big.error().message(), "文件太大了。");
  EXPECT_EQ(AsHiveError(big.error())->MessageEn, "The file is too large.");
  // Nothing of the refused file may stay behind under its name.
  EXPECT_FALSE(base::fs::Exists(a.file("workspace/input/big.bin")));

  // A second file of one name replaces the first, also with a shorter one.
  ASSERT_TRUE(HiveImport(ctx(), *h.store, a.id, "照片 1.jpg", *body("q"), 100));
  EXPECT_EQ(h.read(a.file("workspace/input/照片 1.jpg")), "q");

  // From here on the agent is no longer new, which is the one thing that changes between the
  // accepted imports and the refused one.
  a.started();
  auto late = HiveImport(ctx(), *h.store, a.id, "late.txt", *body("x"), 100);
  ASSERT_FALSE(late);
  EXPECT_EQ(codeOf(late.error()), "not_new");
  EXPECT_EQ(AsHiveError(late.error())->MessageEn,
            "Files go in before the task starts; adding files after it has started is not available yet.");
  EXPECT_FALSE(base::fs::Exists(a.file("workspace/input/late.txt")));
}

// A failed copy leaves no partial file.
TEST(HiveImport, AFailedReadRemovesTheFile) {
  // Hands over up to 10 bytes on the first call and fails on the second, so the error comes when
  // part of the data has already been delivered.
  struct broken : base::http::BodyReader {
    int calls = 0;
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (calls++ > 0) return base::Error("connection reset");
      std::fill(buf, buf + std::min<size_t>(n, 10), 'x');
      return std::min<size_t>(n, 10);
    }
  } body;
  Hive h;
  AgentRig a(h);
  auto r = HiveImport(ctx(), *h.store, a.id, "half.bin", body, 100);
  ASSERT_FALSE(r);
  // The reader's own error comes back with its text unchanged.
  EXPECT_EQ(r.error().message(), "connection reset");
  EXPECT_FALSE(base::fs::Exists(a.file("workspace/input/half.bin")));
}

// The list joins two sources. a.txt is deleted after the start, so its 17 bytes can be known from
// the snapshot alone; b.txt is written after the start, so it comes from the live folder. The
// entry under output/ comes first, then the others by name. The two dot files and the symbolic
// link must not appear.
TEST(HiveFiles, SnapshotEntriesUnderTheLiveWorkspace) {
  Hive h;
  AgentRig a(h);
  a.write("a.txt", "from the snapshot");
  a.write("output/r.csv", "x,y\n");
  a.started();
  ASSERT_TRUE(base::fs::Remove(a.file("workspace/a.txt")));
  a.write("b.txt", "new");
  a.write(".tembra-bot-meta.json", "{}");
  a.write(".wsl-ready.json", "{}");
  ASSERT_EQ(::symlink("/etc/passwd", a.file("workspace/link").c_str()), 0);

  auto files = HiveFiles(ctx(), *h.store, a.id);
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> shown;
  for (const auto& f : *files) shown.push_back(base::json::Canonical(f.ToJSON()));
  EXPECT_EQ(shown, (std::vector<std::string>{R"({"path":"output/r.csv","size":4})", R"({"path":"a.txt","size":17})",
                                             R"({"path":"b.txt","size":3})"}));
  // Listing must clear away whatever export folder it made.
  EXPECT_EQ(exports(a), 0);

}

// The blob IDs in the data folder's store.
std::set<std::string> blobIDs(const Hive& h) {
  // Walks two levels, the folders under blobs and then the entries in each, and collects the names
  // of the inner entries. A folder that cannot be opened adds nothing, so a store not yet made
  // gives an empty set.
  std::set<std::string> ids;
  const std::string root = h.dir.Path("hive/store/blobs");
  DIR* d = ::opendir(root.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    DIR* sub = ::opendir((root + "/" + e->d_name).c_str());
    while (dirent* b = sub ? ::readdir(sub) : nullptr) {
      if (b->d_name[0] != '.') ids.insert(b->d_name);
    }
    if (sub) ::closedir(sub);
  }
  if (d) ::closedir(d);
  return ids;
}

// Breaks the snapshot by deleting its single content chunk. The chunk is found by elimination: the
// blobs that were not there before the snapshot, less the snapshot's own ID.
TEST(HiveFiles, ARestoreThatFailsLeavesNoExportFolder) {
  Hive h;
  AgentRig a(h);
  a.write("a.txt", "sealed in one chunk");
  (void)a.journal();  // the store exists before the count
  const std::set<std::string> before = blobIDs(h);
  const std::string snap = a.snapshot();
  std::vector<std::string> chunks;
  for (const auto& id : blobIDs(h)) {
    if (!before.contains(id) && id != snap) chunks.push_back(id);
  }
  // The small file must give exactly one chunk; with more or fewer, deleting chunks[0] would not
  // be the damage this test means to do.
  ASSERT_EQ(chunks.size(), 1u);
  a.startedWith(snap);
  agent::FileStore fs(h.dir.Path("hive/store"));
  ASSERT_TRUE(fs.DeleteBlob(ctx(), chunks[0]));
  // With the live copy gone, reading a.txt has to turn to the damaged snapshot.
  ASSERT_TRUE(base::fs::Remove(a.file("workspace/a.txt")));

  EXPECT_FALSE(HiveFiles(ctx(), *h.store, a.id));
  EXPECT_FALSE(HiveReadFile(ctx(), *h.store, a.id, "a.txt"));
  EXPECT_EQ(exports(a), 0);
}

TEST(HiveReadFile, LiveThenSnapshotNeverOutside) {
  Hive h;
  AgentRig a(h);
  a.write("input/a.txt", "aaa");
  a.write("gone.txt", "only in the snapshot");
  a.started();
  ASSERT_TRUE(base::fs::Remove(a.file("workspace/gone.txt")));
  ASSERT_EQ(::symlink("/etc/passwd", a.file("workspace/passwd").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a read that did not guard
  // against this would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(a.file("workspace/fifo").c_str(), 0600), 0);
  // One byte over the limit is refused in the table below; limit.bin, exactly at the limit, is
  // read whole after it.
  a.write("huge.bin", std::string(kHiveFileLimit + 1, 'h'));
  a.write("limit.bin", std::string(kHiveFileLimit, 'l'));

  struct readCase {
    std::string path;
    std::string want;  // the contents, or the error's message
    bool ok;
  };
  // Paths are judged by where they end up: "output/../input/a.txt" stays in the workspace and is
  // read, "input/../.." climbs above it and is refused. A backslash separates folders like a
  // slash, both in "input\\a.txt" and in "..\\x". Links, FIFOs, folders and files over the limit
  // share one message, and a path found in neither place is named in its error.
  const std::vector<readCase> cases = {
      {"../x", "文件名不对。", false},
      {"..\\x", "文件名不对。", false},
      {"/etc/passwd", "文件名不对。", false},
      {".", "文件名不对。", false},
      {"input/../..", "文件名不对。", false},
      {"output/../input/a.txt", "aaa", true},
      {"input\\a.txt", "aaa", true},
      {"passwd", "这不是可以直接取出的文件。", false},
      {"fifo", "这不是可以直接取出的文件。", false},
      {"input", "这不是可以直接取出的文件。", false},
      {"huge.bin", "这不是可以直接取出的文件。", false},
      {"gone.txt", "only in the snapshot", true},
      {"x/y", "没有这个文件：x/y", false},
  };
  for (const auto& c : cases) {
    auto got = HiveReadFile(ctx(), *h.store, a.id, c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.want) << c.path;
    }
  }
  EXPECT_EQ(HiveReadFile(ctx(), *h.store, a.id, "limit.bin")->size(), size_t(kHiveFileLimit));
  auto missing = HiveReadFile(ctx(), *h.store, a.id, "x/y");
  EXPECT_EQ(AsHiveError(missing.error())->MessageEn, "No such file: x/y");
  EXPECT_EQ(codeOf(missing.error()), "not_found");
  // gone.txt was read from the snapshot above, so this covers the clean-up after a restore that
  // succeeds.
  EXPECT_EQ(exports(a), 0);
  // A malformed agent ID gets a code of its own, not the not_found of a missing file.
  EXPECT_EQ(codeOf(HiveReadFile(ctx(), *h.store, "agent-0123", "a.txt").error()), "bad_id");
}

TEST(HiveReadFile, AnAgentWithNeitherSnapshotNorWorkspace) {
  Hive h;
  AgentRig a(h);
  // The rig makes no workspace by itself, and this check keeps the test from passing for another
  // reason.
  ASSERT_FALSE(base::fs::Exists(a.file("workspace")));
  auto files = HiveFiles(ctx(), *h.store, a.id);
  ASSERT_TRUE(files) << files.error().message();
  // Having no files is a successful, empty list, while asking for one file by name is an error.
  EXPECT_TRUE(files->empty());
  for (std::string p : {"a.txt", "output/r.csv"}) {
    auto r = HiveReadFile(ctx(), *h.store, a.id, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "not_found") << p;
  }
}

}  // namespace
}  // namespace client
