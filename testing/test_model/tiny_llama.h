// A tiny llama-architecture model with random weights, for tests and benchmarks that run
// the real llama.cpp programs: 2 blocks (by default) of width 64, 4 heads, all F32, about 0.5 MB. The
// same options give the same bytes on every run, so a catalog's SHA-256 of it stays stable.
//
// Its SPM vocabulary holds the control pieces, the 256 byte pieces and the words (with
// their prefixes, through which the tokenizer merges) of the bench sentence "The quick
// brown fox jumps over the lazy dog. ", so that sentence encodes to word pieces.
//
//   std::string bytes = testmodel::TinyLlama({.ContextLength = 1024, .Seed = 7});
#pragma once

#include <cstdint>
#include <string>

namespace testmodel {

struct TinyLlamaOptions {
  uint32_t ContextLength = 2048;  // "llama.context_length", the trained length
  uint64_t Seed = 1;              // of the weights
  uint32_t Pooling = 0;           // "llama.pooling_type" when above 0 (1: mean), else not written
  uint32_t Blocks = 2;            // "llama.block_count": more, for a pipeline over several devices
};

inline constexpr int kEmbedding = 64;
inline constexpr int kBlocks = 2;
inline constexpr int kFeedForward = 128;
inline constexpr int kHeads = 4;

std::string TinyLlama(const TinyLlamaOptions& opt = {});

// The number of pieces in the vocabulary.
int TinyLlamaTokenCount();

}  // namespace testmodel
