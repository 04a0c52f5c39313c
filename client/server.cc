/*
 * Answers the page listener's health and quit requests behind a set of checks on who is asking.
 * Handler builds the routes and wraps them, so each request gets the reply headers first, then the
 * Host, Origin and X-Tamsel checks, and reaches a route when all pass. A quit request cancels the
 * context that Quit() hands out, which is how the owner learns to stop.
 */
#include "client/server.h"

#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "base/json.h"
#include "client/listen_addr.h"

namespace client {
namespace {

constexpr const char* kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-src 'self'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

void setReplyHeaders(base::http::Header& h) {
  h.Set("Content-Security-Policy", kContentPolicy);
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Duvra", "1");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
}

bool localHost(std::string_view hostHeader) {
  auto hp = splitHostPort(hostHeader);
  if (!hp) return false;
  return hp->first == "127.0.0.1" || hp->first == "localhost" || hp->first == "::1";
}

}  // namespace

Server::Server(Store& s, std::string version) : store(s), Version(std::move(version)) {
  std::tie(quit_, quitNow_) = base::WithCancel(base::Background());
}

base::http::Handler Server::Handler(std::string port) {
  port_ = std::move(port);
  base::http::Mux mux;
  // The routes capture this, so the server must outlive the handler. Drain is read at each request
  // and may be set after the handler is built.
  mux.Handle("GET /healthz", [this](base::http::ResponseWriter& w, base::http::Request&) {
    nlohmann::ordered_json o;
    o["active"] = Active(Drain.get());
    o["draining"] = Draining(Drain.get());
    o["ok"] = true;
    o["version"] = Version;
    writeJSON(w, 200, o);
  });
  mux.Handle("POST /api/quit", [this](base::http::ResponseWriter& w, base::http::Request&) {
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
    (void)w.Flush();  // the answer goes out before the client begins to stop
    RequestQuit();
  });
  return [mux](base::http::ResponseWriter& w, base::http::Request& r) {
    // Set before the checks so that refusals carry the headers too.
    setReplyHeaders(w.header());
    const std::string host = r.host();
    if (!localHost(host)) {
      base::http::WriteError(w, "this address is for the client on this computer", 403);
      return;
    }
    if (r.header().Has("Origin") && r.header().Get("Origin") != "http://" + host) {
      base::http::WriteError(w, "cross-site request refused", 403);
      return;
    }
    if (r.method() != "GET" && r.method() != "HEAD" && r.header().Get("X-Tamsel").empty()) {
      base::http::WriteError(w, "missing X-Tamsel header", 403);
      return;
    }
    mux.ServeHTTP(w, r);
  };
}

std::unique_ptr<Server> NewServer(Store& store, std::string version) {
  return std::make_unique<Server>(store, std::move(version));
}

void writeJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Canonical(value) + "\n");
}

void writeErr(base::http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", {{"message", message}}}});
}

}  // namespace client
