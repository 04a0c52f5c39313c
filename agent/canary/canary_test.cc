// Every generator over many seeds, against a solver written here from the input file and
// the task text alone.
#include "agent/canary/canary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/strings.h"

namespace agent {
namespace {

// Seeds 1 to 60 for each of the eleven kinds make 660 tasks.
constexpr int kSeeds = 60;

// Keeps empty pieces, unlike lines(): "a,,b" gives three parts, and an empty string gives one
// empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// The rows of a CSV input, header left out.
std::vector<std::vector<std::string>> rows(const std::string& content) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> ls = lines(content);
  // Starts at 1 to skip the header. Content with no lines at all gives no rows.
  for (size_t i = 1; i < ls.size(); ++i) out.push_back(split(ls[i], ','));
  return out;
}

// The output file the task text names.
std::string outputName(const std::string& task) {
  const size_t at = task.find("output/");
  if (at == std::string::npos) return "";
  const size_t end = task.find(".txt", at);
  // The 7 skips "output/" and the 4 keeps ".txt". With at = 10 and end = 23 the name starts at 17
  // and is 23 + 4 - 10 - 7 = 10 bytes long.
  return end == std::string::npos ? "" : task.substr(at + 7, end + 4 - at - 7);
}

// Fits the filter and atleast texts, where the threshold is the first run of digits. stoll stops
// at the first character that is not a digit. A text without digits makes substr throw.
int64_t firstNumber(const std::string& task) {
  const size_t at = task.find_first_of("0123456789");
  return std::stoll(task.substr(at));
}

std::string joinLines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// What a careful agent would write, from the input and the task text only.
std::string solve(const canaryTask& t) {
  const std::string& in = t.Files[0].Data;
  const std::string& task = t.Task;
  const std::string& k = t.Kind;
  if (k == "sum") {
    int64_t total = 0;
    for (const auto& r : rows(in)) total += std::stoll(r[1]) * std::stoll(r[2]);
    return std::to_string(total);
  }
  if (k == "sort") {
    std::vector<std::string> ws = lines(in);
    std::sort(ws.begin(), ws.end());
    return joinLines(ws);
  }
  if (k == "count") {
    int n = 0;
    // The spaces on both sides match the level column of the log line.
    for (const auto& l : lines(in)) n += l.find(" ERROR ") != std::string::npos;
    return std::to_string(n);
  }
  if (k == "dedupe") {
    std::vector<std::string> seen;
    for (const auto& l : lines(in)) {
      if (std::find(seen.begin(), seen.end(), l) == seen.end()) seen.push_back(l);
    }
    return joinLines(seen);
  }
  if (k == "max") {
    std::string best;
    int64_t top = -1;
    for (const auto& r : rows(in)) {
      // A strict comparison keeps the first of equal scores, though the generator never lets the
      // top score tie.
      if (std::stoll(r[1]) > top) top = std::stoll(r[1]), best = r[0];
    }
    return best;
  }
  if (k == "filter") {
    const int64_t threshold = firstNumber(task);
    std::vector<std::string> above;
    for (const auto& r : rows(in)) {
      if (std::stoll(r[1]) > threshold) above.push_back(r[0]);
    }
    return joinLines(above);
  }
  if (k == "wordcount") {
    // The wordcount texts put the word before "output/" and are otherwise Chinese, so the first
    // lower-case Latin letter starts the target. The texts leave a space after the word, which
    // marks its end.
    const size_t a = task.find_first_of("abcdefghijklmnopqrstuvwxyz");
    const std::string target = task.substr(a, task.find(' ', a) - a);
    int n = 0;
    for (const auto& l : lines(in)) {
      // Splitting at spaces compares whole words, not parts of longer ones.
      for (const auto& w : split(l, ' ')) n += w == target;
    }
    return std::to_string(n);
  }
  if (k == "earliest") {
    std::string first;
    for (const auto& r : rows(in)) {
      if (first.empty() || r[0] < first) first = r[0];
    }
    return first;
  }
  if (k == "catsum") {
    int64_t total = 0;
    for (const auto& r : rows(in)) {
      // The task text names the chosen category and none of the others, so finding a row's
      // category in the text is enough to select it. A new text or output name must not contain
      // another category.
      if (task.find(r[0]) != std::string::npos) total += std::stoll(r[1]);
    }
    return std::to_string(total);
  }
  if (k == "atleast") {
    const int64_t threshold = firstNumber(task);
    int n = 0;
    for (const auto& r : rows(in)) n += std::stoll(r[1]) >= threshold;
    return std::to_string(n);
  }
  if (k == "lookup") {
    for (const auto& r : rows(in)) {
      // As with the categories, the only listed name in the task text is the one asked for.
      if (task.find(r[0]) != std::string::npos) return r[1];
    }
  }
  // A kind with no branch above ends here, and the caller's check for an empty answer then fails.
  return "";
}

// The unrelated file comes first, so a checker that took the first file instead of looking up the
// name would fail.
std::vector<TaskFile> answer(const canaryTask& t, const std::string& text) {
  return {{"output/other.txt", "noise"}, {"output/" + outputName(t.Task), text}};
}

// The answer with one digit changed, or for a list one line.
std::string spoiled(const std::string& good) {
  std::string bad = good;
  // Changing the last digit keeps the length: "124" becomes "125", and "129" becomes "120".
  // Deduped addresses contain digits too, so they are spoiled here and not by the swap below.
  const size_t d = bad.find_last_of("0123456789");
  if (d != std::string::npos) {
    bad[d] = bad[d] == '9' ? '0' : char(bad[d] + 1);
    return bad;
  }
  std::vector<std::string> ls = lines(good);
  if (ls.size() > 1) {
    // Lists without digits, such as sorted words or goods, get their first two lines swapped,
    // which tests that order counts. If the two were equal the swap would change nothing, so one
    // is replaced.
    std::swap(ls[0], ls[1]);
    if (ls[0] == ls[1]) ls[0] = "x";
    return joinLines(ls);
  }
  // Reached by a single line without digits, such as the name in a max task.
  return good + "x";
}

TEST(Canary, TheRegistryInItsOrder) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"sum", "receipt-totals"},    {"sort", "list-tidy"},      {"count", "text-find"},
      {"dedupe", "list-tidy"},      {"max", "receipt-totals"},  {"filter", "list-tidy"},
      {"wordcount", "text-find"},   {"earliest", "text-find"},  {"catsum", "receipt-totals"},
      {"atleast", "text-find"},     {"lookup", "text-find"},
  };
  // An assertion that stops the test, because the loop below indexes the registry by the length of
  // the expected list.
  ASSERT_EQ(canaryGenerators().size(), want.size());
  auto rnd = NewCanaryRandom(1);
  for (size_t i = 0; i < want.size(); ++i) {
    canaryTask t = canaryGenerators()[i](*rnd);
    EXPECT_EQ(t.Kind, want[i].first);
    EXPECT_EQ(t.Agent, want[i].second);
  }
}

