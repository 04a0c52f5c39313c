#include "testing/test_model/tiny_llama.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fit/gguf.h"
#include "testing/test_model/real_llama.h"

namespace testmodel {
namespace {

fit::Meta read(const std::string& bytes) {
  std::istringstream in(bytes);
  auto meta = fit::ReadGGUF(in);
  EXPECT_TRUE(meta) << meta.error().message();
  return meta ? *meta : fit::Meta{};
}

TEST(TinyLlama, ReadsBackAsTheLlamaItDescribes) {
  const fit::Meta m = read(TinyLlama({.ContextLength = 1024}));
  EXPECT_EQ(m.Arch, "llama");
  EXPECT_EQ(m.BlockCount, kBlocks);
  EXPECT_EQ(m.EmbeddingLength, kEmbedding);
  EXPECT_EQ(m.HeadCount, kHeads);
  EXPECT_EQ(m.HeadCountKV, kHeads);
  EXPECT_EQ(m.ContextLength, 1024);
  EXPECT_TRUE(m.ChatTemplate);
  EXPECT_EQ(m.TokenCount, TinyLlamaTokenCount());
  EXPECT_GT(m.TokenCount, 3 + 256);
  EXPECT_EQ(m.FileType, 0);
}

TEST(TinyLlama, SameOptionsSameBytesAndTheSeedChangesOnlyTheWeights) {
  const std::string a = TinyLlama({.Seed = 3});
  EXPECT_EQ(a, TinyLlama({.Seed = 3}));
  const std::string b = TinyLlama({.Seed = 4});
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  // Tensor data starts on the 32-byte alignment and the file ends on it.
  EXPECT_EQ(a.size() % 32, 0u);
  EXPECT_GT(a.size(), 400u * 1024);
  EXPECT_LT(a.size(), 700u * 1024);
}

TEST(TinyLlama, TheMakerWritesVariantsAndTheBuildTheDefault) {
  base::fs::TempDir tmp;
  const std::string path = MakeModel(tmp.Path("m.gguf"), 512, 9);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""), TinyLlama({.ContextLength = 512, .Seed = 9}));
  EXPECT_EQ(base::fs::ReadFile(TestModel()).value_or(""), TinyLlama());

  auto bad = base::proc::Run(base::Background(), {.path = TEST_MODEL_MAKER, .args = {"-ctx", "0", tmp.Path("x")},
                                                  .output = base::proc::Output::kCombined});
  EXPECT_EQ(bad.status.code, 2);
  EXPECT_FALSE(base::fs::Exists(tmp.Path("x")));
}

}  // namespace
}  // namespace testmodel
