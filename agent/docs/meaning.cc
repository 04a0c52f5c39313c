#include "agent/docs/meaning.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/crypto/hash.h"
#include "base/strings.h"

namespace agent {
std::string cutChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) return std::string(s.substr(0, i)) + "…";
  }
  return std::string(s);
}

std::optional<std::vector<std::vector<float>>> vectors(const base::Context& ctx, Embedder& embed, embedCache& cache,
                                                       const std::vector<std::string>& texts) {
  std::vector<std::string> keys;
  std::vector<size_t> missing;
  keys.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    keys.push_back(base::crypto::SHA256(texts[i]));
    if (!cache.contains(keys.back())) missing.push_back(i);
  }
  for (size_t at = 0; at < missing.size(); at += kEmbedBatch) {
    const size_t n = std::min(kEmbedBatch, missing.size() - at);
    std::vector<std::string> batch;
    batch.reserve(n);
    for (size_t k = 0; k < n; ++k) batch.push_back(cutChars(texts[missing[at + k]], kEmbedChars));
    auto got = embed.Embed(ctx, batch);
    if (!got || got->size() != n) return std::nullopt;
    // Kept under the whole text's digest, so the same long passage is found again.
    for (size_t k = 0; k < n; ++k) cache[keys[missing[at + k]]] = std::move((*got)[k]);
  }
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& key : keys) out.push_back(cache[key]);
  return out;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  if (na == 0 || nb == 0) return 0;
  return dot / std::sqrt(na * nb);
}

std::vector<Passage> byMeaning(const base::Context& ctx, Embedder* embed, embedCache& cache, std::string_view query,
                               const std::vector<Passage>& passages) {
  if (!embed || passages.empty()) return {};
  const size_t n = std::min(kMeaningMaxPassages, passages.size());
  std::vector<std::string> texts;
  texts.reserve(n + 1);
  texts.emplace_back(query);
  for (size_t i = 0; i < n; ++i) texts.push_back(passages[i].text);
  auto vecs = vectors(ctx, *embed, cache, texts);
  if (!vecs) return {};
  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(n);
  for (size_t i = 0; i < n; ++i) scored.emplace_back(cosine((*vecs)[0], (*vecs)[i + 1]), i);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Passage> out;
  out.reserve(n);
  for (const auto& [score, i] : scored) out.push_back(passages[i]);
  return out;
}

std::vector<Passage> fuse(const std::vector<Passage>& words, const std::vector<Passage>& meaning, size_t limit) {
  std::map<std::pair<std::string, int>, size_t> where;  // a passage's place in `all`
  std::vector<const Passage*> all;
  std::vector<double> score;
  for (const auto* ranking : {&words, &meaning}) {
    for (size_t k = 0; k < ranking->size(); ++k) {
      const Passage& p = (*ranking)[k];
      auto [it, fresh] = where.try_emplace({p.file, p.line}, all.size());
      if (fresh) {
        all.push_back(&p);
        score.push_back(0);
      }
      score[it->second] += 1.0 / double(k + 1 + kFusionK);
    }
  }
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
  if (order.size() > limit) order.resize(limit);
  std::vector<Passage> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(*all[i]);
  return out;
}

}  // namespace agent
