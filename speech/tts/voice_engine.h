// The Kokoro voice model of duvra-tts: where its files lie in the model folder, the
// synthesis record handed to the speech library, and the engine made from it once at
// start-up and kept until the process ends.
//
//   VoiceEngine engine = LoadVoiceEngine(options);  // exits with code 1 when it cannot
//   int32_t voices = engine.api.numSpeakers(engine.handle);
#pragma once

#include <string>
#include <vector>

#include "speech/sherpa_onnx_c_api.h"
#include "speech/tts/tts_options.h"

namespace speech {

struct VoiceModelPaths {
  std::string model;  // "model.onnx" when it exists, else "model.int8.onnx"
  std::string voices;
  std::string tokens;
  std::string dataDir;  // "espeak-ng-data"
  std::string dictDir;  // "dict"
  std::string lexiconZh;
  std::string lexiconEn;  // not tested: the library decides what its absence means

  // The paths that must exist, in the order they are tested.
  std::vector<std::string> Required() const;
};

VoiceModelPaths VoiceModelPathsIn(const std::string& modelDir);

// The strings the synthesis record points into; Record() is valid while this lives.
struct VoiceEngineConfig {
  VoiceModelPaths paths;
  std::string lexicon;  // US English first, then Chinese
  std::string provider;
  int32_t threads = 0;

  SherpaOnnxOfflineTtsConfig Record() const;
};

VoiceEngineConfig VoiceEngineConfigFor(const TtsOptions& options, VoiceModelPaths paths);

struct TtsApi {
  decltype(&SherpaOnnxCreateOfflineTts) create = nullptr;
  decltype(&SherpaOnnxDestroyOfflineTts) destroy = nullptr;
  decltype(&SherpaOnnxOfflineTtsNumSpeakers) numSpeakers = nullptr;
  decltype(&SherpaOnnxOfflineTtsGenerate) generate = nullptr;
  decltype(&SherpaOnnxDestroyOfflineTtsGeneratedAudio) destroyAudio = nullptr;
};

// The library's functions, or false with the loader's text in `error`.
bool LoadTtsApi(const std::string& folder, TtsApi& api, std::string& error);

// The library's create call; null when it refuses the record or throws (1.13.8 lets
// onnxruntime's exception for a damaged model file out of it); the exception's text, which
// names the file, goes to `thrown`.
const SherpaOnnxOfflineTts* CreateVoiceEngine(const TtsApi& api, const SherpaOnnxOfflineTtsConfig& record,
                                               std::string& thrown);

struct VoiceEngine {
  TtsApi api;
  const SherpaOnnxOfflineTts* handle = nullptr;
};

// Hands the engine back to the library; the program ends after it.
void CloseVoiceEngine(const VoiceEngine& engine);

// Tests the model files, opens the library beside the program and creates the engine;
// writes the reason and exits with code 1 when any step fails.
VoiceEngine LoadVoiceEngine(const TtsOptions& options);

}  // namespace speech
