// The meaning ranking of the document search: the query and the passages become vectors
// through the task's embedder, passages are ordered by cosine similarity to the query, and
// the word and meaning rankings are merged by reciprocal-rank fusion.
//
//   auto byMeaningList = byMeaning(ctx, embedder, cache, "quarterly revenue", passages);
//   auto shown = fuse(byWords, byMeaningList, 6);
//
// Vectors are cached by the SHA-256 of the whole text for the runner's life, so a later
// search in the same task embeds only passages it has not seen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/task/services.h"
#include "agent/tools/rank.h"
#include "base/context.h"

namespace agent {

// The runner's embeddings, by the 32-byte SHA-256 digest of each text.
using embedCache = std::unordered_map<std::string, std::vector<float>>;

inline constexpr size_t kMeaningMaxPassages = 3000;
inline constexpr size_t kEmbedBatch = 64;
inline constexpr size_t kEmbedChars = 2000;
inline constexpr int kFusionK = 60;

// `s` cut to its first `n` code points and "…" when longer.
std::string cutChars(std::string_view s, size_t n);

// One vector per text, from the cache or the embedder; nothing when any request fails
// (the vectors of the batches that came back stay cached).
std::optional<std::vector<std::vector<float>>> vectors(const base::Context& ctx, Embedder& embed, embedCache& cache,
                                                       const std::vector<std::string>& texts);
// 0 for vectors of different or no length and for a zero vector.
double cosine(const std::vector<float>& a, const std::vector<float>& b);
// The first 3000 passages ordered by similarity to `query`, best first, ties in walk
// order; empty without an embedder or when embedding fails.
std::vector<Passage> byMeaning(const base::Context& ctx, Embedder* embed, embedCache& cache, std::string_view query,
                               const std::vector<Passage>& passages);
// Reciprocal-rank fusion of two rankings of the same passages (a passage is known by its
// file and first line), at most `limit` of them.
std::vector<Passage> fuse(const std::vector<Passage>& words, const std::vector<Passage>& meaning, size_t limit);

// The same for callers that keep passage texts elsewhere. meaningOrder gives the positions
// in `texts` (the first 3000 are considered) by similarity to `query`, as byMeaning orders
// passages; fuseRanks fuses two rankings of passages known by number.
std::vector<size_t> meaningOrder(const base::Context& ctx, Embedder* embed, embedCache& cache, std::string_view query,
                                 const std::vector<std::string_view>& texts);
std::vector<size_t> fuseRanks(const std::vector<size_t>& words, const std::vector<size_t>& meaning, size_t limit);

}  // namespace agent
