/*
 * Runs Disk against a real file store and real folders under one temporary folder. Tests build a
 * workspace, snapshot it, then either unseal the manifest to look at its records or restore it
 * elsewhere and compare the two trees entry by entry. Others store hand-written manifests under
 * the fixture's keyring, so that Restore and SnapshotSize meet input that Snapshot would not
 * write. Disks made in one test share store and keys but not caches, so a fresh Disk gives the ID
 * of a full read, against which a Disk with a warm cache is checked.
 */
#include "agent/cell/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cell/cell_testing.h"
#include "agent/store/file_store.h"
#include "base/fs.h"
#include "base/strconv.h"

namespace agent {
namespace {

const base::Context kDiskCtx = base::Background();

using cell_testing::noise;

// One entry of a tree as the file system holds it.
struct entry {
  // The full st_mode, file type bits included, so a link and a folder at one path compare unequal
  // even with equal permissions.
  mode_t mode;
  std::string data;  // a file's bytes or a link's target
  int64_t mtimeSec = 0, mtimeNsec = 0;
  bool operator==(const entry&) const = default;
};

// Adds everything below root/rel to `out`, keyed by slash paths without a leading slash, the form
// manifests use. A failed ASSERT leaves only the current call, so the map may then be partial, but
// the test is already marked failed.
void scan(const std::string& root, const std::string& rel, std::map<std::string, entry>& out) {
  DIR* d = opendir((root + "/" + rel).c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // Closed before the recursion below, so however deep the tree, one directory handle is open at a
  // time.
  closedir(d);
  for (const std::string& n : names) {
    std::string path = rel.empty() ? n : rel + "/" + n;
    std::string full = root + "/" + path;
    struct stat st;
    ASSERT_EQ(lstat(full.c_str(), &st), 0);
    entry e{st.st_mode, ""};
    if (S_ISREG(st.st_mode)) {
      e.data = base::fs::ReadFile(full).value_or("?");
      // Times are kept for regular files only: a manifest records no others, so folder and link
      // times may differ after a restore and must not enter the comparison.
      e.mtimeSec = st.st_mtim.tv_sec;
      e.mtimeNsec = st.st_mtim.tv_nsec;
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = readlink(full.c_str(), buf, sizeof buf);
      // readlink adds no terminating zero and answers -1 on failure, so the length is clamped and
      // a failed read gives an empty target.
      e.data.assign(buf, size_t(std::max<ssize_t>(len, 0)));
    }
    out[path] = e;
    // The mode comes from lstat, so a link to a folder is not entered: the link to /etc stays one
    // entry.
    if (S_ISDIR(st.st_mode)) scan(root, path, out);
  }
}

std::map<std::string, entry> tree(const std::string& root) {
  std::map<std::string, entry> out;
  scan(root, "", out);
  return out;
}

class DiskTest : public testing::Test {
 protected:
  void SetUp() override {
    auto fs = NewFileStore(tmp.Path("store"));
    ASSERT_TRUE(fs) << fs.error().message();
    store = *fs;
    // A fixed key makes sealing repeatable, so IDs from different Disks of one test can be
    // compared.
    auto k = NewKeyring(std::string(32, '\x07'), "hive-test");
    ASSERT_TRUE(k);
    keys = *k;
    // Only the name is set; NewDisk, buildTree or the test itself creates the folder.
    ws = tmp.Path("ws");
  }
  // Folders a test made read-only must not keep the temporary folder from going.
  void TearDown() override { (void)std::system(("chmod -R u+rwx " + tmp.path()).c_str()); }

  std::unique_ptr<Disk> disk(const std::string& dir) {
    auto d = NewDisk(store, keys, dir);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }
  size_t blobCount() const {
    size_t n = 0;
    std::string root = tmp.Path("store/blobs");
    DIR* d = opendir(root.c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      DIR* sub = opendir((root + "/" + e->d_name).c_str());
      while (dirent* f = readdir(sub)) n += f->d_name[0] != '.';
      closedir(sub);
    }
    closedir(d);
    return n;
  }
  // Fetches, unseals and decodes a snapshot's manifest. ASSERT cannot be used in a function that
  // returns a value, so each step records its failure and goes on with a stand-by value, ending in
  // an empty manifest.
  manifest open(const std::string& id) {
    auto sealed = store->GetBlob(kDiskCtx, id);
    EXPECT_TRUE(sealed);
    auto plain = keys->open("manifest", sealed.value_or(""));
    EXPECT_TRUE(plain);
    auto m = decodeManifest(plain.value_or("{}"));
    EXPECT_TRUE(m);
    return m.value_or(manifest{});
  }
  // Seals with the fixture's own keyring, so the manifest opens normally and a refusal must come
  // from what its records say.
  std::string putManifest(const std::string& json) {
    auto id = store->PutBlob(kDiskCtx, keys->seal("manifest", json));
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // The workspace of the observable cases: a 10 MiB file, an empty file, a link to /etc,
  // a named pipe, a read-only folder holding a file, and a nested folder.
  void buildTree() {
    ASSERT_TRUE(base::fs::MkdirAll(ws + "/ro", 0755));
    ASSERT_TRUE(base::fs::MkdirAll(ws + "/sub/deep", 0750));
    ASSERT_TRUE(base::fs::WriteAtomic(ws + "/big", noise(10 << 20, 1), 0644));
    ASSERT_TRUE(base::fs::WriteAtomic(ws + "/empty", "", 0600));
    ASSERT_TRUE(base::fs::WriteAtomic(ws + "/ro/inside", "kept", 0444));
    ASSERT_TRUE(base::fs::WriteAtomic(ws + "/sub/deep/x.sh", "#!/bin/sh\n", 0755));
    ASSERT_EQ(symlink("/etc", (ws + "/etc").c_str()), 0);
    ASSERT_EQ(mkfifo((ws + "/pipe").c_str(), 0644), 0);
    // The first time is the access time, the second the modification time. Their nanoseconds
    // differ, so a mix-up of the two would show in the manifest check.
    timespec times[2] = {{1'700'000'000, 987'654'321}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (ws + "/big").c_str(), times, 0), 0);
    // Comes last because the file inside has to be written while the folder still allows it.
    ASSERT_EQ(chmod((ws + "/ro").c_str(), 0555), 0);
  }

  // Declared first and so destroyed last: the folder outlives the store that keeps its blobs in
  // it.
  base::fs::TempDir tmp;
  std::shared_ptr<FileStore> store;
  std::shared_ptr<const Keyring> keys;
  std::string ws;
};

TEST_F(DiskTest, SnapshotListsTheTreeAndRestoresItExactly) {
  auto d = disk(ws);
  // The workspace exists but is empty here, since creating the Disk made the folder. The same Disk
  // must then notice the whole tree built afterwards.
  auto emptyID = d->Snapshot(kDiskCtx);
  ASSERT_TRUE(emptyID) << emptyID.error().message();
  EXPECT_TRUE(open(*emptyID).files.empty());
  buildTree();

  auto id = d->Snapshot(kDiskCtx);
  ASSERT_TRUE(id) << id.error().message();
  manifest m = open(*id);
  std::vector<std::string> paths;
  for (const fileRec& f : m.files) paths.push_back(f.Path);
  EXPECT_THAT(paths, testing::ElementsAre("big", "empty", "etc", "ro", "ro/inside", "sub", "sub/deep", "sub/deep/x.sh"))
      << "sorted, and no pipe";
  const fileRec& big = m.files[0];
  EXPECT_EQ(big.Size, 10 << 20);
  EXPECT_EQ(big.MTime, base::Time::Unix(1'700'000'000, 123'456'789));
  EXPECT_EQ(big.Mode, 0644u);
  ASSERT_EQ(big.Chunks.size(), 3u);
  std::vector<size_t> sizes;
  // Each chunk is unsealed, because it is the plain size that is cut at 4 MiB: 10 MiB gives 4, 4
  // and 2.
  for (const std::string& c : big.Chunks) sizes.push_back(keys->open("chunk", store->GetBlob(kDiskCtx, c).value_or("")).value_or("").size());
  EXPECT_THAT(sizes, testing::ElementsAre(4u << 20, 4u << 20, 2u << 20));
  const fileRec& empty = m.files[1];
  EXPECT_EQ(empty.Size, 0);
  EXPECT_TRUE(empty.Chunks.empty());
  // An empty file has no chunks to show for it but still carries its time.
  EXPECT_FALSE(empty.MTime.IsZero());
  EXPECT_EQ(m.files[2].Link, "/etc");
  EXPECT_TRUE(m.files[3].Dir);
  EXPECT_EQ(m.files[3].Mode, 0555u);

  EXPECT_EQ(d->Snapshot(kDiskCtx).value_or(""), *id) << "unchanged tree, same ID";
  // A fresh Disk has nothing cached and reads every file, so an equal ID shows that sealing and
  // encoding give the same bytes again.
  EXPECT_EQ(disk(ws)->Snapshot(kDiskCtx).value_or(""), *id) << "and from a fresh Disk too";
  // The three files with content: big with 10,485,760 bytes, "kept" with 4 and the script with 10,
  // together 10,485,774.
  EXPECT_EQ(d->SnapshotSize(kDiskCtx, *id).value_or(-1), (10 << 20) + 4 + 10);

  std::string ws2 = tmp.Path("ws2");
  auto other = disk(ws2);
  ASSERT_TRUE(other->Restore(kDiskCtx, *id));
  std::map<std::string, entry> want = tree(ws);
  want.erase("pipe");
  EXPECT_EQ(tree(ws2), want) << "bytes, modes, link targets and times to the nanosecond";
  // A restore leaves no last ID to answer with, so the manifest is encoded again from the restored
  // tree and must come out as the same blob.
  EXPECT_EQ(other->Snapshot(kDiskCtx).value_or(""), *id) << "a snapshot after a restore stores nothing new";

  // Again over the restored tree, whose read-only folder must go first, and a stray file.
  ASSERT_TRUE(base::fs::WriteAtomic(ws2 + "/stray", "x", 0644));
  auto again = other->Restore(kDiskCtx, *id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(tree(ws2), want);
  ASSERT_TRUE(other->Restore(kDiskCtx, *emptyID));
  EXPECT_TRUE(tree(ws2).empty());
}

TEST_F(DiskTest, OnlyChangedFilesAreReadAndOnlyNewChunksStored) {
  buildTree();
  auto d = disk(ws);
  auto first = d->Snapshot(kDiskCtx);
  ASSERT_TRUE(first);
  size_t before = blobCount();

  // The leading :: is needed, as the fixture's own open would hide the system call.
  int fd = ::open((ws + "/big").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Overwrites the last byte, offset 10,485,759, which lies in the third chunk. The size stays the
  // same, so the changed modification time alone makes the Disk read the file again; the first two
  // chunks seal to blobs already stored.
  ASSERT_EQ(pwrite(fd, "!", 1, (10 << 20) - 1), 1);
  close(fd);
  auto second = d->Snapshot(kDiskCtx);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(blobCount(), before + 2) << "the last chunk and the manifest";

  // Rewritten in place with the same size and its time set back: this Disk trusts its cache.
  struct stat st;
  // Taken after the second snapshot, so these are the times the Disk remembers; putting them back
  // below makes the rewritten file look unchanged to it.
  ASSERT_EQ(stat((ws + "/big").c_str(), &st), 0);
  fd = ::open((ws + "/big").c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, "?", 1, 0), 1);
  close(fd);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (ws + "/big").c_str(), times, 0), 0);
  EXPECT_EQ(d->Snapshot(kDiskCtx).value_or(""), *second) << "not read again";
  auto fresh = disk(ws)->Snapshot(kDiskCtx);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *second) << "a fresh Disk reads it";
}

// Changes that leave every file's size and time as they were, and so are seen only in the
// manifest: each must give the snapshot a fresh Disk takes, never the last one again.
TEST_F(DiskTest, ChangesThatKeepEveryFileTimeStillMakeANewSnapshot) {
  struct change {
    const char* name;
    std::function<void(const std::string&)> apply;
  };
  // The changes pile up in one workspace, so their order matters: the mode of "empty" is changed
  // before that file is removed, and "etc" must still be a link when it is aimed elsewhere.
  const std::vector<change> changes = {
      {"a file's mode", [](const std::string& w) { ASSERT_EQ(chmod((w + "/empty").c_str(), 0640), 0); }},
      {"a folder's mode", [](const std::string& w) { ASSERT_EQ(chmod((w + "/sub").c_str(), 0700), 0); }},
      {"a new empty folder", [](const std::string& w) { ASSERT_EQ(mkdir((w + "/new").c_str(), 0755), 0); }},
      {"a file renamed", [](const std::string& w) { ASSERT_EQ(rename((w + "/big").c_str(), (w + "/big2").c_str()), 0); }},
      {"a file removed", [](const std::string& w) { ASSERT_EQ(unlink((w + "/empty").c_str()), 0); }},
      {"a link aimed elsewhere",
       [](const std::string& w) {
         ASSERT_EQ(unlink((w + "/etc").c_str()), 0);
         ASSERT_EQ(symlink("/usr", (w + "/etc").c_str()), 0);
       }},
      {"a link turned into a folder",
       [](const std::string& w) {
         ASSERT_EQ(unlink((w + "/etc").c_str()), 0);
         ASSERT_EQ(mkdir((w + "/etc").c_str(), 0777), 0);
       }},
  };
  buildTree();
  auto d = disk(ws);
  const std::string first = d->Snapshot(kDiskCtx).value_or("");
  // Without this check two failed snapshots would both read as an empty ID and pass as equal.
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(d->Snapshot(kDiskCtx).value_or(""), first);
  // Each step is compared with the one before, not with the first, because earlier changes stay in
  // place.
  std::string last = first;
  for (const change& c : changes) {
    c.apply(ws);
    auto id = d->Snapshot(kDiskCtx);
    ASSERT_TRUE(id) << c.name;
    EXPECT_NE(*id, last) << c.name;
    EXPECT_EQ(*id, disk(ws)->Snapshot(kDiskCtx).value_or("")) << c.name;
    // The second call must find the records and ID of the snapshot just taken, not those of an
    // earlier step.
    EXPECT_EQ(d->Snapshot(kDiskCtx).value_or(""), *id) << c.name << ", then unchanged";
    last = *id;
  }

  // After a restore the Disk holds the restored records, not those of its own last snapshot.
  ASSERT_TRUE(d->Restore(kDiskCtx, first));
  EXPECT_EQ(d->Snapshot(kDiskCtx).value_or(""), first);
  ASSERT_EQ(chmod((ws + "/empty").c_str(), 0640), 0);
  // Falling back to `first` makes a failed snapshot fail this check instead of passing as a
  // different ID.
  EXPECT_NE(d->Snapshot(kDiskCtx).value_or(first), first);
}

TEST_F(DiskTest, RestoreRefusesPathsThatLeaveTheWorkspace) {
  auto d = disk(ws);
  for (std::string bad : {"a/../b", "a\\b", "/abs", "..", "a//b"}) {
    // Each bad path is tried as a folder and as a file without chunks, so both kinds of record
    // have to be refused, and with the same message.
    nlohmann::ordered_json dir{{"path", bad}, {"mode", 0755}, {"dir", true}};
    nlohmann::ordered_json file{{"path", bad}, {"mode", 0644}};
    for (const auto& rec : {dir, file}) {
      std::string id = putManifest(base::json::Canonical(nlohmann::ordered_json{{"files", {rec}}}));
      auto r = d->Restore(kDiskCtx, id);
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().message(), "snapshot holds a bad path " + base::Quote(bad));
    }
  }

  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("outside"), 0755));
  // A real chunk whose 5 bytes match the size in the record, so nothing but the path through the
  // link can make the restore fail.
  std::string chunk = *store->PutBlob(kDiskCtx, keys->seal("chunk", "owned"));
  // Three ways out: an absolute target, one that climbs with "..", and one through
  // /proc/self/root, which leads to the process's root folder.
  for (std::string target : {tmp.Path("outside"), std::string("../outside"), "/proc/self/root" + tmp.Path("outside")}) {
    nlohmann::ordered_json m{{"files",
                              {{{"path", "a"}, {"mode", 0777}, {"link", target}},
                               {{"path", "a/passwd"}, {"mode", 0644}, {"size", 5}, {"chunks", {chunk}}}}}};
    auto r = d->Restore(kDiskCtx, putManifest(base::json::Canonical(m)));
    ASSERT_FALSE(r) << target;
    // The error names the file, not "a": the link itself is restored as recorded, and the refusal
    // comes when the file is to be written through it.
    EXPECT_THAT(r.error().message(), testing::StartsWith("a/passwd: ")) << target;
    EXPECT_FALSE(base::fs::Exists(tmp.Path("outside/passwd"))) << target;
  }

  auto missing = d->Restore(kDiskCtx, std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), testing::StartsWith("snapshot " + std::string(64, 'a') + ": "));
  // Differs from the fixture's keyring in the key bytes alone. The manifest is well formed and its
  // blob is found, so only the unsealing can fail.
  auto other = NewKeyring(std::string(32, '\x08'), "hive-test");
  auto foreign = store->PutBlob(kDiskCtx, (*other)->seal("manifest", R"({"files":[]})"));
  EXPECT_EQ(d->Restore(kDiskCtx, *foreign).error().message(), "opening manifest: wrong key or tampered data");
}

TEST_F(DiskTest, SnapshotDoesNotFollowLinksOut) {
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("outside"), 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("outside/secret"), "secret", 0644));
  ASSERT_TRUE(base::fs::MkdirAll(ws, 0755));
  ASSERT_EQ(symlink(tmp.Path("outside").c_str(), (ws + "/out").c_str()), 0);
  ASSERT_EQ(symlink(tmp.Path("outside/secret").c_str(), (ws + "/s").c_str()), 0);
  auto id = disk(ws)->Snapshot(kDiskCtx);
  ASSERT_TRUE(id);
  manifest m = open(*id);
  // Following "out" would add out/secret as a third entry.
  ASSERT_EQ(m.files.size(), 2u);
  for (const fileRec& f : m.files) {
    EXPECT_FALSE(f.Link.empty()) << f.Path;
    EXPECT_TRUE(f.Chunks.empty()) << f.Path;
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST_F(DiskTest, SnapshotSizeCountsRegularFilesOnly) {
  // JSON has no octal, so modes are decimal: 493 is 0755, 511 is 0777 and 420 is 0644. The folder
  // and the link carry sizes on purpose: counting them would give 4,130 instead of 10 + 20 = 30.
  const std::string id = putManifest(
      R"({"files":[{"path":"d","mode":493,"dir":true,"size":4096},{"path":"l","mode":511,"link":"/etc","size":4},)"
      R"({"path":"a","mode":420,"size":10},{"path":"d/b","mode":420,"size":20}]})");
  EXPECT_EQ(disk(ws)->SnapshotSize(kDiskCtx, id).value_or(-1), 30);

  // Built directly with a null store, so any use of the store for the empty ID would crash the
  // test.
  Disk storeless(nullptr, keys, ws);
  EXPECT_EQ(storeless.SnapshotSize(kDiskCtx, "").value_or(-1), 0) << "an empty ID asks the store nothing";

  const std::string missing(64, 'a');
  auto gone = disk(ws)->SnapshotSize(kDiskCtx, missing);
  ASSERT_FALSE(gone);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(gone.error().message().rfind("snapshot " + missing + ": ", 0), 0u) << gone.error().message();
  auto other = NewDisk(store, *NewKeyring(std::string(32, '\x09'), "hive-t1"), ws);
  ASSERT_TRUE(other);
  auto sealed = (*other)->SnapshotSize(kDiskCtx, id);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "opening manifest: wrong key or tampered data");
}

}  // namespace
}  // namespace agent
