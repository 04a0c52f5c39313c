// duvra-asr: one Qwen3-ASR model behind "POST /v1/audio/transcriptions" on 127.0.0.1.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "speech/asr/asr_options.h"
#include "speech/asr/recognizer.h"
#include "speech/asr/transcription_route.h"
#include "speech/model_name.h"
#include "speech/options.h"
#include "speech/server.h"

int main(int argc, char** argv) {
  using namespace speech;
  const std::vector<std::string> args(argv, argv + argc);
  // Version and help are answered before parsing, since a command line holding just one of them
  // names no model folder and would be refused.
  if (AsksForVersion(args)) {
    std::fputs("duvra-asr " TEMBRA_VERSION "\n", stdout);
    return 0;
  }
  if (AsksForHelp(args)) {
    std::fputs(kAsrUsage, stdout);
    std::fputs(kAsrModelFolder, stdout);
    return 0;
  }
  const std::optional<AsrOptions> parsed = ParseAsrOptions(args);
  if (!parsed) {
    std::fputs(kAsrUsage, stderr);
    // A usage error ends with 2, a model or library that does not load with 1.
    return 2;
  }
  const AsrOptions& options = *parsed;
  const std::string name = ModelName(options.modelDir);
  // Exits the process itself on failure, so the handle is usable from here on.
  const Recognizer recognizer = LoadRecognizer(options);
  std::fprintf(stderr, "duvra-asr: %s loaded (%s, %d threads)\n", name.c_str(), options.provider.c_str(),
               options.threads);

  // One lock for all requests, which share the one recognizer. The route captures both by
  // reference, so they must outlive the ServeSpeech call.
  std::mutex engineLock;
  const int code = ServeSpeech({.program = "duvra-asr",
                             .port = options.port,
                             .bodyLimit = MebibytesLimit(options.maxMb),
                             .modelName = name,
                             .addWorkRoute = [&](httplib::Server& server) {
                               server.Post("/v1/audio/transcriptions",
                                           [&](const httplib::Request& req, httplib::Response& res) {
                                             HandleTranscription(req, res, recognizer, engineLock);
                                           });
                             }});
  // Only after serving has ended, because the request handler uses the handle.
  CloseRecognizer(recognizer);
  return code;
}
