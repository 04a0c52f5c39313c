/*
 * Writes JSON replies and reads size-bounded request bodies for HTTP handlers. Both error writers
 * end in writeJSON, so content type, status and the closing line end are set in one place. The two
 * readers answer a bad body themselves with 400, so a caller that gets false or an error must
 * return without writing again. readJSON parses just the start of a long body, while
 * readBodyOrFail hands over a whole body or none.
 */
#include "client/api/reply.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_loose.h"

namespace client {
namespace {

constexpr int64_t kJSONLimit = 64 * 1024;

}  // namespace

void writeJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Canonical(value) + "\n");
}

void writeErr(base::http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", {{"message", message}}}});
}

void writeModelRefusal(base::http::ResponseWriter& w, int status, std::string_view message) {
  // A status other than 404 gets the code invalid_api_key and a null param.
  const bool unknown = status == 404;
  writeJSON(w, status,
            nlohmann::ordered_json{{"error",
                                    {{"message", message},
                                     {"type", "invalid_request_error"},
                                     {"param", unknown ? nlohmann::ordered_json("model") : nlohmann::ordered_json()},
                                     {"code", unknown ? "model_not_found" : "invalid_api_key"}}}});
}

bool readJSON(base::http::ResponseWriter& w, base::http::Request& r, nlohmann::json& dest, std::string_view refusal) {
  std::string body;
  char buf[16 * 1024];
  bool readFailed = false;
  while (int64_t(body.size()) < kJSONLimit) {
    // The last read is cut to the room left: with 60 KiB held, at most 4 KiB is asked for, so body
    // never passes the limit.
    auto n = r.Read(buf, size_t(std::min<int64_t>(sizeof buf, kJSONLimit - int64_t(body.size()))));
    if (!n) {
      readFailed = true;
      break;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  // One value is read; what follows it is not looked at.
  nlohmann::json value = readFailed ? nlohmann::json(nlohmann::json::value_t::discarded) : base::json::ParseLooseFirst(body);
  // A failed read and a failed parse both arrive here as a discarded value; dest keeps its old
  // content in either case.
  if (value.is_discarded()) {
    writeErr(w, 400, refusal);
    return false;
  }
  dest = std::move(value);
  return true;
}

base::Result<std::string> readBodyOrFail(base::http::ResponseWriter& w, base::http::Request& r, int64_t limit) {
  // A declared length above the limit is refused before a byte of it is taken in.
  if (r.contentLength() > limit) {
    // The client sees one text for all three refusals here; the returned error tells the caller
    // which it was.
    writeErr(w, 400, kUnreadableModelRequest);
    return base::Error("request body too large");
  }
  auto body = r.ReadBody(limit);
  if (!body) {
    writeErr(w, 400, kUnreadableModelRequest);
    return body.error();
  }
  if (!base::json::NestedWithin(*body, base::json::kLooseDepth)) {
    writeErr(w, 400, kUnreadableModelRequest);
    return base::Error("request body nested too deep");
  }
  return body;
}

}  // namespace client
