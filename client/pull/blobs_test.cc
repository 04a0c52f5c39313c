/*
 * Tests the blob store from upload to recorded model, on real files in a temporary folder. Bodies
 * come from small reader functions, which lets a test control the size of each piece, act in the
 * middle of an upload or never end the body. Most checks then list the blob folder, since what an
 * upload leaves behind matters as much as its result.
 */
#include "client/pull/blobs.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/models/pulled.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

std::string hexOf(const std::string& bytes) { return base::HexEncode(base::crypto::SHA256(bytes)); }

// A body read in small pieces, the way a request hands it over.
blobReader body(const std::string& bytes) {
  // Shared, because a std::function may be copied and the copies must go on from the same
  // position.
  auto at = std::make_shared<size_t>(0);
  return [bytes, at](char* buf, size_t n) -> base::Result<size_t> {
    // With 300000 bytes this makes 300 reads of 1000, then one of 0, which PutBlob takes as the
    // end.
    const size_t k = std::min({n, size_t(1000), bytes.size() - *at});
    std::copy_n(bytes.data() + *at, k, buf);
    *at += k;
    return k;
  };
}

// Names starting with a dot are skipped, which drops "." and "..". A folder that cannot be opened
// gives an empty list.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

class Blobs : public ::testing::Test {
 protected:
  Blobs() {
    runner.Dir = tmp.Path("data");
    // A path that does not exist, so that models installed on the machine do not show up in the
    // runner.
    runner.OllamaDir = tmp.Path("no-ollama");
  }
  base::fs::TempDir tmp;
  LocalRunner runner;
  const std::string blobs = tmp.Path("data/local-models/blobs");
};

TEST_F(Blobs, UploadsAreCheckedAgainstTheirDigest) {
  const std::string bytes(300000, 'x');
  const std::string hex = hexOf(bytes);
  // The mismatch shows only once the whole body has been written and hashed, so there is a full
  // upload file to remove.
  EXPECT_EQ(PutBlob(runner.Dir, "sha256:" + hexOf("other"), -1, body(bytes)).error().message(),
            "the file's sha256 is " + hex + ", not sha256:" + hexOf("other"));
  EXPECT_TRUE(entriesOf(blobs).empty()) << "a refused upload leaves nothing";

  ASSERT_TRUE(PutBlob(runner.Dir, "sha256-" + hex, -1, body(bytes)));
  EXPECT_TRUE(HasBlob(runner.Dir, "sha256:" + hex));
  EXPECT_TRUE(HasBlob(runner.Dir, "sha256-" + hex));
  EXPECT_EQ(entriesOf(blobs), std::vector<std::string>{"sha256-" + hex});
  // The blob exists already, so PutBlob reads the body to its end without hashing it. Success with
  // other bytes, and the old content below, show this.
  ASSERT_TRUE(PutBlob(runner.Dir, "sha256:" + hex, -1, body("not compared")));
  EXPECT_EQ(*base::fs::ReadFile(blobs + "/sha256-" + hex), bytes);

  std::string upper = hex;
  for (char& c : upper) c = char(std::toupper((unsigned char)c));
  // Upper-case digits, 63 digits instead of 64, and another algorithm's name.
  for (const std::string& d : {"sha256:" + upper, "sha256:" + hex.substr(1), "md5:" + hex}) {
    EXPECT_FALSE(HasBlob(runner.Dir, d)) << d;
    EXPECT_EQ(PutBlob(runner.Dir, d, -1, body(bytes)).error().message(), "digest must be sha256:<64 hex>") << d;
  }
}

TEST_F(Blobs, TheStartsCleanerSparesAnUploadInProgress) {
  const std::string bytes(300000, 'y');
  ASSERT_TRUE(base::fs::MkdirAll(blobs));
  // Has the upload prefix but no lock, like a file whose writer has died.
  ASSERT_TRUE(base::fs::WriteAtomic(blobs + "/upload-left01", "cut short"));
  std::vector<std::string> during;
  blobReader rest = body(bytes);
  size_t reads = 0;
  auto reader = [&](char* buf, size_t n) -> base::Result<size_t> {
    // At the second read the upload file exists, is locked and holds the first piece. flock
    // belongs to the open file, so the cleaner's own open() meets the lock even within one
    // process.
    if (reads++ == 1) {
      RemoveStaleUploads(runner.Dir);
      during = entriesOf(blobs);
    }
    return rest(buf, n);
  };
  ASSERT_TRUE(PutBlob(runner.Dir, "sha256:" + hexOf(bytes), -1, reader));
  ASSERT_EQ(during.size(), 1u) << "the left one went, the one being written stayed";
  EXPECT_TRUE(during[0].starts_with("upload-")) << during[0];
  EXPECT_NE(during[0], "upload-left01");
  EXPECT_EQ(entriesOf(blobs), std::vector<std::string>{"sha256-" + hexOf(bytes)});
}

