/*
 * Checks how a Model is derived from a file's size, name and header metadata, and how parameter
 * counts and capability scores follow from its fields. The first two tests build GGUF bytes in
 * memory and parse them with ReadGGUF, so reader and FromMeta are exercised together; the later
 * ones fill a Meta by hand to reach single branches. Several tests change one Meta or Model step
 * by step, so the order of their statements matters.
 */
#include "fit/model.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "fit/gguf_test_builder.h"

namespace fit {
namespace {

using testing::GGUFBuilder;

// A failed read is recorded without stopping the test: the caller gets an empty Meta and its own
// expectations then fail as well. The error is only asked for its message when the read failed.
Meta readOrDie(const std::string& bytes) {
  std::istringstream in(bytes);
  auto m = ReadGGUF(in);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Meta{};
}

TEST(FromMeta, DenseModelFromAHeader) {
  // The tokens themselves may be empty, because only their count enters the expected size of the
  // embedding table.
  std::vector<std::string> vocab(151936);
  Meta meta = readOrDie(GGUFBuilder()
                            .text("general.architecture", "qwen3")
                            .u32("general.file_type", 15)
                            .u32("qwen3.block_count", 36)
                            .u32("qwen3.context_length", 40960)
                            .u32("qwen3.embedding_length", 4096)
                            .u32("qwen3.attention.head_count", 32)
                            .u32("qwen3.attention.head_count_kv", 8)
                            .textArray("tokenizer.ggml.tokens", vocab)
                            .text("tokenizer.chat_template", "{%- if tools %}")
                            .bytes());
  Model m = FromMeta(5027783488, "qwen3-8b.gguf", meta);
  EXPECT_EQ(m.Quant.Name, "Q4_K_M") << "no token in the name: the header's file type";
  EXPECT_EQ(m.File, "qwen3-8b.gguf");
  EXPECT_EQ(m.SizeBytes, 5027783488);
  EXPECT_EQ(m.Arch, "qwen3");
  EXPECT_EQ(m.Layers, 36);
  EXPECT_EQ(m.KVHeads, 8);
  // The header gives no head width, so it comes from 4096 / 32 = 128; the key and value lengths
  // end up at the same figure.
  EXPECT_EQ(m.HeadDim, 128);
  EXPECT_EQ(m.KeyDim, 128);
  EXPECT_EQ(m.ValDim, 128);
  EXPECT_EQ(m.CtxMax, 40960);
  EXPECT_TRUE(m.Tools);
  // Without an attention interval in the header the count stays 0, which stands for all layers.
  EXPECT_EQ(m.AttnLayers, 0);
  EXPECT_EQ(m.SSMStateB, 0);
  // 151936 × 4096 × (4.89 − 0.4) × 0.125 = 349282631.68
  EXPECT_EQ(m.HostB, 349282631);
  EXPECT_EQ(m.Name, "");
  EXPECT_EQ(m.MmprojB, 0);
  EXPECT_EQ(m.ParamsB, 0);
  EXPECT_EQ(m.label(), "qwen3-8b.gguf");
}

TEST(FromMeta, HybridModel) {
  Meta meta = readOrDie(GGUFBuilder()
                            .text("general.architecture", "qwen3next")
                            .u32("qwen3next.block_count", 48)
                            .u32("qwen3next.full_attention_interval", 4)
                            .u32("qwen3next.ssm.inner_size", 4096)
                            .u32("qwen3next.ssm.state_size", 128)
                            .bytes());
  Model m = FromMeta(1, "x-Q8_0.gguf", meta);
  // One layer in four has full attention, 48 / 4 = 12, which leaves 36 layers holding recurrent
  // state.
  EXPECT_EQ(m.AttnLayers, 12);
  EXPECT_EQ(m.SSMStateB, 75497472) << "128 × 4096 × 36 × 4";

  // Next-token layers do not count; without recurrent sizes there is no state.
  meta.NextNLayers = 1;
  meta.SSMStateSize = 0;
  m = FromMeta(1, "x", meta);
  // The division rounds down: (48 − 1) / 4 = 11.
  EXPECT_EQ(m.AttnLayers, 11);
  EXPECT_EQ(m.SSMStateB, 0);

  // An interval of 1 would count all 47 layers, and that case is reported as 0 like any dense
  // model.
  meta.FullAttentionInterval = 1;  // every layer has attention
  EXPECT_EQ(FromMeta(1, "x", meta).AttnLayers, 0);
}

TEST(FromMeta, FormatAndTools) {
  Meta meta;
  meta.FileType = 15;
  EXPECT_EQ(FromMeta(0, "m-Q8_0.gguf", meta).Quant.Name, "Q8_0") << "the name wins";
  EXPECT_EQ(FromMeta(0, "m-Q7_K.gguf", meta).Quant.Name, "Q4_K_M") << "unknown token";
  // Neither the name nor this file type leads to a known format, so the default Quant is left in
  // place.
  meta.FileType = 22;
  EXPECT_EQ(FromMeta(0, "m.gguf", meta).Quant, Quant{});

  meta.KV["tokenizer.chat_template"] = std::string("no mention");
  EXPECT_FALSE(FromMeta(0, "m", meta).Tools);
  // A value of another type under the template key counts as no tools instead of failing.
  meta.KV["tokenizer.chat_template"] = int64_t{7};
  EXPECT_FALSE(FromMeta(0, "m", meta).Tools);
  meta.KV["tokenizer.chat_template"] = std::string("{{ tools }}");
  EXPECT_TRUE(FromMeta(0, "m", meta).Tools);

  // No host-resident bytes without a known format.
  meta.TokenCount = 1000;
  // The file type is still the unmatched 22 here, so only a name can supply the format. A table of
  // 1000 × 1000 weights at 2 bits takes 1000000 × 2 / 8 = 250000 bytes.
  meta.EmbeddingLength = 1000;
  EXPECT_EQ(FromMeta(0, "m", meta).HostB, 0);
  // A format under 2.4 bits counts as 2 bits for the embedding table.
  EXPECT_EQ(FromMeta(0, "m-IQ1_S", meta).HostB, 250000);
}

// Headers are read from files of anyone's making: products that do not fit saturate
// rather than wrap to small or negative sizes.
TEST(FromMeta, HostileSizesSaturate) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  Meta meta;
  meta.BlockCount = max;
  // Taking away a negative count would pass the top of the range; the layer count stops at max
  // instead, and the interval of 2 then gives max / 2.
  meta.NextNLayers = -max;
  meta.FullAttentionInterval = 2;
  meta.SSMInnerSize = max;
  meta.SSMStateSize = max;
  meta.TokenCount = max;
  meta.EmbeddingLength = max;
  // The name must carry a known format, since HostB would be 0 without one and its saturation
  // would go untested.
  Model m = FromMeta(0, "m-F32", meta);
  EXPECT_EQ(m.AttnLayers, max / 2);
  EXPECT_EQ(m.SSMStateB, max);
  EXPECT_EQ(m.HostB, max);
}

TEST(Model, ParamsAndCapability) {
  Model moe{.Experts = 128, .Active = 8, .ParamsB = 30};
  // p = 30 × √(0.12 + 0.88 × 8/128) = 30 × √0.175 ≈ 12.55
  EXPECT_NEAR(moe.capability(), 1.5 + std::log10(30 * std::sqrt(0.175)), 1e-12);
  // The rounded figure pins the result independently of the formula repeated above.
  EXPECT_NEAR(moe.capability(), 2.599, 0.0005);

  EXPECT_DOUBLE_EQ(Model{.ParamsB = 1}.capability(), 1.5);
  EXPECT_NEAR(Model{.ParamsB = 8}.capability(), 2.40, 0.005);
  EXPECT_NEAR(Model{.ParamsB = 70}.capability(), 3.35, 0.005);
  // The floor gives 1.5 + log10(0.1) = 0.5; the unfloored 0.01 would give −0.5.
  EXPECT_DOUBLE_EQ(Model{.ParamsB = 0.01}.capability(), 0.5) << "floored at 0.1B";
  EXPECT_DOUBLE_EQ((Model{.Experts = 1, .Active = 1, .ParamsB = 8}.capability()),
                   (Model{.ParamsB = 8}.capability()))
      << "one expert is a dense model";

  // Parameters from the size: 8 bits a byte over the format's bits per weight.
  Model sized{.SizeBytes = 8'500'000'000};
  // At 8.5 bits per weight, 8.5 billion bytes hold 8.5 × 8 / 8.5 = 8 billion parameters.
  sized.Quant = QuantByName("Q8_0").first;
  EXPECT_DOUBLE_EQ(sized.params(), 8.0);
  sized.Quant = Quant{};
  EXPECT_DOUBLE_EQ(sized.params(), 8 * 8.5 / 4.89) << "unknown format counts as 4.89 bits";
  // A stated count wins over the one derived from the size, which is still set.
  sized.ParamsB = 3;
  EXPECT_DOUBLE_EQ(sized.params(), 3);

  EXPECT_EQ((Model{.Name = "qwen3:8b", .File = "f.gguf"}).label(), "qwen3:8b");
}

}  // namespace
}  // namespace fit
