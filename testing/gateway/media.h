// The gateway's media routes, as agents' media tools and the in-sandbox model proxy call
// them:
//
//   POST /v1/images/generations  {"prompt","size","n"}: {"data":[{"b64_json": a PNG of a red
//                                circle, size × size}]}
//   POST /v1/audio/speech        {"input","voice"}: a short WAV recording ("audio/wav")
//
// Test controls:
//   POST /standin/media  {"gather":N} holds every picture request until N of them are in
//                        at once (at most 30 s), so a test sees a batch run together
//                        without timing it; {"picture_bytes":N} answers a picture of
//                        exactly N bytes; {"empty_data":true} answers "data": []
//
// A script (POST /standin/script) for either path answers in place of the route.
#pragma once

#include <memory>

#include "base/http/mux.h"

namespace standin::gateway {

class mediaDesk {
 public:
  mediaDesk();
  void Install(base::http::Mux& mux);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace standin::gateway
