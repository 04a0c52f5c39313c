/*
 * Serves Anthropic-style messages calls on top of the chat-completions router. A request is read
 * and checked, then either handed to a native engine for its model or rewritten by
 * anthropicToOpenAI, adjusted by the presets and sent on. The answer's status decides whether an
 * error object, whole or streamed writes the reply. Streaming keeps a small record of open blocks,
 * because chat chunks carry no block boundaries and the Anthropic events need them. Token counting
 * shares only the reading and checking of the request and then walks its JSON.
 */
#include "client/api/anthropic_routes.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "client/api/ollama_chat.h"
#include "client/api/reply.h"
#include "client/engines/native_messages.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// The most that whole reads of an unstreamed answer: 64 MiB, or 67,108,864 bytes.
constexpr int64_t kWholeLimit = int64_t(64) << 20;

// Gives "" alike for a value that is no object, a missing key and a member that is no string, so
// callers can probe any JSON without checking first. An empty string and an absent one cannot be
// told apart.
std::string str(const json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// A null member counts as absent, while 0, false and an empty list count as present. The contains
// test must come before v[key], since indexing a const JSON object with a missing key is
// undefined.
bool has(const json& v, const char* key) { return v.is_object() && v.contains(key) && !v[key].is_null(); }

// Invalid UTF-8 is replaced with U+FFFD here; the library's default handler would throw from dump
// instead.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void anthropicErr(ResponseWriter& w, int status, std::string_view kind, std::string_view message) {
  writeJSON(w, status, ordered_json{{"type", "error"}, {"error", {{"type", kind}, {"message", message}}}});
}

