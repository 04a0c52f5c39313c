// The facts of a local GGUF model file that the client needs without loading it, read
// from the header (the key/value pairs before the tensor data), and the names of the
// GGUF file types.
//
//   auto info = client::ggufOf(model);        // cached by path and size
//   if (info) show(info->Arch, client::ggufFileTypeName(info->FileType));
//
// The reader is bounded against a damaged or hostile header: at most 2^20 pairs, 2^24
// elements per array and 64 MiB per string, each checked before anything is allocated.
// Vocabularies and other "tokenizer." strings are read past, never kept.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>

#include "base/error.h"
#include "client/models/local_model.h"

namespace client {

struct ggufInfo {
  std::string Arch{};          // "general.architecture"
  std::string Name{};          // "general.name"
  std::string SizeLabel{};     // "general.size_label"
  int64_t FileType = -1;       // "general.file_type"; -1 when absent
  int64_t ContextLen = 0;      // trained context length in tokens; 0 when absent
  int64_t EmbeddingLen = 0;    // 0 when absent
  int64_t Pooling = -1;        // the pooling type an embedding model declares; -1 when none
  std::string ChatTemplate{};  // "tokenizer.chat_template"
};

// The header at the start of `in`. On an error nothing read so far is returned.
base::Result<ggufInfo> parseGGUF(std::istream& in);

// The header of the file at `path`, read through a 1 MiB buffer.
base::Result<ggufInfo> readGGUF(const std::string& path);

// The header of the model's file, cached by path and size: a file read once at a size is
// not read again at that size, a broken one included.
base::Result<ggufInfo> ggufOf(const LocalModel& model);

// GGUF file-type numbers and their quantisation names.
const std::map<int64_t, std::string>& ggufFileTypes();

// The quantisation name of a file type; empty for -1 and numbers without a name.
std::string ggufFileTypeName(int64_t fileType);

}  // namespace client
