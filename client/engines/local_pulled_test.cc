// Delete and Copy of pulled models over a real data folder, and "pulled.json" shared by
// two processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs.h"
#include "base/proc.h"
#include "client/engines/local_runner.h"
#include "client/models/pulled.h"

namespace client {
namespace {

// A data folder and an Ollama store on disk with a runner over both. The store starts with one
// model, qwen3:8b. The runner is declared last, so it is destroyed before the two folders.
struct library {
  base::fs::TempDir data, store;
  LocalRunner runner;

  library() {
    runner.Dir = data.path();
    runner.OllamaDir = store.path();
    // The same digest names the blob file and appears in the manifest, which ties the two
    // together. It is not the hash of the blob's bytes.
    const std::string hex(64, 'a');
    put(store.Path("blobs/sha256-" + hex), "ollama weights");
    put(store.Path("manifests/registry.ollama.ai/library/qwen3/8b"),
        R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" + hex + R"(","size":1}]})");
  }
  // Creates the parent folder first, so the path must hold a slash. A failed assertion leaves only
  // this function; the calling test runs on, marked as failed.
  static void put(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(base::fs::WriteAtomic(path, bytes, 0644));
  }
  std::string file(const std::string& name) { return data.Path("local-models/" + name); }
  // Writes the files before the record that names them. In a split model the first part is also
  // File, so it is written twice and ends up as "part"; the tests here only ask whether files
  // exist.
  void pulled(std::vector<pulledEntry> entries) {
    for (const auto& e : entries) {
      put(e.File, "weights of " + e.Name);
      for (const auto& p : e.Parts) put(p, "part");
      if (!e.MMProj.empty()) put(e.MMProj, "projector");
    }
    ASSERT_TRUE(savePulled(data.path(), entries));
  }
  // Read from disk in record order, not from the runner's list.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : loadPulled(data.path())) out.push_back(e.Name);
    return out;
  }
  // A missing file reads as an empty string, so comparing two results also shows a file that
  // appeared or vanished.
  std::string json() { return base::fs::ReadFile(file("pulled.json")).value_or(""); }
};

// One chain of steps: each delete or copy works on the records the step before it left.
TEST(DeletePulled, NamesOwnershipAndFiles) {
  library lib;
  lib.pulled({{.Name = "qwen3:8b", .File = lib.file("qwen3-8b.gguf"), .Owned = true},
              {.Name = "own", .File = lib.file("own.gguf"), .MMProj = lib.file("own.mmproj.gguf"), .Owned = true},
              {.Name = "split", .File = lib.file("s-00001-of-00002.gguf"),
               .Parts = {lib.file("s-00001-of-00002.gguf"), lib.file("s-00002-of-00002.gguf")}, .Owned = true}});
  // Three records plus the store's model would make four, but two of them share a name.
  EXPECT_EQ(lib.runner.Models().size(), 3u) << "the pulled qwen3:8b hides the Ollama one";

  // The prefix, the capitals and the trailing space all have to be normalised away to reach the
  // record "qwen3:8b".
  ASSERT_TRUE(lib.runner.Delete("local/Qwen3:8B "));
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"own", "split"}));
  EXPECT_FALSE(base::fs::Exists(lib.file("qwen3-8b.gguf")));
  auto ollama = lib.runner.Lookup("qwen3:8b");
  ASSERT_TRUE(ollama) << "the list was scanned again and the Ollama model shows through";
  EXPECT_EQ(ollama->Source, "ollama");

  // The copy is added at the end, so after "own" is gone the records are "split" and "mine", and
  // the last one is the heir checked below.
  ASSERT_TRUE(lib.runner.Copy("own", "mine"));
  ASSERT_TRUE(lib.runner.Delete("own"));
  EXPECT_TRUE(base::fs::Exists(lib.file("own.gguf"))) << "the copy took the file over";
  EXPECT_TRUE(base::fs::Exists(lib.file("own.mmproj.gguf"))) << "the copy still uses the projector";
  auto entries = loadPulled(lib.data.path());
  ASSERT_EQ(entries.back().Name, "mine");
  EXPECT_TRUE(entries.back().Owned);
  EXPECT_EQ(entries.back().From, "copy of own");
  // Now "mine" is both the owner and the last user, so the weights and the projector go together.
  ASSERT_TRUE(lib.runner.Delete("mine"));
  EXPECT_FALSE(base::fs::Exists(lib.file("own.gguf")));
  EXPECT_FALSE(base::fs::Exists(lib.file("own.mmproj.gguf")));

  ASSERT_TRUE(lib.runner.Copy("split", "split-copy"));
  EXPECT_EQ(loadPulled(lib.data.path()).back().Parts.size(), 2u) << "a copy takes the parts of its source";
  ASSERT_TRUE(lib.runner.Delete("split-copy"));
  EXPECT_TRUE(base::fs::Exists(lib.file("s-00002-of-00002.gguf"))) << "a copy owns nothing";
  // The first part is listed as File and again in Parts; its second removal finds nothing, which
  // counts as success.
  ASSERT_TRUE(lib.runner.Delete("split"));
  EXPECT_FALSE(base::fs::Exists(lib.file("s-00001-of-00002.gguf")));
  EXPECT_FALSE(base::fs::Exists(lib.file("s-00002-of-00002.gguf")));

  // No pulled record is left, yet the store still lists qwen3:8b. Delete looks only at the
  // records, so it refuses instead of touching Ollama's files.
  const std::string before = lib.json();
  auto notPulled = lib.runner.Delete("qwen3:8b");
  ASSERT_FALSE(notPulled);
  EXPECT_TRUE(notPulled.error().is(errNotPulled));
  EXPECT_EQ(lib.json(), before) << "nothing written";
}

