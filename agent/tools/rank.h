// BM25 ranking of text passages against query terms, for the history tool and the
// document search.
#pragma once

#include <memory>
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
// countTerms for many texts and one query, which it works out once, with scratch kept from
// one text to the next: a search counts tens of thousands of passages of a few hundred
// bytes against the same query. The query must outlive the counter; a counter is for one
// thread.
class termCounter {
 public:
  explicit termCounter(const std::vector<std::string>& query);
  ~termCounter();
  termCounter(const termCounter&) = delete;
  termCounter& operator=(const termCounter&) = delete;
  size_t count(std::string_view text, int* tf);

 private:
  struct prepared;
  const std::vector<std::string>& query_;
  std::unique_ptr<prepared> p_;
};
struct Ranked {
  size_t index;  // into the counted passages
  double score;
};
// BM25 over counted passages, passage i having lengths[i] terms and tf[i * terms + q]
// occurrences of query term q: the same order and scores as rankPassages.
std::vector<Ranked> rankCounted(const std::vector<size_t>& lengths, const std::vector<int>& tf, size_t terms,
                                size_t k);

}  // namespace agent
