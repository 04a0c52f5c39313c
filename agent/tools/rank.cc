#include "agent/tools/rank.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RANK_AVX2 1
#endif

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

// Adds the terms of the fields of `text` to `tf`, as memoryTermsAll counts them (the
// distinct terms of each field between spaces, tabs and line feeds), and gives their
// number. An ASCII field is split here in one pass, without building a string for each of
// its words; a field with a character beyond ASCII goes to memoryTerms whole.
size_t countFields(std::string_view text, const std::vector<std::string>& query, int* tf) {
  // Scratch kept by each thread, for the thousands of passages it counts.
  thread_local std::vector<std::string_view> words;  // the distinct words of the field so far
  thread_local std::vector<size_t> hits;             // the query terms among them
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t length = 0;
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

// A block of 64 bytes of text as bit masks, bit i for byte i: the bytes of words, the
// starts of words, and the starts that may begin a query term (its first two letters, when
// folded to lower case).
struct block {
  uint64_t word, starts, first;
};

// The most openings of query terms compared at once; with more, every word is compared.
constexpr size_t kMaxFirsts = 8;

// The first two letters of the query terms (ASCII lower-case letters and digits), the second
// 0 for a term of one letter. A start is compared with the terms only where both letters
// stand: on the first letter alone, most of the words compared were no term, and the
// branches that took them were a large part of the count.
struct firstLetters {
  size_t n = 0;
  char letter[kMaxFirsts], second[kMaxFirsts];
#if defined(__SSE2__)
  __m128i wide[kMaxFirsts], wideSecond[kMaxFirsts];  // each letter in all 16 bytes
#endif
  bool has(char c, char d) const {
    for (size_t i = 0; i < n; ++i) {
      if (letter[i] == c && second[i] == d) return true;
    }
    return false;
  }
  void add(char c, char d) {
    letter[n] = c;
    second[n] = d;
#if defined(__SSE2__)
    wide[n] = _mm_set1_epi8(c);
    wideSecond[n] = _mm_set1_epi8(d);
#endif
    ++n;
  }
  // The bytes that may open a term, from the bytes that fold to each first letter and to
  // each second one: a first letter followed by its second, or in the block's last byte,
  // whose next byte is in the block after.
  uint64_t openings(const uint64_t* firsts, const uint64_t* seconds) const {
    uint64_t out = 0;
    for (size_t i = 0; i < n; ++i) {
      out |= firsts[i] & (second[i] == 0 ? ~uint64_t(0) : (seconds[i] >> 1) | (uint64_t(1) << 63));
    }
    return out;
  }
};

// The word, field and high bytes of 64 bytes, and the word bytes among them that may open
// a term.
struct classes {
  uint64_t word, field, high, first;
};

// Inlined where the blocks are walked, so the constants stay in registers from one block to
// the next: a call for each block was a third of the count.
#if defined(__SSE2__)
[[gnu::always_inline]] inline classes classify(const unsigned char* p, const firstLetters& f) {
  classes c{0, 0, 0, 0};
  uint64_t firsts[kMaxFirsts] = {}, seconds[kMaxFirsts] = {};
  const __m128i fold = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Signed compares: bytes beyond ASCII are negative, so no range takes them.
    const __m128i l = _mm_or_si128(x, fold);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(l, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(l, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i field = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))),
                                       _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')));
    const int at = 16 * k;
    for (size_t i = 0; i < f.n; ++i) {
      firsts[i] |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(l, f.wide[i])))) << at;
      seconds[i] |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(l, f.wideSecond[i])))) << at;
    }
    c.word |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_or_si128(letter, digit)))) << at;
    c.field |= uint64_t(uint32_t(_mm_movemask_epi8(field))) << at;
    c.high |= uint64_t(uint32_t(_mm_movemask_epi8(x))) << at;
  }
  c.first = f.openings(firsts, seconds) & c.word;
  return c;
}
#else
[[gnu::always_inline]] inline classes classify(const unsigned char* p, const firstLetters& f) {
  classes c{0, 0, 0, 0};
  uint64_t firsts[kMaxFirsts] = {}, seconds[kMaxFirsts] = {};
  for (size_t i = 0; i < 64; ++i) {
    const uint8_t k = kClass[p[i]];
    c.word |= uint64_t(k == kWord) << i;
    c.field |= uint64_t(k == kField) << i;
    c.high |= uint64_t(k == kHigh) << i;
    const char l = char(p[i] | 0x20);
    for (size_t t = 0; t < f.n; ++t) {
      firsts[t] |= uint64_t(l == f.letter[t]) << i;
      seconds[t] |= uint64_t(l == f.second[t]) << i;
    }
  }
  c.first = f.openings(firsts, seconds) & c.word;
  return c;
}
#endif