TEST(DeletePulled, AProjectorOutsideLocalModelsStays) {
  library lib;
  // Its parent is "elsewhere", not "local-models", so it stays even though its last user is
  // deleted.
  const std::string outside = lib.data.Path("elsewhere/p.mmproj.gguf");
  lib.pulled({{.Name = "m", .File = lib.file("m.gguf"), .MMProj = outside, .Owned = true}});
  ASSERT_TRUE(lib.runner.Delete("m"));
  EXPECT_TRUE(base::fs::Exists(outside));
}

TEST(CopyPulled, RefusedNamesWriteNothing) {
  library lib;
  lib.pulled({{.Name = "m", .File = lib.file("m.gguf"), .SHA256 = "feed", .Owned = true}});
  const std::string before = lib.json();
  // The first three names break the rule for names: a space and capitals, a leading dash, and 129
  // characters where 128 are allowed. The fourth is valid once normalised but taken by the store's
  // model, so its message shows the normalised name. The last fails on its source, before the new
  // name is looked at.
  struct Case {
    std::string source, name, message;
  } cases[] = {
      {"m", "My Model", "新名字 \"My Model\" 不行：用字母、数字和 . _ : / -，不超过 128 个字符"},
      {"m", "-m", "新名字 \"-m\" 不行：用字母、数字和 . _ : / -，不超过 128 个字符"},
      {"m", std::string(129, 'a'), "新名字 \"" + std::string(129, 'a') + "\" 不行：用字母、数字和 . _ : / -，不超过 128 个字符"},
      {"m", "Local/QWEN3:8b", "本机已经有叫 qwen3:8b 的模型"},
      {"none", "x", "本机没有模型 \"none\""},
  };
  for (const auto& c : cases) {
    auto r = lib.runner.Copy(c.source, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(lib.json(), before);

  // The source is trimmed before the lookup and the new name loses its prefix, so the record is
  // called "mine".
  ASSERT_TRUE(lib.runner.Copy(" qwen3:8b", "local/mine"));
  auto mine = lib.runner.Lookup("mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->File, lib.store.Path("blobs/sha256-" + std::string(64, 'a'))) << "a copy of an Ollama model names its blob";
  EXPECT_EQ(mine->SHA256, std::string(64, 'a'));
  // The copy was recorded as not owned, so deleting it drops the record and leaves Ollama's blob
  // in place.
  ASSERT_TRUE(lib.runner.Delete("mine"));
  EXPECT_TRUE(base::fs::Exists(mine->File));
}

// The running client's list sees what another runner of its folder (the command line's
// rm, cp or create, in a process of its own) changed at once, not after the rescan
// interval; so does a file put into or taken from the models folder.
TEST(CopyPulled, AnotherRunnersChangesAreListedAtOnce) {
  library lib;
  base::FakeClock clock;  // never moves: the rescan interval never passes
  lib.runner.Clock = &clock;
  lib.pulled({{.Name = "m", .File = lib.file("m.gguf"), .SHA256 = "feed", .Owned = true}});
  // Sorted, so the checks do not depend on the order of the scan.
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& m : lib.runner.Models()) out.push_back(m.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"m", "qwen3:8b"}));
  // Shares nothing with the first runner but the folders, so the first can learn of these changes
  // only from disk.
  LocalRunner command;
  command.Dir = lib.data.path();
  command.OllamaDir = lib.store.path();
  ASSERT_TRUE(command.Copy("m", "mine2"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"m", "mine2", "qwen3:8b"}));
  ASSERT_TRUE(command.Delete("mine2"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"m", "qwen3:8b"}));
  EXPECT_FALSE(lib.runner.Lookup("mine2"));
  // This leaves "pulled.json" as it was; the new name in the models folder is what changes the
  // stamp.
  library::put(lib.data.Path("models/own.gguf"), "GGUF");
  EXPECT_EQ(listed(), (std::vector<std::string>{"m", "own", "qwen3:8b"}));
  ASSERT_TRUE(base::fs::Remove(lib.data.Path("models/own.gguf")));
  EXPECT_EQ(listed(), (std::vector<std::string>{"m", "qwen3:8b"}));
}

