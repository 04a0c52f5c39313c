/*
 * Answers Ollama chat and generate requests by way of an OpenAI-style chat completion. ollamaChat
 * reads the body, sends requests without input to load and raw or suffix generates to
 * ollamaRawGenerate, and has chatBody translate the rest before the router is called. A 200 answer
 * goes to relayStream, which pulls events out of sseLines and writes text as it comes, or to
 * answerWhole, which reads it in one go. Both build their replies with lineOf and finish. The
 * answer must stay open until they return, as sseLines holds a reference to it.
 */
#include "client/api/ollama_chat.h"

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "base/strings.h"
#include "client/api/ollama_raw.h"
#include "client/api/ollama_routes.h"
#include "client/api/reply.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kLineStart = size_t(64) << 10;
constexpr size_t kLineLimit = size_t(8) << 20;
constexpr int64_t kWholeLimit = int64_t(64) << 20;

// A missing key, a value of another kind and a non-object all read as "", so callers test for
// emptiness alone and get<std::string>() never meets a kind it would throw on.
std::string textOr(const json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// An empty string prompt still counts as input, so {"prompt": ""} goes on to a completion; only a
// missing or null prompt asks for loading. For chat, an empty messages array is enough.
bool emptyRequest(const json& body, ollamaMode mode) {
  if (mode == ollamaMode::generate) return !body.contains("prompt") || body["prompt"].is_null();
  return !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty();
}

// A chat or generate line with the content, not yet done.
ordered_json lineOf(const std::string& model, ollamaMode mode, const std::string& content, const std::string& thinking,
                    const ordered_json& calls = nullptr) {
  ordered_json o{{"model", model}, {"created_at", nowRFC()}};
  if (mode == ollamaMode::chat) {
    ordered_json m{{"role", "assistant"}, {"content", content}};
    if (!thinking.empty()) m["thinking"] = thinking;
    if (calls.is_array() && !calls.empty()) m["tool_calls"] = calls;
    o["message"] = std::move(m);
  } else {
    o["response"] = content;
    o["thinking"] = thinking;
  }
  o["done"] = false;
  return o;
}

void finish(ordered_json& o, const std::string& reason, std::chrono::steady_clock::time_point start, int64_t prompt,
            int64_t eval) {
  o["done"] = true;
  // Only "length" survives as a reason; "tool_calls", an empty reason and the rest become "stop".
  o["done_reason"] = reason == "length" ? "length" : "stop";
  o["total_duration"] =
      int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  o["prompt_eval_count"] = prompt;
  o["eval_count"] = eval;
}

int64_t count(const json& usage, const char* key) {
  if (!usage.is_object() || !usage.contains(key) || !usage[key].is_number()) return 0;
  return int64_t(usage[key].get<double>());
}

// The reply is a 200 with reason "load" even when there is no runner or Lookup knows no such
// model. Only a keep_alive that is given and is zero unloads; an absent one goes on to ensure,
// whose result is released at once because no completion follows.
void load(Router& router, ResponseWriter& w, Request& r, const json& body, const std::string& model) {
  std::string reason = "load";
  if (router.runner) {
    if (auto m = router.runner->Lookup(model)) {
      const localReq req = localReqFrom(body);
      if (req.KeepAlive && req.KeepAlive->nanoseconds() == 0) {
        router.runner->unload(m->Name);
        reason = "unload";
      } else {
        auto p = router.runner->ensure(r.context(), req, false, *m);
        if (!p) return ollamaErr(w, 500, p.error().message());
        router.runner->release(*p);
      }
    }
  }
  writeJSON(w, 200, ordered_json{{"model", model}, {"created_at", nowRFC()}, {"done", true}, {"done_reason", reason}});
}

void relayStream(ResponseWriter& w, LocalAnswer& answer, const std::string& model, ollamaMode mode,
                 std::chrono::steady_clock::time_point start) {
  // The status goes out before the first event is read, so a failure after this point can only be
  // told in a line of the body.
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  (void)w.Flush();
  std::map<int64_t, toolAcc> accs;
  std::vector<int64_t> order;
  int64_t prompt = 0, eval = 0;
  std::string reason = "stop";
  sseLines events(answer);
  std::string event;
  while (events.next(event)) {
    json chunk = base::json::ParseLoose(event);
    if (!chunk.is_object()) continue;
    // Usage is read before the choices are checked, because the chunk that carries it may have an
    // empty choices array and would be skipped below.
    if (chunk.contains("usage") && chunk["usage"].is_object()) {
      prompt = count(chunk["usage"], "prompt_tokens");
      eval = count(chunk["usage"], "completion_tokens");
    }
    if (!chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty()) continue;
    const json& choice = chunk["choices"][0];
    if (!choice.is_object()) continue;
    const json delta = choice.contains("delta") && choice["delta"].is_object() ? choice["delta"] : json::object();
    if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
      for (const json& frag : delta["tool_calls"]) {
        if (!frag.is_object()) continue;
        const int64_t index = frag.contains("index") && frag["index"].is_number() ? int64_t(frag["index"].get<double>()) : 0;
        if (!accs.contains(index)) order.push_back(index);
        toolAcc& acc = accs[index];
        const json fn = frag.contains("function") && frag["function"].is_object() ? frag["function"] : json::object();
        // The name is replaced but the arguments grow: the pieces {"pa, th":"a. and txt"} join
        // into {"path":"a.txt"}. A fragment without an index goes to call 0.
        if (std::string name = textOr(fn, "name"); !name.empty()) acc.name = name;
        acc.args += textOr(fn, "arguments");
      }
    }
    const std::string content = textOr(delta, "content");
    const std::string thinking = textOr(delta, "reasoning_content");
    if (!content.empty() || !thinking.empty()) writeLine(w, lineOf(model, mode, content, thinking));
    if (std::string fr = textOr(choice, "finish_reason"); !fr.empty()) reason = fr;
  }
  // Calls wait until the events end, since their argument text parses only once it is complete.
  // Generate has no field for them and drops them.
  if (mode == ollamaMode::chat && !order.empty()) {
    ordered_json calls = ordered_json::array();
    for (int64_t i : order) calls.push_back(ordered_json(accs[i].call()));
    writeLine(w, lineOf(model, mode, "", "", calls));
  }
  // A stream that broke off does not end as if the model had finished.
  if (!events.broken().empty()) return writeLine(w, brokenLine(events.broken()));
  ordered_json last = lineOf(model, mode, "", "");
  finish(last, reason, start, prompt, eval);
  writeLine(w, last);
}

