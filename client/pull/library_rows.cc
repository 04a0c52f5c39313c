// The built-in library's rows. None pins its file's SHA-256: each download is checked
// against the digest that Hugging Face (or its mirror) declares for the file, from the
// same origin, before the download starts.
#include "client/pull/library.h"

namespace client {
namespace {

// Builds the vision part of a row as an entry of its own, with no further projector and no
// description. The rows below pass the same repository here as in their own first field, which is
// what libEntry promises of MMProj, so a change of repository in a row has to be made in both
// places.
std::shared_ptr<const libEntry> projector(const char* repo, const char* file, int64_t size) {
  // The empty digest makes the projector follow the same rule as the main file: checkedDigest has
  // nothing pinned to fall back on, so the hub must declare one. The entry is const and shared, so
  // copies of a row point to one projector object.
  return std::make_shared<const libEntry>(libEntry{.Repo = repo, .File = file, .SHA256 = "", .Size = size});
}

}  // namespace

// The map is a function-local static, built on the first call, and the language makes that first
// construction happen once even when threads race for it. Later changes through the returned
// reference have no lock, so they must be finished before other threads read.
std::map<std::string, libEntry>& libraryModels() {
  // Fields are given by position: repository, file, digest, size, projector, description. The
  // first three are all strings, so swapping two still compiles. Keys must be lower case and
  // unique, since a map silently drops a repeated one. Sizes are exact byte counts: checkedDigest
  // refuses a file whose declared size differs from a positive one it is given. The sizes in the
  // descriptions are rounded decimal gigabytes and include the projector: for qwen2.5vl:3b,
  // 1929901056 + 844757728 = 2774658784 bytes, shown as 2.8 GB.
  static std::map<std::string, libEntry> rows = {
      {"qwen3:8b", {"Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "", 5027783488, nullptr, "通用聊天，带思考（约 5 GB）"}},
      {"qwen3:4b", {"unsloth/Qwen3-4B-Instruct-2507-GGUF", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "", 2497281120, nullptr, "通用聊天，快（约 2.5 GB）"}},
      {"qwen3:1.7b", {"Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", "", 1834426016, nullptr, "小电脑也能跑（约 1.8 GB）"}},
      {"qwen2.5:1.5b", {"Qwen/Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf", "", 1117320736, nullptr, "最小的聊天模型（约 1.1 GB）"}},
      {"qwen2.5-coder:7b", {"Qwen/Qwen2.5-Coder-7B-Instruct-GGUF", "qwen2.5-coder-7b-instruct-q4_k_m.gguf", "", 4683073536, nullptr, "写代码（约 4.7 GB）"}},
      {"qwen3:14b", {"Qwen/Qwen3-14B-GGUF", "Qwen3-14B-Q4_K_M.gguf", "", 9001752960, nullptr, "通用聊天，带思考，更聪明（约 9 GB，内存 16 GB 以上）"}},
      {"qwen3:32b", {"Qwen/Qwen3-32B-GGUF", "Qwen3-32B-Q4_K_M.gguf", "", 19762149024, nullptr, "通用聊天，带思考，大（约 20 GB，内存 32 GB 以上）"}},
      {"qwen3:30b-a3b", {"unsloth/Qwen3-30B-A3B-Instruct-2507-GGUF", "Qwen3-30B-A3B-Instruct-2507-Q4_K_M.gguf", "", 18556686752, nullptr, "通用聊天，大而快（MoE，约 19 GB，内存 32 GB 以上）"}},
      {"qwen3-coder:30b", {"unsloth/Qwen3-Coder-30B-A3B-Instruct-GGUF", "Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf", "", 18556689568, nullptr, "写代码，接编程工具（MoE，约 19 GB，内存 32 GB 以上）"}},
      {"qwen3-next:80b", {"unsloth/Qwen3-Next-80B-A3B-Instruct-GGUF", "Qwen3-Next-80B-A3B-Instruct-Q4_K_M.gguf", "", 48506100512, nullptr, "很大的通用模型（MoE，约 49 GB，内存 64 GB 以上）"}},
      {"deepseek-r1:8b", {"unsloth/DeepSeek-R1-0528-Qwen3-8B-GGUF", "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf", "", 5027785216, nullptr, "DeepSeek 推理，先想后答（约 5 GB）"}},
      {"gpt-oss:20b", {"ggml-org/gpt-oss-20b-GGUF", "gpt-oss-20b-MXFP4.gguf", "", 12109566624, nullptr, "OpenAI 开放模型，推理（约 12 GB，内存 16 GB 以上）"}},
      {"gpt-oss:120b", {"ggml-org/gpt-oss-120b-GGUF", "gpt-oss-120b-MXFP4.gguf", "", 63387346208, nullptr, "OpenAI 开放模型，很大（约 63 GB，内存 96 GB 以上）"}},
      {"llama3.2:3b", {"bartowski/Llama-3.2-3B-Instruct-GGUF", "Llama-3.2-3B-Instruct-Q4_K_M.gguf", "", 2019377696, nullptr, "Meta Llama，英文聊天，小（约 2 GB）"}},
      {"phi4:14b", {"microsoft/phi-4-gguf", "phi-4-Q8_0.gguf", "", 15580500160, nullptr, "微软 Phi-4，推理、数学（约 16 GB，内存 24 GB 以上）"}},
      {"qwen3-embedding:0.6b", {"Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf", "", 639150592, nullptr, "向量（知识库、检索），中文好（约 0.6 GB）"}},
      {"nomic-embed-text", {"nomic-ai/nomic-embed-text-v1.5-GGUF", "nomic-embed-text-v1.5.f16.gguf", "", 274290560, nullptr, "向量（英文常用，约 0.3 GB）"}},
      {"qwen2.5vl:3b", {"ggml-org/Qwen2.5-VL-3B-Instruct-GGUF", "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf", "", 1929901056, projector("ggml-org/Qwen2.5-VL-3B-Instruct-GGUF", "mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf", 844757728), "看图（约 2.8 GB，含视觉部分）"}},
      {"qwen3.6:27b", {"unsloth/Qwen3.6-27B-GGUF", "Qwen3.6-27B-Q4_K_M.gguf", "", 16817244384, projector("unsloth/Qwen3.6-27B-GGUF", "mmproj-F16.gguf", 927607360), "最新通义千问，聊天、看图（约 18 GB，内存 32 GB 以上）"}},
      {"qwen3.8:27b", {"unsloth/Qwen3.8-27B-GGUF", "Qwen3.8-27B-UD-Q4_K_M.gguf", "", 16564259744, projector("unsloth/Qwen3.8-27B-GGUF", "mmproj-F16.gguf", 927607488), "共享网络的主力模型，聊天、写代码、看图（约 17 GB，内存 32 GB 以上）"}},
      {"qwen3.6:35b-a3b", {"unsloth/Qwen3.6-35B-A3B-GGUF", "Qwen3.6-35B-A3B-UD-Q4_K_M.gguf", "", 22134528992, projector("unsloth/Qwen3.6-35B-A3B-GGUF", "mmproj-F16.gguf", 899283680), "最新通义千问，大而快，看图（MoE，约 23 GB，内存 32 GB 以上）"}},
      {"gemma3:4b", {"ggml-org/gemma-3-4b-it-GGUF", "gemma-3-4b-it-Q4_K_M.gguf", "", 2489757856, projector("ggml-org/gemma-3-4b-it-GGUF", "mmproj-model-f16.gguf", 851251104), "Google Gemma，聊天、看图（约 3.3 GB）"}},
      {"gemma3:12b", {"ggml-org/gemma-3-12b-it-GGUF", "gemma-3-12b-it-Q4_K_M.gguf", "", 7300574976, projector("ggml-org/gemma-3-12b-it-GGUF", "mmproj-model-f16.gguf", 854200224), "Google Gemma，聊天、看图（约 8 GB，内存 16 GB 以上）"}},
      {"gemma3:27b", {"ggml-org/gemma-3-27b-it-GGUF", "gemma-3-27b-it-Q4_K_M.gguf", "", 16546404736, projector("ggml-org/gemma-3-27b-it-GGUF", "mmproj-model-f16.gguf", 857739168), "Google Gemma，聊天、看图，大（约 17 GB，内存 32 GB 以上）"}},
      {"mistral-small3.2:24b", {"unsloth/Mistral-Small-3.2-24B-Instruct-2506-GGUF", "Mistral-Small-3.2-24B-Instruct-2506-Q4_K_M.gguf", "", 14333922848, projector("unsloth/Mistral-Small-3.2-24B-Instruct-2506-GGUF", "mmproj-F16.gguf", 878053568), "Mistral，聊天、看图（约 15 GB，内存 24 GB 以上）"}},
  };
  // Every call hands out the same map, so a replaced row is seen by all later callers. Adding a
  // row leaves references to the others valid.
  return rows;
}

}  // namespace client
