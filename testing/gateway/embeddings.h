// The gateway stand-in's embeddings service: POST "/v1/embeddings" with {"model", "input":
// [texts]} answers {"data": [{"index", "embedding"}]}, one vector per input made as the
// engine stand-in makes them. The requests are recorded like every other.
//
// A script for the path with one of these actions spoils the answer the way a faulty
// service would (its status and body are not used):
//   "reverse"  the vectors listed last to first, each still with its index
//   "drop"     as many vectors as inputs, but the last one carries the first one's index
//   "short"    one vector fewer than there are inputs
#pragma once

#include <string_view>

#include "base/http/handler.h"
#include "base/http/mux.h"

namespace standin::gateway {

bool IsEmbeddingsFault(std::string_view action);
// Answers the request body with the vectors, spoiled by `fault` when it names one.
void ServeEmbeddings(base::http::ResponseWriter& w, std::string_view body, std::string_view fault);

}  // namespace standin::gateway
