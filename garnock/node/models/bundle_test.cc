/*
 * Runs folder-model downloads against a local HTTPS file host and checks what reaches the disk,
 * next to a table of index texts that the parser must refuse. The fixture serves two files; each
 * job test serves an index for them, runs the job to its end and then looks at the folder, the
 * host's request log and the completion mark. The digest of the index served last ties the steps
 * together: the job is given it, and the later folder checks compare against it.
 */
#include "garnock/node/models/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/log_capture.h"
#include "base/strconv.h"
#include "garnock/node/models/fetcher_testing.h"

namespace garnock {
namespace {

// An index of one file with the given path, size, digest and address.
std::string indexOf(const std::string& path, int64_t size = 10, const std::string& sha = std::string(64, 'a'),
                    const std::string& url = "https://h.example/x") {
  // The doubled braces make `files` an array holding one object; with one pair fewer the entry
  // itself would become the value of `files`. In the same way `{url}` becomes an array of one
  // string.
  return nlohmann::json{{"name", "b"},
                        {"files", {{{"path", path}, {"size", size}, {"sha256", sha}, {"urls", {url}}}}}}
      .dump();
}

TEST(BundleIndex, RefusesWhatIsNotAPlainListing) {
  // Valid on its own, uppercase digest included, as the parse after the loop shows. The duplicate
  // case can therefore fail only because the entry comes twice.
  const std::string ok = R"({"path":"a/b","size":1,"sha256":")" + std::string(64, 'A') + R"(","urls":["https://h/x"]})";
  struct Case {
    // An empty `error` means that only the prefix of the message is checked. The expected texts
    // are raw strings with the path in quoted form, so the single backslash of x\y appears
    // doubled.
    std::string bytes, error;
  } cases[] = {
      {"{", ""},
      {R"({"name":"b","files":[]})", "bundle index: no files"},
      {indexOf("a/../b"), R"(bundle index: path "a/../b" is not a plain relative path)"},
      {indexOf("../x"), R"(bundle index: path "../x" is not a plain relative path)"},
      {indexOf("/x"), R"(bundle index: path "/x" is not a plain relative path)"},
      {indexOf("x\\y"), R"(bundle index: path "x\\y" is not a plain relative path)"},
      {indexOf("c:x"), R"(bundle index: path "c:x" is not a plain relative path)"},
      {indexOf("./x"), R"(bundle index: path "./x" is not a plain relative path)"},
      {indexOf(".."), R"(bundle index: path ".." is not a plain relative path)"},
      {indexOf("x/"), R"(bundle index: path "x/" is not a plain relative path)"},
      {indexOf("x.part"), R"(bundle index: path "x.part" is reserved)"},
      {indexOf("x/.bundle-complete"), R"(bundle index: path "x/.bundle-complete" is reserved)"},
      {R"({"files":[)" + ok + "," + ok + "]}", R"(bundle index: "a/b" is listed twice)"},
      {indexOf("x", 0), R"(bundle index: "x" has no size or sha256)"},
      {indexOf("x", 1, std::string(63, 'a')), R"(bundle index: "x" has no size or sha256)"},
      {indexOf("x", 1, std::string(64, 'a'), "http://h/x"), R"(bundle index: "x": "http://h/x" is not https)"},
  };
  for (const auto& c : cases) {
    auto r = ParseBundleIndex(c.bytes, false);
    ASSERT_FALSE(r) << c.bytes;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("bundle index: ")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto parsed = ParseBundleIndex(R"({"name":"n","files":[)" + ok + "]}", false);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Name, "n");
  ASSERT_EQ(parsed->Files.size(), 1u);
  EXPECT_EQ(parsed->Files[0].Path, "a/b");
  // The table refuses this same address; the second argument is what admits plain http.
  EXPECT_TRUE(ParseBundleIndex(indexOf("x", 1, std::string(64, 'a'), "http://h/x"), true));
}

class BundleTest : public FetcherTest {
 protected:
  BundleTest() {
    primary.put("weights/a.bin", patterned(200 * 1024, 1));
    primary.put("config.json", R"({"layers":2})");
  }
  // Serves `index` and runs the folder job for it to its end.
  std::optional<base::Error> runWith(const std::string& index) {
    primary.put("index.json", index);
    Assignment a = assignment(primary.url("/file/index.json"), {}, "folder");
    a.Bundle = true;
    // Computed from the exact string that is served, since a folder is tied to the bytes of its
    // index and not to their meaning.
    sha = digestOf(index);
    auto j = job();
    // Goes past Ensure, which would start a thread, so the outcome can be read as soon as the call
    // returns.
    f.runBundle(base::Background(), j, sha, int64_t(index.size()), a);
    EXPECT_TRUE(j->done);
    return j->err;
  }
  // The host's log is not cleared between runs, so a second runWith adds to the same list.
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (const auto& r : primary.requests()) {
      if (r.path != "/file/index.json") out.push_back(r.path);
    }
    return out;
  }
  std::string folder() { return base::fs::Join(f.dir, "folder"); }
  std::string sha;
};

TEST_F(BundleTest, FetchesTheListedFilesAndThenOnlyWhatChanged) {
  base::log::CapturedDefaultLog log;
  auto err = runWith(primary.folderIndex("b", {"weights/a.bin", "config.json"}));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(read(base::fs::Join(folder(), "weights/a.bin")), patterned(200 * 1024, 1));
  EXPECT_EQ(read(base::fs::Join(folder(), ".bundle-complete")), sha + "\n");
  EXPECT_FALSE(base::fs::Exists(base::fs::Join(folder(), ".index.json.part")));
  EXPECT_TRUE(bundleComplete(folder(), sha));
  EXPECT_TRUE(checkBundleFolder(folder(), sha));
  EXPECT_TRUE(log.has("model folder downloaded and verified"));
  // runWith overwrites `sha`; the first digest is saved to show below that it no longer counts as
  // complete.
  const std::string first = sha;

  primary.put("config.json", R"({"layers":3})");
  err = runWith(primary.folderIndex("b", {"weights/a.bin", "config.json"}));
  ASSERT_FALSE(err) << err->message();
  // The first run made two requests and the second only one: weights/a.bin already matched the new
  // index and was kept.
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/file/weights/a.bin", "/file/config.json", "/file/config.json"}));
  EXPECT_EQ(read(base::fs::Join(folder(), "config.json")), R"({"layers":3})");
  EXPECT_FALSE(bundleComplete(folder(), first));
  EXPECT_TRUE(bundleComplete(folder(), sha));
}

TEST_F(BundleTest, AnEscapingPathEndsTheJobBeforeAnythingIsWritten) {
  for (const std::string path : {"../escape", "/tmp/abs"}) {
    // The valid entry comes first, so a job that wrote files while walking the list would leave
    // config.json behind before it met the bad path.
    const std::string index = R"({"name":"b","files":[)" +
                              nlohmann::json::parse(primary.folderIndex("b", {"config.json"}))["files"][0].dump() +
                              "," + nlohmann::json::parse(indexOf(path))["files"][0].dump() + "]}";
    auto err = runWith(index);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err->message(), "bundle index: path " + base::Quote(path) + " is not a plain relative path");
    EXPECT_FALSE(base::fs::Exists(base::fs::Join(f.dir, "escape")));
    EXPECT_FALSE(base::fs::Exists(base::fs::Join(folder(), "config.json"))) << "not even the valid file";
    EXPECT_TRUE(fetched().empty());
    // Counts the direct entries of the model folder, hidden ones too, so a stray partial file
    // beside the job's folder would raise it to 2.
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(f.dir); it != std::filesystem::directory_iterator(); ++it) {
      entries++;
    }
    EXPECT_EQ(entries, 1u) << "only the folder itself";
  }
  EXPECT_FALSE(base::fs::Exists("/tmp/abs"));
}