TEST(Canary, EveryKindAcceptsTheRightAnswerAndNoOther) {
  for (const auto& gen : canaryGenerators()) {
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
      // Each kind and seed gets a fresh source, so a failure can be made again from the kind and
      // seed in its message alone.
      auto rnd = NewCanaryRandom(seed);
      canaryTask t = gen(*rnd);
      const std::string where = t.Kind + " seed " + std::to_string(seed);
      ASSERT_EQ(t.Files.size(), 1u) << where;
      const std::string& in = t.Files[0].Data;
      ASSERT_FALSE(in.empty()) << where;
      EXPECT_EQ(in.back(), '\n') << where;
      // A blank line in the input would disappear in lines() and could hide a fault in a
      // generator.
      EXPECT_EQ(in.find("\n\n"), std::string::npos) << where;
      EXPECT_EQ(in.find("\r"), std::string::npos) << where;
      const std::string out = outputName(t.Task);
      ASSERT_FALSE(out.empty()) << where << ": " << t.Task;

      const std::string good = solve(t);
      ASSERT_FALSE(good.empty()) << where;
      EXPECT_TRUE(t.Check(answer(t, good))) << where << ": " << good;
      EXPECT_FALSE(t.Check(answer(t, spoiled(good)))) << where << ": " << spoiled(good);
      // Here the right text sits under the bare name, without the folder.
      EXPECT_FALSE(t.Check({{out, good}})) << where << ": outside output/";
      EXPECT_FALSE(t.Check({})) << where;
      // Line ends of another system, blank lines and spaces around entries do not matter.
      std::string loose = "\r\n";
      // Every entry gets spaces around it and a blank line after it, all with "\r\n", so this
      // covers outputFile, the trimming and lines() together.
      for (const auto& l : lines(good)) loose += "  " + l + " \r\n\r\n";
      EXPECT_TRUE(t.Check(answer(t, loose))) << where;
    }
  }
}

