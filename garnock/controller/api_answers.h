// The two helpers every controller handler shares: the JSON answer writer and the reader
// of a signed node message. The node's picture engines and the verifier service write
// their JSON answers with the same writer.
//
// Handlers encode their answer while they hold the controller mutex, so the answer is one
// consistent view, and write it after releasing the mutex, so a caller that reads slowly
// never holds up the nodes' polls or the reaper:
//
//   std::string answer;
//   {
//     std::lock_guard lock(mu);
//     answer = encodeJSONResp(view.ToJSON());
//   }
//   writeEncodedJSON(w, answer);
//
// Refusals are plain text, written by base::http::WriteError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "pki/envelope.h"

namespace garnock {

// The most a signed node message may hold.
inline constexpr int64_t kEnvelopeLimit = 1 << 20;

// The compact JSON of `value` with one line feed: the body of a JSON answer.
std::string encodeJSONResp(const nlohmann::ordered_json& value);
// Writes an answer made by encodeJSONResp: "Content-Type: application/json", status 200.
void writeEncodedJSON(base::http::ResponseWriter& w, std::string_view answer);
// Both at once, for answers that need no lock.
void writeJSONResp(base::http::ResponseWriter& w, const nlohmann::ordered_json& value);

// Reads the body (at most kEnvelopeLimit bytes) and decodes it as one envelope. The
// signature is not checked here: the caller opens the envelope with its clock. A body cut
// at the limit does not decode; callers answer any error 400 "bad envelope".
base::Result<void> readEnvelope(base::http::Request& r, pki::Envelope& out);

}  // namespace garnock