TEST_F(BundleTest, TheFolderCheckFindsTruncatedFilesAndAnEditedIndex) {
  auto err = runWith(primary.folderIndex("b", {"weights/a.bin", "config.json"}));
  ASSERT_FALSE(err) << err->message();
  const std::string weights = base::fs::Join(folder(), "weights/a.bin");
  // Cuts the file from 204800 bytes to 100 and leaves the completion mark as it was.
  std::filesystem::resize_file(weights, 100);
  auto r = checkBundleFolder(folder(), sha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "weights/a.bin is missing or has the wrong size");
  Assignment a = assignment(primary.url("/file/index.json"), {}, "folder");
  a.Bundle = true;
  EXPECT_TRUE(f.Ensure(base::Background(), sha, 1, a).ready) << "Ensure looks only at the completion mark";

  const std::string kept = base::fs::Join(folder(), ".bundle-index.json");
  // A trailing space leaves the JSON equal but changes the digest of its bytes.
  ASSERT_TRUE(base::fs::WriteAtomic(kept, read(kept) + " ", 0644));
  // The weights file is still truncated here, so this error shows that the index is checked before
  // the listed files.
  r = checkBundleFolder(folder(), sha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the kept index is not the signed one");
  // The kept index does not match this digest either, so the message shows that the completion
  // mark is compared first.
  r = checkBundleFolder(folder(), std::string(64, 'b'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the folder was not completed against this index");
}

TEST_F(BundleTest, AFileThatFailsNamesItsPath) {
  auto err = runWith(primary.folderIndex("b", {"config.json", "weights/a.bin"}, "wrong"));
  ASSERT_TRUE(err);
  // The text after the path is verifyFile's digest error, reached only once the length check has
  // let the file through.
  EXPECT_TRUE(err->message().starts_with("config.json: downloaded file has sha256 ")) << err->message();
  EXPECT_FALSE(bundleComplete(folder(), sha));
}

}  // namespace
}  // namespace garnock
