// A model version as the planner sees it: the few numbers about a GGUF file that decide its
// memory need and speed, made from the header's metadata, the file's name and its size.
//
//   fit::Model m = fit::FromMeta(sizeBytes, "Qwen3-8B-Q4_K_M.gguf", meta);
//   m.Name = "qwen3:8b";  // the caller names the version
//   double score = m.capability();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fit/gguf.h"
#include "fit/quant.h"

namespace fit {

struct Model {
  std::string Name{};  // display name; set by the caller
  std::string File{};
  int64_t SizeBytes = 0;
  int64_t MmprojB = 0;  // multimodal projector loaded with the model; 0 when none
  fit::Quant Quant{};
  std::string Arch{};
  int64_t Layers = 0;
  int64_t KVHeads = 0;
  int64_t HeadDim = 0;
  int64_t CtxMax = 0;   // 0 means unknown
  int64_t Experts = 0;  // 0 or 1 means a dense model
  int64_t Active = 0;   // experts used per token
  int64_t AttnLayers = 0;  // layers with a key/value cache in a hybrid model; 0 means all
  int64_t KeyDim = 0;      // 0 means HeadDim
  int64_t ValDim = 0;      // 0 means the key length
  int64_t SSMStateB = 0;   // recurrent state of one sequence
  int64_t HostB = 0;       // weights that stay in system memory (the token embeddings)
  double ParamsB = 0;      // billions; 0 means derive them from the size
  double ActiveB = 0;      // billions active per token; 0 means derive them from the experts
  bool Tools = false;      // the chat template speaks of tools

  // Parameters in billions.
  double params() const;
  // The name under which plans report the version.
  const std::string& label() const;
  // How capable the model is from its parameter count (1B scores 1.5, 8B about 2.40).
  double capability() const;
};

Model FromMeta(int64_t sizeBytes, std::string_view fileName, const Meta& meta);

}  // namespace fit
