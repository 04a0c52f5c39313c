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
// Refusals are plain text, written by base::http::WriteError. A body over its route's
// limit is refused 413 before the route's own refusal of a body it cannot read:
//
//   auto body = r.ReadBody(kLimit);
//   if (refusedTooLarge(w, body)) return;
//   if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "pki/envelope.h"

namespace pki {
class CA;
}  // namespace pki

namespace garnock {

// The most a signed node message may hold.
inline constexpr int64_t kEnvelopeLimit = 1 << 20;

// The compact JSON of `value` with one line feed: the body of a JSON answer.
std::string encodeJSONResp(const nlohmann::ordered_json& value);
// Writes an answer made by encodeJSONResp: "Content-Type: application/json", status 200.
void writeEncodedJSON(base::http::ResponseWriter& w, std::string_view answer);
// Both at once, for answers that need no lock.
void writeJSONResp(base::http::ResponseWriter& w, const nlohmann::ordered_json& value);

// Writes `body` in the signed-list envelope, signed by `ca` with its chain attached; with
// no CA the envelope carries the body alone. A signing failure is the controller's own
// fault (500). Sign after releasing `mu`: a signature is slow next to a map read.
void writeSigned(base::http::ResponseWriter& w, const pki::CA* ca, std::string body);

// Answers 413 "request body too large" when `read` failed because the body was over its
// limit, and says whether it did; any other failure is left to the caller.
template <typename T>
bool refusedTooLarge(base::http::ResponseWriter& w, const base::Result<T>& read) {
  if (read || !read.error().is(base::http::ErrBodyTooLarge)) return false;
  base::http::WriteError(w, "request body too large", 413);
  return true;
}

// Reads the body (at most kEnvelopeLimit bytes) and decodes it as one envelope. The
// signature is not checked here: the caller opens the envelope with its clock. Callers
// answer a body over the limit with refusedTooLarge and any other error 400 "bad envelope".
base::Result<void> readEnvelope(base::http::Request& r, pki::Envelope& out);

}  // namespace garnock
