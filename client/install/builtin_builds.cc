// The built-in llama.cpp build table and the reference model, from the build settings:
// the release-download prefix, the download proxy (the mirror) and the published digests.
#include <fmt/format.h>

#include "client/install/install.h"

namespace client {
namespace {

asset release(std::string_view file, int64_t size, std::string_view sha) {
  const std::string url =
      fmt::format("{}/ggml-org/llama.cpp/releases/download/{}/{}", TEMBRA_RELEASE_DOWNLOADS, kBuiltinLlamaVersion, file);
  std::vector<std::string> mirrors;
  if (!std::string_view(TEMBRA_DOWNLOAD_PROXY).empty()) mirrors.push_back(TEMBRA_DOWNLOAD_PROXY + url);
  return asset{.URL = url, .SHA256 = std::string(sha), .Size = size, .Mirrors = mirrors};
}

}  // namespace

std::vector<std::pair<std::string, asset>>& builtinLlamaBuilds() {
  // Rows of other operating systems are kept as data; only "linux/..." is looked up here.
  static std::vector<std::pair<std::string, asset>> table = {
      {"windows/cuda", release("llama-b11439-bin-win-cuda-12.4-x64.zip", 264475545, "")},
      {"windows/cuda", release("cudart-llama-bin-win-cuda-12.4-x64.zip", 391443627, "")},
      {"windows/vulkan", release("llama-b11439-bin-win-vulkan-x64.zip", 33337552, "")},
      {"windows/cpu", release("llama-b11439-bin-win-cpu-x64.zip", 19399210, "")},
      {"linux/cuda", release("llama-b11439-bin-ubuntu-cuda-12.8-x64.tar.gz", 171643853, TEMBRA_LLAMA_SHA256_LINUX_CUDA)},
      {"linux/cuda",
       release("cudart-llama-b11439-bin-ubuntu-cuda-12.8-x64.tar.gz", 594377418, TEMBRA_LLAMA_SHA256_LINUX_CUDART)},
      {"linux/vulkan", release("llama-b11439-bin-ubuntu-vulkan-x64.tar.gz", 31636264, TEMBRA_LLAMA_SHA256_LINUX_VULKAN)},
      {"linux/cpu", release("llama-b11439-bin-ubuntu-x64.tar.gz", 17693567, TEMBRA_LLAMA_SHA256_LINUX_CPU)},
      {"darwin/metal", release("llama-b11439-bin-macos-arm64.tar.gz", 11970376, "")},
  };
  return table;
}

asset& refModelAsset() {
  static asset a = [] {
    const std::string path = fmt::format("/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/{}", kRefModelFile);
    return asset{.URL = TEMBRA_MODEL_HUB + path, .SHA256 = TEMBRA_REF_MODEL_SHA256, .Size = 1117320736,
                 .Mirrors = {TEMBRA_MODEL_HUB_MIRROR + path}};
  }();
  return a;
}

}  // namespace client
