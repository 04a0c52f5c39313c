/*
 * Builds the one recognizer the server uses, from options to library handle. The options and the
 * model folder become a RecognizerConfig, which owns the strings; Record() lays them out as the C
 * struct the library reads. LoadRecognizer runs the steps in order: check the files, open the
 * library, resolve its functions, create the handle. Any failure there ends the process, and
 * CloseRecognizer later gives the handle back through the same function table.
 */
#include "speech/asr/recognizer.h"

#include "speech/engine_library.h"
#include "speech/model_files.h"

namespace speech {

std::vector<std::string> RecognizerPaths::Required() const { return {convFrontend, encoder, decoder, vocab}; }

RecognizerPaths RecognizerPathsIn(const std::string& dir) {
  RecognizerPaths p;
  p.convFrontend = JoinPath(dir, "conv_frontend.onnx");
  p.encoder = JoinPath(dir, "encoder.int8.onnx");
  p.decoder = JoinPath(dir, "decoder.int8.onnx");
  p.tokenizer = JoinPath(dir, "tokenizer");
  // Built on the tokenizer path, so "m" gives "m/tokenizer/vocab.json".
  p.vocab = JoinPath(p.tokenizer, "vocab.json");
  return p;
}

RecognizerConfig RecognizerConfigFor(const AsrOptions& options, RecognizerPaths paths) {
  RecognizerConfig c;
  c.paths = std::move(paths);
  c.provider = options.provider;
  c.threads = options.threads;
  c.maxTotalLen = options.maxTotalLen;
  c.maxNewTokens = options.maxNewTokens;
  return c;
}

SherpaOnnxOfflineRecognizerConfig RecognizerConfig::Record() const {
  // Every member the library is not told about stays zero, which it reads as its default.
  SherpaOnnxOfflineRecognizerConfig r{};
  // The transcription route turns away other rates and passes the same 16000 with the samples; the
  // three must change together.
  r.feat_config.sample_rate = 16000;
  r.feat_config.feature_dim = 128;
  r.model_config.num_threads = threads;
  r.model_config.debug = 0;
  // The c_str() pointers here and below borrow from this config, so changing or destroying its
  // strings leaves the record dangling.
  r.model_config.provider = provider.c_str();
  SherpaOnnxOfflineQwen3ASRModelConfig& q = r.model_config.qwen3_asr;
  q.conv_frontend = paths.convFrontend.c_str();
  q.encoder = paths.encoder.c_str();
  q.decoder = paths.decoder.c_str();
  q.tokenizer = paths.tokenizer.c_str();
  q.max_total_len = maxTotalLen;
  q.max_new_tokens = maxNewTokens;
  q.temperature = 1e-6f;
  q.top_p = 0.8f;
  q.seed = 42;
  q.hotwords = "";
  r.decoding_method = "greedy_search";
  r.max_active_paths = 4;
  return r;
}

bool LoadAsrApi(const std::string& folder, AsrApi& api, std::string& error) {
  void* lib = OpenSpeechLibrary(folder, error);
  // The chain stops at the first symbol that is not found, so `error` describes that one and the
  // later pointers stay null.
  return lib != nullptr && ResolveSymbol(lib, "SherpaOnnxCreateOfflineRecognizer", api.create, error) &&
         ResolveSymbol(lib, "SherpaOnnxDestroyOfflineRecognizer", api.destroy, error) &&
         ResolveSymbol(lib, "SherpaOnnxCreateOfflineStream", api.createStream, error) &&
         ResolveSymbol(lib, "SherpaOnnxAcceptWaveformOffline", api.acceptWaveform, error) &&
         ResolveSymbol(lib, "SherpaOnnxDecodeOfflineStream", api.decode, error) &&
         ResolveSymbol(lib, "SherpaOnnxGetOfflineStreamResult", api.result, error) &&
         ResolveSymbol(lib, "SherpaOnnxDestroyOfflineRecognizerResult", api.destroyResult, error) &&
         ResolveSymbol(lib, "SherpaOnnxDestroyOfflineStream", api.destroyStream, error);
}

const SherpaOnnxOfflineRecognizer* CreateRecognizer(const AsrApi& api, const SherpaOnnxOfflineRecognizerConfig& record,
                                                     std::string& thrown) {
  return CreateCatching(api.create, record, thrown);
}

Recognizer LoadRecognizer(const AsrOptions& options) {
  CheckModelFolder("duvra-asr", options.modelDir);
  RecognizerConfig config = RecognizerConfigFor(options, RecognizerPathsIn(options.modelDir));
  // Runs before the library is opened, so a missing file is reported by its own path.
  if (auto missing = FirstMissing(config.paths.Required())) ExitMissing("duvra-asr", *missing);

  Recognizer r;
  std::string error;
  if (!LoadAsrApi(ProgramFolder(), r.api, error)) ExitLibraryNotLoaded("duvra-asr", error);
  // `config` has to stay in scope and unchanged until the create call is over.
  const SherpaOnnxOfflineRecognizerConfig record = config.Record();
  std::string thrown;
  {
    // The inner scope disarms the guard as soon as create returns. Were it still armed, the
    // std::exit in ExitModelNotLoaded would set off the guard's exit handler and print the refusal
    // a second time.
    const LibraryExitGuard guard("duvra-asr", options.modelDir);
    r.handle = CreateRecognizer(r.api, record, thrown);
  }
  if (r.handle == nullptr) ExitModelNotLoaded("duvra-asr", options.modelDir, thrown);
  return r;
}

void CloseRecognizer(const Recognizer& recognizer) {
  if (recognizer.handle != nullptr) recognizer.api.destroy(recognizer.handle);
}

}  // namespace speech
