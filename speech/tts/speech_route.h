// "POST /v1/audio/speech": text in (a JSON body with "input", "voice" and "speed"), a
// mono 16-bit WAV out. Reading and checking the request run in the request's own thread;
// only the generation and the copy of its samples hold the engine lock, so "/health" and
// "/v1/models" answer while a long text is spoken.
#pragma once

#include <cstdint>
#include <mutex>

#include "speech/tts/voice_engine.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace speech {

void HandleSpeech(const httplib::Request& req, httplib::Response& res, const VoiceEngine& engine,
                  std::mutex& engineLock, uint64_t maxChars);

}  // namespace speech