// Codes without a name of their own fall back by range: 503 becomes "api_error", 422 becomes
// "invalid_request_error".
std::string kindOf(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 429: return "rate_limit_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// Everything else ends as "end_turn": "stop", unknown words, and the empty string left when no
// chunk carried a finish reason.
std::string stopReason(const std::string& finish) {
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls") return "tool_use";
  return "end_turn";
}

// When this returns nullopt the 400 reply has already been written, so a caller must return
// without writing again. A declared length over the limit is refused before any of the body is
// read.
std::optional<json> readRequest(ResponseWriter& w, Request& r) {
  if (r.contentLength() <= kModelBodyLimit) {
    if (auto body = r.ReadBody(kModelBodyLimit)) {
      auto doc = base::json::ParseLoose(*body);
      if (doc.is_object()) return doc;
    }
  }
  anthropicErr(w, 400, "invalid_request_error", "unreadable request");
  return std::nullopt;
}

// A missing or non-numeric count is 0. Fractions are cut off, so 9.7 gives 9.
int64_t countOf(const json& usage, const char* key) {
  return usage.is_object() && usage.contains(key) && usage[key].is_number() ? int64_t(usage[key].get<double>()) : 0;
}

// `stop` is JSON and not a string so that the opening event of a stream can pass null, as no stop
// reason exists yet.
ordered_json message(const std::string& id, const std::string& model, ordered_json content, const ordered_json& stop,
                     int64_t in, int64_t out) {
  return ordered_json{{"id", id},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", std::move(content)},
                      {"stop_reason", stop},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", in}, {"output_tokens", out}}}};
}

// Translates one complete chat completion. Nothing is written before the parsed answer has proved
// to hold a choice, so an unreadable one can still get a real 502 status.
void whole(ResponseWriter& w, LocalAnswer& answer, const std::string& id, const std::string& model) {
  auto text = answer.ReadAll(kWholeLimit);
  json doc = text ? base::json::ParseLoose(*text) : json();
  if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array() || doc["choices"].empty()) {
    return anthropicErr(w, 502, "api_error", "unreadable answer");
  }
  const json& choice = doc["choices"][0];
  const json msg = has(choice, "message") && choice["message"].is_object() ? choice["message"] : json::object();
  const json calls = has(msg, "tool_calls") && msg["tool_calls"].is_array() ? msg["tool_calls"] : json::array();
  ordered_json content = ordered_json::array();
  const std::string said = str(msg, "content");
  // An empty text block is written only when there are no calls either, which keeps the content
  // list from ever being empty. An answer made of calls alone starts directly with its tool_use
  // block.
  if (!said.empty() || calls.empty()) content.push_back({{"type", "text"}, {"text", said}});
  size_t i = 0;
  for (const json& c : calls) {
    std::string cid = str(c, "id");
    // The made-up id uses the call's position, and calls with their own id advance it too: if only
    // the second of two lacks one, it becomes "toolu_1".
    if (cid.empty()) cid = "toolu_" + std::to_string(i);
    ++i;
    const json fn = has(c, "function") ? c["function"] : json::object();
    const std::string args = str(fn, "arguments");
    // Chat completions carry the arguments as JSON text inside a string, whereas the tool_use
    // block needs the parsed value. Absent arguments and text that does not parse, such as "{bad",
    // both become an empty object.
    ordered_json input = args.empty() ? ordered_json::object() : base::json::ParseLooseOrdered(args);
    if (input.is_discarded()) input = ordered_json::object();
    content.push_back({{"type", "tool_use"}, {"id", cid}, {"name", str(fn, "name")}, {"input", std::move(input)}});
  }
  const json usage = has(doc, "usage") ? doc["usage"] : json();
  writeJSON(w, 200, message(id, model, std::move(content), stopReason(str(choice, "finish_reason")),
                            countOf(usage, "prompt_tokens"), countOf(usage, "completion_tokens")));
}

// Writes one server-sent event, with "type" as the first member of its data. The dump has no line
// breaks, since newlines inside strings are escaped, so the blank line after it is what ends the
// event. Flushing each event lets the caller see it as it happens.
void event(ResponseWriter& w, const std::string& name, ordered_json e) {
  ordered_json out{{"type", name}};
  for (auto& [k, v] : e.items()) out[k] = v;
  (void)w.Write("event: " + name + "\ndata: " + out.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n");
  (void)w.Flush();
}

// Turns chat chunks into numbered content blocks. The 200 goes out before the first chunk is read,
// so a later failure can only be told as an event, no longer as a status.
void streamed(ResponseWriter& w, LocalAnswer& answer, const std::string& id, const std::string& model) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  event(w, "message_start", {{"message", message(id, model, ordered_json::array(), nullptr, 0, 0)}});
  // `next` numbers text and tool blocks in one sequence; openText is the number of the open text
  // block, or -1 for none. Text followed by a call with chunk index 2 gives blocks 0 and 1.
  int64_t next = 0, openText = -1;
  std::map<int64_t, int64_t> tools;  // chunk index to block number
  std::vector<int64_t> toolOrder;
  json usage;
  std::string finish;
  sseLines events(answer);
  std::string text;
  while (events.next(text)) {
    json chunk = base::json::ParseLoose(text);
    if (!chunk.is_object()) continue;
    // Usage is taken before the check on choices because the chunk that brings it may have an
    // empty choices list, which the next line skips.
    if (chunk.contains("usage") && chunk["usage"].is_object()) usage = chunk["usage"];
    if (!chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty()) continue;
    const json& choice = chunk["choices"][0];
    // Kept only when not empty, so a later chunk with a null finish reason does not wipe out the
    // one already seen.
    if (std::string f = str(choice, "finish_reason"); !f.empty()) finish = f;
    const json delta = has(choice, "delta") && choice["delta"].is_object() ? choice["delta"] : json::object();
    if (std::string piece = str(delta, "content"); !piece.empty()) {
      // The block opens with the first non-empty piece, so an answer without text gets no empty
      // text block.
      if (openText < 0) {
        openText = next++;
        event(w, "content_block_start", {{"index", openText}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      }
      event(w, "content_block_delta", {{"index", openText}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    }
    if (!has(delta, "tool_calls") || !delta["tool_calls"].is_array()) continue;
    for (const json& tc : delta["tool_calls"]) {
      if (!tc.is_object()) continue;
      const int64_t index = has(tc, "index") && tc["index"].is_number() ? int64_t(tc["index"].get<double>()) : 0;
      const json fn = has(tc, "function") && tc["function"].is_object() ? tc["function"] : json::object();
      auto it = tools.find(index);
      // The first chunk of a call opens its block, after closing any open text. Text that comes
      // later then starts a new block with the next number. Tool blocks stay open until the stream
      // ends, because any later chunk may still add arguments to any of them.
      if (it == tools.end()) {
        if (openText >= 0) {
          event(w, "content_block_stop", {{"index", openText}});
          openText = -1;
        }
        std::string cid = str(tc, "id");
        if (cid.empty()) cid = "toolu_" + std::to_string(index);
        it = tools.emplace(index, next++).first;
        toolOrder.push_back(it->second);
        event(w, "content_block_start", {{"index", it->second},
                                         {"content_block", {{"type", "tool_use"}, {"id", cid}, {"name", str(fn, "name")},
                                                            {"input", ordered_json::object()}}}});
      }
      // Fragments are passed on unparsed, as one alone is seldom valid JSON; the caller joins
      // them.
      if (std::string args = str(fn, "arguments"); !args.empty()) {
        event(w, "content_block_delta", {{"index", it->second}, {"delta", {{"type", "input_json_delta"}, {"partial_json", args}}}});
      }
    }
  }
  // Blocks still open are closed even when the stream broke off, ahead of the error event.
  if (openText >= 0) event(w, "content_block_stop", {{"index", openText}});
  std::sort(toolOrder.begin(), toolOrder.end());
  for (int64_t b : toolOrder) event(w, "content_block_stop", {{"index", b}});
  // A stream that broke off must not look like a finished answer to the caller.
  if (!events.broken().empty()) {
    event(w, "error", {{"error", {{"type", "api_error"}, {"message", "the answer stream broke off: " + events.broken()}}}});
    return;
  }
  // The opening event carried zero counts, since usage was not known then. This one reports the
  // real figures, input tokens included.
  event(w, "message_delta", {{"delta", {{"stop_reason", stopReason(finish)}, {"stop_sequence", nullptr}}},
                             {"usage", {{"input_tokens", countOf(usage, "prompt_tokens")},
                                        {"output_tokens", countOf(usage, "completion_tokens")}}}});
  event(w, "message_stop", ordered_json::object());
}

// Adds the narrow and wide character counts of a JSON value.
void walk(const json& v, int64_t& narrow, int64_t& wide) {
  // Member names count as well as values. Numbers, booleans and null add nothing.
  if (v.is_object()) {
    for (auto& [k, x] : v.items()) {
      narrow += int64_t(k.size());
      walk(x, narrow, wide);
    }
  } else if (v.is_array()) {
    for (const json& x : v) walk(x, narrow, wide);
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = s[i];
      if (c < 0x80) {
        ++narrow;
        ++i;
        continue;
      }
      // The lead byte gives the length of a UTF-8 sequence, so the three bytes of "你" count as one
      // wide character. A stray or cut-off byte counts as one wide character and moves on by a
      // single byte, so the loop always ends.
      size_t len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      bool ok = len > 0 && i + len <= s.size();
      for (size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80;
      ++wide;
      i += ok ? len : 1;
    }
  }
}

}  // namespace

// Blocks of other types are dropped, so an image inside a tool result does not reach the engine.
std::string textOf(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (value.is_array()) {
    for (const json& b : value) {
      if (b.is_object() && str(b, "type") == "text") out += str(b, "text");
    }
  }
  return out;
}

std::string msgID() { return "msg_" + std::to_string(base::SystemClock().Now().UnixNano()); }

// The request must be a JSON object, as readRequest ensures, since value() throws on anything
// else. One message may become several here: tool results first, then its calls or its text.
json anthropicToOpenAI(const json& request, bool stream) {
  json out{{"model", request.contains("model") ? request["model"] : json()}, {"stream", stream}};
  json msgs = json::array();
  if (std::string sys = textOf(request.value("system", json())); !sys.empty()) msgs.push_back({{"role", "system"}, {"content", sys}});
  if (has(request, "messages") && request["messages"].is_array()) {
    for (const json& m : request["messages"]) {
      const std::string role = str(m, "role");
      const json content = m.is_object() && m.contains("content") ? m["content"] : json();
      if (!content.is_array()) {
        msgs.push_back({{"role", role}, {"content", textOf(content)}});
        continue;
      }
      std::string joined;
      // Text is gathered both as a joined string and as parts, because only after the last block
      // is it known whether an image requires the list form.
      json parts = json::array(), calls = json::array(), toolMsgs = json::array();
      bool image = false;
      for (const json& b : content) {
        const std::string type = str(b, "type");
        if (type == "text") {
          joined += str(b, "text");
          parts.push_back({{"type", "text"}, {"text", str(b, "text")}});
        } else if (type == "image") {
          const json src = has(b, "source") ? b["source"] : json();
          // Only inline images are translated, into a URL such as "data:image/jpeg;base64,QQ==".
          // Those with another source type are left out.
          if (src.is_object() && str(src, "type") == "base64") {
            parts.push_back({{"type", "image_url"},
                             {"image_url", {{"url", "data:" + str(src, "media_type") + ";base64," + str(src, "data")}}}});
            image = true;
          }
        } else if (type == "tool_use") {
          // The chat form wants the arguments as a string, so the input is written out again as
          // JSON text; a call without input gets "null".
          calls.push_back({{"id", str(b, "id")},
                           {"type", "function"},
                           {"function", {{"name", str(b, "name")}, {"arguments", b.contains("input") ? compact(b["input"]) : "null"}}}});
        } else if (type == "tool_result") {
          toolMsgs.push_back({{"role", "tool"}, {"tool_call_id", str(b, "tool_use_id")}, {"content", textOf(b.value("content", json()))}});
        }
      }
      // Tool results go ahead of the message's own text because the chat form expects them
      // directly after the assistant message that made the calls.
      for (json& t : toolMsgs) msgs.push_back(std::move(t));
      if (!calls.empty()) {
        msgs.push_back({{"role", "assistant"}, {"content", joined}, {"tool_calls", std::move(calls)}});
      } else if (!parts.empty()) {
        // Plain text stays a string and only an image brings the list form. A message holding just
        // tool results has no parts, so no empty user message follows them.
        msgs.push_back({{"role", role}, {"content", image ? parts : json(joined)}});
      }
    }
  }
  out["messages"] = std::move(msgs);
  json tools = json::array();
  if (has(request, "tools") && request["tools"].is_array()) {
    for (const json& t : request["tools"]) {
      if (!has(t, "name")) continue;
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t["name"]}, {"description", t.value("description", json())},
                                     {"parameters", t.value("input_schema", json())}}}});
    }
  }
  // Decided on the translated list: if every tool was skipped for lack of a name, tool_choice is
  // left out too, as there is nothing to choose from.
  if (!tools.empty()) {
    out["tools"] = std::move(tools);
    if (has(request, "tool_choice") && request["tool_choice"].is_object()) {
      const json& c = request["tool_choice"];
      const std::string type = str(c, "type");
      // "auto" and unknown types set nothing, which leaves the chat form's own default in force.
      if (type == "any") out["tool_choice"] = "required";
      else if (type == "tool") out["tool_choice"] = {{"type", "function"}, {"function", {{"name", c.value("name", json())}}}};
      else if (type == "none") out["tool_choice"] = "none";
    }
  }
  for (auto [from, to] : {std::pair{"max_tokens", "max_tokens"}, {"temperature", "temperature"}, {"top_p", "top_p"},
                          {"stop_sequences", "stop"}}) {
    // Copied by presence and not by truth, so a temperature of 0 is kept.
    if (request.contains(from)) out[to] = request[from];
  }
  // Without this option a chat-completions stream carries no usage, and the closing message_delta
  // would report zeros.
  if (stream) out["stream_options"] = {{"include_usage", true}};
  return out;
}

