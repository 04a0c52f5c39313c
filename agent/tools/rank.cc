#include "agent/tools/rank.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "agent/tools/memory.h"

namespace agent {

std::vector<Passage> rankPassages(std::vector<Passage> passages, const std::vector<std::string>& query, size_t k) {
  constexpr double k1 = 1.2, b = 0.75;
  const double N = double(passages.size());
  std::vector<std::map<std::string, int>> freq(passages.size());
  double total = 0;
  for (size_t i = 0; i < passages.size(); ++i) {
    auto& p = passages[i];
    p.terms = memoryTermsAll(p.text);
    p.length = p.terms.size();
    total += double(p.length);
    for (const auto& t : p.terms) ++freq[i][t];
  }
  const double avg = passages.empty() ? 1 : std::max(1.0, total / N);
  std::map<std::string, double> idf;
  for (const auto& q : query) {
    double n = 0;
    for (const auto& f : freq) n += f.contains(q) ? 1 : 0;
    idf[q] = std::log(1 + (N - n + 0.5) / (n + 0.5));
  }
  std::vector<Passage> kept;
  for (size_t i = 0; i < passages.size(); ++i) {
    double score = 0;
    for (const auto& q : query) {
      auto it = freq[i].find(q);
      if (it == freq[i].end()) continue;
      double tf = it->second;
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
