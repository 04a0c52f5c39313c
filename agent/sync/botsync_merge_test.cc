/*
 * Runs ApplyMergedSnapshot against workspaces on disk and checks what is left there. A test seals
 * file contents into a machine's chunk store with stored(), puts the references into a base and a
 * theirs map, sets the local side by writing files, and compares the folder tree, the reported
 * conflicts or the error text. The chunks must be in the store before the merge, which rebuilds
 * files from them. conflictCopyName is tested alone, and the cases with links and pipes run once
 * for each way of walking a path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "agent/sync/botsync.h"
#include "agent/sync/botsync_fixture.h"
#include "base/strconv.h"

namespace agent {
namespace {

using namespace botsync_testing;

// A file's reference with its chunks sealed into the machine's store.
SyncFileRef stored(Machine& m, const std::string& content) {
  SyncFileRef ref{.Mode = 0644, .Size = int64_t(content.size()), .Hash = syncHash(content)};
  // Empty content gives a reference without chunks, and kSyncBlockSize + 5 bytes give two, the
  // last of 5 bytes.
  for (size_t at = 0; at < content.size(); at += kSyncBlockSize) {
    auto sealed = m.store.Key->SealChunk(std::string_view(content).substr(at, kSyncBlockSize));
    EXPECT_TRUE(m.store.PutChunk(sealed->first.CipherHash, sealed->second));
    ref.Chunks.push_back(sealed->first);
  }
  return ref;
}

TEST(BotSyncMerge, ActsByWhichSideChanged) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    // An empty optional means that the file does not exist on that side.
    Opt base, theirs, local;
    Opt want;
    Opt copy;  // this machine's version beside it
  };
  const std::vector<Case> cases = {
      {"unchanged on both sides", "v1", "v1", "v1", "v1", {}},
      {"changed here only", "v1", "v1", "mine", "mine", {}},
      {"created elsewhere", {}, "new", {}, "new", {}},
      {"created here", {}, {}, "mine", "mine", {}},
      {"deleted elsewhere, unchanged here", "v1", {}, "v1", {}, {}},
      {"deleted elsewhere, changed here", "v1", {}, "mine", "mine", {}},
      {"deleted here, changed elsewhere", "v1", "theirs", {}, "theirs", {}},
      {"deleted here, unchanged elsewhere", "v1", "v1", {}, {}, {}},
      {"deleted on both sides", "v1", {}, {}, {}, {}},
      {"changed alike", "v1", "same", "same", "same", {}},
      {"changed differently", "v1", "theirs", "mine", "theirs", "mine"},
      {"joined with files of its own, differing", {}, "theirs", "mine", "theirs", "mine"},
      {"joined with files of its own, equal", {}, "same", "same", "same", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each case, so no file or chunk carries over. Its name has a quote and a
    // blank to show how they appear in the copy's name.
    Machine m("Lab's PC");
    SyncFileMap base, theirs;
    if (c.base) base["notes/f.md"] = stored(m, *c.base);
    if (c.theirs) theirs["notes/f.md"] = stored(m, *c.theirs);
    if (c.local) writeFile(m.file("notes/f.md"), *c.local);
    else ASSERT_TRUE(base::fs::MkdirAll(m.file("notes")));
    std::vector<SyncConflict> conflicts;
    ASSERT_TRUE(m.store.ApplyMergedSnapshot(m.ws, m.name, base, theirs, conflicts));

    // The folder is expected in every case: it is made even when there is no local file, and a
    // merge that deletes its only file leaves it standing.
    std::map<std::string, std::string> want{{"notes/", "<folder>"}};
    if (c.want) want["notes/f.md"] = *c.want;
    if (c.copy) {
      // The six digits come from the hash of the local content, not of the incoming one, so the
      // copy's name depends on what it holds.
      const std::string copy = "notes/f.conflict-Lab-s-PC-" + syncHash(*c.copy).substr(0, 6) + ".md";
      want[copy] = *c.copy;
      EXPECT_EQ(conflicts, (std::vector<SyncConflict>{{"notes/f.md", copy, "Lab's PC"}}));
    } else {
      EXPECT_TRUE(conflicts.empty());
    }
    EXPECT_EQ(tree(m.ws), want);
  }
}

TEST(BotSyncMerge, LeavesUnchangedFilesAloneAndRepeatsTheSameCopy) {
  Machine m("lab");
  writeFile(m.file("keep.sh"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(m.file("keep.sh").c_str(), 0755), 0);
  SyncFileRef ref = stored(m, "#!/bin/sh\n");
  // The map's mode differs from the 0755 on disk, so a merge that compared or applied modes would
  // show up below.
  ref.Mode = 0600;
  struct stat before;
  ASSERT_EQ(::stat(m.file("keep.sh").c_str(), &before), 0);
  std::vector<SyncConflict> conflicts;
  ASSERT_TRUE(m.store.ApplyMergedSnapshot(m.ws, "lab", {{"keep.sh", ref}}, {{"keep.sh", ref}}, conflicts));
  struct stat after;
  ASSERT_EQ(::stat(m.file("keep.sh").c_str(), &after), 0);
  // Replacing a file by renaming a new one over it would change its inode number.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged file was written";
  EXPECT_EQ(after.st_mode & 0777, 0755u);

  // A rebuilt file keeps the mode it had; the map's is not applied.
  ASSERT_TRUE(m.store.ApplyMergedSnapshot(m.ws, "lab", {{"keep.sh", ref}}, {{"keep.sh", stored(m, "echo\n")}}, conflicts));
  ASSERT_EQ(::stat(m.file("keep.sh").c_str(), &after), 0);
  EXPECT_EQ(readFile(m.file("keep.sh")), "echo\n");
  EXPECT_EQ(after.st_mode & 0777, 0755u);

  // The same local content conflicting twice lands in the same copy.
  const SyncFileMap base{{"a.txt", stored(m, "v1")}};
  // The first round leaves "t1" in a.txt, so the local edit is written again before the second.
  // Both rounds derive the copy's name from the hash of "mine".
  for (const char* theirs : {"t1", "t2"}) {
    writeFile(m.file("a.txt"), "mine");
    ASSERT_TRUE(m.store.ApplyMergedSnapshot(m.ws, "lab", base, {{"a.txt", stored(m, theirs)}}, conflicts));
  }
  // The merges append to conflicts without clearing it: the two on keep.sh added nothing and each
  // round here added one.
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0], conflicts[1]);
  EXPECT_EQ(readFile(m.file(conflicts[0].ConflictPath)), "mine");
  EXPECT_EQ(readFile(m.file("a.txt")), "t2");

  // Empty maps leave the workspace as it is.
  const auto now = tree(m.ws);
  ASSERT_TRUE(m.store.ApplyMergedSnapshot(m.ws, "lab", {}, {}, conflicts));
  EXPECT_EQ(tree(m.ws), now);
}

TEST(BotSyncMerge, ConflictCopyNames) {
  const std::string h = "3f2a9c0011";
  EXPECT_EQ(conflictCopyName("notes/todo.md", "Lab's PC", h), "notes/todo.conflict-Lab-s-PC-3f2a9c.md");
  // Only the last extension stays behind the inserted part.
  EXPECT_EQ(conflictCopyName("archive.tar.gz", "lab", h), "archive.tar.conflict-lab-3f2a9c.gz");
  EXPECT_EQ(conflictCopyName("Makefile", "lab", h), "Makefile.conflict-lab-3f2a9c");
  // The leading dot counts as the start of an extension, so the stem is empty and the name begins
  // with the inserted part.
  EXPECT_EQ(conflictCopyName(".bashrc", "lab", h), ".conflict-lab-3f2a9c.bashrc");
  EXPECT_EQ(conflictCopyName("a.txt", "", h), "a.conflict-local-3f2a9c.txt");
  // A dot in a folder name is no extension. The two UTF-8 bytes of "ë" become a single dash, the
  // underscore stays, and a hash shorter than six digits is used whole.
  EXPECT_EQ(conflictCopyName("v1.2/notes", "Zoë_2", "3f"), "v1.2/notes.conflict-Zo-_2-3f");
}

TEST(BotSyncMerge, RefusesPathsFromOutsideTheWorkspace) {
  // The explicit length 3 keeps the NUL byte inside the string; without it the path would end at
  // "a".
  for (std::string bad : std::vector<std::string>{"../x", "/a", "a\\b", "a//b", "a/./b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    Machine m("A");
    // '!' sorts before '.', '/' and 'a', so this file comes ahead of the bad path. It is still
    // there after the error: a refusal does not undo what was already written.
    SyncFileMap theirs{{"!first.txt", stored(m, "first")}, {bad, stored(m, "bad")}};
    std::vector<SyncConflict> conflicts;
    EXPECT_EQ(errorOf(m.store.ApplyMergedSnapshot(m.ws, "A", {}, theirs, conflicts)),
              "unsafe sync path " + base::Quote(bad));
    EXPECT_EQ(tree(m.ws), (std::map<std::string, std::string>{{"!first.txt", "first"}}));
  }
}

TEST(BotSyncMerge, AFailedRebuildLeavesTheOldFileWhole) {
  Machine m("A");
  writeFile(m.file("f.txt"), "old content");
  const SyncFileMap base{{"f.txt", stored(m, "old content")}};

  // Two blocks, of which only the second is removed, so the rebuild has its first block and fails
  // on the next.
  SyncFileRef missing = stored(m, std::string(kSyncBlockSize + 5, 'n'));
  const std::string gone = missing.Chunks[1].CipherHash;
  ASSERT_TRUE(base::fs::Remove(m.store.Dir + "/chunks/" + gone.substr(0, 2) + "/" + gone + ".enc"));
  std::vector<SyncConflict> conflicts;
  const std::string err = errorOf(m.store.ApplyMergedSnapshot(m.ws, "A", base, {{"f.txt", missing}}, conflicts));
  EXPECT_TRUE(err.starts_with("f.txt chunk " + gone.substr(0, 12) + ": open ")) << err;
  EXPECT_EQ(tree(m.ws), (std::map<std::string, std::string>{{"f.txt", "old content"}})) << "no file or leftover";

  // Each chunk is intact here and only the hash of the whole file is wrong, so the error has to
  // come from the check on the rebuilt content.
  SyncFileRef lying = stored(m, "new");
  lying.Hash = syncHash("something else");
  EXPECT_EQ(errorOf(m.store.ApplyMergedSnapshot(m.ws, "A", base, {{"f.txt", lying}}, conflicts)),
            "f.txt reconstructed file hash mismatch");
  EXPECT_EQ(tree(m.ws), (std::map<std::string, std::string>{{"f.txt", "old content"}}));
}

class BotSyncMergeRoads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { base::fs::ForceRootWalk(GetParam()); }
  // The switch is set by a free function and would outlive the test, so it is put back for the
  // tests that follow.
  void TearDown() override { base::fs::ForceRootWalk(false); }
};

TEST_P(BotSyncMergeRoads, LinksAndFIFOsInTheWorkspaceAreNeverFollowedOrRead) {
  Machine m("A");
  base::fs::TempDir outside;
  writeFile(outside.Path("target"), "outside");
  ASSERT_TRUE(base::fs::MkdirAll(m.ws));
  ASSERT_EQ(::symlink(outside.Path("target").c_str(), m.file("f.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(m.file("pipe").c_str(), 0600), 0);  // hashing it would wait for a writer
  std::vector<SyncConflict> conflicts;
  ASSERT_TRUE(m.store.ApplyMergedSnapshot(m.ws, "A", {}, {{"f.txt", stored(m, "theirs")}}, conflicts));
  EXPECT_EQ(readFile(outside.Path("target")), "outside");
  struct stat st;
  // lstat looks at the entry itself. Reading f.txt alone could not tell a regular file from a link
  // to one.
  ASSERT_EQ(::lstat(m.file("f.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(m.file("f.txt")), "theirs");

  // A folder on the path that is a link leading out is refused.
  ASSERT_EQ(::symlink(outside.path().c_str(), m.file("sub").c_str()), 0);
  // Following the link would create x in the outside folder, which the tree below would show.
  EXPECT_FALSE(m.store.ApplyMergedSnapshot(m.ws, "A", {}, {{"sub/x", stored(m, "x")}}, conflicts));
  EXPECT_EQ(tree(outside.path()), (std::map<std::string, std::string>{{"target", "outside"}}));
}

INSTANTIATE_TEST_SUITE_P(OpenatTwoOrWalk, BotSyncMergeRoads, ::testing::Bool());

}  // namespace
}  // namespace agent
