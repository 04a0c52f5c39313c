// The models on this computer that local requests run on, as the engine runner sees them.
//
// A LocalModel names one GGUF file (with its vision projector, when it has one) under the
// name that requests use. The runner asks `scanLocalModels` for the list at most every 30
// seconds; `ggufOf` reads a model's header once per file size, so that sizing an engine or
// listing models does not read the file again.
//
//   auto info = client::ggufOf(model);   // error for a file that is not GGUF
//   if (info && info->ContextLen > 0) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace client {

struct LocalModel {
  std::string Name{};    // what requests ask for
  std::string File{};    // the GGUF file
  int64_t Size = 0;      // bytes
  std::string Source{};  // where it was found; "ollama" for Ollama's own store
  std::string SHA256{};  // empty until hashed
  std::string MMProj{};  // the vision projector file, or empty
  std::string Engine{};  // empty for llama.cpp; "mlx" for the MLX engine
};

// The models found in the data folder and in Ollama's store, the first of each name
// winning. The model library is not part of this build yet, so it finds none; the
// runner's `Scan` replaces it where models are known.
std::vector<LocalModel> scanLocalModels(const std::string& dataDir, const std::string& ollamaDir);

// Ollama's model folder: $OLLAMA_MODELS when set and not empty, else ~/.ollama/models;
// empty when the home folder is unknown.
std::string defaultOllamaDir();

// The header facts the engines need.
struct ggufInfo {
  int64_t ContextLen = 0;  // trained context length in tokens; 0 when absent
  int64_t Pooling = -1;    // the pooling type an embedding model declares; -1 when none
};

// The header of the model's file, cached by path and size: a file read once at a size is
// not read again at that size, a broken one included.
base::Result<ggufInfo> ggufOf(const LocalModel& model);

}  // namespace client
