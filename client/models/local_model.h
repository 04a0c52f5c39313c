// The models on this computer that local requests run on, as the engine runner sees them.
//
// A LocalModel names one GGUF file (with its vision projector, when it has one) under the
// name that requests use. The runner asks `scanLocalModels` for the list at most every 30
// seconds; the scan looks at file metadata only, so it stays cheap to repeat.
//
//   for (const auto& m : client::scanLocalModels(data, client::defaultOllamaDir())) ...
//
// Where models come from, first name winning: "models" of the data folder (what GPU
// sharing downloaded, source "duvra"), "ref" (the speed-test model, "benchmark"), the
// pulled models of "local-models/pulled.json" ("pulled") and Ollama's own store
// ("ollama"), which is read in place and never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace client {

struct LocalModel {
  std::string Name{};    // what requests ask for
  std::string File{};    // the GGUF file (a split model's first part); empty for an MLX model
  int64_t Size = 0;      // bytes
  std::string Source{};  // "duvra", "benchmark", "pulled" or "ollama"
  std::string SHA256{};  // empty until hashed
  std::string MMProj{};  // the vision projector file, or empty
  std::string Engine{};  // empty for llama.cpp; "mlx" for the MLX engine
};

// The record as the pages and the command line show it.
void to_json(nlohmann::ordered_json& j, const LocalModel& m);

// ASCII letters lower-cased, the rest as it is: the case rule of local model names.
std::string lowerASCII(std::string s);

// Whether two local model names are the same under that rule.
bool sameNameFold(std::string_view a, std::string_view b);

// Every model found, in the order above, without empty or repeated names.
std::vector<LocalModel> scanLocalModels(const std::string& dataDir, const std::string& ollamaDir);

// A file's model name: its base name without the last extension, lower-cased.
std::string localModelName(const std::string& path);

// Ollama's model folder: $OLLAMA_MODELS when set and not empty, else ~/.ollama/models;
// empty when the home folder is unknown.
std::string defaultOllamaDir();

// The models of Ollama's store at `ollamaDir`; none for the empty folder.
std::vector<LocalModel> ollamaModels(const std::string& ollamaDir);

}  // namespace client
