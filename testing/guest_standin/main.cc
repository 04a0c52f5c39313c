// guest_standin: a stand-in for the guest server inside an agent VM. It listens on
// 127.0.0.1, prints the port on its first line of output and serves until it is shut down
// or killed.
//
//   -bots-dir DIR   the folder of the agents' folders (default: a fresh one under /tmp)
//   -token T        the bearer token every /v1/ request must carry (none when empty)
//
// Started as the guest image runs the real guest server, it takes that command line:
//
//   guest_standin guest-serve -listen tcp:0.0.0.0:8080 -bots-dir /mnt/bots
//     -state-dir /tmp/hive-state -runsc /usr/bin/runsc -token-env TEMBRA_GUEST_TOKEN
//     -ready-file /mnt/bots/.wsl-ready.json
//
// and, once it serves, writes the ready file {"addr":"http://<host>:<port>"} (written
// whole under another name and renamed, so a reader never sees half of it). The token is
// the named variable's value; -state-dir is made, -runsc is not used (commands run as
// plain processes).
//
//   GET  /v1/health    200 {"ok":true,"arch","cell_kind":"process","bots_dir"}
//   POST /v1/exec      {"bot","workspace","command","timeout_ms"}: `sh -c command` in
//                      DIR/bot/workspace (made when missing), killed with its process group
//                      once timeout_ms passes; 200 {"output","exit_code","timed_out"}
//   POST /v1/reset     {"bot"}: empties DIR/bot; 200 {"ok":true}
//   POST /v1/shutdown  200 {"ok":true}, then the program exits with status 0
//
// A missing or wrong token is answered 401 {"error":"unauthorized"}; a bot or workspace that
// is not a plain relative name 400. Answers carry a member the client does not know
// ("guest"), as a newer guest's would. Tests steer and read it over HTTP:
//
//   POST /standin/fault     {"path":"/v1/reset","status":204,"body":"","count":1}: the next
//                           `count` requests to that path (-1: all) get this answer
//   GET  /standin/requests  {"requests":[{"method","path","authorization","content_type",
//                           "body","remote"}]}, every /v1/ request in arrival order, with
//                           the caller's address and port
#include <sys/utsname.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/json_loose.h"
#include "base/proc.h"

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

struct Fault {
  std::string path;
  int status = 500;
  std::string body;
  int count = 1;
};

struct Guest {
  std::string botsDir, token;
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown = false;
  std::deque<Fault> faults;
  json requests = json::array();
};

