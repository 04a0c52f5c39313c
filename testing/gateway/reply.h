// The JSON answers and the caller's key, as every route file of the gateway stand-in writes
// and reads them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http/mux.h"

namespace standin::gateway {

inline void reply(base::http::ResponseWriter& w, int status, const nlohmann::json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A recorded body may be binary (an uploaded recording): its bytes that are not UTF-8 are replaced.
  (void)w.Write(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

inline void fail(base::http::ResponseWriter& w, int status, std::string_view message) {
  reply(w, status, nlohmann::json{{"error", {{"message", message}}}});
}

// The Bearer key of the request, or empty.
inline std::string bearer(const base::http::Request& r) {
  std::string auth = r.header().Get("Authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : "";
}

}  // namespace standin::gateway
