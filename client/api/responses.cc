/*
 * Serves the Responses API on top of chat completions. v1Responses checks the body, has
 * responsesChat translate it, applies presets and sends the result through the router. The answer
 * then goes either to whole, which builds one response object, or to responsesStream, which turns
 * chunks into numbered events. The response ID and creation time are made once before that split,
 * so every event of a stream repeats the same ones. No conversation is kept between calls, so a
 * request has to carry all of it.
 */
#include "client/api/responses.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/json_loose.h"
#include "client/api/ollama_chat.h"
#include "client/api/reply.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int64_t kWholeLimit = int64_t(64) << 20;

// Gives null for a missing key and for a value that is no object, so lookups can be chained
// without checks. The result is a copy: changing it leaves v as it was.
json member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json(nullptr) : *it;
}

// A value of another type reads as empty, just like a missing one.
std::string str(const json& v, const char* key) {
  json m = member(v, key);
  return m.is_string() ? m.get<std::string>() : "";
}

// Invalid UTF-8 is replaced in the output; the library's default handler would throw on it.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Going through double accepts 12 and 12.0 alike; anything but a number counts as 0.
int64_t countOf(const json& usage, const char* key) {
  json m = member(usage, key);
  return m.is_number() ? int64_t(m.get<double>()) : 0;
}

