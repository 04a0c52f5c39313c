/*
 * Answers one transcription request, from form to reply. The form fields are checked first, then
 * the WAV is decoded to mono samples, and only then is the engine lock taken and the recognizer
 * run. Each check that fails replies at once with its own status and ends the request, so the
 * engine sees only non-empty 16 kHz audio. The reply format is settled before any audio work.
 */
#include "speech/asr/transcription_route.h"

#include <chrono>
#include <memory>

#include <httplib.h>

#include "speech/asr/wav_reader.h"
#include "speech/json_quote.h"
#include "speech/replies.h"

namespace speech {
namespace {

// The HTTP layer keeps file parts and plain fields in one list; a plain field is a part
// without a file name.
const httplib::MultipartFormData* firstPart(const httplib::Request& req, const std::string& name, bool file) {
  auto [from, to] = req.files.equal_range(name);
  for (auto it = from; it != to; ++it) {
    // True when the part is of the wanted kind: "a.wav" with `file` true compares false with true
    // and matches, as does an empty name with `file` false.
    if (it->second.filename.empty() != file) return &it->second;
  }
  return nullptr;
}

std::string recognise(const Recognizer& r, const MonoAudio& audio) {
  const AsrApi& api = r.api;
  auto dropStream = [&api](const SherpaOnnxOfflineStream* s) { api.destroyStream(s); };
  // The unique_ptrs free the library's objects on every way out, exceptions included: the result
  // first, then the stream it was read from.
  std::unique_ptr<const SherpaOnnxOfflineStream, decltype(dropStream)> stream(api.createStream(r.handle), dropStream);
  api.acceptWaveform(stream.get(), 16000, audio.samples.data(), int32_t(audio.samples.size()));
  api.decode(r.handle, stream.get());
  auto dropResult = [&api](const SherpaOnnxOfflineRecognizerResult* res) { api.destroyResult(res); };
  std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, decltype(dropResult)> result(api.result(stream.get()),
                                                                                        dropResult);
  // The return value copies the text into a std::string before `result` is destroyed.
  if (result && result->text != nullptr) return result->text;
  return "";
}

}  // namespace

void HandleTranscription(const httplib::Request& req, httplib::Response& res, const Recognizer& recognizer,
                         std::mutex& engineLock) {
  const httplib::MultipartFormData* file = firstPart(req, "file", true);
  if (file == nullptr) return ErrorReply(res, 400, "send multipart/form-data with a file");
  const httplib::MultipartFormData* formatField = firstPart(req, "response_format", false);
  const std::string format = formatField != nullptr ? formatField->content : "json";
  if (format != "json" && format != "text" && format != "verbose_json") {
    return ErrorReply(res, 400, "response_format must be json, text or verbose_json");
  }
  auto [from, to] = req.files.equal_range("timestamp_granularities[]");
  // The field may be repeated, so each value is looked at; values other than "word" are let
  // through without effect.
  for (auto it = from; it != to; ++it) {
    if (it->second.filename.empty() && it->second.content == "word") {
      return ErrorReply(res, 400, "word timestamps are not available in this engine");
    }
  }

  MonoAudio audio;
  if (std::string err = ReadWavChunks(file->content, audio); !err.empty()) return ErrorReply(res, 415, err);
  if (audio.sampleRate != 16000) return ErrorReply(res, 415, "the audio must be 16 kHz WAV");
  // A data chunk shorter than one frame also ends up here.
  if (audio.samples.empty()) return ErrorReply(res, 422, "the audio has no samples");
  // For example, 24000 samples make 1.5 seconds.
  const double audioSeconds = double(audio.samples.size()) / 16000.0;

  // Taken before the lock, so X-Engine-Seconds includes the wait for other requests.
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  // An exception from recognition becomes a 500 reply; unwinding releases the lock first.
  try {
    std::lock_guard<std::mutex> hold(engineLock);
    text = recognise(recognizer, audio);
  } catch (...) {
    return ErrorReply(res, 500, "the engine failed on this audio");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  res.set_header("X-Audio-Seconds", FixedSeconds(audioSeconds, 3));
  res.set_header("X-Engine-Seconds", FixedSeconds(took.count(), 3));
  if (format == "text") {
    res.set_content(text, "text/plain; charset=utf-8");
  } else if (format == "verbose_json") {
    res.set_content(R"({"text":)" + JsonQuote(text) + R"(,"duration":)" + FixedSeconds(audioSeconds, 3) +
                        R"(,"task":"transcribe"})",
                    "application/json");
  } else {
    res.set_content(R"({"text":)" + JsonQuote(text) + "}", "application/json");
  }
}

}  // namespace speech
