// duvra-tts: one Kokoro voice model behind "POST /v1/audio/speech" on 127.0.0.1.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "speech/model_name.h"
#include "speech/options.h"
#include "speech/server.h"
#include "speech/tts/speech_route.h"
#include "speech/tts/tts_options.h"
#include "speech/tts/voice_engine.h"

// Exits with 0 after printing the version or the help, with 2 when the command line is refused,
// and otherwise with the code ServeSpeech returns.
int main(int argc, char** argv) {
  using namespace speech;
  const std::vector<std::string> args(argv, argv + argc);
  // Both questions come before the parse, which would refuse a command line that lacks the folder
  // and the port.
  if (AsksForVersion(args)) {
    std::fputs("duvra-tts " TEMBRA_VERSION "\n", stdout);
    return 0;
  }
  if (AsksForHelp(args)) {
    std::fputs(kTtsUsage, stdout);
    std::fputs(kTtsModelFolder, stdout);
    return 0;
  }
  const std::optional<TtsOptions> parsed = ParseTtsOptions(args);
  if (!parsed) {
    std::fputs(kTtsUsage, stderr);
    return 2;
  }
  const TtsOptions& options = *parsed;
  const std::string name = ModelName(options.modelDir);
  const VoiceEngine engine = LoadVoiceEngine(options);
  // The handle is used without a null test, so this relies on LoadVoiceEngine not returning when
  // it has no engine.
  const int32_t voices = engine.api.numSpeakers(engine.handle);
  std::fprintf(stderr, "duvra-tts: %s loaded (%s, %d threads, %d voices)\n", name.c_str(), options.provider.c_str(),
               options.threads, voices);

  // One lock for all requests to the one engine. The handlers capture it, the engine and the
  // options by reference, so these locals must outlive the serving.
  std::mutex engineLock;
  const int code = ServeSpeech({.program = "duvra-tts",
                             .port = options.port,
                             .bodyLimit = 1048576,
                             .modelName = name,
                             .addWorkRoute = [&](httplib::Server& server) {
                               server.Post("/v1/audio/speech",
                                           [&](const httplib::Request& req, httplib::Response& res) {
                                             HandleSpeech(req, res, engine, engineLock, options.maxChars);
                                           });
                             }});
  // Comes after ServeSpeech has returned, because the route uses the handle until then.
  CloseVoiceEngine(engine);
  return code;
}
