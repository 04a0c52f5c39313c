#include "client/models/local_model.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fit/gguf_test_builder.h"

namespace client {
namespace {

TEST(GGUFOf, HeaderFactsCachedByPathAndSize) {
  base::fs::TempDir tmp;
  const std::string file = tmp.Path("m.gguf");
  const std::string header = fit::testing::GGUFBuilder()
                                 .text("general.architecture", "qwen3")
                                 .u32("qwen3.context_length", 40960)
                                 .u32("qwen3.pooling_type", 1)
                                 .bytes();
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGML not a model", 0644));
  LocalModel m{.Name = "m", .File = file, .Size = 16};
  EXPECT_FALSE(ggufOf(m));

  ASSERT_TRUE(base::fs::WriteAtomic(file, header, 0644));
  m.Size = int64_t(header.size());
  auto info = ggufOf(m);
  ASSERT_TRUE(info) << "a new size reads the file again";
  EXPECT_EQ(info->ContextLen, 40960);
  EXPECT_EQ(info->Pooling, 1);

  ASSERT_TRUE(base::fs::WriteAtomic(file, std::string(header.size(), 'x'), 0644));
  auto cached = ggufOf(m);
  ASSERT_TRUE(cached) << "the same size answers from the cache without reading";
  EXPECT_EQ(cached->ContextLen, 40960);

  const std::string plain = fit::testing::GGUFBuilder().text("general.architecture", "llama").bytes();
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("p.gguf"), plain, 0644));
  auto none = ggufOf(LocalModel{.Name = "p", .File = tmp.Path("p.gguf"), .Size = int64_t(plain.size())});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ContextLen, 0);
  EXPECT_EQ(none->Pooling, -1) << "no pooling declared";
}

}  // namespace
}  // namespace client