ordered_json usageOf(int64_t in, int64_t out) {
  return {{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", in + out}};
}

ordered_json answerObject(const std::string& id, int64_t createdAt, const char* status, const std::string& model,
                          ordered_json output, int64_t in, int64_t out) {
  return {{"id", id},       {"object", "response"}, {"created_at", createdAt},   {"status", status},
          {"model", model}, {"output", std::move(output)}, {"usage", usageOf(in, out)}};
}

ordered_json textPart(const std::string& text) {
  return {{"type", "output_text"}, {"text", text}, {"annotations", ordered_json::array()}};
}

ordered_json messageItem(const std::string& id, const char* status, ordered_json content) {
  return {{"type", "message"}, {"id", id}, {"status", status}, {"role", "assistant"}, {"content", std::move(content)}};
}

ordered_json callItem(const std::string& id, const std::string& callID, const std::string& name, const std::string& args,
                      const char* status) {
  return {{"type", "function_call"}, {"id", id}, {"call_id", callID}, {"name", name}, {"arguments", args}, {"status", status}};
}

void whole(ResponseWriter& w, LocalAnswer& answer, const std::string& id, const std::string& model, int64_t createdAt) {
  auto text = answer.ReadAll(kWholeLimit);
  // A failed read leaves doc null, so no choices are found and the 502 below covers that case too.
  // Nothing has been written yet, so an error status is still possible here, unlike in
  // responsesStream.
  json doc = text ? base::json::ParseLoose(*text) : json();
  json choices = member(doc, "choices");
  if (!choices.is_array() || choices.empty()) return writeErr(w, 502, "unreadable answer");
  const json msg = member(choices[0], "message");
  ordered_json output = ordered_json::array();
  if (std::string content = str(msg, "content"); !content.empty()) {
    // The explicit array call keeps the single part wrapped in an array; a bare brace list around
    // one value can collapse into that value.
    output.push_back(messageItem(respID("msg_"), "completed", ordered_json::array({textPart(content)})));
  }
  json calls = member(msg, "tool_calls");
  if (calls.is_array()) {
    for (const json& c : calls) {
      const json fn = member(c, "function");
      // Each call carries two IDs: a fresh one for the output item, and the upstream call's own,
      // which the client sends back with the tool's result.
      output.push_back(callItem(respID("fc_"), str(c, "id"), str(fn, "name"), str(fn, "arguments"), "completed"));
    }
  }
  const json usage = member(doc, "usage");
  writeJSON(w, 200, answerObject(id, createdAt, "completed", model, std::move(output), countOf(usage, "prompt_tokens"),
                                 countOf(usage, "completion_tokens")));
}

struct respCall {
  std::string ID, CallID, Name, Args;
};

// Writes the events of one stream, numbering them without gaps.
class eventWriter {
 public:
  explicit eventWriter(ResponseWriter& w) : w_(w) {}
  // The type and number go first, then the fields of e, where an equal key would overwrite them.
  // The dump has no indentation and escapes line breaks in strings, so the data stays on one line
  // and the blank line ends the event. Flushing each time lets the client see it at once.
  void send(const std::string& name, ordered_json e) {
    ordered_json out{{"type", name}, {"sequence_number", seq_++}};
    for (auto& [k, v] : e.items()) out[k] = v;
    (void)w_.Write("event: " + name + "\ndata: " + out.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n");
    (void)w_.Flush();
  }

 private:
  ResponseWriter& w_;
  int64_t seq_ = 0;
};

}  // namespace

std::string respID(std::string_view prefix) {
  const std::string raw = base::crypto::RandomBytes(12);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  // The byte must be unsigned, as a negative char would index outside kHex. Each byte gives two
  // digits, 0xa7 becoming a7, so 12 bytes add 24 characters to the prefix.
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Text parts alone are joined without a separator into one string, so "a" and "b" give "ab"; one
// image makes the result a list of parts instead. Parts of other types are dropped, and an empty
// array gives an empty string. Content that is not an array is returned unchanged.
json responsesContent(const json& content) {
  if (!content.is_array()) return content;
  json parts = json::array();
  std::string joined;
  bool allText = true;
  for (const json& p : content) {
    const std::string type = str(p, "type");
    if (type == "input_text" || type == "output_text" || type == "text") {
      const std::string t = str(p, "text");
      joined += t;
      parts.push_back({{"type", "text"}, {"text", t}});
    } else if (type == "input_image") {
      // The image address is a plain member in the request but sits inside an object in the chat
      // form.
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", member(p, "image_url")}}}});
      allText = false;
    }
  }
  return allText ? json(joined) : parts;
}

json responsesChat(const json& request, bool stream) {
  json msgs = json::array();
  // Gathers neighbouring function calls so that they become one assistant message. Call A, call B,
  // output A, output B turn into one assistant message with two calls, followed by two tool
  // messages.
  json pending = json::array();
  auto flush = [&] {
    if (pending.empty()) return;
    msgs.push_back({{"role", "assistant"}, {"content", ""}, {"tool_calls", pending}});
    pending = json::array();
  };
  if (std::string in = str(request, "instructions"); !in.empty()) msgs.push_back({{"role", "system"}, {"content", in}});
  const json input = member(request, "input");
  if (input.is_string()) {
    msgs.push_back({{"role", "user"}, {"content", input}});
  } else if (input.is_array()) {
    for (const json& item : input) {
      // Kept as a JSON value to tell a missing type, which counts as a message, from an unknown
      // one, which is skipped and does not end a run of calls.
      const json type = member(item, "type");
      if (type == "function_call") {
        pending.push_back({{"id", member(item, "call_id")},
                           {"type", "function"},
                           {"function", {{"name", member(item, "name")}, {"arguments", member(item, "arguments")}}}});
      } else if (type == "function_call_output") {
        // The assistant message with the calls has to stand before the tool message that answers
        // one of them.
        flush();
        // The key is checked first because operator[] on a const object must not be used with a
        // missing key. An absent output becomes the text null below, and an object becomes its
        // JSON text.
        const json out = item.is_object() && item.contains("output") ? item["output"] : json();
        msgs.push_back({{"role", "tool"}, {"tool_call_id", member(item, "call_id")},
                        {"content", out.is_string() ? out.get<std::string>() : compact(out)}});
      } else if (type == "message" || type.is_null()) {
        flush();
        std::string role = str(item, "role");
        if (role == "developer") role = "system";
        msgs.push_back({{"role", role}, {"content", responsesContent(member(item, "content"))}});
      }
    }
    // Calls at the end of the input have no later item to flush them.
    flush();
  }
  json out{{"model", member(request, "model")}, {"messages", std::move(msgs)}, {"stream", stream}};
  // Asks for token counts in the stream; without them responsesStream would report zeros.
  if (stream) out["stream_options"] = {{"include_usage", true}};
  // Fields the client left out stay out, so upstream defaults apply. A max_output_tokens of 200 is
  // sent as max_tokens 200.
  for (auto [from, to] : {std::pair{"max_output_tokens", "max_tokens"}, {"temperature", "temperature"}, {"top_p", "top_p"}}) {
    if (request.is_object() && request.contains(from)) out[to] = request[from];
  }
  if (json effort = member(member(request, "reasoning"), "effort"); !effort.is_null()) out["reasoning_effort"] = effort;
  json tools = json::array();
  if (json list = member(request, "tools"); list.is_array()) {
    for (const json& t : list) {
      // Only function tools are carried over, from the flat form into a nested function object. If
      // none remain, the tools field is omitted.
      if (str(t, "type") != "function") continue;
      tools.push_back({{"type", "function"},
                       {"function", {{"name", member(t, "name")}, {"description", member(t, "description")},
                                     {"parameters", member(t, "parameters")}}}});
    }
  }
  if (!tools.empty()) out["tools"] = std::move(tools);
  return out;
}

void responsesStream(ResponseWriter& w, LocalAnswer& answer, const std::string& id, const std::string& model,
                     int64_t createdAt) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  // The status is sent before the first chunk is read, so later trouble can only be told as an
  // event.
  w.WriteHeader(200);
  eventWriter ev(w);
  ev.send("response.created", {{"response", answerObject(id, createdAt, "in_progress", model, ordered_json::array(), 0, 0)}});
  // positions hands out output_index. Calls are numbered after the loop, so text, if there is any,
  // gets 0 and the calls follow from 1; without text they start at 0.
  int64_t in = 0, out = 0, positions = 0;
  std::string msgID, text;
  int64_t msgIndex = -1;
  // Maps the upstream index of a call to its place in calls, which keeps the order of first
  // appearance.
  std::map<int64_t, size_t> byIndex;
  std::vector<respCall> calls;
  sseLines lines(answer, false);
  std::string line;
  while (lines.next(line)) {
    json chunk = base::json::ParseLoose(line);
    if (!chunk.is_object()) continue;
    // Usage is read before the check on choices, because the chunk that brings the counts usually
    // has an empty choices list.
    if (json u = member(chunk, "usage"); u.is_object()) {
      in = countOf(u, "prompt_tokens");
      out = countOf(u, "completion_tokens");
    }
    json choices = member(chunk, "choices");
    if (!choices.is_array() || choices.empty()) continue;
    const json delta = member(choices[0], "delta");
    if (std::string piece = str(delta, "content"); !piece.empty()) {
      // The first non-empty piece opens the message, as clients need the item and its part before
      // any delta. An answer without text therefore gets no message item.
      if (msgID.empty()) {
        msgID = respID("msg_");
        msgIndex = positions++;
        ev.send("response.output_item.added",
                {{"output_index", msgIndex}, {"item", messageItem(msgID, "in_progress", ordered_json::array())}});
        ev.send("response.content_part.added",
                {{"item_id", msgID}, {"output_index", msgIndex}, {"content_index", 0}, {"part", textPart("")}});
      }
      text += piece;
      ev.send("response.output_text.delta",
              {{"item_id", msgID}, {"output_index", msgIndex}, {"content_index", 0}, {"delta", piece}});
    }
    if (json tcs = member(delta, "tool_calls"); tcs.is_array()) {
      for (const json& tc : tcs) {
        json idx = member(tc, "index");
        // Fragments without an index all go to call 0.
        const int64_t index = idx.is_number() ? int64_t(idx.get<double>()) : 0;
        auto it = byIndex.find(index);
        if (it == byIndex.end()) {
          it = byIndex.emplace(index, calls.size()).first;
          calls.push_back({respID("fc_"), "", "", ""});
        }
        // Taken after the push_back above, which may move the vector's elements.
        respCall& c = calls[it->second];
        // The ID and name replace earlier values, but arguments arrive in pieces and are appended:
        // {"a" and then :1} give {"a":1}.
        if (std::string cid = str(tc, "id"); !cid.empty()) c.CallID = cid;
        const json fn = member(tc, "function");
        if (std::string name = str(fn, "name"); !name.empty()) c.Name = name;
        c.Args += str(fn, "arguments");
      }
    }
  }
  ordered_json output = ordered_json::array();
  if (!msgID.empty()) {
    // The closing events run from the inside out: text, part, then item. They are also sent when
    // the stream broke off.
    ev.send("response.output_text.done", {{"item_id", msgID}, {"output_index", msgIndex}, {"content_index", 0}, {"text", text}});
    ev.send("response.content_part.done",
            {{"item_id", msgID}, {"output_index", msgIndex}, {"content_index", 0}, {"part", textPart(text)}});
    ordered_json done = messageItem(msgID, "completed", ordered_json::array({textPart(text)}));
    ev.send("response.output_item.done", {{"output_index", msgIndex}, {"item", done}});
    output.push_back(std::move(done));
  }
  // Calls are sent only now, with complete arguments, so no argument deltas are written.
  for (respCall& c : calls) {
    const int64_t at = positions++;
    // Filled in before the first event of the call, so that all its events and the final output
    // agree on the ID.
    if (c.CallID.empty()) c.CallID = respID("call_");
    ev.send("response.output_item.added", {{"output_index", at}, {"item", callItem(c.ID, c.CallID, c.Name, c.Args, "in_progress")}});
    ev.send("response.function_call_arguments.done", {{"item_id", c.ID}, {"output_index", at}, {"arguments", c.Args}});
    ordered_json done = callItem(c.ID, c.CallID, c.Name, c.Args, "completed");
    ev.send("response.output_item.done", {{"output_index", at}, {"item", done}});
    output.push_back(std::move(done));
  }
  // A stream that broke off is reported as failed, not as a finished answer.
  if (!lines.broken().empty()) {
    // Text and calls gathered before the break stay in the failed response's output.
    ordered_json failed = answerObject(id, createdAt, "failed", model, std::move(output), in, out);
    failed["error"] = {{"code", "server_error"}, {"message", "the answer stream broke off: " + lines.broken()}};
    ev.send("response.failed", {{"response", std::move(failed)}});
    return;
  }
  ev.send("response.completed", {{"response", answerObject(id, createdAt, "completed", model, std::move(output), in, out)}});
}

void v1Responses(Router& router, PresetStore& presets, ResponseWriter& w, Request& r) {
  auto body = readBodyOrFail(w, r, kModelBodyLimit);
  // readBodyOrFail has already answered.
  if (!body) return;
  json req = base::json::ParseLoose(*body);
  if (!req.is_object()) return writeErr(w, 400, "unreadable request");
  // An explicit null is treated like a missing field.
  if (req.contains("previous_response_id") && !req["previous_response_id"].is_null()) {
    return writeErr(w, 400,
                    "previous_response_id is not supported: responses are not stored; send the whole conversation as input");
  }
  // Read from the client's request, not from up, so the reply names the model asked for even if a
  // preset changes the upstream body.
  const std::string model = str(req, "model");
  // Only the boolean true starts a stream; the string "true" or the number 1 does not.
  const bool stream = member(req, "stream") == true;
  json up = responsesChat(req, stream);
  presets.Apply(up);
  const std::string upBody = compact(up);
  const std::string path = "/v1/chat/completions";
  // Without a key, only a local model may be used. The check takes the body after presets were
  // applied, the same one that is sent on.
  if (router.store.Key().empty() && !router.localModel("POST", path, upBody).local) {
    return writeModelRefusal(w, 401, router.signedOutText(upBody));
  }
  auto answer = router.platformDo(r.context(), "POST", path, upBody);
  if (!answer) {
    // Router failures other than 502 use the model refusal shape; 502 gets the plain error object.
    if (const int status = routerFailureStatus(answer.error()); status != 502) {
      return writeModelRefusal(w, status, answer.error().message());
    }
    return writeErr(w, 502, answer.error().message());
  }
  if (answer->status() != 200) {
    const int status = answer->status();
    // The message is taken from the answer before it is closed; the upstream status is passed on
    // as it is.
    const std::string message = platformError(*answer);
    answer->Close();
    return writeErr(w, status, message);
  }
  const std::string id = respID("resp_");
  const int64_t createdAt = base::SystemClock().Now().UnixSeconds();
  if (stream) {
    responsesStream(w, *answer, id, model, createdAt);
  } else {
    whole(w, *answer, id, model, createdAt);
  }
  answer->Close();
}

void registerResponsesRoutes(Router& router, PresetStore& presets, base::http::Mux& mux) {
  // The handler holds references, so router and presets must outlive the mux.
  mux.Handle("POST /v1/responses", [&router, &presets](ResponseWriter& w, Request& r) { v1Responses(router, presets, w, r); });
}

}  // namespace client
