/*
 * Answers Ollama's generate requests that skip the chat template or carry a suffix. rawUpstream
 * turns the request into an upstream path and body, the router sends it, and readRawChunk reads
 * the reply, whether it is one event of a stream or a whole answer. The counters and the finish
 * reason gather in one rawCounters per request, and finalLine writes them out at the end. A
 * failure before streaming starts gets an HTTP error status; once streaming has begun it can only
 * be told in a line of the body.
 */
#include "client/api/ollama_raw.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "client/api/ollama_chat.h"
#include "client/api/ollama_routes.h"
#include "client/api/reply.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// A whole answer is read up to this; a larger one is unreadable.
constexpr int64_t kWholeLimit = int64_t(64) << 20;

// The text is empty after a stream, whose pieces have already been sent. Any finish reason other
// than "length" is written as "stop", and the duration is in nanoseconds.
ordered_json finalLine(const std::string& model, const std::string& text, const rawCounters& c,
                       std::chrono::steady_clock::time_point start) {
  return ordered_json{
      {"model", model},
      {"created_at", nowRFC()},
      {"response", text},
      {"done", true},
      {"done_reason", c.finish == "length" ? "length" : "stop"},
      {"total_duration",
       int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count())},
      {"prompt_eval_count", c.prompt},
      {"eval_count", c.generated}};
}

// Reading as a double accepts both 64 and 64.0. The contains check has to come first: operator[]
// on a const json must not be given a missing key.
int64_t num(const json& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_number() ? int64_t(v[key].get<double>()) : 0;
}

std::string text(const json& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

void rawStream(ResponseWriter& w, LocalAnswer& answer, const std::string& model, rawCounters& c,
               std::chrono::steady_clock::time_point start) {
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  (void)w.Flush();
  sseLines events(answer);
  std::string event, piece;
  while (events.next(event)) {
    // A chunk without text writes no line, but readRawChunk has by then taken its counters and
    // finish reason.
    if (!readRawChunk(event, c, piece) || piece.empty()) continue;
    writeLine(w, ordered_json{{"model", model}, {"created_at", nowRFC()}, {"response", piece}, {"done", false}});
  }
  // A stream that broke off does not end as if the model had finished.
  if (!events.broken().empty()) return writeLine(w, brokenLine(events.broken()));
  writeLine(w, finalLine(model, "", c, start));
}

}  // namespace

rawRequest rawUpstream(const json& request, bool stream) {
  rawRequest out;
  json body = chatBody(request, ollamaMode::generate, stream);
  // The prompt goes out as it is, without a template, so the chat messages built by chatBody are
  // dropped.
  body.erase("messages");
  const json prompt = request.contains("prompt") ? request["prompt"] : json();
  const json suffix = request.contains("suffix") ? request["suffix"] : json();
  // Only a non-empty text suffix means infill; a suffix of "" or 5 goes on as a plain completion.
  if (suffix.is_string() && !suffix.get<std::string>().empty()) {
    out.path = "/infill";
    body["input_prefix"] = prompt;
    body["input_suffix"] = suffix;
    body["prompt"] = "";
    // The engine's name for the limit: num_predict 64 arrives here as max_tokens 64 and leaves as
    // n_predict 64.
    if (body.contains("max_tokens")) {
      body["n_predict"] = body["max_tokens"];
      body.erase("max_tokens");
    }
    body.erase("stream_options");
  } else {
    out.path = "/v1/completions";
    body["prompt"] = prompt;
  }
  // By default dump throws on invalid UTF-8; with replace the bad bytes become U+FFFD and the
  // request still goes out.
  out.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return out;
}

bool readRawChunk(const std::string& body, rawCounters& c, std::string& out) {
  // rawStream reuses one string for all events, so old text must not survive a chunk that has
  // none.
  out.clear();
  json v = base::json::ParseLoose(body);
  if (v.is_discarded()) return false;
  if (!v.is_object()) return true;
  // Read before the choices, because that branch returns and one chunk may hold both.
  if (v.contains("usage") && v["usage"].is_object()) {
    c.prompt = num(v["usage"], "prompt_tokens");
    c.generated = num(v["usage"], "completion_tokens");
  }
  if (v.contains("choices") && v["choices"].is_array() && !v["choices"].empty()) {
    const json& first = v["choices"][0];
    if (std::string f = text(first, "finish_reason"); !f.empty()) c.finish = f;
    out = text(first, "text");
    return true;
  }
  // Counters are taken from the last infill chunk only: a piece with "stop" false and
  // tokens_predicted 3 leaves them unchanged.
  if (v.contains("stop") && v["stop"] == true) {
    c.generated = num(v, "tokens_predicted");
    c.prompt = num(v, "tokens_evaluated");
    if (text(v, "stop_type") == "limit") c.finish = "length";
  }
  out = text(v, "content");
  return true;
}

void ollamaRawGenerate(Router& router, ResponseWriter& w, Request& r, const json& request, const std::string& model,
                       bool stream) {
  const rawRequest up = rawUpstream(request, stream);
  const std::string& body = up.body;
  // Checked before anything is sent, so a refused infill never reaches the network.
  if (up.path == "/infill" && !router.localModel("POST", up.path, body).local) {
    return ollamaErr(w, 400, "suffix (fill in the middle) works only with a model on this computer");
  }
  const auto start = std::chrono::steady_clock::now();
  auto answer = router.platformDo(r.context(), "POST", up.path, body, localReqFrom(request));
  if (!answer) return ollamaRouterErr(w, model, answer.error());
  if (answer->status() != 200) {
    const int status = answer->status();
    // The message is taken from the answer's body, so it has to be read before Close.
    const std::string message = platformError(*answer);
    answer->Close();
    return ollamaErr(w, status, message);
  }
  rawCounters c;
  if (stream) {
    rawStream(w, *answer, model, c, start);
    answer->Close();
    return;
  }
  auto whole = answer->ReadAll(kWholeLimit);
  answer->Close();
  std::string said;
  if (!whole || !readRawChunk(*whole, c, said)) return ollamaErr(w, 502, "unreadable answer");
  writeJSON(w, 200, finalLine(model, said, c, start));
}

}  // namespace client
