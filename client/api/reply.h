// The JSON replies shared by the page routes and the model API routes: one writer of a
// JSON answer, one of the {"error":{"message":...}} shape, and the bounded readers of a
// request body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"

namespace client {

// The JSON reply of every route: Content-Type "application/json", the status, the value
// and a line end.
void writeJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// {"error":{"message": message}} with the status.
void writeErr(base::http::ResponseWriter& w, int status, std::string_view message);
// OpenAI's error object of a refused model request, as its clients read it: 401 with
// "invalid_api_key", 404 with "model_not_found" (type "invalid_request_error").
void writeModelRefusal(base::http::ResponseWriter& w, int status, std::string_view message);
// A page route's or command's request body that cannot be read, in the person's words.
inline constexpr std::string_view kUnreadableRequest = "请求的内容读不懂（格式不对或太长）";
// The same refusal in the model API's dialects, whose clients read English.
inline constexpr std::string_view kUnreadableModelRequest = "unreadable request";
// Reads one JSON value from the first 64 KiB of the body into `dest`. On any failure,
// nesting deeper than base::json::kLooseDepth included, it answers 400 with `refusal`
// itself and returns false; the handler then returns.
bool readJSON(base::http::ResponseWriter& w, base::http::Request& r, nlohmann::json& dest,
              std::string_view refusal = kUnreadableRequest);

// The model request bodies' limit.
inline constexpr int64_t kModelBodyLimit = int64_t(32) << 20;
// The whole body, or 400 "unreadable request" (kUnreadableModelRequest) answered and nothing when it cannot be
// read, is longer than `limit` or nests deeper than base::json::kLooseDepth (no model
// request does, and the code that copies and writes a parsed body recurses once a level);
// the length is checked before anything is read.
base::Result<std::string> readBodyOrFail(base::http::ResponseWriter& w, base::http::Request& r, int64_t limit);

}  // namespace client
