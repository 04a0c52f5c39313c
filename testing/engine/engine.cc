/*
 * Answers the HTTP requests of a language model server with made-up but repeatable output.
 * NewHandler builds the routes and gives them copies of the Options, which set the length, pace
 * and failures of the answers. A completion request is read whole, may be refused by failed, and
 * is then answered either as one JSON object or as a stream of events built from the same pieces.
 * Token counts come from the size of the request and the number of pieces, and embeddings from a
 * hash of the text, so equal requests get equal content.
 */
#include "testing/engine/engine.h"

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "base/json_loose.h"
#include "testing/engine/media.h"

namespace standin::engine {
namespace {

using nlohmann::ordered_json;

struct Asked {
  std::string model = "standin";
  bool stream = false;
};

// A body that is not an object, or a field that is missing or of the wrong type, leaves the
// defaults in place instead of failing the request.
Asked readAsked(const std::string& body) {
  Asked a;
  auto j = base::json::ParseLooseOrdered(body);
  if (!j.is_object()) return a;
  if (auto it = j.find("model"); it != j.end() && it->is_string()) a.model = it->get<std::string>();
  if (auto it = j.find("stream"); it != j.end() && it->is_boolean()) a.stream = it->get<bool>();
  return a;
}

ordered_json usage(int64_t prompt, int64_t completion) {
  return {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

void writeJSON(base::http::ResponseWriter& w, int status, const ordered_json& j) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(j.dump() + "\n");
}

// The callback, when set, is asked at each use, so the reported speed can change between requests.
double speedOf(const Options& o) { return o.speed ? o.speed() : o.tokensPerSecond; }

// llama.cpp's own timing record, of which the client reads only the generation speed.
ordered_json timings(double tps, int64_t prompt, int64_t completion) {
  // 50 tokens at 100 per second give 500 ms; a speed of zero gives 0 instead of a division by
  // zero.
  const double ms = tps > 0 ? double(completion) * 1000 / tps : 0;
  return {{"prompt_n", prompt}, {"prompt_ms", 1.0}, {"predicted_n", completion},
          {"predicted_ms", ms}, {"predicted_per_second", tps}};
}

// When it returns true the response has already been written, so the caller must return at once. A
// failStatus of 0 turns it off.
bool failed(const Options& o, base::http::ResponseWriter& w) {
  if (o.failStatus == 0) return false;
  writeJSON(w, o.failStatus, {{"error", {{"code", o.failStatus}, {"message", "stand-in told to fail"}}}});
  return true;
}

// One piece of generated text, the same every time.
std::string piece(const Options& o, int i) {
  std::string s(static_cast<size_t>(o.chunkBytes), 'a');
  // Each piece starts one letter later than the one before: with 4 bytes, piece 0 is "abcd", piece
  // 1 "bcde" and piece 25 "zabc".
  for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + (i + k) % 26);
  return s;
}

ordered_json choiceDelta(bool chat, const std::string& text) {
  if (chat) return {{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}};
  return {{"index", 0}, {"text", text}, {"finish_reason", nullptr}};
}

void complete(const Options& o, bool chat, base::http::ResponseWriter& w, base::http::Request& r) {
  auto body = r.ReadBody(int64_t(1) << 30);
  if (!body) return base::http::WriteError(w, "bad body", 400);
  if (failed(o, w)) return;
  Asked a = readAsked(*body);
  const int64_t prompt = PromptTokens(*body);
  const char* object = chat ? "chat.completion" : "text_completion";
  if (!a.stream) {
    std::string text;
    for (int i = 0; i < o.chunks; ++i) text += piece(o, i);
    ordered_json choice = chat ? ordered_json{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", text}}},
                                              {"finish_reason", "stop"}}
                               : ordered_json{{"index", 0}, {"text", text}, {"finish_reason", "stop"}};
    ordered_json answer = {{"id", "cmpl-standin"}, {"object", object}, {"model", a.model},
                           {"choices", ordered_json::array({choice})}, {"usage", usage(prompt, o.chunks)}};
    // Every piece counts as one completion token. Without a positive speed the timings are left
    // out altogether.
    if (const double tps = speedOf(o); tps > 0) answer["timings"] = timings(tps, prompt, o.chunks);
    return writeJSON(w, 200, answer);
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  const std::string chunkObject = chat ? "chat.completion.chunk" : "text_completion";
  for (int i = 0; i < o.chunks; ++i) {
    // With breakAfter 2, pieces 0 and 1 go out and the connection is then cut; 0 cuts it before
    // any piece, and a negative value turns this off. exitAfter counts the same way but ends the
    // whole process without cleanup. If both fall on the same piece, the abort comes first.
    if (o.breakAfter >= 0 && i >= o.breakAfter) return w.Abort();
    if (o.exitAfter >= 0 && i >= o.exitAfter) std::_Exit(1);
    if (o.delay > base::Duration()) std::this_thread::sleep_for(std::chrono::nanoseconds(o.delay.nanoseconds()));
    ordered_json ev = {{"id", "cmpl-standin"}, {"object", chunkObject}, {"model", a.model},
                       {"choices", ordered_json::array({choiceDelta(chat, piece(o, i))})}};
    // Flushing each event lets the client see the pieces arrive separately. A failed write ends
    // the answer early.
    if (!w.Write("data: " + ev.dump() + "\n\n") || !w.Flush()) return;
  }
  // Reached with breakAfter equal to chunks: every piece has been sent, but the usage and "[DONE]"
  // never follow. A larger value does not break the stream.
  if (o.breakAfter >= 0 && o.breakAfter <= o.chunks) return w.Abort();
  // Runs after the last piece and before the usage event, while the client still has an open
  // stream.
  if (o.beforeEnd) o.beforeEnd();
  ordered_json last = {{"id", "cmpl-standin"}, {"object", chunkObject}, {"model", a.model},
                       {"choices", ordered_json::array()}, {"usage", usage(prompt, o.chunks)}};
  if (const double tps = speedOf(o); tps > 0) last["timings"] = timings(tps, prompt, o.chunks);
  (void)w.Write("data: " + last.dump() + "\n\n");
  (void)w.Write("data: [DONE]\n\n");
  (void)w.Flush();
}

// llama.cpp's native completion, of which the node's bench reads only the timings.
void nativeCompletion(const Options& o, base::http::ResponseWriter& w, base::http::Request& r) {
  auto body = r.ReadBody(int64_t(1) << 30);
  if (!body) return base::http::WriteError(w, "bad body", 400);
  if (failed(o, w)) return;
  // A promptTokens of zero or more overrides the estimate, on this route only.
  const int64_t prompt = o.promptTokens >= 0 ? o.promptTokens : PromptTokens(*body);
  std::string text;
  for (int i = 0; i < o.chunks; ++i) text += piece(o, i);
  ordered_json t = timings(speedOf(o), prompt, o.chunks);
  t["prompt_per_second"] = o.promptPerSecond;
  writeJSON(w, 200, {{"content", text}, {"tokens_predicted", o.chunks}, {"tokens_evaluated", prompt}, {"timings", t}});
}

void embeddings(const Options& o, base::http::ResponseWriter& w, base::http::Request& r) {
  auto body = r.ReadBody(int64_t(1) << 30);
  if (!body) return base::http::WriteError(w, "bad body", 400);
  if (failed(o, w)) return;
  Asked a = readAsked(*body);
  const int64_t prompt = PromptTokens(*body);
  // One vector per input text, the same for the same text.
  auto j = base::json::ParseLooseOrdered(*body);
  // A request without a usable input still gets one vector, for the empty text; an empty array
  // gets none. Array elements that are not strings are hashed as their JSON text, so [1,2] gives
  // two vectors.
  std::vector<std::string> inputs = {""};
  if (j.is_object() && j.contains("input") && j["input"].is_array()) {
    inputs.clear();
    for (const auto& t : j["input"]) inputs.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  } else if (j.is_object() && j.contains("input") && j["input"].is_string()) {
    inputs = {j["input"].get<std::string>()};
  }
  ordered_json items = ordered_json::array();
  for (size_t k = 0; k < inputs.size(); ++k) {
    items.push_back({{"object", "embedding"}, {"index", k}, {"embedding", EmbeddingOf(inputs[k])}});
  }
  writeJSON(w, 200, {{"object", "list"}, {"data", items}, {"model", a.model},
                     {"usage", {{"prompt_tokens", prompt}, {"total_tokens", prompt}}}});
}

}  // namespace

std::vector<double> EmbeddingOf(std::string_view text) {
  std::vector<double> vec;
  for (int i = 0; i < 8; ++i) {
    // An FNV-1a hash whose start value is shifted by the dimension, so the 8 numbers differ;
    // unsigned overflow wraps by design. Values run from -0.5 to 0.499: empty text in dimension 0
    // gives 261 after the modulo, hence -0.239.
    unsigned h = 2166136261u + unsigned(i);
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    vec.push_back(double(h % 1000) / 1000 - 0.5);
  }
  return vec;
}

int64_t PromptTokens(std::string_view requestBody) {
  // Counts the whole JSON body at four bytes a token, rounded down but at least 1: 10 bytes give
  // 2, and 3 bytes give 1.
  return std::max<int64_t>(1, static_cast<int64_t>(requestBody.size() / 4));
}

base::http::Handler NewHandler(Options o) {
  base::http::Mux mux;
  mux.Handle("GET /health", [loaded = o.loaded](base::http::ResponseWriter& w, base::http::Request&) {
    // Asked anew on every request, so health turns from 503 to 200 once loaded returns true.
    // Without the callback the engine is ready from the start.
    if (loaded && !loaded()) {
      return writeJSON(w, 503, {{"error", {{"code", 503}, {"message", "Loading model"}, {"type", "unavailable_error"}}}});
    }
    writeJSON(w, 200, {{"status", "ok"}});
  });
  mux.Handle("POST /v1/chat/completions", [o](auto& w, auto& r) { complete(o, true, w, r); });
  mux.Handle("POST /v1/completions", [o](auto& w, auto& r) { complete(o, false, w, r); });
  mux.Handle("POST /v1/embeddings", [o](auto& w, auto& r) { embeddings(o, w, r); });
  mux.Handle("POST /completion", [o](auto& w, auto& r) { nativeCompletion(o, w, r); });
  if (o.slots > 0) {
    mux.Handle("GET /props", [o](auto& w, auto&) { writeJSON(w, 200, {{"total_slots", o.slots}}); });
  }
  addSpeechRoutes(mux);
  addPictureRoutes(mux);
  return mux;
}

}  // namespace standin::engine