void answerWhole(ResponseWriter& w, LocalAnswer& answer, const std::string& model, ollamaMode mode,
                 std::chrono::steady_clock::time_point start) {
  auto text = answer.ReadAll(kWholeLimit);
  json doc = text ? base::json::ParseLoose(*text) : json();
  if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array() || doc["choices"].empty() ||
      !doc["choices"][0].is_object()) {
    return ollamaErr(w, 502, "unreadable answer");
  }
  const json& choice = doc["choices"][0];
  const json msg = choice.contains("message") && choice["message"].is_object() ? choice["message"] : json::object();
  ordered_json calls = ordered_json::array();
  if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
    for (const json& tc : msg["tool_calls"]) {
      if (!tc.is_object()) continue;
      const json fn = tc.contains("function") && tc["function"].is_object() ? tc["function"] : json::object();
      calls.push_back(ordered_json(toolAcc{textOr(fn, "name"), textOr(fn, "arguments")}.call()));
    }
  }
  ordered_json out = lineOf(model, mode, textOr(msg, "content"), textOr(msg, "reasoning_content"), calls);
  const json usage = doc.contains("usage") ? doc["usage"] : json();
  finish(out, textOr(choice, "finish_reason"), start, count(usage, "prompt_tokens"), count(usage, "completion_tokens"));
  writeJSON(w, 200, out);
}

}  // namespace

