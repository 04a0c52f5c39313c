/*
 * Checks the model scan, the naming helpers and the pulled list against real files in temporary
 * folders. The scan test fills a data folder and a made-up Ollama store with tiny files, then
 * compares the whole result in order, so a file that should have been skipped shows up as a wrong
 * count. The last test writes pulled.json by hand to see what loadPulled keeps of a moved or
 * damaged record.
 */
#include "client/models/local_model.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/models/pulled.h"

namespace client {
namespace {

// Being upper case, this digest shows that the blob's path keeps the manifest's spelling while
// SHA256 is reported in lower case.
const std::string kHexA = std::string(64, 'A');
const std::string kHexB = std::string(63, 'b') + "c";

// The path needs a slash, since what stands before the last one becomes the folder. A failed
// ASSERT leaves just this helper; the calling test runs on.
void put(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(base::fs::WriteAtomic(path, bytes, 0644));
}

// The template layer ahead of the weights must be passed over by its media type. The stated size
// of 5 matches neither blob of the scan test (7 and 3 bytes), so a size taken from here would be
// noticed.
std::string manifest(const std::string& hex) {
  return R"({"runner":"","config":{"digest":"sha256:)" + std::string(64, '0') +
         R"("},"layers":[{"mediaType":"application/vnd.ollama.image.template","digest":"sha256:)" +
         std::string(64, '1') + R"(","size":3},{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" +
         hex + R"(","size":5}]})";
}

// Of the five files in "models" just the first is listed. The pulled qwen3-8b loses to it by name,
// and the manifests-v2 entry of qwen3:8b beats the one in manifests. The blob of "gone" does not
// exist, and the MLX manifest is dropped while mlxEnabled is false.
TEST(ScanLocalModels, EverySourceInOrderFirstNameWins) {
  base::fs::TempDir data, store;
  for (const char* f : {"Qwen3-8B.gguf", "vision-mmproj-f16.gguf", "MMPROJ.gguf", "model.GGUF", ".gguf"}) {
    put(data.Path(std::string("models/") + f), "gguf");
  }
  put(data.Path("ref/bench.gguf"), "bench");
  put(data.Path("local-models/qwen3-8b.gguf"), "pulled");
  put(data.Path("local-models/x.gguf"), "x");
  ASSERT_TRUE(savePulled(data.path(), {{.Name = "qwen3-8b", .File = data.Path("local-models/qwen3-8b.gguf")},
                                       {.Name = "x", .File = data.Path("local-models/x.gguf"), .SHA256 = "feed"}}));
  put(store.Path("blobs/sha256-" + kHexA), "weights");
  put(store.Path("blobs/sha256-" + kHexB), "old");
  put(store.Path("manifests-v2/registry.ollama.ai/library/qwen3/8b"), manifest(kHexA));
  put(store.Path("manifests/registry.ollama.ai/library/qwen3/8b"), manifest(kHexB));
  put(store.Path("manifests/hf.co/SomeUser/Model/Q4"), manifest(kHexB));
  put(store.Path("manifests/registry.ollama.ai/library/gone/1b"), manifest(std::string(64, '9')));
  std::string big = manifest(kHexB);
  // Goes in before the closing brace, so the JSON stays valid and its length alone, over the 4 MiB
  // limit, keeps the model out.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(5 << 20, ' ') + "\"");
  put(store.Path("manifests/registry.ollama.ai/library/big/1b"), big);
  put(store.Path("manifests/registry.ollama.ai/library/mlx/1b"),
      R"({"runner":"mlx","config":{"digest":"sha256:)" + kHexB + R"("},"layers":[]})");

  auto models = scanLocalModels(data.path(), store.path());
  struct want {
    std::string name, source, file, sha;
  };
  const std::vector<want> expected = {
      {"qwen3-8b", "duvra", data.Path("models/Qwen3-8B.gguf"), ""},
      {"bench", "benchmark", data.Path("ref/bench.gguf"), ""},
      {"x", "pulled", data.Path("local-models/x.gguf"), "feed"},
      {"qwen3:8b", "ollama", store.Path("blobs/sha256-" + kHexA), std::string(64, 'a')},
      {"someuser/model:q4", "ollama", store.Path("blobs/sha256-" + kHexB), kHexB},
  };
  ASSERT_EQ(models.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(models[i].Name, expected[i].name) << i;
    EXPECT_EQ(models[i].Source, expected[i].source) << i;
    EXPECT_EQ(models[i].File, expected[i].file) << i;
    EXPECT_EQ(models[i].SHA256, expected[i].sha) << i;
  }
  EXPECT_EQ(models[0].Size, 4);
  EXPECT_EQ(models[3].Size, 7) << "the blob's own size, not the manifest's";
}

TEST(LocalModelNames, FileNamesAndPulledNames) {
  EXPECT_EQ(localModelName("/a/Qwen3-8B-Q4_K_M.gguf"), "qwen3-8b-q4_k_m");
  // The dot belongs to the folder, so no extension is cut.
  EXPECT_EQ(localModelName("/a.b/README"), "readme");
  EXPECT_EQ(pulledFile("/d", "qwen3:8b", ".gguf"), "/d/local-models/qwen3-8b.gguf");
  EXPECT_EQ(pulledFile("/d", "owner/Repo:Q4_K_M", ".gguf"), "/d/local-models/owner-repo-q4_k_m.gguf");
  EXPECT_EQ(pulledFile("/d", "QWEN3:8B", ".lock"), "/d/local-models/qwen3-8b.lock");
  EXPECT_EQ(pulledFile("/d", "..a  b!.", ".gguf"), "/d/local-models/a-b.gguf");
  EXPECT_EQ(pulledName(" Local/My-Model "), "my-model");
  EXPECT_EQ(pulledName("local/Qwen3:8B "), "qwen3:8b");
}

TEST(LoadPulled, MovedDataFolderAndDamagedFile) {
  base::fs::TempDir data;
  put(data.Path("local-models/m.gguf"), "m");
  // The file does not exist and lies in Duvra/local-models: both are needed before a path is moved
  // to the present data folder.
  const std::string old = "/nowhere/Duvra/local-models/m.gguf";
  ASSERT_TRUE(savePulled(data.path(), {{.Name = "m", .File = old, .MMProj = "/nowhere/Other/local-models/p.gguf"}}));
  auto entries = loadPulled(data.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].File, data.Path("local-models/m.gguf"));
  EXPECT_EQ(entries[0].MMProj, "/nowhere/Other/local-models/p.gguf") << "only a folder named Duvra moved";

  // The number as a name ends the reading, so the well-formed entry "c" after it is lost too.
  put(data.Path("local-models/pulled.json"), R"([{"name":"a","file":"/a"},{"name":7},{"name":"c"}])");
  entries = loadPulled(data.path());
  ASSERT_EQ(entries.size(), 1u) << "what decoded before the fault";
  EXPECT_EQ(entries[0].Name, "a");
  put(data.Path("local-models/pulled.json"), "[{");
  EXPECT_TRUE(loadPulled(data.path()).empty());
}

}  // namespace
}  // namespace client
