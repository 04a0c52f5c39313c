/*
 * Answers OpenAI-style picture and video requests by running them as ComfyUI workflows over HTTP.
 * Both generate calls decode and check the request, fill the template and pass the text to run(),
 * which queues it, polls the history and reads the output files into memory. The picture path
 * picks its HTTP status after run() has ended, while the video path sends 200 first and reports a
 * failure in the body. Around run(), the change to active_, which metrics() also reads, stays
 * paired with cancelFree() and scheduleFree().
 */
#include "garnock/node/comfy/comfy_adapter.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "garnock/node/comfy/comfy_fill.h"
#include "garnock/node/engines/openai_front.h"
#include "garnock/node/engines/spaced_wait.h"
#include "garnock/node/probe/engine_probes.h"

namespace garnock {
namespace {

using json = nlohmann::ordered_json;
constexpr int64_t kBodyLimit = 1 << 20;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// At most `n` characters, an invalid byte counting as one, as "%.300s" cuts.
std::string firstChars(std::string_view s, size_t n) {
  size_t pos = 0;
  // The max() keeps the loop moving where no valid sequence starts: pos then advances by one byte
  // instead of standing still.
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += std::max<size_t>(1, base::ValidUTF8Length(s.substr(pos)));
  return std::string(s.substr(0, pos));
}

std::string statusLine(int status) { return fmt::format("{} {}", status, base::http::StatusText(status)); }

struct comfyFile {
  std::string filename, subfolder, type;
  void ReadJSON(const base::json::Reader& r) {
    r.get("filename", filename);
    r.get("subfolder", subfolder);
    r.get("type", type);
  }
};

struct nodeOutput {
  std::vector<comfyFile> images, videos, gifs;
  void ReadJSON(const base::json::Reader& r) {
    r.get("images", images);
    r.get("videos", videos);
    r.get("gifs", gifs);
  }
};

struct historyEntry {
  std::string statusStr;
  bool completed = false;
  std::map<std::string, nodeOutput> outputs;  // std::map walks the node IDs in byte order
  void ReadJSON(const base::json::Reader& r) {
    // Without a status object both fields keep their defaults, which run() reads as work still
    // going on.
    base::json::Reader st = r.member("status");
    if (st.present() && st.isObject()) {
      st.get("status_str", statusStr);
      st.get("completed", completed);
    }
    r.get("outputs", outputs);
  }
};

}  // namespace

comfyAdapter::comfyAdapter(std::string base, const Assignment& a, bool keepModels, const base::Clock& clock)
    : base_(trimSlashes(std::move(base))),
      model_(a.Model),
      workflow_(a.Workflow.bytes()),
      video_(a.Video),
      keepModels_(keepModels),
      clock_(clock),
      client_(base::http::ClientOptions{.timeout = base::kSecond * 30}) {
  std::tie(life_, endLife_) = base::WithCancel(base::Background());
}

// The join comes after mu_ is released: a timer thread that needs the lock to see stopping_ could
// otherwise never end. It must happen before the members go, since destroying a joinable
// std::thread ends the program.
comfyAdapter::~comfyAdapter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (cancelTimer_) cancelTimer_();
  }
  endLife_();
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

// The handler holds only a weak reference, so a server that outlives the adapter answers 503,
// while lock() keeps the adapter alive during a request. The adapter must already be owned by a
// shared_ptr; otherwise the reference is empty and every request gets the 503.
base::http::Handler comfyAdapter::handler() {
  std::weak_ptr<comfyAdapter> self = weak_from_this();
  return [self](base::http::ResponseWriter& w, base::http::Request& r) {
    if (auto a = self.lock()) return a->ServeHTTP(w, r);
    base::http::WriteError(w, "comfyui front stopped", 503);
  };
}

void comfyAdapter::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string& m = r.method();
  const std::string& p = r.path();
  if (m == "GET" && p == "/health") return health(w, r);
  if (m == "GET" && p == "/metrics") return metrics(w, r);
  if (m == "GET" && p == "/v1/models") {
    return writeFrontJSON(
        w, json{{"data", json::array({json{{"id", model_}, {"object", "model"}, {"owned_by", "comfyui"}}})},
                {"object", "list"}});
  }
  if (m == "POST" && p == "/v1/images/generations") return generate(w, r);
  if (m == "POST" && p == "/v1/videos/generations") return generateVideo(w, r);
  base::http::WriteError(w, "not found", 404);
}

