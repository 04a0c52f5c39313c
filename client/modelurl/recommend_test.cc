/*
 * Checks the steps from a pasted model name to a recommendation: which texts are searched for,
 * which results are kept, and how the kept ones are ranked. Candidates are built by hand, so the
 * expectations follow from the downloads, quality and flags given here. The ranking tests read the
 * outcome from a urlResult, in which rankPicks fills the two best picks, the others and the notes
 * for the user.
 */
#include "client/modelurl/recommend.h"

#include <gtest/gtest.h>

namespace client {
namespace {

using picks = std::vector<std::shared_ptr<urlPick>>;

std::shared_ptr<urlPick> pick(const std::string& repo, bool fits, double quality, int64_t downloads = 0) {
  return std::make_shared<urlPick>(urlPick{.Repo = repo, .Source = "hf", .Downloads = downloads, .Fits = fits, .quality = quality});
}

TEST(FamilySearch, TextsFromTheBaseName) {
  EXPECT_EQ(familySearches("Qwen/Qwen3-8B").size(), 7u);
  // Index 4 pins the order: four texts come before the name without its size. "qwen3" has no size
  // to drop, so only its own four texts are left.
  EXPECT_EQ(familySearches("Qwen/Qwen3-8B")[4], "Qwen3");
  EXPECT_EQ(familySearches("qwen3"),
            (std::vector<std::string>{"qwen3", "qwen3 abliterated", "qwen3 uncensored", "qwen3 heretic"}));
}

// Of three plain 8B repositories the two with the most downloads stay (9 and 7, not 5), while the
// de-aligned one stays with 1 download.
TEST(FamilySearch, SelectionCapsSizesAndPasses) {
  std::vector<hfInfo> three = {{.ID = "a/Qwen3-8B-GGUF", .Downloads = 5},
                               {.ID = "b/Qwen3-8B-GGUF", .Downloads = 9},
                               {.ID = "c/Qwen3-8B-GGUF", .Downloads = 7},
                               {.ID = "d/Qwen3-8B-abliterated-GGUF", .Downloads = 1}};
  const auto kept = selectCandidates(three);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].ID, "b/Qwen3-8B-GGUF");
  EXPECT_EQ(kept[1].ID, "c/Qwen3-8B-GGUF");
  EXPECT_EQ(kept[2].ID, "d/Qwen3-8B-abliterated-GGUF") << "the de-aligned pass has its own size count";

  std::vector<hfInfo> eight;
  // Eight different sizes stay clear of the cap per size, so the cut to seven comes from the
  // total. Downloads grow with the size, which puts 8B, with 7, first.
  for (int i = 0; i < 8; ++i) eight.push_back({.ID = "o/Qwen3-" + std::to_string(i + 1) + "B-GGUF", .Downloads = i});
  const auto seven = selectCandidates(eight);
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven[0].ID, "o/Qwen3-8B-GGUF");
}

TEST(RankPicks, FineTunesOnlyWhenNothingPlainFits) {
  {
    urlResult res;
    auto ft = pick("f/Qwen3-Coder-8B-GGUF", true, 2.4);
    ft->FineTune = true;
    // The only plain pick does not fit, so the fine-tune may take Best.
    rankPicks(res, {pick("o/Qwen3-8B-GGUF", false, 0), ft}, nullptr);
    ASSERT_TRUE(res.Best);
    EXPECT_EQ(res.Best->Repo, "f/Qwen3-Coder-8B-GGUF");
    EXPECT_TRUE(ToJSON(*res.Best)["fine_tune"]);
    EXPECT_EQ(res.Notes, std::vector<std::string>{"没找到这台电脑能跑的去对齐版本（abliterated、uncensored、heretic）。"});
  }
  {
    urlResult res;
    auto ft = pick("f/Qwen3-Coder-8B-GGUF", true, 2.4);
    ft->FineTune = true;
    rankPicks(res, {ft, pick("o/Qwen3-4B-GGUF", true, 1.9)}, nullptr);
    ASSERT_TRUE(res.Best);
    EXPECT_EQ(res.Best->Repo, "o/Qwen3-4B-GGUF") << "a plain member ranked lower still wins";
    ASSERT_EQ(res.Others.size(), 1u);
    EXPECT_EQ(res.Others[0].Repo, "f/Qwen3-Coder-8B-GGUF");
  }
}

