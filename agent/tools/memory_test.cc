// Notes kept and recalled, the terms they are matched by, and the passage ranking that
// the history tool and the document search share.
#include "agent/tools/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "agent/tools/rank.h"

namespace agent {
namespace {

using terms = std::vector<std::string>;

ToolCall call(std::string name, std::string args) { return {.id = "c1", .function = {std::move(name), std::move(args)}}; }

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(MemoryTerms, WordsAndEastAsianPairs) {
  const std::vector<std::pair<std::string, terms>> cases = {
      {"机器学习模型", {"机器", "器学", "学习", "习模", "模型"}},
      {"GPU显卡", {"gpu", "显卡"}},
      {"我", {"我"}},
      {"a 1", {"a", "1"}},
      {".,!", {}},
      {"Straße STRASSE straße", {"straße", "strasse"}},   // full lower case; repeats once
      {"ÄRGER-über 日本語です", {"ärger", "über", "日本", "本語", "語で", "です"}},
      {"한국어 x２", {"한국", "국어", "x２"}},   // a full-width digit is a decimal digit
      {"e\u0301t\u00e9", {"e", "t\u00e9"}},       // a combining mark separates
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(memoryTerms(text), want) << text;
  // Splitting at blanks keeps repeats, for term frequencies; other separators do not split
  // the pieces, only memoryTerms inside them.
  EXPECT_EQ(memoryTermsAll("Go go\tGO\nx,y"), (terms{"go", "go", "go", "x", "y"}));
}

TEST(Remember, LimitsAndDuplicates) {
  state st;
  st.manifest = Manifest{};
  const std::string han300 = repeat("记", 300);
  struct rememberCase {
    std::string args;
    std::string note, output;
    int exit;
  };
  const std::vector<rememberCase> cases = {
      {R"({"text":")" + han300 + R"("})", han300, "kept", 0},
      {R"({"text":")" + han300 + "x" + R"("})", "", "the note is longer than 300 characters; keep it shorter", -1},
      {R"({"text":"  "})", "", "the arguments must be JSON with text", -1},
      {"not json", "", "the arguments must be JSON with text", -1},
      {R"({"text":"  likes tea \n"})", "likes tea", "kept", 0},
  };
  for (const auto& c : cases) {
    auto r = rememberCall(st, call("remember", c.args));
    EXPECT_EQ(r.note, c.note) << c.args.substr(0, 40);
    EXPECT_EQ(r.result.Output, c.output) << c.args.substr(0, 40);
    EXPECT_EQ(r.result.ExitCode, c.exit) << c.args.substr(0, 40);
  }

  st.remembered = {"x"};
  auto dup = rememberCall(st, call("remember", R"({"text":"  x "})"));
  EXPECT_EQ(dup.note, "");
  EXPECT_EQ(dup.result.Output, "kept already");
  EXPECT_EQ(dup.result.ExitCode, 0);
  EXPECT_EQ(rememberCall(st, call("remember", R"({"text":"X"})")).note, "X");  // byte for byte

  // Only the last 200 earlier notes count.
  for (int i = 0; i < 250; ++i) st.manifest->memory.push_back({"old " + std::to_string(i), {}});
  EXPECT_EQ(rememberCall(st, call("remember", R"({"text":"old 49"})")).result.Output, "kept");
  EXPECT_EQ(rememberCall(st, call("remember", R"({"text":"old 50"})")).result.Output, "kept already");

  st.remembered.assign(20, "n");
  auto full = rememberCall(st, call("remember", R"({"text":"something new"})"));
  EXPECT_EQ(full.result.Output, "this task has kept 20 notes already");
  EXPECT_EQ(full.result.ExitCode, -1);
}

TEST(Recall, RanksNewestFirstAndPrintsDates) {
  state st;
  st.manifest = Manifest{};
  EXPECT_EQ(recallCall(st, call("recall", "")).Output, "no notes yet");
  EXPECT_EQ(recallCall(st, call("recall", "{bad")).Output, "the arguments must be JSON with query");

  st.manifest->memory = {{"prefers green tea", base::Time::Unix(1777593600)},  // 2026-05-01
                         {"green walls in the office", {}},
                         {"works on tea shop", {}}};
  st.remembered = {"likes hiking"};
  auto r = recallCall(st, call("recall", R"({"query":"green tea"})"));
  EXPECT_EQ(r.ExitCode, 0);
  // Two words beat one; of the two one-word notes the later comes first.
  EXPECT_EQ(r.Output,
            "- prefers green tea (2026-05-01)\n"
            "- works on tea shop\n"
            "- green walls in the office\n");
  EXPECT_EQ(recallCall(st, call("recall", R"({"query":"mountains"})")).Output,
            "no note matches; call recall with no query for the latest");
  // No words: the latest notes in list order, this task's own last and undated.
  for (const auto& args : {"", "{}", R"({"query":".,!"})"}) {
    EXPECT_EQ(recallCall(st, call("recall", args)).Output,
              "- prefers green tea (2026-05-01)\n- green walls in the office\n- works on tea shop\n- likes hiking\n")
        << args;
  }

  // Long earlier notes are shown cut; only the last 200 are read, and at most 8 listed.
  st.remembered.clear();
  st.manifest->memory.clear();
  for (int i = 0; i < 250; ++i) st.manifest->memory.push_back({"note" + std::to_string(i) + " common", {}});
  st.manifest->memory.push_back({repeat("é", 301), {}});
  auto latest = recallCall(st, call("recall", ""));
  EXPECT_EQ(latest.Output.substr(0, 15), "- note243 commo");
  EXPECT_NE(latest.Output.find(repeat("é", 300) + "…\n"), std::string::npos);
  EXPECT_EQ(recallCall(st, call("recall", R"({"query":"note49"})")).Output,
            "no note matches; call recall with no query for the latest");
}

TEST(BestMatches, ScoreThenNewest) {
  const std::vector<MemoryItem> notes = {{"alpha beta gamma"}, {"alpha beta gamma"}, {"alpha"}, {"delta"}};
  auto best = bestMatches(notes, {"alpha", "beta", "gamma"}, 8);
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best[2].text, "alpha");
  // The second equal note is the later one: it comes first.
  auto pos = bestMatches({{"alpha beta gamma one"}, {"alpha beta gamma two"}}, {"alpha", "beta", "gamma"}, 1);
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0].text, "alpha beta gamma two");
}

