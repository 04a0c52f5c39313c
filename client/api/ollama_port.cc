/*
 * Looks for an Ollama on this computer and, when the setting is on and nothing stands in the way,
 * opens a loopback listener that serves the Ollama and OpenAI style routes behind a guard. The
 * listener is opened in sync, which reads the setting, runs detect, then either starts a server or
 * switches the setting back off and returns the reason. Watch repeats sync, and api runs it after
 * storing a new value, so both go through the same decision. mu_ guards server_ and is held for
 * the whole of sync, which is why detect takes the port as an argument.
 */
#include "client/api/ollama_port.h"

#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/strings.h"
#include "client/api/local_api.h"
#include "client/api/ollama_routes.h"
#include "client/api/openai_routes.h"
#include "client/api/reply.h"
#include "client/api/responses.h"
#include "base/http/dial.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

const std::string kRunning = "这台电脑上的 Ollama 正在运行，11434 端口是它的。";
const std::string kPortTaken = "11434 端口已被别的程序占用。";

std::string installedReason(const std::string& where) {
  return "这台电脑上装了 Ollama（" + where + "）。为了不和它冲突，不会占用 11434 端口；本机接口的 Ollama 兼容仍可用在客户端自己的端口上。";
}

// The most telling reason wins: with Running and PortBusy both set the answer is kRunning, so the
// user hears of Ollama and not of an unnamed program.
std::string blockedBy(const OllamaState& s) {
  if (s.Running) return kRunning;
  if (s.Installed) return installedReason(s.Where);
  if (s.PortBusy) return kPortTaken;
  return "";
}

void plain(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OllamaState& s) {
  j = nlohmann::ordered_json{{"installed", s.Installed}, {"running", s.Running}, {"port_busy", s.PortBusy}};
  if (!s.Where.empty()) j["where"] = s.Where;
}

std::vector<std::string> ollamaInstallPaths() {
  std::vector<std::string> out;
  if (const char* home = std::getenv("HOME"); home && *home) out.push_back(base::fs::Join(home, ".ollama"));
  if (const char* app = std::getenv("LOCALAPPDATA"); app && *app) {
    out.push_back(base::fs::Join(base::fs::Join(base::fs::Join(app, "Programs"), "Ollama"), "ollama.exe"));
    out.push_back(base::fs::Join(app, "Ollama"));
  }
  if (const char* pf = std::getenv("ProgramFiles"); pf && *pf) {
    out.push_back(base::fs::Join(base::fs::Join(pf, "Ollama"), "ollama.exe"));
  }
  return out;
}