// dump escapes newlines inside strings, which keeps one object on one line, and the replace
// handler puts U+FFFD for invalid UTF-8 where the default would throw.
void writeLine(base::http::ResponseWriter& w, const nlohmann::ordered_json& line) {
  (void)w.Write(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  (void)w.Flush();
}

// Empty text means a call without arguments. Text such as {nope comes back discarded and is also
// sent as {}, so the caller still gets a usable value.
json toolAcc::call() const {
  json parsed = args.empty() ? json::object() : base::json::ParseLoose(args);
  if (parsed.is_discarded()) parsed = json::object();
  return json{{"function", {{"name", name}, {"arguments", parsed}}}};
}

json toOpenAIMessages(const json& messages) {
  json out = json::array();
  if (!messages.is_array()) return out;
  // The ids of the latest assistant turn by function name, and how many of them the tool
  // results that followed have taken.
  std::map<std::string, std::vector<std::string>> issued;
  std::map<std::string, size_t> taken;
  for (const json& m : messages) {
    if (!m.is_object()) continue;
    json o{{"role", textOr(m, "role")}, {"content", textOr(m, "content")}};
    if (m.contains("images") && m["images"].is_array() && !m["images"].empty()) {
      json parts = json::array({json{{"type", "text"}, {"text", o["content"]}}});
      for (const json& img : m["images"]) {
        if (!img.is_string()) continue;
        parts.push_back(json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + img.get<std::string>()}}}});
      }
      o["content"] = std::move(parts);
    }
    if (o["role"] == "tool") {
      const std::string name = textOr(m, "tool_name");
      // This fallback id serves a tool result whose name was not called in the latest turn with
      // calls, or one beyond the number of such calls.
      std::string id = "call_" + name;
      auto it = issued.find(name);
      if (it != issued.end() && taken[name] < it->second.size()) id = it->second[taken[name]++];
      o["tool_call_id"] = id;
    }
    if (m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) {
      // Pairing starts afresh with each message that has calls, so ids left untaken from an
      // earlier turn are not handed to later results.
      issued.clear();
      taken.clear();
      json calls = json::array();
      int64_t i = 0;
      for (const json& tc : m["tool_calls"]) {
        // A call that is not an object carries nothing to send.
        if (!tc.is_object()) continue;
        const json fn = tc.contains("function") && tc["function"].is_object() ? tc["function"] : json::object();
        const std::string name = textOr(fn, "name");
        auto& ids = issued[name];
        // Calls to read, ls and read get call_read, call_ls and call_read_2: the number counts
        // calls of that name, not the position in the turn.
        ids.push_back(ids.empty() ? "call_" + name : "call_" + name + "_" + std::to_string(ids.size() + 1));
        calls.push_back(json{{"id", ids.back()},
                             {"index", i++},
                             {"type", "function"},
                             {"function", {{"name", name}, {"arguments", fn.contains("arguments") ? fn["arguments"].dump() : "null"}}}});
      }
      if (!calls.empty()) o["tool_calls"] = std::move(calls);
    }
    out.push_back(std::move(o));
  }
  return out;
}

json chatBody(const json& request, ollamaMode mode, bool stream) {
  json out{{"model", request.contains("model") ? request["model"] : json()}, {"stream", stream}};
  if (mode == ollamaMode::generate) {
    json msgs = json::array();
    if (std::string sys = textOr(request, "system"); !sys.empty()) msgs.push_back({{"role", "system"}, {"content", sys}});
    json user{{"role", "user"}, {"content", request.contains("prompt") ? request["prompt"] : json()}};
    if (request.contains("images")) user["images"] = request["images"];
    msgs.push_back(std::move(user));
    // The prompt is copied as it came, whatever its kind; the conversion reads it as text.
    json converted = toOpenAIMessages(msgs);
    out["messages"] = std::move(converted);
  } else {
    out["messages"] = toOpenAIMessages(request.contains("messages") ? request["messages"] : json::array());
    if (request.contains("tools")) out["tools"] = request["tools"];
  }
  if (request.contains("format")) {
    const json& f = request["format"];
    if (f.is_object()) {
      out["response_format"] = {{"type", "json_schema"}, {"json_schema", {{"name", "response"}, {"schema", f}, {"strict", true}}}};
    } else if (f == "json") {
      out["response_format"] = {{"type", "json_object"}};
    }
  }
  if (request.contains("options") && request["options"].is_object()) {
    const json& o = request["options"];
    // Pairs of Ollama option and request field. An option not in this table, such as num_ctx, does
    // not reach the body, and num_predict 64 becomes max_tokens 64.
    for (auto [from, to] : {std::pair{"temperature", "temperature"}, {"top_p", "top_p"}, {"seed", "seed"}, {"stop", "stop"},
                            {"num_predict", "max_tokens"}, {"presence_penalty", "presence_penalty"},
                            {"frequency_penalty", "frequency_penalty"}}) {
      if (o.contains(from)) out[to] = o[from];
    }
  }
  if (request.contains("think")) {
    const json& t = request["think"];
    if (t.is_boolean()) out["chat_template_kwargs"] = {{"enable_thinking", t.get<bool>()}};
    else if (t.is_string() && !t.get<std::string>().empty()) out["reasoning_effort"] = t;
  }
  // Without this an OpenAI-style stream carries no usage, and the final line would report 0 for
  // both counts.
  if (stream) out["stream_options"] = {{"include_usage", true}};
  return out;
}