// On a file system that fills up (a small tmpfs in a mount namespace of a child's own),
// an upload of unknown length stops with ErrNoSpace before the disk is full and leaves
// nothing. Needs the right to mount, as root in most containers.
TEST_F(Blobs, AnUploadThatWouldFillTheDiskStopsAndLeavesNothing) {
  // Made before the fork because the child needs the folder as its mount point.
  ASSERT_TRUE(base::fs::MkdirAll(blobs));
  const std::string bytes(1 << 20, 'z');
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // MS_PRIVATE keeps the child's mount from spreading back to the parent's namespace. Exit code
    // 2 means that the mount was not possible, which the parent turns into a skip, while 1 is a
    // real failure.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", blobs.c_str(), "tmpfs", 0, "size=96m") != 0) {
      ::_exit(2);
    }
    int64_t sent = 0;
    auto endless = [&](char* buf, size_t n) -> base::Result<size_t> {
      n = std::min(n, bytes.size());
      std::copy_n(bytes.data(), n, buf);
      sent += int64_t(n);
      return n;
    };
    // A size of -1 skips the check made up front, and the reader never ends, so only the checks on
    // the way can stop it. With 96 MiB in all and 64 kept free, that happens soon after 32 MiB, at
    // one of the checks made every 8 MiB.
    auto put = PutBlob(runner.Dir, "sha256:" + hexOf("x"), -1, endless);
    // Stopped short of the 96 MiB that would have filled it.
    ::_exit(!put && put.error().is(ErrNoSpace) && entriesOf(blobs).empty() && sent < (96 << 20) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Blobs, ImportRecordsAGGUFBlobUnderItsName) {
  const std::string model = *base::fs::ReadFile(TEST_MODEL);
  const std::string digest = "sha256:" + hexOf(model);
  EXPECT_EQ(Import(runner, "m", digest).error().message(), "没有上传过 " + digest);
  ASSERT_TRUE(PutBlob(runner.Dir, digest, -1, body(model)));
  // PutBlob compares only the digest and accepts this; the file format is not looked at before
  // Import.
  const std::string zip = "PK\x03\x04" + std::string(4000, 0);
  ASSERT_TRUE(PutBlob(runner.Dir, "sha256:" + hexOf(zip), -1, body(zip)));
  EXPECT_EQ(Import(runner, "z", "sha256:" + hexOf(zip)).error().message(), "不是能用的 GGUF 文件：not a GGUF file");

  // One character over the limit, a leading dash, and a space inside the name.
  for (const std::string& bad : {std::string(129, 'a'), std::string("-x"), std::string("a b")}) {
    EXPECT_EQ(Import(runner, bad, digest).error().message(),
              "名字 \"" + bad + "\" 不行：用字母、数字和 . _ : / -，不超过 128 个字符");
  }
  // The name is recorded trimmed, in lower case and without "local/", so later lookups use
  // "my-model".
  ASSERT_TRUE(Import(runner, " Local/My-Model ", digest));
  const auto entries = loadPulled(runner.Dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "my-model");
  EXPECT_EQ(entries[0].From, "create");
  EXPECT_TRUE(entries[0].Owned);
  // The record points at the uploaded blob itself.
  EXPECT_EQ(entries[0].File, blobs + "/sha256-" + hexOf(model));
  EXPECT_EQ(entries[0].Size, int64_t(model.size()));
  // Found without a rescan here, since Import ends with one.
  ASSERT_TRUE(runner.Lookup("my-model"));
  EXPECT_EQ(runner.Lookup("my-model")->Source, "pulled");
  EXPECT_EQ(Import(runner, "my-model", digest).error().message(), "本机已经有叫 my-model 的模型");
}

}  // namespace
}  // namespace client