TEST(RankPassages, BM25OrderAndTies) {
  std::vector<Passage> ps = {
      {.file = "a", .line = 1, .text = "cats and dogs"},
      {.file = "b", .line = 2, .text = "nothing here"},
      {.file = "c", .line = 3, .text = "cats cats cats"},
      {.file = "d", .line = 4, .text = "cats and dogs"},
  };
  auto r = rankPassages(ps, {"cats"}, 10);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].file, "c");  // higher term frequency
  EXPECT_EQ(r[1].file, "a");  // equal scores keep input order
  EXPECT_EQ(r[2].file, "d");
  EXPECT_DOUBLE_EQ(r[1].score, r[2].score);
  // idf log(1 + (4 - 3 + 0.5) / (3 + 0.5)); tf 1, length 3, average 2.75 terms.
  const double idf = std::log(1 + 1.5 / 3.5);
  EXPECT_NEAR(r[1].score, idf * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 3 / 2.75)), 1e-12);
  EXPECT_EQ(rankPassages(ps, {"cats"}, 1).size(), 1u);
  EXPECT_TRUE(rankPassages(ps, {"birds"}, 10).empty());
  EXPECT_TRUE(rankPassages({}, {"x"}, 10).empty());
}

// The ranking counts terms as memoryTermsAll gives them, whatever the script or case of a
// piece: its scores are those of BM25 over memoryTermsAll, for ASCII, accented, mixed and
// Chinese pieces, punctuation inside pieces and a word repeated within one piece.
TEST(RankPassages, CountsTermsAsMemoryTermsAll) {
  const std::vector<std::string> texts = {
      "Revenue grew; revenue-REVENUE fell",
      "REVENUE\trevenue\nRevenue,forecast",
      "naïve Revenue café revenue",
      "收入增长 revenue收入 forecast",
      "x_y revenue.forecast.revenue 2026revenue revenue2026",
      "Übergröße REVENUE ÜBERGRÖSSE übergröße",
      "revenue,forecast,revenue-naïve revenue\rREVENUE\vforecast",
      "REVENUEFORECAST revenue2026revenue;Revenue forecast@revenue[REVENUE`forecast{revenue/forecast:revenue",
      "nothing to see",
      "  \t\n  ",
  };
  const terms query = memoryTerms("revenue forecast 收入 übergröße");
  std::vector<Passage> ps;
  for (size_t i = 0; i < texts.size(); ++i) ps.push_back({.file = std::to_string(i), .line = 1, .text = texts[i]});
  // BM25 written out over memoryTermsAll.
  std::vector<std::map<std::string, int>> freq;
  double total = 0;
  for (const auto& t : texts) {
    auto all = memoryTermsAll(t);
    total += double(all.size());
    freq.emplace_back();
    for (const auto& w : all) ++freq.back()[w];
  }
  const double n = double(texts.size()), avg = std::max(1.0, total / n);
  std::map<std::string, double> want;
  for (size_t i = 0; i < texts.size(); ++i) {
    double len = 0, score = 0;
    for (const auto& [w, c] : freq[i]) len += c;
    for (const auto& q : query) {
      double has = 0;
      for (const auto& f : freq) has += f.contains(q);
      auto it = freq[i].find(q);
      if (it == freq[i].end()) continue;
      score += std::log(1 + (n - has + 0.5) / (has + 0.5)) * it->second * 2.2 /
               (it->second + 1.2 * (0.25 + 0.75 * len / avg));
    }
    if (score > 0) want[std::to_string(i)] = score;
  }
  auto got = rankPassages(ps, query, 100);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& p : got) {
    ASSERT_TRUE(want.contains(p.file)) << p.file;
    EXPECT_NEAR(p.score, want[p.file], 1e-12) << texts[std::stoul(p.file)];
  }
}