TEST(RankPicks, NotesAboutThePastedModel) {
  {
    urlResult res;
    auto mine = pick("me/Qwen3-4B-GGUF", true, 1.9);
    mine->Submitted = true;
    auto dealigned = pick("x/Qwen3-8B-abliterated-GGUF", true, 2.0);
    dealigned->Dealigned = true;
    // All three picks have a place: 2.4 beats the pasted 1.9 for Best, and the de-aligned one has
    // its own slot.
    rankPicks(res, {mine, pick("o/Qwen3-8B-GGUF", true, 2.4), dealigned}, mine);
    EXPECT_EQ(res.Best->Repo, "o/Qwen3-8B-GGUF");
    EXPECT_EQ(res.BestDealigned->Repo, "x/Qwen3-8B-abliterated-GGUF");
    EXPECT_EQ(res.Notes, std::vector<std::string>{"比你贴的更适合这台电脑：o/Qwen3-8B-GGUF"});
    EXPECT_TRUE(res.Others.empty()) << "the pasted model is never among the others";
  }
  {
    urlResult res;
    auto mine = pick("me/Qwen3-4B-abliterated-GGUF", true, 1.9);
    mine->Dealigned = true;
    rankPicks(res, {mine, pick("o/Qwen3-8B-GGUF", true, 2.4)}, mine);
    EXPECT_EQ(res.BestDealigned->Repo, mine->Repo);
    EXPECT_TRUE(res.Notes.empty()) << "a de-aligned paste is not told about aligned versions";
  }
}

TEST(RankPicks, NothingRunsAndOrderingTies) {
  urlResult res;
  picks all;
  // The numbers in the names equal the list positions. No pick fits or has a quality, so ties keep
  // the input order. Without the pasted 0 there are 14 left, cut to 12, and Others[i] is number i
  // + 1.
  for (int i = 0; i < 15; ++i) {
    all.push_back(pick("o/Qwen3-" + std::to_string(i) + "B-GGUF", false, 0));
    all.back()->Why = "failed";
  }
  all[3]->Quant = "Q4_K_M";
  // A quant of LATEST adds no suffix to the name, while Q4_K_M follows after a colon.
  all[4]->Quant = "LATEST";
  auto mine = all[0];
  rankPicks(res, all, mine);
  EXPECT_FALSE(res.Best);
  EXPECT_FALSE(res.BestDealigned);
  ASSERT_EQ(res.Others.size(), 12u);
  EXPECT_EQ(res.Others[0].Repo, "o/Qwen3-1B-GGUF");
  EXPECT_EQ(res.Others[2].Name, "hf.co/o/Qwen3-3B-GGUF:Q4_K_M");
  EXPECT_EQ(res.Others[3].Name, "hf.co/o/Qwen3-4B-GGUF");
  EXPECT_EQ(res.Notes, (std::vector<std::string>{"你贴的 o/Qwen3-0B-GGUF 在这台电脑上跑不了：failed",
                                                 "这个系列在 Hugging Face 上没有这台电脑能跑的 GGUF 版本。"}));

  urlResult tie;
  rankPicks(tie, {pick("a/Qwen3-8B-GGUF", true, 2.4, 10), pick("b/Qwen3-8B-GGUF", true, 2.4, 90)}, nullptr);
  EXPECT_EQ(tie.Best->Repo, "b/Qwen3-8B-GGUF") << "equal quality: more downloads first";
}

}  // namespace
}  // namespace client