// Yields one line without its newline. The unread part of buf_ starts at at_, and the loop reads
// more until a newline, the end of the body, the length limit or a failure settles the call.
bool sseLines::line(std::string& out) {
  for (;;) {
    size_t nl = buf_.find('\n', at_);
    if (nl != std::string::npos) {
      out.assign(buf_, at_, nl - at_);
      at_ = nl + 1;
      return true;
    }
    if (buf_.size() - at_ > kLineLimit) {
      broken_ = "a line of the answer is longer than 8 MiB";
      return false;
    }
    if (eof_) {
      if (at_ >= buf_.size()) return false;
      out.assign(buf_, at_, std::string::npos);
      at_ = buf_.size();
      return true;
    }
    // Consumed bytes go before the read, so the buffer grows with the current line and not with
    // the whole answer.
    buf_.erase(0, at_);
    at_ = 0;
    const size_t old = buf_.size();
    // At least 64 KiB, and otherwise as much again as is held: a long line takes the buffer from
    // 64 to 128 to 256 KiB, so the searches and copies stay proportional to its length.
    const size_t want = std::max(kLineStart, old);
    buf_.resize(old + want);
    auto n = answer_.Read(buf_.data() + old, want);
    if (!n) {
      buf_.resize(old);
      broken_ = n.error().message();
      return false;
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

// Blank lines and other SSE fields are skipped while dataOnly_ is set. "[DONE]" returns false with
// broken_ left empty, as a plain end of the body does.
bool sseLines::next(std::string& event) {
  std::string l;
  while (line(l)) {
    std::string_view t = base::TrimSpace(l);
    if (t.starts_with("data:")) {
      t = base::TrimSpace(t.substr(5));
    } else if (dataOnly_) {
      continue;
    }
    if (t == "[DONE]") return false;
    event.assign(t);
    return true;
  }
  return false;
}

ordered_json brokenLine(const std::string& cause) {
  return ordered_json{{"error", "the answer stream broke off: " + cause}};
}

void ollamaChat(Router& router, PresetStore& presets, ResponseWriter& w, Request& r, ollamaMode mode) {
  auto body = readObject(w, r, kModelBodyLimit);
  if (!body) return;
  const std::string model = textOr(*body, "model");
  if (model.empty()) return ollamaErr(w, 400, "model is required");
  // Streaming is the default: only a real boolean false turns it off, and "stream": "false" as a
  // string does not.
  const bool stream = body->contains("stream") && (*body)["stream"].is_boolean() ? (*body)["stream"].get<bool>() : true;
  // Tested before raw and suffix, so a raw request without a prompt loads the model too.
  if (emptyRequest(*body, mode)) return load(router, w, r, *body, model);
  if (mode == ollamaMode::generate) {
    const bool raw = body->contains("raw") && (*body)["raw"] == true;
    const bool suffix = body->contains("suffix") && !(*body)["suffix"].is_null() && (*body)["suffix"] != "";
    if (raw || suffix) return ollamaRawGenerate(router, w, r, *body, model, stream);
  }
  json up = chatBody(*body, mode, stream);
  // The preset works on the translated request; model keeps the name the caller sent, and the
  // replies carry that name.
  presets.Apply(up);
  const auto start = std::chrono::steady_clock::now();
  auto answer = router.platformDo(r.context(), "POST", "/v1/chat/completions",
                                  up.dump(-1, ' ', false, json::error_handler_t::replace), localReqFrom(*body));
  if (!answer) return ollamaRouterErr(w, model, answer.error());
  if (answer->status() != 200) {
    const int status = answer->status();
    // The message must be read from the body before Close.
    std::string message = platformError(*answer);
    answer->Close();
    return ollamaErr(w, status, message);
  }
  if (stream) {
    relayStream(w, *answer, model, mode, start);
  } else {
    answerWhole(w, *answer, model, mode, start);
  }
  answer->Close();
}

}  // namespace client
