#include "agent/tools/rank.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "agent/tools/memory.h"

namespace agent {

namespace {

// ASCII letters and digits, the only word characters of ASCII.
bool asciiWordChar(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9'); }

// `w` (ASCII, any case) is `lower` (lower case).
bool sameFolded(std::string_view w, std::string_view lower) {
  if (w.size() != lower.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if ((c >= 'A' && c <= 'Z' ? char(c | 0x20) : c) != lower[i]) return false;
  }
  return true;
}

bool sameCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;  // letters and digits only
  }
  return true;
}

// What a passage gives the ranking: its number of terms and how often each query term is
// among them, counted as memoryTermsAll counts (the distinct terms of each piece between
// spaces, tabs and line feeds). A piece of ASCII is split here without building a string
// for each of its words: the documents of a search hold millions of words, and the general
// path (Unicode classes through ICU, a set per piece) cost most of a search's time.
struct counted {
  size_t length = 0;
  std::vector<int> tf;
};

counted countTerms(std::string_view text, const std::vector<std::string>& query) {
  counted c;
  c.tf.assign(query.size(), 0);
  std::vector<std::string_view> words;  // the distinct words of the piece so far, as written
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') continue;
    const std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    const bool ascii = std::all_of(piece.begin(), piece.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (!ascii) {
      for (const std::string& t : memoryTerms(piece)) {
        ++c.length;
        for (size_t q = 0; q < query.size(); ++q) c.tf[q] += query[q] == t;
      }
      continue;
    }
    words.clear();
    size_t w = 0;
    for (size_t k = 0; k <= piece.size(); ++k) {
      if (k < piece.size() && asciiWordChar(static_cast<unsigned char>(piece[k]))) continue;
      if (k > w) {
        const std::string_view word = piece.substr(w, k - w);
        if (std::none_of(words.begin(), words.end(), [&](std::string_view o) { return sameCaseless(o, word); })) {
          words.push_back(word);
          ++c.length;
          for (size_t q = 0; q < query.size(); ++q) c.tf[q] += sameFolded(word, query[q]);
        }
      }
      w = k + 1;
    }
  }
  return c;
}

}  // namespace

std::vector<Passage> rankPassages(std::vector<Passage> passages, const std::vector<std::string>& query, size_t k) {
  constexpr double k1 = 1.2, b = 0.75;
  const double N = double(passages.size());
  std::vector<std::vector<int>> freq(passages.size());
  std::vector<double> has(query.size(), 0);  // passages holding each query term
  double total = 0;
  for (size_t i = 0; i < passages.size(); ++i) {
    counted c = countTerms(passages[i].text, query);
    passages[i].length = c.length;
    total += double(c.length);
    for (size_t q = 0; q < query.size(); ++q) has[q] += c.tf[q] > 0;
    freq[i] = std::move(c.tf);
  }
  const double avg = passages.empty() ? 1 : std::max(1.0, total / N);
  std::vector<double> idf(query.size());
  for (size_t q = 0; q < query.size(); ++q) idf[q] = std::log(1 + (N - has[q] + 0.5) / (has[q] + 0.5));
  std::vector<Passage> kept;
  for (size_t i = 0; i < passages.size(); ++i) {
    double score = 0;
    for (size_t q = 0; q < query.size(); ++q) {
      if (freq[i][q] == 0) continue;
      double tf = freq[i][q];
      score += idf[q] * tf * (k1 + 1) / (tf + k1 * (1 - b + b * double(passages[i].length) / avg));
    }
    if (score > 0) {
      passages[i].score = score;
      kept.push_back(std::move(passages[i]));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Passage& a, const Passage& c) { return a.score > c.score; });
  if (kept.size() > k) kept.resize(k);
  return kept;
}

}  // namespace agent
