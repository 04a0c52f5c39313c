// Hands the real speech library the records that the servers build, with the library's
// debug switch on, so a test can read back how the library understood each member.
//
//   speech_config_probe tts|asr LIBRARY_FOLDER MODEL_FOLDER
//
// The library prints the configuration it read to standard error before it gets to the
// (empty) model files and fails on them; the probe prints the library's exception text.
#include <cstdio>
#include <string>

#include "speech/asr/recognizer.h"
#include "speech/tts/voice_engine.h"

int main(int argc, char** argv) {
  using namespace speech;
  if (argc != 4) return 2;
  const std::string kind = argv[1], folder = argv[2], model = argv[3];
  std::string error, thrown;
  bool created = false;
  if (kind == "tts") {
    TtsOptions o{.modelDir = model, .threads = 3};
    VoiceEngineConfig config = VoiceEngineConfigFor(o, VoiceModelPathsIn(model));
    SherpaOnnxOfflineTtsConfig record = config.Record();
    record.model.debug = 1;
    TtsApi api;
    if (!LoadTtsApi(folder, api, error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    const VoiceEngine engine{api, CreateVoiceEngine(api, record, thrown)};
    created = engine.handle != nullptr;
    CloseVoiceEngine(engine);
  } else {
    AsrOptions o{.modelDir = model, .maxTotalLen = 1000, .maxNewTokens = 77};
    RecognizerConfig config = RecognizerConfigFor(o, RecognizerPathsIn(model));
    SherpaOnnxOfflineRecognizerConfig record = config.Record();
    record.model_config.debug = 1;
    AsrApi api;
    if (!LoadAsrApi(folder, api, error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    const Recognizer recognizer{api, CreateRecognizer(api, record, thrown)};
    created = recognizer.handle != nullptr;
    CloseRecognizer(recognizer);
  }
  std::fprintf(stderr, "probe: handle=%s thrown=%s\n", created ? "yes" : "no", thrown.c_str());
  return 0;
}
