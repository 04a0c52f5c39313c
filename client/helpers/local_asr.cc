/*
 * Finds the speech recognition program and its model on disk, starts them as a local server and
 * passes transcription requests to it. Transcribe gives the runner a launch function; when that
 * function is the default one, launchASR asks asrHelperFiles for the two paths and hands them to
 * launchSpeechHelper, which sets up the command line and the health wait. A failed file lookup is
 * returned before a process is started.
 */
#include "client/helpers/local_asr.h"

#include "base/fs.h"
#include "client/speech/speech_kit.h"

namespace client {

base::Result<std::pair<std::string, std::string>> asrHelperFiles(const std::string& dataDir) {
  // A kit that is not ready falls through to the older folder instead of failing, so an older
  // install keeps working beside it.
  if (const speechKind* kind = findSpeechKind("asr"); kind != nullptr && speechReady(dataDir, *kind)) {
    return speechFiles(dataDir, *kind);
  }
  const std::string dir = base::fs::Join(dataDir, "asr");
  const std::string helper = base::fs::Join(dir, "duvra-asr");
  const std::string model = base::fs::Join(dir, std::string(kASRModel));
  // With no program in the older folder either, the error describes what the kit lacks; the fixed
  // text is left for the case where the kind "asr" is unknown.
  if (!regular(helper)) {
    const speechKind* kind = findSpeechKind("asr");
    if (kind != nullptr) return base::Error(speechMissing(dataDir, *kind));
    return base::Error("speech recognition is not installed on this computer");
  }
  // The encoder file stands for the whole model folder; the other model files are not looked at
  // here.
  if (!base::fs::Exists(base::fs::Join(model, "encoder.int8.onnx"))) {
    return base::Error("the speech model is not installed on this computer");
  }
  return std::pair{helper, model};
}

base::Result<std::shared_ptr<localProc>> launchSpeechHelper(const base::Context& ctx, const std::string& dataDir,
                                                            const std::pair<std::string, std::string>& files,
                                                            std::vector<std::string> extra, std::string logName,
                                                            std::string model, std::string startError) {
  // The argument builder captures copies of the folder and of `extra`, so it does not depend on
  // the caller's `files` reference staying alive.
  const std::string folder = files.second;
  return launchHelper(ctx, helperStart{
                               .dataDir = dataDir,
                               .program = files.first,
                               .args =
                                   [folder, extra](int port) {
                                     std::vector<std::string> args = {"--model-dir", folder, "--port",
                                                                      std::to_string(port), "--threads",
                                                                      std::to_string(asrThreads())};
                                     // Extra options follow the six fixed entries; launchASR
                                     // passes none.
                                     args.insert(args.end(), extra.begin(), extra.end());
                                     return args;
                                   },
                               .logName = std::move(logName),
                               .model = std::move(model),
                               .startError = std::move(startError),
                               .ready = [](const base::Context& c, const localProc& p) { return waitHealthy(c, p); },
                               // the speech servers' own name for it
                               .keyEnv = "DUVRA_API_KEY",
                           });
}

base::Result<std::shared_ptr<localProc>> launchASR(const base::Context& ctx, const std::string& dataDir) {
  auto files = asrHelperFiles(dataDir);
  if (!files) return files.error();
  return launchSpeechHelper(ctx, dataDir, *files, {}, "asr-engine.log", std::string(kASRModel),
                            "start speech recognition");
}

base::Result<LocalAnswer> LocalASR::Transcribe(const base::Context& ctx, const std::string& contentType,
                                               std::string body) {
  // The default launcher copies Dir rather than capturing `this`, so it does not depend on this
  // object's lifetime.
  const helperLaunch launch = Launch ? Launch : [dir = Dir](const base::Context& c) { return launchASR(c, dir); };
  return runner.post(ctx, launch, Idle, "/v1/audio/transcriptions", contentType, std::move(body));
}

}  // namespace client
