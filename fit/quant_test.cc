#include "fit/quant.h"

#include <set>

#include <gtest/gtest.h>

namespace fit {
namespace {

// An independent transcription of some rows; a slip in either copy shows here.
TEST(QuantTable, RowsAsWritten) {
  auto table = quantTable();
  ASSERT_EQ(table.size(), 37u);
  const Quant samples[] = {
      {"F32", 32, 1.0, false},       {"BF16", 16, 1.0, false},     {"Q8_0", 8.5, 0.995, false},
      {"Q5_K", 5.5, 0.978, false},   {"Q5_1", 6.0, 0.975, false},  {"Q4_K_M", 4.89, 0.96, false},
      {"Q4_K_XL", 5.0, 0.965, false}, {"Q2_K_XL", 3.5, 0.75, true}, {"Q4_K_S", 4.58, 0.95, false},
      {"Q3_K_L", 4.27, 0.91, false}, {"IQ3_M", 3.66, 0.9, false},  {"Q3_K_S", 3.5, 0.85, true},
      {"IQ3_XXS", 3.06, 0.84, true}, {"Q2_K", 3.35, 0.72, true},   {"IQ2_XXS", 2.06, 0.58, true},
      {"IQ1_S", 1.56, 0.4, true},    {"MXFP4", 4.25, 0.95, false},
  };
  for (const Quant& want : samples) {
    auto [got, ok] = QuantByName(want.Name);
    EXPECT_TRUE(ok) << want.Name;
    EXPECT_EQ(got, want) << want.Name;
  }
  EXPECT_EQ(table.front().Name, "F32");
  EXPECT_EQ(table[11].Name, "Q4_K_XL");
  EXPECT_EQ(table.back().Name, "MXFP4");
  std::set<std::string> names;
  int low = 0;
  for (const Quant& q : table) {
    names.insert(q.Name);
    low += q.Low;
  }
  EXPECT_EQ(names.size(), table.size()) << "names are unique";
  EXPECT_EQ(low, 10);
}

TEST(QuantTable, FileTypes) {
  ASSERT_EQ(fileTypeTable().size(), 30u);
  const std::pair<int64_t, const char*> cases[] = {
      {0, "F32"},     {1, "F16"},     {2, "Q4_0"},   {7, "Q8_0"},    {10, "Q2_K"},
      {15, "Q4_K_M"}, {18, "Q6_K"},   {21, "Q2_K"},  {23, "IQ3_XXS"}, {24, "IQ1_S"},
      {26, "IQ3_S"},  {29, "IQ2_M"},  {31, "IQ1_M"}, {32, "BF16"},
      // Not listed, or listed under a name the format table lacks.
      {4, ""},        {5, ""},        {22, ""},      {33, ""},       {-1, ""},
  };
  for (auto [number, name] : cases) {
    EXPECT_EQ(quantOfFileType(number).Name, name) << number;
  }
  EXPECT_EQ(quantOfFileType(22), Quant{}) << "IQ3_XS is not a format row";
}

TEST(QuantByName, TrimsAndFoldsCase) {
  auto [q, ok] = QuantByName("  q4_k_m\t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(q.Name, "Q4_K_M");
  EXPECT_EQ(q.BPW, 4.89);
  EXPECT_EQ(q.Quality, 0.96);
  for (const char* bad : {"", "   ", "Q4_K_M.gguf", "Q7_K", "IQ3_XS"}) {
    auto [none, found] = QuantByName(bad);
    EXPECT_FALSE(found) << bad;
    EXPECT_EQ(none, Quant{}) << bad;
  }
}

TEST(ParseQuant, FindsTheTokenInNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Qwen3-30B-A3B-UD-Q4_K_XL.gguf", "Q4_K_XL"},
      {"model.q8_0.gguf", "Q8_0"},
      {"Llama-3.1-8B-Instruct-Q4_K_M.gguf", "Q4_K_M"},  // whole, not "Q4_K"
      {"llama-Q4_K.gguf", "Q4_K"},
      {"gemma-3-27b-it-IQ4_XS.gguf", "IQ4_XS"},
      {"Phi-4-IQ2_XXS.gguf", "IQ2_XXS"},
      {"gpt-oss-20b-MXFP4.gguf", "MXFP4"},
      {"bf16/model-bf16-00001-of-00002.gguf", "BF16"},
      {"unsloth/Qwen3-8B-GGUF:UD-Q6_K_XL", "Q6_K_XL"},
      {"Q5_K_S", "Q5_K_S"},  // the whole text
      {"a-Q3_K_L-b-Q8_0", "Q3_K_L"},  // the leftmost token
      {"modelQ4_K_M.gguf", ""},       // a letter before the token
      {"model-Q4_K_Mx.gguf", "Q4_K"},  // the longer token is cut short by a letter
      {"model-Q8_0x.gguf", ""},        // a letter after it
      {"model-Q8_01.gguf", ""},        // a digit after it
      {"Model-Q7_K.gguf", ""},        // the pattern takes it, the table lacks it
      {"Model-Q3_0.gguf", ""},
      {"model.gguf", ""},
  };
  for (auto [file, want] : cases) {
    auto [q, ok] = ParseQuant(file);
    EXPECT_EQ(q.Name, want) << file;
    EXPECT_EQ(ok, *want != '\0') << file;
  }
}

}  // namespace
}  // namespace fit
