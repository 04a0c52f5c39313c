// The built-in speech tables, from the build settings: the release-download prefix, the
// download proxy (the one mirror) and the published digests.
#include <fmt/format.h>

#include "client/speech/speech_kit.h"

namespace client {
namespace {

asset release(std::string_view path, int64_t size, std::string_view sha) {
  const std::string url = fmt::format("{}/k2-fsa/sherpa-onnx/releases/download/{}", TEMBRA_RELEASE_DOWNLOADS, path);
  std::vector<std::string> mirrors;
  if (!std::string_view(TEMBRA_DOWNLOAD_PROXY).empty()) mirrors.push_back(TEMBRA_DOWNLOAD_PROXY + url);
  return asset{.URL = url, .SHA256 = std::string(sha), .Size = size, .Mirrors = mirrors};
}

}  // namespace

std::vector<speechKind>& speechKinds() {
  static std::vector<speechKind> table = {
      {.Name = "asr",
       .Helper = "duvra-asr",
       .What = "语音识别模型",
       .Model = release("asr-models/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2", 878702423,
                        TEMBRA_SPEECH_ASR_SHA256),
       .Folder = "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25",
       .Check = "encoder.int8.onnx"},
      {.Name = "tts",
       .Helper = "duvra-tts",
       .What = "朗读模型",
       .Model = release("tts-models/kokoro-int8-multi-lang-v1_1.tar.bz2", 147052523, TEMBRA_SPEECH_TTS_SHA256),
       .Folder = "kokoro-int8-multi-lang-v1_1",
       .Check = "voices.bin"},
  };
  return table;
}

std::vector<std::pair<std::string, asset>>& speechRuntimes() {
  // The Windows row is kept as data; only kSpeechPlatform is looked up here.
  static std::vector<std::pair<std::string, asset>> table = {
      {"windows/amd64", release("v2.0.1/sherpa-onnx-v2.0.1-win-x64-shared-MT-Release-lib.tar.bz2", 7899712, "")},
      {std::string(kSpeechPlatform),
       release(TEMBRA_SPEECH_RUNTIME_LINUX, TEMBRA_SPEECH_RUNTIME_LINUX_SIZE, TEMBRA_SPEECH_RUNTIME_LINUX_SHA256)},
  };
  return table;
}

}  // namespace client