void comfyAdapter::health(base::http::ResponseWriter& w, base::http::Request& r) {
  json stats;
  if (!getJSON(r.context(), client_, base_ + "/system_stats", stats)) {
    return base::http::WriteError(w, "comfyui unreachable", 503);
  }
  w.WriteHeader(200);
}

// An unreachable ComfyUI or an odd queue answer leaves pending at 0, and the running count is
// still reported. The pending figure is ComfyUI's whole queue, so it includes prompts of other
// clients.
void comfyAdapter::metrics(base::http::ResponseWriter& w, base::http::Request& r) {
  size_t pending = 0;
  json queue;
  if (getJSON(r.context(), client_, base_ + "/queue", queue) && queue.is_object()) {
    auto it = queue.find("queue_pending");
    if (it != queue.end() && it->is_array()) pending = it->size();
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(fmt::format("llamacpp:requests_processing {}\nllamacpp:requests_deferred {}\n", active_.load(),
                            pending));
}

void comfyAdapter::generate(base::http::ResponseWriter& w, base::http::Request& r) {
  ImageRequest req;
  auto body = r.ReadBody(kBodyLimit);
  if (!body || !base::json::Decode(*body, req)) return openAIErr(w, 400, "invalid JSON");
  if (req.Model != model_) return openAIErr(w, 404, "model " + req.Model + " is not served here");
  auto filled = fill(req, workflow_);
  if (!filled) return openAIErr(w, 400, filled.error().message());
  // Reached only after the checks, so a refused request neither shows up in the metrics nor moves
  // the unload timer.
  cancelFree();
  active_++;
  auto files = run(r.context(), filled->workflow);
  active_--;
  scheduleFree();
  if (!files) return openAIErr(w, 502, "generation failed: " + files.error().message());
  json data = json::array();
  for (const auto& f : *files) data.push_back(json{{"b64_json", base::Base64Encode(f)}});
  // Each output file counts as one completion token, so four files give a usage of 4.
  const int64_t n = int64_t(files->size());
  writeFrontJSON(w, json{{"created", clock_.Now().UnixSeconds()},
                         {"data", std::move(data)},
                         {"seed", filled->seed},
                         {"usage", {{"completion_tokens", n}, {"prompt_tokens", 0}, {"total_tokens", n}}}});
}

void comfyAdapter::generateVideo(base::http::ResponseWriter& w, base::http::Request& r) {
  VideoRequest req;
  auto body = r.ReadBody(kBodyLimit);
  if (!body || !base::json::Decode(*body, req)) return openAIErr(w, 400, "invalid JSON");
  if (req.Model != model_) return openAIErr(w, 404, "model " + req.Model + " is not served here");
  auto filled = fill(req, video_, workflow_);
  if (!filled) return openAIErr(w, 400, filled.error().message());
  cancelFree();
  active_++;
  w.header().Set("Content-Type", "application/json");
  // From here the status can no longer change, so a failed run has to be told as an error object
  // inside this 200 answer.
  w.WriteHeader(200);
  (void)w.Flush();

  const auto ctx = r.context();
  // Leading spaces are legal before a JSON value, so the body still parses as one document however
  // many are sent.
  const auto files = spacedWait(w, clock_, spaceEvery, [&] { return run(ctx, filled->workflow); });
  active_--;
  scheduleFree();
  if (!files) {
    (void)w.Write(base::json::Canonical(json{{"error",
                                               {{"message", "generation failed: " + files.error().message()},
                                                {"type", "server_error"}}}}) +
                  "\n");
    return;
  }
  const double secs = filled->seconds;
  // Rounds halves up: 1.5 seconds count as 2 tokens, 1.25 as 1.
  const int64_t tokens = int64_t(std::floor(secs + 0.5));
  (void)w.Write(base::json::Canonical(json{
                    {"created", clock_.Now().UnixSeconds()},
                    {"data", json::array({json{{"b64_json", base::Base64Encode(files->front())}, {"mime_type", "video/mp4"}}})},
                    {"seconds", secs},
                    {"usage", {{"completion_tokens", tokens}, {"prompt_tokens", 0}, {"total_tokens", tokens}}}}) +
                "\n");
}

// Best effort: the answer is ignored, because run() already has a result to return.
void comfyAdapter::deletePrompt(const std::string& id) {
  // A fresh context: the caller's has ended, and the client's own time-out still holds.
  json del = {{"delete", json::array({id})}};
  (void)client_.Post(base::Background(), base_ + "/queue", "application/json", base::json::Canonical(del));
}

base::Result<std::vector<std::string>> comfyAdapter::run(const base::Context& ctx, const std::string& workflow) {
  auto raw = base::json::Raw::From(workflow);
  if (!raw) return raw.error();
  json prompt = {{"client_id", "tamsel-node"}, {"prompt", *raw}};
  std::string answer;
  int status = 0;
  {
    // Sent to its end even when the caller leaves meanwhile: ComfyUI may have queued the
    // prompt already, and only its id lets the work be taken off the queue again.
    auto resp = client_.Post(base::Background(), base_ + "/prompt", "application/json", base::json::Canonical(prompt));
    if (!resp) return resp.error();
    (void)resp->ReadUpTo(answer, kBodyLimit);
    status = resp->status();
  }
  std::string id;
  if (auto parsed = base::json::Parse(answer); parsed && parsed->is_object()) {
    auto it = parsed->find("prompt_id");
    if (it != parsed->end() && it->is_string()) id = it->get<std::string>();
  }
  // A 200 without an id counts as a refusal too, since the prompt could then be neither polled nor
  // deleted.
  if (status != 200 || id.empty()) {
    return base::Errorf("comfyui refused the workflow: {} {}", statusLine(status), firstChars(answer, 300));
  }
  // Whatever ends the run, a caller that went away leaves no work queued in ComfyUI.
  auto finish = [&](base::Result<std::vector<std::string>> r) {
    // Each return below must go through this, or a caller's departure would leave the prompt
    // queued.
    if (ctx.Done()) deletePrompt(id);
    return r;
  };
  const std::string historyURL = base_ + "/history/" + base::http::PathEscape(id);
  for (;;) {
    if (ctx.Wait(poll)) return finish(*ctx.Err());
    json history;
    if (auto ok = getJSON(ctx, client_, historyURL, history); !ok) return finish(ok.error());
    // No entry under the id is taken as still waiting or running, not as failed.
    if (!history.is_object() || !history.contains(id)) continue;
    historyEntry entry;
    base::json::Reader reader(history[id]);
    reader.read(entry);
    if (auto ok = reader.status(); !ok) return finish(ok.error());
    // "error" ends the polling even with completed false; otherwise completed decides. So
    // "success" with false polls again, "success" with true goes on to the files, and a completed
    // entry with another or no status text is reported as a failure.
    if (entry.statusStr != "error" && !entry.completed) continue;
    if (entry.statusStr != "success") {
      std::string messages;
      const json& e = history[id];
      if (e.contains("status") && e["status"].is_object() && e["status"].contains("messages")) {
        messages = base::json::Canonical(e["status"]["messages"]);
      }
      return finish(base::Errorf("comfyui: {} {}", entry.statusStr, firstChars(messages, 300)));
    }
    std::vector<std::string> files;
    for (const auto& [node, out] : entry.outputs) {
      // With outputs of nodes "10" and "9", byte order puts "10" first; inside a node the images
      // come before videos and gifs.
      for (const auto* list : {&out.images, &out.videos, &out.gifs}) {
        for (const auto& f : *list) {
          base::http::Query q;
          q.Add("filename", f.filename);
          q.Add("subfolder", f.subfolder);
          q.Add("type", f.type);
          auto bytes = fetch(ctx, base_ + "/view?" + q.Encode());
          if (!bytes) return finish(bytes.error());
          files.push_back(std::move(*bytes));
        }
      }
    }
    // generateVideo() takes the first file unchecked, so an empty list must not get past this
    // line.
    if (files.empty()) return finish(base::Error("comfyui returned no images"));
    return finish(std::move(files));
  }
}

base::Result<std::string> comfyAdapter::fetch(const base::Context& ctx, const std::string& url) {
  auto resp = client_.Get(ctx, url);
  if (!resp) return resp.error();
  if (resp->status() != 200) return base::Errorf("image: {}", statusLine(resp->status()));
  std::string body;
  // Reading one byte past the limit tells a file that just fits from a larger one: with maxFile at
  // 1048576, a file of that size passes, while a larger one leaves 1048577 bytes in body and is
  // refused.
  if (auto ok = resp->ReadUpTo(body, size_t(maxFile) + 1); !ok) return ok.error();
  // A cut file would pass as a picture; refuse it. The text names the working limit.
  if (int64_t(body.size()) > maxFile) return base::Error("image: larger than 256 MiB");
  return body;
}

}  // namespace garnock
