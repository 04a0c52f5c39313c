// The built-in picture tables, from the build settings: the model hub and its mirrors, the
// release-download prefix, the download proxy and the published digests.
#include <fmt/format.h>

#include "client/helpers/local_image.h"

namespace client {
namespace {

// The kit's files come from a Chinese model hub first, then from the public Hugging Face
// mirror and Hugging Face itself.
imageFile kitFile(std::string flag, std::string name, int64_t size, std::string_view sha, std::string_view hubPath,
                  std::string_view mirrorPath) {
  return imageFile{.Flag = std::move(flag),
                   .Name = std::move(name),
                   .File = asset{.URL = fmt::format("{}{}", TEMBRA_PICTURE_HUB, hubPath),
                                 .SHA256 = std::string(sha),
                                 .Size = size,
                                 .Mirrors = {fmt::format("{}{}", TEMBRA_MODEL_HUB_MIRROR, mirrorPath),
                                             fmt::format("{}{}", TEMBRA_MODEL_HUB, mirrorPath)}}};
}

}  // namespace

imageKit& pictureKit() {
  static imageKit kit{
      .Folder = "qwen-image-2.1-turbo",
      .What = "图片模型 Qwen-Image 2.1 Turbo",
      .Files =
          {
              kitFile("--diffusion-model", "qwen-image-2.1-turbo-Q8_0.gguf", 7640860480,
                      TEMBRA_PICTURE_DIFFUSION_SHA256,
                      "/models/unsloth/Qwen-Image-2.1-Turbo-GGUF/resolve/master/qwen-image-2.1-turbo-Q8_0.gguf",
                      "/unsloth/Qwen-Image-2.1-Turbo-GGUF/resolve/main/qwen-image-2.1-turbo-Q8_0.gguf"),
              kitFile("--vae", "qwen_image_2.1_vae_bf16.safetensors", 675508656, TEMBRA_PICTURE_VAE_SHA256,
                      "/models/unsloth/Qwen-Image-2.1-FP8/resolve/master/vae/qwen_image_2.1_vae_bf16.safetensors",
                      "/unsloth/Qwen-Image-2.1-FP8/resolve/main/vae/qwen_image_2.1_vae_bf16.safetensors"),
              kitFile("--llm", "Qwen3-VL-8B-Instruct-UD-Q4_K_XL.gguf", 5148699488, TEMBRA_PICTURE_LLM_SHA256,
                      "/models/unsloth/Qwen3-VL-8B-Instruct-GGUF/resolve/master/Qwen3-VL-8B-Instruct-UD-Q4_K_XL.gguf",
                      "/unsloth/Qwen3-VL-8B-Instruct-GGUF/resolve/main/Qwen3-VL-8B-Instruct-UD-Q4_K_XL.gguf"),
          },
      .Steps = 8,
      .CFG = 1.0,
      .Sampler = "euler",
      .MaxSide = 1024,
  };
  return kit;
}

std::vector<std::pair<std::string, asset>>& imageEngines() {
  // The one published build is for macOS on arm64; only kImagePlatform is looked up here.
  static std::vector<std::pair<std::string, asset>> table = [] {
    const std::string url = fmt::format(
        "{}/leejet/stable-diffusion.cpp/releases/download/master-1141-e637c7b/"
        "sd-master-e637c7b-bin-Darwin-macOS-26.7.2-arm64.zip",
        TEMBRA_RELEASE_DOWNLOADS);
    std::vector<std::string> mirrors;
    if (!std::string_view(TEMBRA_DOWNLOAD_PROXY).empty()) mirrors.push_back(TEMBRA_DOWNLOAD_PROXY + url);
    return std::vector<std::pair<std::string, asset>>{
        {"darwin/arm64",
         asset{.URL = url, .SHA256 = TEMBRA_PICTURE_ENGINE_SHA256, .Size = 39906958, .Mirrors = mirrors}}};
  }();
  return table;
}

}  // namespace client
