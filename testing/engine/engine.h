// A stand-in for the model engine a node runs behind its loopback port.
//
// It answers what the node's metering proxy and the client's engine runner ask of a
// llama.cpp-style server: "GET /health", "POST /v1/chat/completions" and
// "POST /v1/completions" (plain JSON, or server-sent events when the body asks for
// "stream": true, the last event carrying the usage record, then "data: [DONE]"), and
// "POST /v1/embeddings" (one vector per input text), llama.cpp's "POST /completion" and
// "GET /props", and the speech and picture routes of
// media.h. The token counts are a fixed function of the request, so a test can tell what a
// receipt should say. Like llama.cpp's server it can report its speed in a "timings" record,
// answer "/health" with 503 while it loads, and crash in a stream.
//
//   standin::engine::Options o{.chunks = 2000, .delay = base::kMillisecond};
//   base::http::Server srv(standin::engine::NewHandler(o));
//
// The program engine_standin serves this on 127.0.0.1 and prints its port first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/handler.h"
#include "base/time.h"

namespace standin::engine {

struct Options {
  // Content pieces of a completion; each is one event of a stream.
  int chunks = 5;
  // Bytes of text in each piece.
  int chunkBytes = 4;
  // Pause before each piece of a stream.
  base::Duration delay{};
  // When not zero, every model route answers this status with a short JSON error.
  int failStatus = 0;
  // When at or above zero, a stream is cut off (the connection closes without the
  // stream's end) after this many pieces.
  int breakAfter = -1;
  // When above zero, answers end with llama.cpp's "timings" record (in a stream, in the
  // last event before "[DONE]") whose "predicted_per_second" is this.
  double tokensPerSecond = 0;
  // When set, asked at each answer for its speed in place of `tokensPerSecond`.
  std::function<double()> speed{};
  // When set, "/health" answers 503 "Loading model" until it returns true.
  std::function<bool()> loaded{};
  // When at or above zero, the whole process ends at once, as in a crash, after this
  // many pieces of a stream.
  int exitAfter = -1;
  // When set, a stream calls it after its pieces and ends only once it returns, so a test
  // decides when the streams in flight finish.
  std::function<void()> beforeEnd{};
  // llama.cpp's own "POST /completion" answers with a "timings" record of `chunks`
  // predicted tokens at `tokensPerSecond` and this many prompt tokens (below zero: the
  // count of the request, as above) at `promptPerSecond`.
  int promptTokens = -1;
  double promptPerSecond = 1000;
  // When above zero, "GET /props" answers {"total_slots": slots}; otherwise there is none.
  int slots = 0;
};

// The counts the stand-in reports: one prompt token per 4 request bytes (at least one),
// one completion token per piece.
int64_t PromptTokens(std::string_view requestBody);
// The vector answered for one input text: 8 numbers in [-0.5, 0.5), the same for the same
// text. The gateway stand-in's embeddings use it too.
std::vector<double> EmbeddingOf(std::string_view text);

base::http::Handler NewHandler(Options options);

}  // namespace standin::engine