// Run by the test below in two child processes: adds 50 copies of "m".
TEST(CopyPulledChild, AddsFifty) {
  const char* dir = std::getenv("TEMBRA_COPY_CHILD_DIR");
  const char* prefix = std::getenv("TEMBRA_COPY_CHILD_PREFIX");
  // In an ordinary run of all tests the variables are unset and this one steps aside.
  if (dir == nullptr || prefix == nullptr) GTEST_SKIP() << "run as a child of TwoProcessesLoseNothing";
  LocalRunner r;
  r.Dir = dir;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r.Copy("m", std::string(prefix) + std::to_string(i)));
}

TEST(CopyPulled, TwoProcessesLoseNothing) {
  library lib;
  lib.pulled({{.Name = "m", .File = lib.file("m.gguf"), .Owned = true}});
  std::vector<std::unique_ptr<base::proc::Process>> children;
  // Each child is this same test program, filtered down to the one test above. The prefixes give
  // names a0 to a49 and b0 to b49, so no copy is refused as taken. Both children are started
  // before either is waited for, so their writes can overlap.
  for (const char* prefix : {"a", "b"}) {
    auto p = base::proc::Start({.path = "/proc/self/exe",
                                .args = {"--gtest_filter=CopyPulledChild.AddsFifty"},
                                .extraEnv = {"TEMBRA_COPY_CHILD_DIR=" + lib.data.path(),
                                             std::string("TEMBRA_COPY_CHILD_PREFIX=") + prefix},
                                .output = base::proc::Output::kNull});
    ASSERT_TRUE(p) << p.error().message();
    children.push_back(std::move(*p));
  }
  for (auto& c : children) EXPECT_TRUE(c->Wait().Success());
  // The original and 2 x 50 copies. If a child loaded the records, and the other saved before it
  // wrote its own, an entry would vanish and the count would fall short.
  EXPECT_EQ(lib.names().size(), 101u);
}

}  // namespace
}  // namespace client