TEST(Canary, AmountsAndNumbers) {
  auto rnd = NewCanaryRandom(7);
  canaryTask sum = canaryGenerators()[0](*rnd);
  const std::string n = solve(sum);
  struct Case {
    std::string text;
    bool pass;
  };
  // The accepted forms follow from amount: one yuan sign, zero decimals, a plus sign or an
  // exponent of zero. A space before the sign or words before the number fail.
  const std::vector<Case> cases = {
      {n + "元", true}, {n + ".0", true}, {n + ".00元\n", true}, {n + " 元", false},
      {n + "元元", false}, {"+" + n, true}, {n + "e0", true}, {"about " + n, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(sum.Check(answer(sum, tc.text)), tc.pass) << tc.text;

  // Continues with the source that the sum task has already drawn from. A count is tested as an
  // integer, so the ".0" and the yuan sign accepted above are refused.
  canaryTask count = canaryGenerators()[2](*rnd);
  const std::string c = solve(count);
  for (const auto& [text, pass] : std::vector<std::pair<std::string, bool>>{
           {c, true}, {"+" + c, true}, {c + ".0", false}, {c + "元", false}, {c + " lines", false}}) {
    EXPECT_EQ(count.Check(answer(count, text)), pass) << text;
  }
}

TEST(Canary, TablesNeverTie) {
  // A tie needs a rare pair of draws, so this test runs more seeds than the others.
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    auto rnd = NewCanaryRandom(seed);
    canaryTask max = canaryGenerators()[4](*rnd);
    std::vector<int64_t> scores;
    for (const auto& r : rows(max.Files[0].Data)) scores.push_back(std::stoll(r[1]));
    // Sorting through reverse iterators puts the largest first, so the first two entries are the
    // ones that must differ.
    std::sort(scores.rbegin(), scores.rend());
    ASSERT_GE(scores.size(), 5u);
    EXPECT_GT(scores[0], scores[1]) << "seed " << seed;

    canaryTask filter = canaryGenerators()[5](*rnd);
    const int64_t threshold = firstNumber(filter.Task);
    for (const auto& r : rows(filter.Files[0].Data)) EXPECT_NE(std::stoll(r[1]), threshold) << "seed " << seed;

    canaryTask lookup = canaryGenerators()[10](*rnd);
    for (const auto& r : rows(lookup.Files[0].Data)) {
      EXPECT_EQ(r[1].size(), 11u);
      EXPECT_EQ(r[1][0], '1');
      EXPECT_GE(r[1][1], '3');
    }
  }
}

TEST(Canary, OneSeedMakesOneTask) {
  for (const auto& gen : canaryGenerators()) {
    // Two separate sources are needed, since a second task from the same source would continue its
    // draws.
    auto a = NewCanaryRandom(42);
    auto b = NewCanaryRandom(42);
    canaryTask x = gen(*a), y = gen(*b);
    EXPECT_EQ(x.Task, y.Task);
    // Only text and files are compared, because std::function objects cannot be compared with each
    // other.
    EXPECT_EQ(x.Files, y.Files);
  }
}

}  // namespace
}  // namespace agent