std::string lookOllamaPath() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  // POSIX reads an empty PATH entry as the current directory; here it is skipped, so
  // "/usr/bin::/bin" is searched in two places.
  for (const auto& dir : base::Split(path, ":")) {
    if (dir.empty()) continue;
    const std::string candidate = base::fs::Join(std::string(dir), "ollama");
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The first existing install path wins, and the search path is asked only when none exists. The
// probe runs in either case, so Running and PortBusy are filled in even for an Ollama already
// found on disk.
OllamaState DetectOllama(const base::Context& ctx, const ollamaProbe& probe, const std::vector<std::string>& installPaths,
                         const std::function<std::string()>& lookPath) {
  OllamaState s;
  for (const auto& p : installPaths) {
    if (base::fs::Exists(p)) {
      s.Installed = true;
      s.Where = p;
      break;
    }
  }
  if (!s.Installed && lookPath) {
    if (std::string found = lookPath(); !found.empty()) {
      s.Installed = true;
      s.Where = found;
    }
  }
  const probeResult got = probe ? probe(ctx) : probeAddr(ctx, "127.0.0.1:11434");
  s.PortBusy = got.taken;
  s.Running = got.ollama;
  return s;
}

base::http::Handler guardOllamaPort(std::string port, base::http::Handler routes) {
  return [port = std::move(port), routes = std::move(routes)](ResponseWriter& w, Request& r) {
    // Set before the checks, so that refusals carry both headers too.
    w.header().Set("X-Duvra", "1");
    w.header().Set("Cache-Control", "no-store");
    std::string host, hostPort;
    if (!base::http::SplitHostPort(r.host(), host, hostPort) || hostPort != port ||
        (host != "127.0.0.1" && host != "localhost")) {
      return plain(w, 403, "this address is for programs on this computer");
    }
    // Only the presence of the header counts, so even an Origin naming this very address is
    // refused.
    if (r.header().Has("Origin")) return plain(w, 403, "web pages may not use this address");
    // Ollama's clients send no token, so the user's own programs are the only ones that
    // may: every route here runs on the owner's account and models.
    if (!fromThisUser(r)) return plain(w, 403, kOtherUserRefused);
    routes(w, r);
  };
}

bool OllamaPort::open() {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

int OllamaPort::port() {
  std::lock_guard lock(mu_);
  return server_ ? server_->port() : 0;
}

void OllamaPort::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

// The caller holds mu_. Does nothing while closed; otherwise the server is dropped whatever
// Shutdown returns.
void OllamaPort::closeLocked() {
  if (!server_) return;
  (void)server_->Shutdown(base::kSecond);
  server_.reset();
}

OllamaState OllamaPort::detect(const base::Context& ctx, int ownPort) {
  const std::string addr = ProbeAddr;
  OllamaState s =
      DetectOllama(ctx, [addr](const base::Context& c) { return probeAddr(c, addr); }, InstallPaths(), LookPath);
  // What answers there may be our own listener, which holds the port for the client.
  std::string host, port, listenHost, listenPort;
  if (s.PortBusy && ownPort != 0 && base::http::SplitHostPort(addr, host, port) &&
      base::http::SplitHostPort(ListenAddr, listenHost, listenPort) && host == listenHost &&
      port == std::to_string(ownPort)) {
    s.PortBusy = false;
  }
  return s;
}

std::string OllamaPort::sync(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!store_.Get().OllamaPort) {
    closeLocked();
    return "";
  }
  // Once this has run, later syncs take the early return above, so the listener does not come back
  // by itself when Ollama goes away; the user has to switch it on again.
  auto off = [&] { (void)store_.Update([](Config& c) { c.OllamaPort = false; }); };
  if (server_) {
    const OllamaState s = detect(ctx, server_->port());
    // While our listener is open only an install makes it give way; a busy port alone does not.
    if (!s.Installed) return "";
    closeLocked();
    off();
    return s.Running ? kRunning : installedReason(s.Where);
  }
  if (std::string reason = blockedBy(detect(ctx, 0)); !reason.empty()) {
    off();
    return reason;
  }
  auto mux = std::make_shared<base::http::Mux>(ollamaMux(router_, presets_, version_));
  registerOpenAIRoutes(router_, presets_, *mux);
  registerResponsesRoutes(router_, presets_, *mux);
  mux->Handle("GET /{$}", [](ResponseWriter& w, Request&) { plain(w, 200, "Tembra is running (Ollama-compatible API)"); });
  // The guard learns the port once listening: it is the one the listener holds.
  auto held = std::make_shared<std::string>();
  auto handler = std::make_shared<base::http::Handler>();
  auto server = std::make_unique<base::http::Server>(
      [handler](ResponseWriter& w, Request& r) { (*handler)(w, r); }, base::http::ServerOptions{.headerTimeout = base::kSecond * 10});
  *handler = [](ResponseWriter& w, Request&) { plain(w, 503, "starting"); };
  // Another program can take the port between the probe and this call, so a failed Listen is
  // reported as a taken port.
  if (auto ok = server->Listen(ListenAddr); !ok) {
    off();
    return kPortTaken;
  }
  *handler = guardOllamaPort(std::to_string(server->port()), [mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); });
  server_ = std::move(server);
  return "";
}

void OllamaPort::Watch(const base::Context& ctx) {
  do {
    (void)sync(ctx);
  } while (!ctx.Wait(base::kSecond * 60));
  close();
}

// Must be called without mu_, since port() and open() each lock it. "blocked" comes from a fresh
// detection and can be filled in while the setting is off.
nlohmann::ordered_json OllamaPort::view(const base::Context& ctx) {
  const OllamaState s = detect(ctx, port());
  return nlohmann::ordered_json{{"on", store_.Get().OllamaPort}, {"open", open()}, {"detected", s},
                                {"blocked", blockedBy(s)},      {"why_off", ""}};
}

void OllamaPort::api(ResponseWriter& w, Request& r) {
  if (r.method() != "GET") {
    nlohmann::json body;
    if (!readJSON(w, r, body)) return;
    // Anything but a plain switch leaves the setting as it was.
    const auto it = body.find("on");  // end() for a value that is not an object
    if (it == body.end() || !it->is_boolean()) return writeErr(w, 400, kUnreadableRequest);
    // Stored first because sync reads the setting from the store; when sync finds an obstacle it
    // switches the value back, and the caller gets 409.
    const bool on = it->get<bool>();
    (void)store_.Update([on](Config& c) { c.OllamaPort = on; });
    std::string reason = sync(r.context());
    if (on && !reason.empty()) return writeErr(w, 409, reason);
  }
  writeJSON(w, 200, view(r.context()));
}

}  // namespace client