void answer(ResponseWriter& w, int status, std::string_view body, std::string_view type = "application/json") {
  if (!type.empty()) w.header().Set("Content-Type", type);
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

void answerJSON(ResponseWriter& w, int status, json value) {
  value["guest"] = "standin";
  answer(w, status, value.dump());
}

// One plain element or several joined by "/", none of them empty, "." or "..".
bool plainRel(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string part = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string arch() {
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "unknown";
}

void exec(Guest& g, ResponseWriter& w, const json& body) {
  std::string bot = body.value("bot", ""), workspace = body.value("workspace", ""),
              command = body.value("command", "");
  int64_t timeoutMs = body.value("timeout_ms", int64_t(0));
  if (!plainRel(bot) || (!workspace.empty() && !plainRel(workspace))) {
    return answerJSON(w, 400, {{"error", "bad bot or workspace"}});
  }
  std::string dir = base::fs::Join(g.botsDir, bot);
  if (!workspace.empty()) dir = base::fs::Join(dir, workspace);
  if (auto ok = base::fs::MkdirAll(dir, 0700); !ok) return answerJSON(w, 500, {{"error", ok.error().message()}});
  base::proc::Command cmd{.path = "sh", .args = {"-c", command}, .dir = dir, .output = base::proc::Output::kCombined};
  base::Context ctx = base::Background();
  base::CancelFunc cancel;
  if (timeoutMs > 0) std::tie(ctx, cancel) = base::WithTimeout(ctx, base::kMillisecond * timeoutMs);
  base::proc::RunResult r = base::proc::Run(ctx, cmd);
  bool timedOut = r.err && r.err->is(base::ErrDeadlineExceeded);
  if (cancel) cancel();
  if (r.err && !timedOut && r.status.code < 0 && r.status.signal == 0) {
    return answerJSON(w, 500, {{"error", r.err->message()}});
  }
  int code = timedOut || r.status.signal != 0 ? -1 : r.status.code;
  json out{{"output", r.output}, {"exit_code", code}};
  if (timedOut) out["timed_out"] = true;
  answerJSON(w, 200, out);
}

void serve(Guest& g, ResponseWriter& w, Request& r) {
  auto read = r.ReadBody(16 << 20);
  if (!read) return answer(w, 413, "body too large\n", "text/plain");
  const std::string& body = *read;
  const std::string& path = r.path();
  if (path == "/standin/fault" && r.method() == "POST") {
    json doc = base::json::ParseLoose(body);
    if (!doc.is_object()) return answer(w, 400, "bad fault\n", "text/plain");
    std::lock_guard lock(g.mu);
    g.faults.push_back(Fault{doc.value("path", ""), doc.value("status", 500), doc.value("body", ""), doc.value("count", 1)});
    return answer(w, 200, "{}");
  }
  if (path == "/standin/requests" && r.method() == "GET") {
    std::lock_guard lock(g.mu);
    return answer(w, 200, json{{"requests", g.requests}}.dump());
  }
  if (!path.starts_with("/v1/")) return answer(w, 404, "not found\n", "text/plain");

  std::optional<Fault> fault;
  {
    std::lock_guard lock(g.mu);
    g.requests.push_back({{"method", r.method()},
                          {"path", path},
                          {"authorization", r.header().Get("Authorization")},
                          {"content_type", r.header().Get("Content-Type")},
                          {"body", body},
                          {"remote", r.remoteAddr()}});
    for (auto it = g.faults.begin(); it != g.faults.end(); ++it) {
      if (it->path != path) continue;
      fault = *it;
      if (it->count > 0 && --it->count == 0) g.faults.erase(it);
      break;
    }
  }
  if (!g.token.empty() && r.header().Get("Authorization") != "Bearer " + g.token) {
    return answerJSON(w, 401, {{"error", "unauthorized"}});
  }
  if (fault) return answer(w, fault->status, fault->body, "");

  json doc = body.empty() ? json::object() : base::json::ParseLoose(body);
  if (path == "/v1/health" && r.method() == "GET") {
    return answerJSON(w, 200, {{"ok", true}, {"arch", arch()}, {"cell_kind", "process"}, {"bots_dir", g.botsDir}});
  }
  if (r.method() != "POST") return answerJSON(w, 405, {{"error", "method not allowed"}});
  if (!doc.is_object()) return answerJSON(w, 400, {{"error", "the body is not a JSON object"}});
  if (path == "/v1/exec") return exec(g, w, doc);
  if (path == "/v1/reset") {
    std::string bot = doc.value("bot", "");
    if (!plainRel(bot)) return answerJSON(w, 400, {{"error", "bad bot"}});
    std::error_code ec;
    std::string dir = base::fs::Join(g.botsDir, bot);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::filesystem::remove_all(it->path(), ec);
      if (ec) return answerJSON(w, 500, {{"error", ec.message()}});
    }
    return answerJSON(w, 200, {{"ok", true}});
  }
  if (path == "/v1/shutdown") {
    answerJSON(w, 200, {{"ok", true}});
    (void)w.End();
    std::lock_guard lock(g.mu);
    g.shutdown = true;
    g.cv.notify_all();
    return;
  }
  answerJSON(w, 404, {{"error", "no such operation"}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The real guest server's command word; flags follow it.
  if (!args.empty() && args.front() == "guest-serve") args.erase(args.begin());
  base::flag::FlagSet fs("guest_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& botsDir = fs.String("bots-dir", "", "the `folder` of the agents' folders");
  auto& token = fs.String("token", "", "the bearer `token` of every request");
  auto& listen = fs.String("listen", "tcp:127.0.0.1:0", "the `address` to serve on, after \"tcp:\"");
  auto& stateDir = fs.String("state-dir", "", "a `folder` for the guest's own state");
  auto& runsc = fs.String("runsc", "", "the sandbox `program` (not used)");
  auto& tokenEnv = fs.String("token-env", "", "the environment `variable` holding the token");
  auto& readyFile = fs.String("ready-file", "", "the `file` to write {\"addr\"} into once serving");
  (void)fs.Parse(args);
  (void)runsc;  // accepted for the contract's command line

  Guest g;
  g.token = std::string(token);
  if (!std::string(tokenEnv).empty()) {
    const char* v = std::getenv(std::string(tokenEnv).c_str());
    g.token = v ? v : "";
  }
  g.botsDir = std::string(botsDir);
  if (!std::string(stateDir).empty()) (void)base::fs::MkdirAll(std::string(stateDir));
  if (g.botsDir.empty()) {
    char tmpl[] = "/tmp/guest-bots-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    g.botsDir = tmpl;
  }
  base::http::Server srv([&g](ResponseWriter& w, Request& r) { serve(g, w, r); });
  std::string address(listen);
  if (address.starts_with("tcp:")) address.erase(0, 4);
  if (auto ok = srv.Listen(address); !ok) {
    std::fprintf(stderr, "guest_standin: %s\n", ok.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", unsigned(srv.port()));
  std::fflush(stdout);
  if (!std::string(readyFile).empty()) {
    const std::string host = address.substr(0, address.rfind(':'));
    const std::string ready = json{{"addr", "http://" + host + ":" + std::to_string(srv.port())}}.dump();
    if (auto ok = base::fs::WriteAtomic(std::string(readyFile), ready, 0644); !ok) {
      std::fprintf(stderr, "guest_standin: ready file: %s\n", ok.error().message().c_str());
      return 1;
    }
  }
  std::unique_lock lock(g.mu);
  g.cv.wait(lock, [&] { return g.shutdown; });
  lock.unlock();
  (void)srv.Shutdown(base::kSecond * 5);
  return 0;
}
