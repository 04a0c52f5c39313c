// The hive's refusals that a person can understand and act on: one record with a stable
// code, the Chinese message (which is also the error's text) and the English one. The
// pages pick the message by language; the local server answers it as JSON with a fitting
// status; the command line prints the Chinese message.
//
//   return client::hiveError("not_found", "没有这个智能体。");
//   ...
//   if (auto h = client::AsHiveError(err)) ... h->Code ...   // found through any wrapping
//   client::hiveAPIError(w, err);                            // 404 {"error":{...}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"

namespace client {

struct HiveError {
  std::string Code;
  std::string Message;    // Chinese; the error's text
  std::string MessageEn;

  // The error value: its text is Message, and AsHiveError gives this record back from it
  // or from any error that wraps it.
  base::Error err() const;
};

// The English text of a code, or empty for a code outside the table.
std::string hiveErrorText(std::string_view code);

// The error of a code and its Chinese message, with the table's English text (the
// Chinese message itself for a code outside the table).
base::Error hiveError(std::string_view code, std::string_view message);
// The same with an English text of its own, for the refusals whose code's table text
// speaks of another case.
base::Error hiveErrorEn(std::string_view code, std::string_view message, std::string_view english);

// The HiveError that `err` is or wraps.
std::optional<HiveError> AsHiveError(const base::Error& err);

// Answers the error: a hive error 404 (not_found), 401 (not_signed_in) or 400 with
// {"error":{"code","message","message_en"}}; anything else 500 {"error":{"code":"internal",
// "message":<text>}}.
void hiveAPIError(base::http::ResponseWriter& w, const base::Error& err);

}  // namespace client
