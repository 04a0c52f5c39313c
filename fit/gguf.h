// Reader of GGUF model file headers (container versions 2 and 3, little-endian).
//
// ReadGGUF keeps the metadata that decides a model's memory need and speed and skips the
// rest without holding it; it never reads tensor data. Memory stays bounded whatever the
// file holds: at most 1048576 pairs, keys and text values of at most 4096 bytes and integer
// lists of at most 4096 elements are kept, and every limit is checked before anything is
// allocated. The caller opens the stream and bounds how many bytes it may deliver; a
// std::istream is read through its own stream buffer.
//
//   std::ifstream f(path, std::ios::binary);
//   base::Result<fit::Meta> meta = fit::ReadGGUF(f);
//   if (!meta) return meta.error().wrap(path);
//   fit::Model m = fit::FromMeta(size, fileName, *meta);
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace fit {

inline const base::Error& ErrNotGGUF = base::Sentinel("gguf: not a GGUF file");
inline const base::Error& ErrImplausible = base::Sentinel("gguf: a string or array is implausibly large");
// The stream ended inside the header.
inline const base::Error& ErrEndOfData = base::Sentinel("unexpected end of data");
// The stream failed for a reason of its own.
inline const base::Error& ErrReadFailed = base::Sentinel("read failed");

// A kept metadata value: text, integer, float, boolean or list of integers.
using MetaValue = std::variant<std::string, int64_t, double, bool, std::vector<int64_t>>;

// The metadata of one GGUF header. Architecture keys ("block_count" and the like) are read
// with the architecture's prefix ("llama.block_count").
struct Meta {
  std::string Arch{};       // "general.architecture"
  std::string Name{};       // "general.name"
  std::string SizeLabel{};  // "general.size_label"
  int64_t FileType = 0;   // "general.file_type"
  int64_t BlockCount = 0;
  int64_t EmbeddingLength = 0;
  int64_t HeadCount = 0;
  int64_t HeadCountKV = 0;  // HeadCount when absent or 0
  int64_t HeadDim = 0;      // KeyLength when given, else EmbeddingLength / HeadCount
  int64_t ContextLength = 0;
  int64_t ExpertCount = 0;
  int64_t ExpertUsedCount = 0;
  bool ChatTemplate = false;  // "tokenizer.chat_template" is present
  int64_t TokenCount = 0;     // length of "tokenizer.ggml.tokens"
  int64_t KeyLength = 0;      // HeadDim when absent or 0
  int64_t ValueLength = 0;    // KeyLength when absent or 0
  int64_t FullAttentionInterval = 0;
  int64_t NextNLayers = 0;
  int64_t SSMInnerSize = 0;
  int64_t SSMStateSize = 0;
  std::map<std::string, MetaValue> KV{};
};

// Reads the header from a stream positioned at the start of a GGUF file.
base::Result<Meta> ReadGGUF(std::istream& in);

}  // namespace fit