#if defined(RANK_AVX2)
// classify over `count` whole blocks, 32 bytes to an instruction, on a processor that has
// them (the build's baseline has only 16): the classing is most of the count, and the
// search counts every byte of every document. Each byte is compared with a term's second
// letter from a second load one byte on, so one mask holds the openings of all terms; the
// byte after the last block must be there to be read.
[[gnu::target("avx2")]] void classifyWide(const unsigned char* p, size_t count, const firstLetters& f, classes* out) {
  __m256i letters[kMaxFirsts], seconds[kMaxFirsts];
  for (size_t i = 0; i < f.n; ++i) {
    letters[i] = _mm256_set1_epi8(f.letter[i]);
    seconds[i] = _mm256_set1_epi8(f.second[i]);
  }
  const __m256i fold = _mm256_set1_epi8(0x20), belowA = _mm256_set1_epi8('a' - 1), aboveZ = _mm256_set1_epi8('z' + 1);
  const __m256i below0 = _mm256_set1_epi8('0' - 1), above9 = _mm256_set1_epi8('9' + 1);
  const __m256i space = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t'), feed = _mm256_set1_epi8('\n');
  for (size_t k = 0; k < count; ++k) {
    classes c{0, 0, 0, 0};
    for (int h = 0; h < 2; ++h) {
      const unsigned char* at32 = p + 64 * k + 32 * size_t(h);
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at32));
      const __m256i after = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at32 + 1)), fold);
      // Signed compares, as in classify: bytes beyond ASCII are negative.
      const __m256i l = _mm256_or_si256(x, fold);
      const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(l, belowA), _mm256_cmpgt_epi8(aboveZ, l));
      const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(x, below0), _mm256_cmpgt_epi8(above9, x));
      const __m256i field = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, space), _mm256_cmpeq_epi8(x, tab)),
                                            _mm256_cmpeq_epi8(x, feed));
      __m256i open = _mm256_setzero_si256();
      for (size_t i = 0; i < f.n; ++i) {
        const __m256i first = _mm256_cmpeq_epi8(l, letters[i]);
        open = _mm256_or_si256(open, f.second[i] == 0 ? first : _mm256_and_si256(first, _mm256_cmpeq_epi8(after, seconds[i])));
      }
      const int shift = 32 * h;
      c.word |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_or_si256(letter, digit)))) << shift;
      c.field |= uint64_t(uint32_t(_mm256_movemask_epi8(field))) << shift;
      c.high |= uint64_t(uint32_t(_mm256_movemask_epi8(x))) << shift;
      c.first |= uint64_t(uint32_t(_mm256_movemask_epi8(open))) << shift;
    }
    c.first &= c.word;
    out[k] = c;
  }
}

// Asked once, early: the library's own look at the processor may not have run yet then.
const bool kWide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The classes of the blocks of the `n` bytes from `p`, the last one filled out with spaces,
// which end a field as the end of the text does.
void classifyAll(const unsigned char* p, size_t n, const firstLetters& f, classes* out) {
  const size_t whole = n / 64;
  size_t k = 0;
#if defined(RANK_AVX2)
  if (kWide) {
    k = n == 0 ? 0 : (n - 1) / 64;  // the blocks with a byte after them
    classifyWide(p, k, f, out);
  }
#endif
  for (; k < whole; ++k) out[k] = classify(p + 64 * k, f);
  if (n % 64 != 0) {
    unsigned char tail[64];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, p + 64 * whole, n % 64);
    out[whole] = classify(tail, f);
  }
}

// Set bits, without the library call that std::popcount is on a processor baseline with
// no instruction for it.
int bitCount(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return int((x * 0x0101010101010101ULL) >> 56);
}

}  // namespace

struct termCounter::prepared {
  std::vector<size_t> ascii;  // the query terms an ASCII word can be: lower-case letters and digits
  firstLetters firsts;
  bool everyWord = false;
  uint64_t sizes = 0;  // bit n: a term n bytes long (63: one of 63 or more)
  // Scratch for the texts counted, kept from one to the next.
  std::vector<block> blocks;
  std::vector<std::pair<size_t, size_t>> others;  // fields for countFields
  std::vector<classes> classed;
};

