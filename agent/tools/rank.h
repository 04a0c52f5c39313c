// BM25 ranking of text passages against query terms, for the history tool and the
// document search.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct Passage {
  std::string file{};
  int line = 0;
  int end = 0;  // the last line, for passages that span several
  std::string text{};
  // Filled by the ranking: the passage's number of terms, and its score.
  size_t length = 0;
  double score = 0;
};

// The passages scoring above 0 against `query` (k1 1.2, b 0.75), best first, ties in input
// order, at most `k` of them.
std::vector<Passage> rankPassages(std::vector<Passage> passages, const std::vector<std::string>& query, size_t k);

// The two halves of rankPassages, for callers that keep their passages' texts elsewhere
// and count them on several threads. countTerms gives a text's number of terms and writes
// how often each query term is among them to tf[0..query.size()).
size_t countTerms(std::string_view text, const std::vector<std::string>& query, int* tf);
struct Ranked {
  size_t index;  // into the counted passages
  double score;
};
// BM25 over counted passages, passage i having lengths[i] terms and tf[i * terms + q]
// occurrences of query term q: the same order and scores as rankPassages.
std::vector<Ranked> rankCounted(const std::vector<size_t>& lengths, const std::vector<int>& tf, size_t terms,
                                size_t k);

}  // namespace agent
