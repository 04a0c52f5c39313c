// The stand-in engine's speech and picture routes, which the conformance checks of the
// "asr" and "image" roles call:
//
//   POST /v1/audio/transcriptions   multipart form with a WAV "file": {"text": "..."}, the text
//                                   naming the audio's length ("heard 1.00 seconds of audio")
//   POST /v1/images/generations     {"prompt", "size": "WxH", "n"}: "data" with one PNG per
//                                   picture as "b64_json" (a red circle on white)
#pragma once

#include <string>

#include "base/http/mux.h"

namespace standin::engine {

void addSpeechRoutes(base::http::Mux& mux);
void addPictureRoutes(base::http::Mux& mux);

// A PNG of a red circle on white, width × height pixels.
std::string circlePNG(int width, int height);

}  // namespace standin::engine
