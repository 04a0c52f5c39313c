#include "speech/tts/speech_route.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <httplib.h>

#include "speech/replies.h"
#include "speech/tts/json_scan.h"
#include "speech/tts/wav_writer.h"

namespace speech {
namespace {

// Within 0.5 to 2.0; a NaN takes the upper end.
float clampSpeed(double speed) {
  double s = speed < 2.0 ? speed : 2.0;
  return float(s > 0.5 ? s : 0.5);
}

// The voice truncated toward zero, or -1 when that is no 32-bit integer (NaN included),
// which the range test then refuses.
int64_t voiceNumber(double voice) {
  if (!(voice > -2147483649.0 && voice < 2147483648.0)) return -1;
  return int64_t(std::trunc(voice));
}

}  // namespace

void HandleSpeech(const httplib::Request& req, httplib::Response& res, const VoiceEngine& engine,
                  std::mutex& engineLock, uint64_t maxChars) {
  const std::optional<std::string> input = JsonStringField(req.body, "input");
  if (!input || input->empty()) return ErrorReply(res, 400, "input must be a non-empty string");
  if (input->size() > maxChars) return ErrorReply(res, 413, "input is longer than the limit");
  const int64_t voice = voiceNumber(JsonNumberField(req.body, "voice", 0));
  const float speed = clampSpeed(JsonNumberField(req.body, "speed", 1));
  if (voice < 0 || voice >= engine.api.numSpeakers(engine.handle)) return ErrorReply(res, 400, "voice is out of range");

  const auto start = std::chrono::steady_clock::now();
  std::vector<float> samples;
  int32_t rate = 0;
  bool produced = false;
  try {
    std::lock_guard<std::mutex> hold(engineLock);
    auto release = [&engine](const SherpaOnnxGeneratedAudio* a) { engine.api.destroyAudio(a); };
    std::unique_ptr<const SherpaOnnxGeneratedAudio, decltype(release)> audio(
        engine.api.generate(engine.handle, input->c_str(), int32_t(voice), speed), release);
    // A rate of 0 or less would make a WAV nobody can play and a division by zero below.
    if (audio && audio->n > 0 && audio->sample_rate > 0) {
      samples.assign(audio->samples, audio->samples + audio->n);
      rate = audio->sample_rate;
      produced = true;
    }
  } catch (...) {
    return ErrorReply(res, 500, "the engine failed on this text");
  }
  if (!produced) return ErrorReply(res, 422, "the engine produced no audio for this text");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  res.set_header("X-Audio-Seconds", FixedSeconds(double(samples.size()) / double(rate), 6));
  res.set_header("X-Engine-Seconds", FixedSeconds(took.count(), 6));
  res.set_content(EncodeWav(samples, rate), "audio/wav");
}

}  // namespace speech
