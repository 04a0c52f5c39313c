#include "agent/docs/meaning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpus.h"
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

namespace {

// Each text's digest and its cached vector, null where the cache has none. A search
// hands over thousands of passages, some MiB of text: digested and looked up one after
// the other they took most of a cache hit's time, so they are split among a few threads,
// which only read the cache.
struct looked {
  std::vector<std::string> keys;
  std::vector<const std::vector<float>*> found;
};

looked lookUp(const embedCache& cache, const std::vector<std::string_view>& texts) {
  constexpr size_t kPerThread = 256;  // fewer texts are not worth a thread
  looked out{std::vector<std::string>(texts.size()), std::vector<const std::vector<float>*>(texts.size())};
  const size_t threads = std::max<size_t>(1, std::min<size_t>({16, base::UsableCPUs(), texts.size() / kPerThread}));
  // Thread k takes the k-th run of texts.
  auto part = [&](size_t k) {
    const size_t from = texts.size() * k / threads, to = texts.size() * (k + 1) / threads;
    for (size_t i = from; i < to; ++i) {
      out.keys[i] = base::crypto::SHA256(texts[i]);
      const auto it = cache.find(out.keys[i]);
      out.found[i] = it == cache.end() ? nullptr : &it->second;
    }
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < threads; ++k) helpers.emplace_back(part, k);
  part(0);
  for (auto& t : helpers) t.join();
  return out;
}

// The cached vector of every text, embedding those the cache lacks; nothing when any
// request fails. The pointers stay good while the cache is not erased from.
std::optional<std::vector<const std::vector<float>*>> cachedVectors(const base::Context& ctx, Embedder& embed,
                                                                    embedCache& cache,
                                                                    const std::vector<std::string_view>& texts) {
  looked l = lookUp(cache, texts);
  std::vector<size_t> missing;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!l.found[i]) missing.push_back(i);
  }
  for (size_t at = 0; at < missing.size(); at += kEmbedBatch) {
    const size_t n = std::min(kEmbedBatch, missing.size() - at);
    std::vector<std::string> batch;
    batch.reserve(n);
    for (size_t k = 0; k < n; ++k) batch.push_back(cutChars(texts[missing[at + k]], kEmbedChars));
    auto got = embed.Embed(ctx, batch);
    if (!got || got->size() != n) return std::nullopt;
    // Kept under the whole text's digest, so the same long passage is found again. A text
    // that is there twice is embedded twice and kept once.
    for (size_t k = 0; k < n; ++k) cache[l.keys[missing[at + k]]] = std::move((*got)[k]);
  }
  // Elements of an unordered map stay where they are when others are added.
  for (size_t i : missing) l.found[i] = &cache[l.keys[i]];
  return std::move(l.found);
}

}  // namespace

std::optional<std::vector<std::vector<float>>> vectors(const base::Context& ctx, Embedder& embed, embedCache& cache,
                                                       const std::vector<std::string>& texts) {
  auto got = cachedVectors(ctx, embed, cache, std::vector<std::string_view>(texts.begin(), texts.end()));
  if (!got) return std::nullopt;
  std::vector<std::vector<float>> out;
  out.reserve(got->size());
  for (const auto* v : *got) out.push_back(*v);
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

std::vector<size_t> meaningOrder(const base::Context& ctx, Embedder* embed, embedCache& cache, std::string_view query,
                                 const std::vector<std::string_view>& texts) {
  if (!embed || texts.empty()) return {};
  const size_t n = std::min(kMeaningMaxPassages, texts.size());
  std::vector<std::string_view> asked;
  asked.reserve(n + 1);
  asked.push_back(query);
  asked.insert(asked.end(), texts.begin(), texts.begin() + std::ptrdiff_t(n));
  auto vecs = cachedVectors(ctx, *embed, cache, asked);
  if (!vecs) return {};
  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(n);
  for (size_t i = 0; i < n; ++i) scored.emplace_back(cosine(*(*vecs)[0], *(*vecs)[i + 1]), i);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<size_t> out;
  out.reserve(n);
  for (const auto& [score, i] : scored) out.push_back(i);
  return out;
}

std::vector<Passage> byMeaning(const base::Context& ctx, Embedder* embed, embedCache& cache, std::string_view query,
                               const std::vector<Passage>& passages) {
  std::vector<std::string_view> texts;
  texts.reserve(std::min(kMeaningMaxPassages, passages.size()));
  for (size_t i = 0; i < passages.size() && i < kMeaningMaxPassages; ++i) texts.push_back(passages[i].text);
  std::vector<Passage> out;
  for (size_t i : meaningOrder(ctx, embed, cache, query, texts)) out.push_back(passages[i]);
  return out;
}

std::vector<size_t> fuseRanks(const std::vector<size_t>& words, const std::vector<size_t>& meaning, size_t limit) {
  size_t ids = 0;
  for (const auto* ranking : {&words, &meaning}) {
    for (size_t id : *ranking) ids = std::max(ids, id + 1);
  }
  std::vector<size_t> where(ids, SIZE_MAX);  // a passage's place in `all`
  std::vector<size_t> all;
  std::vector<double> score;
  for (const auto* ranking : {&words, &meaning}) {
    for (size_t k = 0; k < ranking->size(); ++k) {
      size_t& at = where[(*ranking)[k]];
      if (at == SIZE_MAX) {
        at = all.size();
        all.push_back((*ranking)[k]);
        score.push_back(0);
      }
      score[at] += 1.0 / double(k + 1 + kFusionK);
    }
  }
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
  if (order.size() > limit) order.resize(limit);
  std::vector<size_t> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(all[i]);
  return out;
}

std::vector<Passage> fuse(const std::vector<Passage>& words, const std::vector<Passage>& meaning, size_t limit) {
  // A passage is known by its file and first line; its number is its first appearance.
  std::map<std::pair<std::string_view, int>, size_t> ids;
  std::vector<const Passage*> first;
  auto numbered = [&](const std::vector<Passage>& ranking) {
    std::vector<size_t> out;
    out.reserve(ranking.size());
    for (const Passage& p : ranking) {
      auto [it, fresh] = ids.try_emplace({p.file, p.line}, first.size());
      if (fresh) first.push_back(&p);
      out.push_back(it->second);
    }
    return out;
  };
  const std::vector<size_t> w = numbered(words), m = numbered(meaning);
  std::vector<Passage> out;
  for (size_t id : fuseRanks(w, m, limit)) out.push_back(*first[id]);
  return out;
}

}  // namespace agent
