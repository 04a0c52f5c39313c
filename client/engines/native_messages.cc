/*
 * Passes a messages request on to a model server that takes `/v1/messages` itself and streams the
 * answer back. `mlxModel` decides whether a name goes this way, and `mlxMessages` then does the
 * pass with the model it returned. On the way `recordPrewarm` may keep a first-turn request in the
 * data folder, one file per model name, and after the answer a detached thread asks the server to
 * keep the model loaded.
 */
#include "client/engines/native_messages.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/default_client.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/log.h"
#include "client/models/ollama.h"

namespace client {
namespace {

using nlohmann::json;

constexpr size_t kPiece = 32 * 1024;
constexpr base::Duration kKeepAliveCall = base::kSecond * 30;

// Sends the status line, so it can only be used before anything else has gone out on `w`.
void apiError(base::http::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Canonical(nlohmann::ordered_json{
                    {"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}}) +
                "\n");
}

// Ollama is probed first, so that a stopped one gives the caller a 503 with a reason instead of a
// failed connection.
base::Result<std::string> target(const base::Context& ctx, const LocalModel& model) {
  if (model.Engine == "mlx") return mlxBase(ctx);
  if (!ollamaRunning(ctx)) return base::Error("Ollama 没有在运行");
  return ollamaAddr;
}

// An assistant or tool message means the conversation has already gone on. An empty array gives
// true, so `recordPrewarm` checks for that itself.
bool firstTurn(const json& messages) {
  for (const json& m : messages) {
    if (!m.is_object()) return false;
    auto role = m.find("role");
    if (role == m.end() || !role->is_string() || (*role != "user" && *role != "system")) return false;
  }
  return true;
}

}  // namespace

std::optional<LocalModel> mlxModel(LocalRunner* runner, std::string_view name,
                                   const std::function<std::string(const LocalModel&)>& shownName) {
  if (runner == nullptr || name.empty()) return std::nullopt;
  auto m = runner->Lookup(name);
  if (!m) return std::nullopt;
  // Other engines' models pass only once `ollamaServes` has them marked as answered by Ollama.
  if (m->Engine != "mlx" && !ollamaServes(m->Name)) return std::nullopt;
  // Asked for without "local/", the name may belong to a different network model.
  if (!name.starts_with("local/") && shownName && !sameNameFold(shownName(*m), name)) return std::nullopt;
  return m;
}

void mlxMessages(base::http::ResponseWriter& w, base::http::Request& r, json request, const LocalModel& model,
                 const std::string& dataDir) {
  auto at = target(r.context(), model);
  if (!at) return apiError(w, 503, at.error().message());
  const std::string base = *at;
  // The request may name the model in other letter case or with "local/" in front. Setting it
  // before `recordPrewarm` puts the local name in the record too.
  if (request.is_object()) request["model"] = model.Name;
  if (r.header().Get("X-Tembra-No-Record").empty()) recordPrewarm(dataDir, model.Name, request);

  base::http::ClientRequest out;
  out.method = "POST";
  out.url = base + "/v1/messages";
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  out.body = request.dump(-1, ' ', false, json::error_handler_t::replace);
  out.header.Set("Content-Type", "application/json");
  out.header.Set("anthropic-version", "2023-06-01");
  if (std::string beta = r.header().Get("anthropic-beta"); !beta.empty()) out.header.Set("anthropic-beta", beta);
  auto answer = base::http::DefaultClient().Do(r.context(), std::move(out));
  if (!answer) return apiError(w, 502, answer.error().message());

  for (const char* key : {"Content-Type", "Cache-Control"}) {
    if (std::string v = answer->header().Get(key); !v.empty()) w.header().Set(key, v);
  }
  // An error status of the server goes through as its answer. From here on the status is sent, so
  // a later failure can only end the body early.
  w.WriteHeader(answer->status());
  std::string buf(kPiece, '\0');
  for (;;) {
    auto n = answer->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    // Flushing each piece lets streamed events arrive as they are produced. A failed write ends
    // the reading too.
    if (!w.Write(std::string_view(buf.data(), *n)) || !w.Flush()) break;
  }
  // The caller's context may be gone by now; the keep-alive has a life of its own.
  std::thread([base, name = model.Name] {
    // The thread outlives this call, so it holds copies and its own 30-second limit.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kKeepAliveCall);
    if (auto ok = ollamaKeepAlive(ctx, base, name, "30m"); !ok) {
      base::log::Debug("keep-alive after pass-through failed", {{"model", name}, {"err", ok.error()}});
    }
    cancel();
  }).detach();
}

std::string prewarmFile(const std::string& dataDir, const std::string& model) {
  std::string safe = model;
  for (char& c : safe) {
    // "qwen3:8b" becomes "qwen3_8b.json"; slashes are replaced too, so the name stays a single
    // path component.
    const bool keep = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!keep) c = '_';
  }
  return base::fs::Join(base::fs::Join(dataDir, "cc-prewarm"), safe + ".json");
}

void recordPrewarm(const std::string& dataDir, const std::string& model, const json& request) {
  if (dataDir.empty() || !request.is_object()) return;
  auto tools = request.find("tools");
  auto messages = request.find("messages");
  if (tools == request.end() || !tools->is_array() || tools->empty()) return;
  if (messages == request.end() || !messages->is_array() || messages->empty() || !firstTurn(*messages)) return;
  const std::string path = prewarmFile(dataDir, model);
  if (auto kept = base::fs::ReadFile(path)) {
    json old = base::json::ParseLoose(*kept);
    // The record with more tools wins: with 12 kept, a request with 5 changes nothing, while one
    // with 12 replaces it.
    if (old.is_object() && old.contains("tools") && old["tools"].is_array() && old["tools"].size() > tools->size()) return;
  }
  json rec = request;
  json* last = nullptr;
  for (json& m : rec["messages"]) {
    // `firstTurn` has already made sure that each message has a string role.
    if (m["role"] == "user") last = &m;
  }
  if (last == nullptr) return;
  json& content = (*last)["content"];
  // Takes the newest input out but keeps what comes before it: three blocks become two, while a
  // plain string or a single block becomes ".".
  if (content.is_array() && content.size() > 1) {
    content.erase(content.size() - 1);
  } else {
    content = ".";
  }
  rec.erase("stream");
  // Owner-only modes, as the record holds prompt text.
  if (!base::fs::MkdirAll(base::fs::Join(dataDir, "cc-prewarm"), 0700)) return;
  (void)base::fs::WriteAtomic(path, rec.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
}

base::Result<void> ollamaPost(const base::Context& ctx, const std::string& base, std::string_view path,
                              const std::string& body) {
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = base + std::string(path);
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("anthropic-version", "2023-06-01");
  auto resp = base::http::DefaultClient().Do(ctx, std::move(req));
  if (!resp) return resp.error();
  std::string discard;
  (void)resp->ReadUpTo(discard, 1 << 20);
  // Anything but 200 is an error, other 2xx codes included.
  if (resp->status() != 200) {
    return base::Errorf("ollama: {} {}", resp->status(), base::http::StatusText(resp->status()));
  }
  return {};
}

// A generate call without a prompt produces no text; Ollama just loads the model if needed and
// resets its unload time.
base::Result<void> ollamaKeepAlive(const base::Context& ctx, const std::string& base, const std::string& model,
                                   std::string_view keepAlive) {
  return ollamaPost(ctx, base, "/api/generate", json{{"model", model}, {"keep_alive", keepAlive}}.dump());
}

}  // namespace client
