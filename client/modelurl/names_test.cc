/*
 * Checks the name readers on literal names, with no network or files. The cases pin what
 * sizeLabel, familyKey, isDealigned and isHelperGGUF accept, and the near misses beside them.
 */
#include "client/modelurl/names.h"

#include <gtest/gtest.h>

namespace client {
namespace {

// Covers each form of size token; "30B-A3B" shows two joined in name order, "Phi-mini" that no
// size gives an empty label.
TEST(ModelNames, SizeLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"Qwen3-0.6B", "0.6B"},           {"gemma-3n-E4B-it", "E4B"},  {"Llama-3.1-8B-Instruct", "8B"},
      {"Qwen/Qwen3-30B-A3B", "30B-A3B"}, {"Mixtral-8x7B", "8X7B"},   {"gemma-3-270m", "270M"},
      {"Phi-mini", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(sizeLabel(name), want) << name;
}

TEST(ModelNames, FamilyKeysAndMembership) {
  EXPECT_EQ(familyKey("Qwen/Qwen3-30B-A3B-Instruct-2507"), "qwen3-instruct-2507");
  EXPECT_EQ(familyKey("huihui-ai/Huihui-Qwen3-8B-abliterated-v2"), "qwen3");
  EXPECT_EQ(familyKey("org/8B-v2-GGUF_uncensored i1"), "") << "nothing but size, version, noise and de-aligned tokens";
  EXPECT_FALSE(sameFamily("org/8B-v2-GGUF", "org/8B-v2-GGUF")) << "an empty family has no members";
  EXPECT_TRUE(sameFamily("qwen3", "fancy-qwen3"));
  // The base key must be the end of the other key, so extra words may come before it but not
  // after.
  EXPECT_FALSE(sameFamily("qwen3", "qwen3-64k"));
  EXPECT_FALSE(sameFamily("fancy-qwen3", "qwen3")) << "not symmetric";
  EXPECT_TRUE(sameFamily("Qwen/Qwen3-8B", "unsloth/Qwen3-14B-GGUF"));
  EXPECT_EQ(familyStem("Qwen/Qwen3-8B"), "Qwen3");
  // "3.1" stays because it has no unit letter and so is no size.
  EXPECT_EQ(familyStem("meta-llama/Llama-3.1-8B-Instruct"), "Llama 3.1 Instruct");
}

TEST(ModelNames, Dealigned) {
  EXPECT_TRUE(isDealigned("x/Foo-Uncensored-8B"));
  EXPECT_TRUE(isDealigned("x/Foo-8B", {"gguf", "Abliterated"}));
  EXPECT_FALSE(isDealigned("x/Foo-8B", {"abliterated-v2"})) << "a tag counts only as the whole word";
  EXPECT_FALSE(isDealigned("abliterated/Foo-8B")) << "only the last segment is read";
}

TEST(ModelNames, HelperFiles) {
  for (const char* p : {"qwen3-8b-draft.gguf", "sub/eagle3_q8_0.gguf", "m.dflash.gguf"}) EXPECT_TRUE(isHelperGGUF(p)) << p;
  // "draftsman" runs on past the word, and "eagle" stands only in the directory, which is not
  // read.
  for (const char* p : {"draftsman-8b.gguf", "eagle-x/m-q4_k_m.gguf"}) EXPECT_FALSE(isHelperGGUF(p)) << p;
}

}  // namespace
}  // namespace client
