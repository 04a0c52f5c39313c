/*
 * Runs the cache against small files in temporary folders, with its real background thread. A gate
 * hooked into beforeHash holds the task still where a test must act while it runs; elsewhere the
 * tests poll, since fill() gives no signal when hashing ends. Each gate is declared before the
 * cache that uses it, because the cache's destructor waits for a task that may still be inside the
 * gate.
 */
#include "client/models/hash_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/fs.h"

namespace client {
namespace {

// A gate the hash task waits at before its first file, so a test can act while it runs.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Paths in the order the task reached them, added once the gate is open.
  std::vector<std::string> hashed;
  void wait(const std::string& path) {
    std::unique_lock lock(mu);
    // The predicate also covers a release() that came before the task arrived; once open, the gate
    // stays open for later files.
    cv.wait(lock, [&] { return open; });
    hashed.push_back(path);
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Fills until every model has a digest; the task runs in the background.
void fillUntilHashed(hashCache& c, std::vector<LocalModel>& models) {
  // At most 2000 rounds of 5 ms, so about 10 seconds of sleep before giving up.
  for (int i = 0; i < 2000; ++i) {
    // fill() leaves a model alone that already has a digest, so clearing makes each round a real
    // lookup.
    for (auto& m : models) m.SHA256.clear();
    c.fill(models);
    if (std::all_of(models.begin(), models.end(), [](const LocalModel& m) { return !m.SHA256.empty(); })) return;
    ::usleep(5000);
  }
  FAIL() << "never hashed";
}

TEST(HashCache, OneTaskHashesInOrderAndTheFileKeepsOldKeys) {
  base::fs::TempDir tmp;
  std::vector<LocalModel> models;
  for (const char* n : {"a", "b", "c"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path(n), std::string("model ") + n, 0644));
    models.push_back({.Name = n, .File = tmp.Path(n)});
  }
  models.push_back({.Name = "mlx", .Engine = "mlx"});  // no file: never hashed
  gate g;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  hashCache c(tmp.path(), ctx);
  c.beforeHash = [&](const std::string& p) { g.wait(p); };
  // The task cannot get past the gate, so the second call is certain to find it still running.
  c.fill(models);
  c.fill(models);
  EXPECT_EQ(c.tasks(), 1) << "a fill during the task starts none";
  g.release();
  // Without the "mlx" entry, which never gets a digest and would keep the polling from ending.
  std::vector<LocalModel> files(models.begin(), models.begin() + 3);
  fillUntilHashed(c, files);
  EXPECT_EQ(g.hashed, (std::vector<std::string>{tmp.Path("a"), tmp.Path("b"), tmp.Path("c")}));
  EXPECT_EQ(files[0].SHA256, fileSHA256(tmp.Path("a")).value());
  // The polling called fill() again and again, yet the first task covered all three files.
  EXPECT_EQ(c.tasks(), 1);

  struct stat before {};
  ASSERT_EQ(::stat(tmp.Path("a").c_str(), &before), 0);
  const std::string oldKey = hashKey(tmp.Path("a"), before);
  // Leaves the access time alone and moves the modification time by 5 seconds, with 123 ns to show
  // that the key keeps nanoseconds. Content and size stay the same, so only the time can make the
  // key differ.
  struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 5, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.Path("a").c_str(), times, 0), 0);
  std::vector<LocalModel> touched = {files[0]};
  touched[0].SHA256.clear();
  c.fill(touched);
  EXPECT_EQ(touched[0].SHA256, "") << "a touched file is not known";
  fillUntilHashed(c, touched);
  EXPECT_EQ(c.tasks(), 2);

  struct stat after {};
  ASSERT_EQ(::stat(tmp.Path("a").c_str(), &after), 0);
  // The digest reaches the list before the task rewrites the file.
  nlohmann::json file;
  // Stops as soon as the new key is on disk. Parsing is told not to throw; a failed parse holds no
  // keys and simply leads to another round.
  for (int i = 0; i < 2000 && !file.contains(hashKey(tmp.Path("a"), after)); ++i, ::usleep(5000)) {
    file = nlohmann::json::parse(base::fs::ReadFile(tmp.Path("local-hashes.json")).value_or("{}"), nullptr, false);
  }
  // The digest from before the touch stays beside the new one.
  EXPECT_TRUE(file.contains(oldKey));
  EXPECT_TRUE(file.contains(hashKey(tmp.Path("a"), after)));
  EXPECT_EQ(hashKey(tmp.Path("a"), after).substr(hashKey(tmp.Path("a"), after).rfind('|') + 1),
            std::to_string(int64_t(before.st_mtim.tv_sec + 5) * 1000000000 + 123));
  struct stat mode {};
  ASSERT_EQ(::stat(tmp.Path("local-hashes.json").c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0644u);
  cancel();
}

TEST(HashCache, ACacheFileThatIsNotJSONCountsAsEmpty) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("local-hashes.json"), "{not json", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("m"), "m", 0644));
  std::vector<LocalModel> models = {{.Name = "m", .File = tmp.Path("m")}};
  {
    // The broken file loads as an empty map, so the digest has to be computed. Leaving the block
    // joins the task, and with it the write.
    hashCache c(tmp.path(), base::Background());
    fillUntilHashed(c, models);
  }  // its task has written the file
  // A fixed digest of the one byte "m", so the hashing and the hex text are checked against
  // something other than this code.
  EXPECT_EQ(models[0].SHA256, "62c66a7a5dd70c3146618063c344e531e6d4b59e379808443ce962b3abd63c5a");
  hashCache later(tmp.path(), base::Background());
  std::vector<LocalModel> again = {{.Name = "m", .File = tmp.Path("m")}};
  later.fill(again);
  EXPECT_EQ(again[0].SHA256, models[0].SHA256) << "the rewritten file reads back";
  // No task was started, so the digest can only have come from the file.
  EXPECT_EQ(later.tasks(), 0);
}

TEST(HashCache, EndingTheContextStopsTheTask) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("m"), "m", 0644));
  std::vector<LocalModel> models = {{.Name = "m", .File = tmp.Path("m")}};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  gate g;
  {
    hashCache c(tmp.path(), ctx);
    c.beforeHash = [&](const std::string& p) { g.wait(p); };
    c.fill(models);
    // Cancelled while the gate is still shut, so the task cannot have read anything. Once
    // released, it finds the context ended before its first read, stores no digest and writes no
    // file.
    cancel();
    g.release();
  }  // joins
  EXPECT_FALSE(base::fs::Exists(tmp.Path("local-hashes.json")));
  EXPECT_FALSE(fileSHA256(ctx, tmp.Path("m")));
}

}  // namespace
}  // namespace client
