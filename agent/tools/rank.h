// BM25 ranking of text passages against query terms, for the history tool and the
// document search.
#pragma once

#include <string>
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

}  // namespace agent
