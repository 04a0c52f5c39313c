// "POST /api/speech/install": starts a speech kit install for the pages.
#include <nlohmann/json.hpp>

#include "client/pages/routes.h"

namespace client {
namespace {

constexpr int64_t kSpeechBodyLimit = 4096;

}  // namespace

void registerSpeechRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /api/speech/install", [&s](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!s.Speech) {
      writeErr(w, 503, "speech is off");
      return;
    }
    auto body = r.ReadBody(kSpeechBodyLimit);
    if (!body) {
      writeErr(w, 400, body.error().message());
      return;
    }
    std::string kind;
    try {
      const nlohmann::json v = nlohmann::json::parse(*body);
      if (!v.is_object()) throw std::invalid_argument("the request must be a JSON object");
      if (auto it = v.find("kind"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) throw std::invalid_argument("\"kind\" must be a string");
        kind = it->get<std::string>();
      }
    } catch (const std::exception& e) {
      writeErr(w, 400, e.what());
      return;
    }
    if (auto started = s.Speech->Install(kind); !started) {
      writeErr(w, 400, started.error().message());
      return;
    }
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
  });
}

}  // namespace client