// Counts one token per wide character and one per four narrow ones, rounded up, with 1 as the
// least: 3 wide and 5 narrow give 3 + (5 + 3) / 4 = 5.
int64_t anthropicTokens(const json& request) {
  int64_t narrow = 0, wide = 0;
  for (const char* key : {"system", "messages", "tools"}) {
    if (request.contains(key)) walk(request[key], narrow, wide);
  }
  return std::max<int64_t>(1, wide + (narrow + 3) / 4);
}

// Until streamed or whole takes over, no byte has been sent, so each failure on the way can answer
// with its own status.
void anthropicMessages(Router& router, PresetStore& presets, ResponseWriter& w, Request& r) {
  auto req = readRequest(w, r);
  if (!req) return;
  const std::string model = str(*req, "model");
  if (model.empty() || !has(*req, "max_tokens")) {
    return anthropicErr(w, 400, "invalid_request_error", "model and max_tokens are required");
  }
  auto native = mlxModel(router.runner.get(), model, [&router](const LocalModel& m) {
    return router.listedName(m, router.catalog());
  });
  // The request is moved away here, so nothing after this call may use it; the return ensures
  // that.
  if (native) return mlxMessages(w, r, std::move(*req), *native, router.runner->Dir);
  // Only a literal true streams. A missing or null member, or the string "true", gets a whole
  // answer.
  const bool stream = req->value("stream", json()) == true;
  json up = anthropicToOpenAI(*req, stream);
  // The presets work on the translated request, so they see chat-completions names, and must run
  // before it is written out as text.
  presets.Apply(up);
  auto answer = router.platformDo(r.context(), "POST", "/v1/chat/completions", compact(up));
  if (!answer) {
    const int status = routerFailureStatus(answer.error());
    return anthropicErr(w, status, kindOf(status), answer.error().message());
  }
  // Here a reply did arrive but is not a success. Its status is kept, and its message is read
  // before the answer is closed.
  if (answer->status() != 200) {
    const int status = answer->status();
    const std::string message = platformError(*answer);
    answer->Close();
    return anthropicErr(w, status, kindOf(status), message);
  }
  const std::string id = msgID();
  if (stream) {
    streamed(w, *answer, id, model);
  } else {
    whole(w, *answer, id, model);
  }
  answer->Close();
}

// The model must be named although the estimate does not depend on it. An empty messages list is
// accepted.
void anthropicCountTokens(ResponseWriter& w, Request& r) {
  auto req = readRequest(w, r);
  if (!req) return;
  if (str(*req, "model").empty() || !has(*req, "messages")) {
    return anthropicErr(w, 400, "invalid_request_error", "model and messages are required");
  }
  writeJSON(w, 200, ordered_json{{"input_tokens", anthropicTokens(*req)}});
}

// The first handler holds references, so the router and the presets must outlive the mux.
void registerAnthropicRoutes(Router& router, PresetStore& presets, base::http::Mux& mux) {
  mux.Handle("POST /v1/messages",
             [&router, &presets](ResponseWriter& w, Request& r) { anthropicMessages(router, presets, w, r); });
  mux.Handle("POST /v1/messages/count_tokens", anthropicCountTokens);
}

}  // namespace client
