#include "agent/tools/rank.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "agent/tools/memory.h"

namespace agent {

namespace {

// What a byte is to the ASCII split: part of a word (ASCII letters and digits are its only
// word characters), the end of a field (space, tab, line feed), another ASCII character
// (between words), or a byte of a character beyond ASCII, which sends its whole field to
// memoryTerms.
enum : uint8_t { kWord, kField, kOther, kHigh };
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    t[c] = c >= 0x80 ? kHigh : word ? kWord : (c == ' ' || c == '\t' || c == '\n') ? kField : kOther;
  }
  return t;
}();

// Where the run of ASCII letters and digits from `i` ends, eight bytes at a time while they
// are all ASCII: the scan through every word of every passage is most of a search's ranking.
size_t wordEnd(const unsigned char* p, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kTops = 0x8080808080808080ULL;
  // The top bit of each byte of x (all below 0x80, so no sum carries into the next byte)
  // set when it lies in [lo, hi].
  auto within = [](uint64_t x, uint64_t lo, uint64_t hi) { return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x7F - hi)); };
  while (i + 8 <= n) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    if (v & kTops) break;
    const uint64_t word = (within(v | (kOnes * 0x20), 'a', 'z') | within(v, '0', '9')) & kTops;
    const uint64_t other = ~word & kTops;
    if (other == 0) {
      i += 8;
      continue;
    }
    return i + size_t(std::countr_zero(other)) / 8;  // bytes are in memory order: little-endian
  }
  while (i < n && kClass[p[i]] == kWord) ++i;
  return i;
}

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

}  // namespace

// Terms are counted as memoryTermsAll counts them (the distinct terms of each field between
// spaces, tabs and line feeds). An ASCII field is split here in one pass, without building
// a string for each of its words: the documents of a search hold millions of words, and the
// general path (Unicode classes through ICU, a set per field) cost most of a search's time.
size_t countTerms(std::string_view text, const std::vector<std::string>& query, int* tf) {
  // Scratch kept by each thread, for the thousands of passages it counts.
  thread_local std::vector<std::string_view> words;  // the distinct words of the field so far
  thread_local std::vector<size_t> hits;             // the query terms among them
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t length = 0;
  std::fill(tf, tf + query.size(), 0);
  for (size_t i = 0; i < n;) {
    if (kClass[p[i]] == kField) {
      ++i;
      continue;
    }
    const size_t start = i;
    words.clear();
    hits.clear();
    bool high = false;
    while (i < n) {
      const uint8_t c = kClass[p[i]];
      if (c == kField) break;
      if (c == kHigh) {
        high = true;
        while (i < n && kClass[p[i]] != kField) ++i;
        break;
      }
      if (c == kOther) {
        ++i;
        continue;
      }
      const size_t w = i;
      i = wordEnd(p, i, n);
      const std::string_view word = text.substr(w, i - w);
      if (std::any_of(words.begin(), words.end(), [&](std::string_view o) { return sameCaseless(o, word); })) continue;
      words.push_back(word);
      for (size_t q = 0; q < query.size(); ++q) {
        if (sameFolded(word, query[q])) hits.push_back(q);
      }
    }
    if (high) {
      for (const std::string& t : memoryTerms(text.substr(start, i - start))) {
        ++length;
        for (size_t q = 0; q < query.size(); ++q) tf[q] += query[q] == t;
      }
      continue;
    }
    length += words.size();
    for (size_t q : hits) ++tf[q];
  }
  return length;
}

std::vector<Ranked> rankCounted(const std::vector<size_t>& lengths, const std::vector<int>& tf, size_t terms,
                                size_t k) {
  constexpr double k1 = 1.2, b = 0.75;
  const size_t n = lengths.size();
  const double N = double(n);
  std::vector<double> has(terms, 0);  // passages holding each query term
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    total += double(lengths[i]);
    for (size_t q = 0; q < terms; ++q) has[q] += tf[i * terms + q] > 0;
  }
  const double avg = n == 0 ? 1 : std::max(1.0, total / N);
  std::vector<double> idf(terms);
  for (size_t q = 0; q < terms; ++q) idf[q] = std::log(1 + (N - has[q] + 0.5) / (has[q] + 0.5));
  std::vector<Ranked> kept;
  for (size_t i = 0; i < n; ++i) {
    double score = 0;
    for (size_t q = 0; q < terms; ++q) {
      const int f = tf[i * terms + q];
      if (f == 0) continue;
      const double t = f;
      score += idf[q] * t * (k1 + 1) / (t + k1 * (1 - b + b * double(lengths[i]) / avg));
    }
    if (score > 0) kept.push_back({i, score});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Ranked& a, const Ranked& c) { return a.score > c.score; });
  if (kept.size() > k) kept.resize(k);
  return kept;
}

std::vector<Passage> rankPassages(std::vector<Passage> passages, const std::vector<std::string>& query, size_t k) {
  const size_t terms = query.size();
  std::vector<size_t> lengths(passages.size());
  std::vector<int> tf(passages.size() * terms);
  for (size_t i = 0; i < passages.size(); ++i) {
    lengths[i] = countTerms(passages[i].text, query, tf.data() + i * terms);
    passages[i].length = lengths[i];
  }
  std::vector<Passage> kept;
  for (const Ranked& r : rankCounted(lengths, tf, terms, k)) {
    kept.push_back(std::move(passages[r.index]));
    kept.back().score = r.score;
  }
  return kept;
}

}  // namespace agent
