/*
 * Takes a model folder to a running engine: it works out the file paths, checks them, fills the
 * library's configuration record, looks up the library's functions and creates the engine through
 * them. LoadVoiceEngine runs these steps in order and hands failures to the Exit functions. The
 * record only borrows its strings from the VoiceEngineConfig, which must therefore stay alive and
 * unchanged until the engine has been created.
 */
#include "speech/tts/voice_engine.h"

#include <filesystem>

#include "speech/engine_library.h"
#include "speech/model_files.h"

namespace speech {

std::vector<std::string> VoiceModelPaths::Required() const {
  return {model, voices, tokens, dataDir, dictDir, lexiconZh};
}

// Only model.onnx is looked for here; when it isn't found, the int8 name is filled in unchecked,
// and the later test of the required files covers it. The error_code form of exists keeps a failed
// lookup from throwing.
VoiceModelPaths VoiceModelPathsIn(const std::string& dir) {
  VoiceModelPaths p;
  p.model = JoinPath(dir, "model.onnx");
  std::error_code ec;
  if (!std::filesystem::exists(p.model, ec)) p.model = JoinPath(dir, "model.int8.onnx");
  p.voices = JoinPath(dir, "voices.bin");
  p.tokens = JoinPath(dir, "tokens.txt");
  p.dataDir = JoinPath(dir, "espeak-ng-data");
  p.dictDir = JoinPath(dir, "dict");
  p.lexiconZh = JoinPath(dir, "lexicon-zh.txt");
  p.lexiconEn = JoinPath(dir, "lexicon-us-en.txt");
  return p;
}

VoiceEngineConfig VoiceEngineConfigFor(const TtsOptions& options, VoiceModelPaths paths) {
  VoiceEngineConfig c;
  // Joined before the move below, which may leave the strings in paths empty.
  c.lexicon = paths.lexiconEn + "," + paths.lexiconZh;
  c.paths = std::move(paths);
  c.provider = options.provider;
  c.threads = options.threads;
  return c;
}

// The pointers in the result point into this object's own strings, so moving, changing or
// destroying it makes the record unusable.
SherpaOnnxOfflineTtsConfig VoiceEngineConfig::Record() const {
  // Every member the library is not told about stays zero, which it reads as its default.
  SherpaOnnxOfflineTtsConfig r{};
  r.model.num_threads = threads;
  r.model.debug = 0;
  r.model.provider = provider.c_str();
  SherpaOnnxOfflineTtsKokoroModelConfig& k = r.model.kokoro;
  k.model = paths.model.c_str();
  k.voices = paths.voices.c_str();
  k.tokens = paths.tokens.c_str();
  k.data_dir = paths.dataDir.c_str();
  k.length_scale = 1.0f;
  k.dict_dir = paths.dictDir.c_str();
  k.lexicon = lexicon.c_str();
  k.lang = nullptr;
  return r;
}

// The chain stops at the first failure, so error describes that one and the functions after it are
// left unresolved; api is fit for use only when this returns true.
bool LoadTtsApi(const std::string& folder, TtsApi& api, std::string& error) {
  void* lib = OpenSpeechLibrary(folder, error);
  return lib != nullptr && ResolveSymbol(lib, "SherpaOnnxCreateOfflineTts", api.create, error) &&
         ResolveSymbol(lib, "SherpaOnnxDestroyOfflineTts", api.destroy, error) &&
         ResolveSymbol(lib, "SherpaOnnxOfflineTtsNumSpeakers", api.numSpeakers, error) &&
         ResolveSymbol(lib, "SherpaOnnxOfflineTtsGenerate", api.generate, error) &&
         ResolveSymbol(lib, "SherpaOnnxDestroyOfflineTtsGeneratedAudio", api.destroyAudio, error);
}

const SherpaOnnxOfflineTts* CreateVoiceEngine(const TtsApi& api, const SherpaOnnxOfflineTtsConfig& record,
                                               std::string& thrown) {
  return CreateCatching(api.create, record, thrown);
}

VoiceEngine LoadVoiceEngine(const TtsOptions& options) {
  CheckModelFolder("duvra-tts", options.modelDir);
  VoiceEngineConfig config = VoiceEngineConfigFor(options, VoiceModelPathsIn(options.modelDir));
  if (auto missing = FirstMissing(config.paths.Required())) {
    // A voice may have either model file: name both.
    if (missing->why.empty() && missing->path == config.paths.model) {
      // The path holds model.int8.onnx at this point, since that name is the fallback when
      // model.onnx isn't found.
      missing->path = JoinPath(options.modelDir, "model.onnx") + " (or model.int8.onnx)";
    }
    ExitMissing("duvra-tts", *missing);
  }

  VoiceEngine engine;
  std::string error;
  if (!LoadTtsApi(ProgramFolder(), engine.api, error)) ExitLibraryNotLoaded("duvra-tts", error);
  const SherpaOnnxOfflineTtsConfig record = config.Record();
  std::string thrown;
  {
    // The inner block ends the guard as soon as creation returns, so it covers that call alone and
    // not the error report after it.
    const LibraryExitGuard guard("duvra-tts", options.modelDir);
    engine.handle = CreateVoiceEngine(engine.api, record, thrown);
  }
  if (engine.handle == nullptr) ExitModelNotLoaded("duvra-tts", options.modelDir, thrown);
  return engine;
}

// The caller's handle keeps its old value, so the engine must not be used or closed again
// afterwards.
void CloseVoiceEngine(const VoiceEngine& engine) {
  if (engine.handle != nullptr) engine.api.destroy(engine.handle);
}

}  // namespace speech
