// The Ollama dialect of the local model API: one router of the Ollama paths, which the
// page server mounts under each of `ollamaPaths` and the Ollama port listener serves
// whole. Its answers are the flat {"error": text} that Ollama's clients read, except where
// a small body cannot be read at all (the page server's nested form).
//
//   base::http::Mux ollama = client::ollamaMux(router, presets, version);
//   client::registerOllamaRoutes(router, presets, version, pageMux);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/mux.h"
#include "base/time.h"
#include "client/api/presets.h"
#include "client/api/router.h"

namespace client {

// The 13 paths the page server hands to the Ollama router; "/api/blobs/" stands for
// itself and every path beneath it.
const std::vector<std::string_view>& ollamaPaths();

// {"error": message} with the status.
void ollamaErr(base::http::ResponseWriter& w, int status, std::string_view message);
// A failed `platformDo` of a request for `model`, with the router's status: an unknown
// model reads as Ollama's own "model '<name>' not found", followed by the router's text.
void ollamaRouterErr(base::http::ResponseWriter& w, std::string_view model, const base::Error& err);
// The same text from a status and the router's message.
std::string ollamaErrText(int status, std::string_view model, std::string_view message);

// The Ollama router: version, tags, ps, show, chat, generate, embed, pull, delete, copy,
// embeddings, create, the blob pair and the Anthropic pair. `router` and `presets` must
// outlive it.
base::http::Mux ollamaMux(Router& router, PresetStore& presets, std::string version);

// Mounts one Ollama router under every path of `ollamaPaths`, for any method.
void registerOllamaRoutes(Router& router, PresetStore& presets, std::string version, base::http::Mux& mux);

// The body as one JSON object of at most `limit` bytes, or none with 400 "unreadable
// request" answered in the flat form.
std::optional<nlohmann::json> readObject(base::http::ResponseWriter& w, base::http::Request& r, int64_t limit);

// The NDJSON progress lines of one streamed pull. A report is skipped while its file is
// still under way, its status is the last one written and the last line went out under
// 500 ms ago; every new status and every file's end is written, each line flushed.
class pullLines {
 public:
  explicit pullLines(base::http::ResponseWriter& w, const base::Clock& clock = base::SystemClock())
      : w_(w), clock_(clock) {}
  void report(const std::string& status, int64_t completed, int64_t total);
  // The last line of a pull that failed.
  void fail(std::string_view message);

 private:
  base::http::ResponseWriter& w_;
  const base::Clock& clock_;
  std::string last_;
  std::optional<base::Time> at_;
};

// The details record of a model the local library does not hold.
nlohmann::ordered_json defaultDetails();

// A local time as RFC 3339 to the second with its offset: "2026-05-01T14:03:09+02:00".
std::string localRFC(int64_t unixSeconds);

}  // namespace client
