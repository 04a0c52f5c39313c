// Speech recognition on this computer: the helper `duvra-asr` with its model, started on
// demand by the first transcription and shared by the later ones.
//
//   auto asr = std::make_shared<client::LocalASR>(data);
//   auto answer = asr->Transcribe(ctx, r.header().Get("Content-Type"), body);  // the form as it came
//   if (!answer) ...              // not installed, did not start, or the send failed
//   client::copyAnswer(w, *answer);
//
// The helper and its model come from the speech kit; without the kit, the older layout
// "<data>/asr/duvra-asr" with "<data>/asr/qwen3-asr-0.6b-int8" is used.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/engines/local_answer.h"
#include "client/helpers/helper_runner.h"

namespace client {

inline constexpr std::string_view kASRModel = "qwen3-asr-0.6b-int8";

// The helper program and the model folder of speech recognition; the kit's when it is
// ready, else the older layout's. Also whether recognition is ready at all (no error).
base::Result<std::pair<std::string, std::string>> asrHelperFiles(const std::string& dataDir);

// Starts a speech helper (program, model folder) with "--model-dir", "--port" and
// "--threads", then `extra`, and waits until it answers "/health".
base::Result<std::shared_ptr<localProc>> launchSpeechHelper(const base::Context& ctx, const std::string& dataDir,
                                                            const std::pair<std::string, std::string>& files,
                                                            std::vector<std::string> extra, std::string logName,
                                                            std::string model, std::string startError);

// Starts the recognition helper and waits until it answers "/health".
base::Result<std::shared_ptr<localProc>> launchASR(const base::Context& ctx, const std::string& dataDir);

class LocalASR {
 public:
  explicit LocalASR(std::string dir) : Dir(std::move(dir)) {}

  const std::string Dir;
  // The idle span; zero or below: 300 seconds.
  base::Duration Idle{};
  // Replaces launchASR when set.
  helperLaunch Launch;
  helperRunner runner;

  // Sends the body (a form with the audio, whose content type carries the boundary) to
  // the helper; the caller closes the answer.
  base::Result<LocalAnswer> Transcribe(const base::Context& ctx, const std::string& contentType, std::string body);
  void Stop() { runner.Stop(); }
};

}  // namespace client
