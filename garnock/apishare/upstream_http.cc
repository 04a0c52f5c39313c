/*
 * Builds the chat address from a base with any number of trailing slashes, and words a status for
 * errors, falling back to the bare number.
 */
#include "garnock/apishare/upstream_http.h"

#include <fmt/format.h>

#include "base/http/handler.h"

namespace garnock {

std::string trimSlashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string chatCompletionsURL(std::string_view base) { return trimSlashes(base) + "/chat/completions"; }

std::string statusLine(int status) {
  std::string_view text = base::http::StatusText(status);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

}  // namespace garnock