termCounter::termCounter(const std::vector<std::string>& query) : query_(query), p_(std::make_unique<prepared>()) {
  prepared& pr = *p_;
  for (size_t q = 0; q < query.size(); ++q) {
    const std::string& t = query[q];
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
      continue;
    }
    pr.ascii.push_back(q);
    pr.sizes |= uint64_t(1) << std::min<size_t>(t.size(), 63);
    const char second = t.size() > 1 ? t[1] : 0;
    if (pr.firsts.has(t[0], second)) continue;
    if (pr.firsts.n == kMaxFirsts) {
      pr.everyWord = true;
    } else {
      pr.firsts.add(t[0], second);
    }
  }
  if (pr.everyWord) pr.firsts.n = 0;
}

termCounter::~termCounter() = default;

// The common field is one ASCII word, maybe with punctuation around it: such fields are
// counted 64 bytes at a time from bit masks, a field adding one term, and a word compared
// with the query only where it begins with a term's first two letters and has a term's
// length.
// Any other field (two words or more, or a character beyond ASCII) goes through
// countFields whole. The documents of a search hold millions of words: this count was a
// third of a search's time.
size_t termCounter::count(std::string_view text, int* tf) {
  const std::vector<std::string>& query = query_;
  std::fill(tf, tf + query.size(), 0);
  const std::vector<size_t>& ascii = p_->ascii;
  const firstLetters& firsts = p_->firsts;
  const bool everyWord = p_->everyWord;
  const uint64_t sizes = p_->sizes;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::vector<block>& blocks = p_->blocks;
  std::vector<std::pair<size_t, size_t>>& others = p_->others;
  std::vector<classes>& classed = p_->classed;
  blocks.resize((n + 63) / 64);
  classed.resize(blocks.size());
  classifyAll(p, n, firsts, classed.data());
  others.clear();
  uint64_t wordBefore = 0, loneBefore = 0;  // the last byte of the block before
  size_t othersEnd = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const size_t at = 64 * k;
    const classes c = classed[k];
    const uint64_t starts = c.word & ~((c.word << 1) | wordBefore);
    // Neither word nor field: punctuation, controls, bytes beyond ASCII. A word that starts
    // right after one may be a field's second word.
    const uint64_t lone = ~(c.word | c.field);
    uint64_t odd = c.high | (starts & ((lone << 1) | loneBefore));
    wordBefore = c.word >> 63;
    loneBefore = lone >> 63;
    blocks[k] = {c.word, starts, everyWord ? starts : c.first & starts};
    for (; odd != 0; odd &= odd - 1) {
      const size_t i = at + size_t(std::countr_zero(odd));
      if (i < othersEnd) continue;
      size_t from = i, to = i;
      while (from > 0 && kClass[p[from - 1]] != kField) --from;
      while (to < n && kClass[p[to]] != kField) ++to;
      others.emplace_back(from, to);
      othersEnd = to;
    }
  }
  size_t length = 0;
  for (const auto& [from, to] : others) {
    for (size_t k = from / 64; k * 64 < to; ++k) {
      const size_t lo = std::max(from, k * 64) - k * 64, hi = std::min(to, k * 64 + 64) - k * 64;
      const uint64_t span = (hi - lo == 64 ? ~uint64_t(0) : ((uint64_t(1) << (hi - lo)) - 1)) << lo;
      blocks[k].starts &= ~span;
      blocks[k].first &= ~span;
    }
    length += countFields(text.substr(from, to - from), query, tf);
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    length += size_t(bitCount(blocks[k].starts));
    for (uint64_t first = blocks[k].first; first != 0; first &= first - 1) {
      // The word's length from the masks, so that only a term of its length is compared.
      const int bit = std::countr_zero(first);
      size_t size = size_t(std::countr_one(blocks[k].word >> bit));
      for (size_t next = k + 1; bit + size == 64 * (next - k) && next < blocks.size(); ++next) {
        size += size_t(std::countr_one(blocks[next].word));
      }
      if ((sizes >> std::min<size_t>(size, 63) & 1) == 0) continue;
      const std::string_view word = text.substr(64 * k + size_t(bit), size);
      for (size_t q : ascii) tf[q] += sameFolded(word, query[q]);
    }
  }
  return length;
}

size_t countTerms(std::string_view text, const std::vector<std::string>& query, int* tf) {
  return termCounter(query).count(text, tf);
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
  termCounter counter(query);
  for (size_t i = 0; i < passages.size(); ++i) {
    lengths[i] = counter.count(passages[i].text, tf.data() + i * terms);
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
