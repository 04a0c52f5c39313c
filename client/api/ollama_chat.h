// Ollama's chat and generate: the request turned into an OpenAI-style chat completion,
// sent through the router, and the answer turned back into Ollama's newline-delimited
// JSON lines (streamed) or one object. A request without messages or prompt loads or
// unloads a local model instead.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "client/api/presets.h"
#include "client/api/router.h"
#include "client/engines/local_answer.h"

namespace client {

enum class ollamaMode { chat, generate };

void ollamaChat(Router& router, PresetStore& presets, base::http::ResponseWriter& w, base::http::Request& r,
                ollamaMode mode);

// The OpenAI-style chat request of an Ollama request.
nlohmann::json chatBody(const nlohmann::json& request, ollamaMode mode, bool stream);

// Ollama messages as OpenAI messages: images as data URLs, tool calls and results paired
// by ids made of the function name ("call_<name>", then "call_<name>_2" for a second call
// of the same name in one turn, the results of that name taking them in order).
nlohmann::json toOpenAIMessages(const nlohmann::json& messages);

// One streamed tool call as it is put together from its fragments.
struct toolAcc {
  std::string name;
  std::string args;
  // {"function":{"name":..., "arguments": parsed args, or {} when they do not parse}}.
  nlohmann::json call() const;
};

// The "data:" events of an SSE answer, one at a time. A line is kept up to 8 MiB; a longer
// one, or a failed read, ends the events with `broken` set.
class sseLines {
 public:
  // `dataOnly` false: a line without the "data:" prefix is an event as well.
  explicit sseLines(LocalAnswer& answer, bool dataOnly = true) : answer_(answer), dataOnly_(dataOnly) {}
  // The next event's text; false at "[DONE]", at the end of the body or when broken.
  bool next(std::string& event);
  // Why the events ended early; empty when they ended cleanly.
  const std::string& broken() const { return broken_; }

 private:
  bool line(std::string& out);

  LocalAnswer& answer_;
  const bool dataOnly_;
  std::string buf_;
  size_t at_ = 0;
  bool eof_ = false;
  std::string broken_;
};

// The line that ends a stream that broke off, in place of the final line.
nlohmann::ordered_json brokenLine(const std::string& cause);

// One NDJSON line of a streamed Ollama answer, flushed at once so the client sees it.
void writeLine(base::http::ResponseWriter& w, const nlohmann::ordered_json& line);

}  // namespace client
