// Speech synthesis on this computer: the helper `duvra-tts` with the installed voice model,
// started on demand by the first request and shared by the later ones.
//
//   auto tts = std::make_shared<client::LocalTTS>(data);
//   auto answer = tts->Speak(ctx, "kokoro", "你好", "3", 1.0);  // a WAV file
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/engines/local_answer.h"
#include "client/helpers/helper_runner.h"

namespace client {

// Starts the synthesis helper on the kit's voice model and waits until it answers "/health".
base::Result<std::shared_ptr<localProc>> launchTTS(const base::Context& ctx, const std::string& dataDir);

// The speaker number for the raw JSON text of a request's "voice": a whole number of 0 or
// more, quoted or not; otherwise 3 (a Chinese voice) when the input holds a Han character,
// else 0.
int64_t ttsVoice(std::string_view voice, std::string_view input);

class LocalTTS {
 public:
  explicit LocalTTS(std::string dir) : Dir(std::move(dir)) {}

  const std::string Dir;
  // The idle span; zero or below: 300 seconds.
  base::Duration Idle{};
  // Replaces launchTTS when set.
  helperLaunch Launch;
  helperRunner runner;

  // Speaks `input` with the speaker `ttsVoice` picks at `speed` (0: 1); `model` is not used.
  // The caller closes the answer.
  base::Result<LocalAnswer> Speak(const base::Context& ctx, std::string_view model, const std::string& input,
                                  std::string_view voice, double speed);
  void Stop() { runner.Stop(); }
};

}  // namespace client
