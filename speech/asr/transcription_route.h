// "POST /v1/audio/transcriptions", the OpenAI-style transcription route: a multipart form
// with a 16 kHz WAV in its "file" part, the recognised text back as JSON or plain text.
// Form checks and WAV reading run in the request's own thread; only the stream, the
// decoding and the reading of the result hold the engine lock.
#pragma once

#include <mutex>

#include "speech/asr/recognizer.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace speech {

void HandleTranscription(const httplib::Request& req, httplib::Response& res, const Recognizer& recognizer,
                         std::mutex& engineLock);

}  // namespace speech
