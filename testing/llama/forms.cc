/*
 * Wraps an engine's handler and answers some POSTs itself, passing everything else through. Infill
 * requests are answered here in every case; completions are taken over only when the behaviour
 * JSON asks for tool calls or for one huge stream line. The wrapper reads the body, picks one form
 * and lets it write the whole response, mostly as server-sent events. The forms stop early once a
 * content write fails.
 */
#include "testing/llama/forms.h"

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json_loose.h"

namespace standin::llama {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

// 64 MiB, or 67,108,864 bytes; a body that cannot be read within it is answered 400.
constexpr int64_t kBodyLimit = int64_t(64) << 20;

// Flushes each event so the client receives it at once. False means the write or the flush failed,
// and callers then stop streaming.
bool event(ResponseWriter& w, const json& e) { return w.Write("data: " + e.dump() + "\n\n") && w.Flush(); }

void sseHead(ResponseWriter& w) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
}

// finish_reason is null until the closing chunk. The doubled braces around the choice make
// "choices" an array holding one object.
json chatChunk(const json& delta, const json& finish = nullptr) {
  return {{"object", "chat.completion.chunk"}, {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
}

// Estimates one token per four bytes of the whole request body, with a minimum of 1: 400 bytes
// give 100, 3 bytes give 1.
json usage(const std::string& body, int completion) {
  const int prompt = std::max<int>(1, int(body.size() / 4));
  return {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

void toolCalls(const json& behaviour, const std::string& body, ResponseWriter& w) {
  sseHead(w);
  // Counts the text chunk and each argument piece as one completion token, so a text and two
  // pieces report 3.
  int n = 0;
  if (std::string text = behaviour.value("text", ""); !text.empty()) {
    ++n;
    if (!event(w, chatChunk({{"role", "assistant"}, {"content", text}}))) return;
  }
  json calls = behaviour["tool_call"];
  // A single call may be given as a bare object; wrapping it lets the loop handle both shapes.
  if (!calls.is_array()) calls = json::array({calls});
  for (size_t i = 0; i < calls.size(); ++i) {
    const json& call = calls[i];
    // Only this first chunk of a call carries its id and name. The argument pieces that follow are
    // tied to it by index, so the client has to join them.
    if (!event(w, chatChunk({{"tool_calls", {{{"index", i}, {"id", "call_standin_" + std::to_string(i)}, {"type", "function"},
                                              {"function", {{"name", call.value("name", "")}, {"arguments", ""}}}}}}})))
      return;
    for (const json& piece : call.value("arguments", json::array())) {
      ++n;
      if (!event(w, chatChunk({{"tool_calls", {{{"index", i}, {"function", {{"arguments", piece}}}}}}}))) return;
    }
  }
  (void)event(w, chatChunk(json::object(), "tool_calls"));
  (void)event(w, {{"object", "chat.completion.chunk"}, {"choices", json::array()}, {"usage", usage(body, n)}});
  (void)w.Write("data: [DONE]\n\n");
  (void)w.Flush();
}

// Sends one data line of more than mib MiB between two short ones, so a client that drops or cuts
// long lines shows it by losing "after" or the middle. A mib of 2 makes 2,097,152 letters plus the
// JSON around them.
void bigLine(int mib, bool chat, const std::string& body, ResponseWriter& w) {
  sseHead(w);
  auto piece = [chat](const std::string& text) {
    return chat ? chatChunk({{"content", text}}) : json{{"choices", {{{"index", 0}, {"text", text}, {"finish_reason", nullptr}}}}};
  };
  if (!event(w, piece("before "))) return;
  if (!event(w, piece(std::string(size_t(mib) << 20, 'x')))) return;
  (void)event(w, piece("after"));
  (void)event(w, {{"choices", json::array()}, {"usage", usage(body, 3)}});
  (void)w.Write("data: [DONE]\n\n");
  (void)w.Flush();
}

void infill(const std::string& body, const std::string& modelFile, ResponseWriter& w) {
  {
    // Saved before parsing, so a malformed request is kept too. The stream closes at the end of
    // this statement, so the file is written before the answer starts; each request replaces the
    // last one.
    std::ofstream(modelFile + ".infill.json", std::ios::trunc) << body;
  }
  const json req = base::json::ParseLoose(body);
  if (!req.is_object()) {
    w.WriteHeader(400);
    (void)w.Write(R"({"error":{"code":400,"message":"invalid JSON"}})");
    return;
  }
  // A missing or non-integer n_predict becomes -1, and any negative value means no limit.
  const int limit = req.contains("n_predict") && req["n_predict"].is_number_integer() ? req["n_predict"].get<int>() : -1;
  // One token per piece; a limit cuts the answer there.
  std::vector<std::string> pieces = {"    return ", "a", " + ", "b", "\n"};
  if (limit >= 0 && size_t(limit) < pieces.size()) pieces.resize(size_t(limit));
  // After the cut the size equals the limit, so 3 reports "limit" with three pieces. A limit of
  // exactly 5 keeps all the pieces and still reports "limit"; 6 reports "eos".
  const bool limited = limit >= 0 && size_t(limit) <= pieces.size();
  const int evaluated = int((req.value("input_prefix", "").size() + req.value("input_suffix", "").size()) / 4) + 1;
  // Used by both answers: a stream ends with it and its empty content, while a plain answer fills
  // in the joined text.
  json last = {{"content", ""}, {"stop", true}, {"stop_type", limited ? "limit" : "eos"},
               {"tokens_predicted", int(pieces.size())}, {"tokens_evaluated", evaluated}};
  if (req.value("stream", false)) {
    sseHead(w);
    for (const std::string& p : pieces) {
      if (!event(w, {{"content", p}, {"stop", false}})) return;
    }
    (void)event(w, last);
    return;
  }
  std::string text;
  for (const std::string& p : pieces) text += p;
  last["content"] = text;
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(last.dump());
}

}  // namespace

base::http::Handler WithForms(const json& behaviour, std::string modelFile, base::http::Handler engine) {
  // Copies of the handler share this one constant value instead of each copying the JSON.
  auto b = std::make_shared<const json>(behaviour);
  return [b, modelFile = std::move(modelFile), engine = std::move(engine)](ResponseWriter& w, Request& r) {
    if (r.method() != "POST") return engine(w, r);
    const bool chat = r.path() == "/v1/chat/completions";
    const bool text = r.path() == "/v1/completions";
    const bool wanted = r.path() == "/infill" || (chat && b->contains("tool_call")) || ((chat || text) && b->contains("big_line_mib"));
    // Decided before the body is read, so the engine still receives the request with its body
    // unread.
    if (!wanted) return engine(w, r);
    auto body = r.ReadBody(kBodyLimit);
    if (!body) return base::http::WriteError(w, "bad body", 400);
    if (r.path() == "/infill") return infill(*body, modelFile, w);
    // Checked before tool calls, so the big line wins on a chat request when the behaviour sets
    // both.
    if (b->contains("big_line_mib")) return bigLine((*b)["big_line_mib"].get<int>(), chat, *body, w);
    toolCalls(*b, *body, w);
  };
}

}  // namespace standin::llama
