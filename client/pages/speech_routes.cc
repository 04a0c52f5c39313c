// "POST /api/speech/install": starts a speech kit install for the pages.
#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "client/pages/routes.h"

namespace client {
namespace {

constexpr int64_t kSpeechBodyLimit = 4096;

}  // namespace

void registerSpeechRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /api/speech/install", [&s](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!s.Speech) {
      writeErr(w, 503, "语音功能没有开");
      return;
    }
    auto body = r.ReadBody(kSpeechBodyLimit);
    if (!body) {
      writeErr(w, 400, body.error().message());
      return;
    }
    // A body that is not JSON gets the message of every other route, not the parser's.
    const nlohmann::json v = base::json::ParseLoose(*body);
    if (v.is_discarded()) return writeErr(w, 400, kUnreadableRequest);
    if (!v.is_object()) return writeErr(w, 400, kUnreadableRequest);
    std::string kind;
    if (auto it = v.find("kind"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return writeErr(w, 400, "\"kind\" must be a string");
      kind = it->get<std::string>();
    }
    if (auto started = s.Speech->Install(kind); !started) {
      writeErr(w, 400, started.error().message());
      return;
    }
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
  });
}

}  // namespace client