// countTerms reads its text 64 bytes at a time and sends the fields that are not one plain
// ASCII word to a slower path: whatever falls on either side of a block's edge (a word, a
// field's second word, a character of two to four bytes, punctuation, a control), the
// counts are those of memoryTermsAll, for queries compared by their terms' first two letters
// and for one with too many of those for that.
TEST(CountTerms, SameAsMemoryTermsAllAcrossBlockEdges) {
  const std::vector<std::string> pieces = {
      "revenue", "REVENUE", "Revenue", "revenues", "rev", "forecast", "f", "r2", "R2", "2026", "naïve", "NAÏVE",
      "é",       "漢字",    "🙂",      " ",        "  ", "\t",      "\n", "-",  ",",  "(",    "\r",    "\v",
      "_",       "\x01",   "x",       "q",        "z9", "revenue-revenue", "a.b", "don't", "ÿ",
      std::string(70, 'k'),
  };
  const std::vector<terms> queries = {
      memoryTerms("revenue forecast r2 naïve 漢字 f"),
      memoryTerms("a b c d e f g h i j k revenue"),  // more openings than compared at once
      {"revenue", "Revenue", "re venue", ""},        // terms no word can be
      {std::string(70, 'k'), std::string(64, 'k'), "kk"},  // longer than a block
  };
  uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return size_t(x >> 11);
  };
  // One counter for each query through all the rounds, as a search keeps one for a file's
  // passages: what a long text leaves in it must not change the count of a short one.
  std::vector<std::unique_ptr<termCounter>> counters;
  for (const terms& query : queries) counters.push_back(std::make_unique<termCounter>(query));
  for (int round = 0; round < 3000; ++round) {
    // A run of letters first, so the pieces after it fall at every offset of a block.
    std::string text(next() % 130, 'k');
    if (next() % 4 == 0) text += ' ';
    const size_t count = next() % 24;
    for (size_t i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
    for (size_t k = 0; k < queries.size(); ++k) {
      const terms& query = queries[k];
      const terms all = memoryTermsAll(text);
      std::vector<int> want(query.size());
      for (size_t q = 0; q < query.size(); ++q) want[q] = int(std::count(all.begin(), all.end(), query[q]));
      std::vector<int> got(query.size(), -1);
      const size_t length = countTerms(text, query, got.data());
      ASSERT_EQ(length, all.size()) << text;
      ASSERT_EQ(got, want) << text;
      std::vector<int> kept(query.size(), -1);
      ASSERT_EQ(counters[k]->count(text, kept.data()), all.size()) << text;
      ASSERT_EQ(kept, want) << text;
    }
  }
}

}  // namespace
}  // namespace agent
