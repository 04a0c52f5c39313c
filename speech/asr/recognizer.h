// The Qwen3-ASR model of duvra-asr: where its files lie in the model folder, the
// recognizer record handed to the speech library, and the recognizer made from it once at
// start-up and kept until the process ends.
//
//   Recognizer r = LoadRecognizer(options);  // exits with code 1 when it cannot
#pragma once

#include <string>
#include <vector>

#include "speech/asr/asr_options.h"
#include "speech/sherpa_onnx_c_api.h"

namespace speech {

struct RecognizerPaths {
  std::string convFrontend;
  std::string encoder;
  std::string decoder;
  std::string tokenizer;  // a folder; not tested itself
  std::string vocab;      // "vocab.json" in it, tested in its place

  // The paths that must exist, in the order they are tested.
  std::vector<std::string> Required() const;
};

RecognizerPaths RecognizerPathsIn(const std::string& modelDir);

// The strings the recognizer record points into; Record() is valid while this lives.
struct RecognizerConfig {
  RecognizerPaths paths;
  std::string provider;
  int32_t threads = 0;
  int32_t maxTotalLen = 0;
  int32_t maxNewTokens = 0;

  SherpaOnnxOfflineRecognizerConfig Record() const;
};

RecognizerConfig RecognizerConfigFor(const AsrOptions& options, RecognizerPaths paths);

struct AsrApi {
  decltype(&SherpaOnnxCreateOfflineRecognizer) create = nullptr;
  decltype(&SherpaOnnxDestroyOfflineRecognizer) destroy = nullptr;
  decltype(&SherpaOnnxCreateOfflineStream) createStream = nullptr;
  decltype(&SherpaOnnxAcceptWaveformOffline) acceptWaveform = nullptr;
  decltype(&SherpaOnnxDecodeOfflineStream) decode = nullptr;
  decltype(&SherpaOnnxGetOfflineStreamResult) result = nullptr;
  decltype(&SherpaOnnxDestroyOfflineRecognizerResult) destroyResult = nullptr;
  decltype(&SherpaOnnxDestroyOfflineStream) destroyStream = nullptr;
};

// The library's functions, or false with the loader's text in `error`.
bool LoadAsrApi(const std::string& folder, AsrApi& api, std::string& error);

// The library's create call; null when it refuses the record or throws (1.13.8 lets
// onnxruntime's exception for a damaged model file out of it); the exception's text, which
// names the file, goes to `thrown`.
const SherpaOnnxOfflineRecognizer* CreateRecognizer(const AsrApi& api, const SherpaOnnxOfflineRecognizerConfig& record,
                                                     std::string& thrown);

struct Recognizer {
  AsrApi api;
  const SherpaOnnxOfflineRecognizer* handle = nullptr;
};

// Hands the recognizer back to the library; the program ends after it.
void CloseRecognizer(const Recognizer& recognizer);

// Tests the model files, opens the library beside the program and creates the recognizer;
// writes the reason and exits with code 1 when any step fails.
Recognizer LoadRecognizer(const AsrOptions& options);

}  // namespace speech
