/*
 * Answers the guest protocol over HTTP and runs each agent's shell commands in a folder of its
 * own. GuestServeMain reads the flags, starts the server and then sleeps on a condition variable,
 * while requests go through serve, which checks the body size, the token and the method before it
 * picks an operation. The handlers and the main thread share one guest object: exec files a cancel
 * function there for each running command, reset takes an agent's functions out and calls them,
 * and shutdown sets the flag that wakes the main thread.
 */
#include "client/vm/guest_serve.h"

#include <sys/utsname.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/cell/paths.h"
#include "base/context.h"
#include "base/flag.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/json_loose.h"
#include "base/proc.h"

namespace client {

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

// The state shared by all requests. botsDir and token are set before the server listens and only
// read afterwards; running, seq and shutdown are used under mu.
struct guest {
  std::string botsDir, token;
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown = false;
  // The running commands of each agent, so that a reset can end them.
  std::map<std::string, std::map<int64_t, base::CancelFunc>> running;
  // Numbers the commands across all agents, so two commands of one agent running at once have
  // separate entries in its map.
  int64_t seq = 0;
};

void answer(ResponseWriter& w, int status, const json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(value.dump());
}

void fail(ResponseWriter& w, int status, const std::string& why) { answer(w, status, json{{"error", why}}); }

std::string arch() {
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "unknown";
}

// The agent's name and its workspace are one folder each under the bots folder, never a
// way out of it.
bool plainName(const std::string& s, bool nested) {
  if (s.empty()) return false;
  // A name passes only if cleaning leaves it unchanged, so a spelling that would be normalised is
  // refused instead of silently mapped to another folder. With nested false "a/b" fails for its
  // slash; with nested true it may pass.
  auto clean = agent::cleanRelPath(s);
  return clean && *clean == s && (nested || s.find('/') == std::string::npos);
}

// Runs one command and answers when it has ended. A command that ran gets status 200 whatever its
// exit code; 400 is for bad names and 500 for a folder that cannot be made or a command that could
// not be run.
void exec(guest& g, ResponseWriter& w, const json& body) {
  const std::string bot = body.value("bot", ""), workspace = body.value("workspace", ""),
                    command = body.value("command", "");
  const int64_t timeoutMs = body.value("timeout_ms", int64_t(0));
  if (!plainName(bot, false) || (!workspace.empty() && !plainName(workspace, true))) {
    return fail(w, 400, "bad bot or workspace");
  }
  std::string dir = base::fs::Join(g.botsDir, bot);
  if (!workspace.empty()) dir = base::fs::Join(dir, workspace);
  // The folder is made on demand, so an agent's first command needs no set-up call.
  if (auto ok = base::fs::MkdirAll(dir, 0700); !ok) return fail(w, 500, ok.error().message());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::CancelFunc stopTimer;
  // The timed context is derived from the cancellable one, so whichever comes first, the deadline
  // or a reset, ends the command. A timeout_ms of 200 gives 200 milliseconds; zero or less sets no
  // deadline.
  if (timeoutMs > 0) std::tie(ctx, stopTimer) = base::WithTimeout(ctx, base::kMillisecond * timeoutMs);
  int64_t id = 0;
  {
    std::lock_guard lock(g.mu);
    id = ++g.seq;
    // Filed before the command starts: a reset that arrives in between finds the entry and cancels
    // the context that Run is about to receive.
    g.running[bot][id] = cancel;
  }
  base::proc::Command cmd{.path = "/bin/sh",
                          .args = {"-c", command},
                          .dir = dir,
                          .extraEnv = {"HOME=" + dir},
                          .output = base::proc::Output::kCombined};
  base::proc::RunResult r = base::proc::Run(ctx, cmd);
  {
    std::lock_guard lock(g.mu);
    // After a reset the entry is already gone, and erasing an absent key does nothing.
    g.running[bot].erase(id);
  }
  const bool timedOut = r.err && r.err->is(base::ErrDeadlineExceeded);
  // stopTimer is only set when there was a deadline, hence the test before the call.
  if (stopTimer) stopTimer();
  cancel();
  // What remains here is an error with neither an exit code nor a signal, not caused by the
  // deadline or a reset. A shell that ends with "exit 3" has code 3 and goes on to the normal
  // answer.
  if (r.err && !timedOut && r.status.code < 0 && r.status.signal == 0 && !r.err->is(base::ErrCanceled)) {
    return fail(w, 500, r.err->message());
  }
  // A time-out or a death by signal is reported as -1, so a killed command cannot be taken for one
  // that ended with 0. The key "timed_out" is added only when true.
  json out{{"output", r.output}, {"exit_code", timedOut || r.status.signal != 0 ? -1 : r.status.code}};
  if (timedOut) out["timed_out"] = true;
  answer(w, 200, out);
}

void serve(guest& g, ResponseWriter& w, Request& r) {
  // The limit is 16 MiB. The body is read ahead of the token check, so an oversized one gets 413
  // with or without a valid token.
  auto read = r.ReadBody(16 << 20);
  if (!read) return fail(w, 413, "body too large");
  // The comparison is made only when a token is set, and it covers the health route too.
  if (!g.token.empty() && r.header().Get("Authorization") != "Bearer " + g.token) {
    return fail(w, 401, "unauthorized");
  }
  const std::string& path = r.path();
  if (path == "/v1/health" && r.method() == "GET") {
    return answer(w, 200, {{"ok", true}, {"arch", arch()}, {"cell_kind", "process"}, {"bots_dir", g.botsDir}});
  }
  if (!path.starts_with("/v1/")) return fail(w, 404, "not found");
  if (r.method() != "POST") return fail(w, 405, "method not allowed");
  // An empty body counts as an empty object, so a shutdown can be posted without one.
  const json doc = read->empty() ? json::object() : base::json::ParseLoose(*read);
  if (!doc.is_object()) return fail(w, 400, "the body is not a JSON object");
  if (path == "/v1/exec") return exec(g, w, doc);
  if (path == "/v1/reset") {
    const std::string bot = doc.value("bot", "");
    if (!plainName(bot, false)) return fail(w, 400, "bad bot");
    // The functions are moved out under the lock and called after it is released, so exec is not
    // kept waiting to file or erase its entries meanwhile.
    std::map<int64_t, base::CancelFunc> ending;
    {
      std::lock_guard lock(g.mu);
      ending.swap(g.running[bot]);
    }
    // Each run ends its process group when its context ends, and reaps it before it answers.
    for (auto& [id, cancel] : ending) cancel();
    return answer(w, 200, {{"ok", true}});
  }
  if (path == "/v1/shutdown") {
    // The answer is finished before the flag is set, because the flag lets the main thread close
    // the server, which could cut off a reply still being written.
    answer(w, 200, {{"ok", true}});
    (void)w.End();
    std::lock_guard lock(g.mu);
    g.shutdown = true;
    g.cv.notify_all();
    return;
  }
  fail(w, 404, "no such operation");
}

}  // namespace

int GuestServeMain(const std::vector<std::string>& args) {
  base::flag::FlagSet fs("guest-serve", base::flag::ErrorPolicy::kContinueOnError);
  auto& listen = fs.String("listen", "tcp:127.0.0.1:0", "the `address` to serve on, after \"tcp:\"");
  auto& botsDir = fs.String("bots-dir", "/mnt/bots", "the `folder` of the agents' folders");
  auto& stateDir = fs.String("state-dir", "", "a `folder` for the guest's own state");
  auto& runsc = fs.String("runsc", "", "the sandbox `program`; commands run as processes of the VM");
  auto& tokenEnv = fs.String("token-env", "", "the environment `variable` holding the bearer token");
  auto& readyFile = fs.String("ready-file", "", "the `file` to write {\"addr\"} into once serving");
  if (auto ok = fs.Parse(args); !ok) {
    std::fprintf(stderr, "guest-serve: %s\n", ok.error().message().c_str());
    return 2;
  }
  (void)runsc;
  // Declared before the server, whose handler holds a reference to it, so it is destroyed after
  // the server.
  guest g;
  g.botsDir = std::string(botsDir);
  if (!std::string(tokenEnv).empty()) {
    const char* v = std::getenv(std::string(tokenEnv).c_str());
    g.token = v ? v : "";
  }
  if (!std::string(stateDir).empty()) (void)base::fs::MkdirAll(std::string(stateDir), 0700);
  base::http::Server srv([&g](ResponseWriter& w, Request& r) { serve(g, w, r); });
  std::string address(listen);
  if (address.starts_with("tcp:")) address.erase(0, 4);
  if (auto ok = srv.Listen(address); !ok) {
    std::fprintf(stderr, "guest-serve: %s\n", ok.error().message().c_str());
    return 1;
  }
  // Written only after Listen has succeeded, since its appearance tells the host that requests are
  // accepted. The real port comes from the server: with port 0 in the flag the system picks one.
  if (!std::string(readyFile).empty()) {
    // Cutting at the last colon removes the port and keeps any colons inside a bracketed IPv6
    // host.
    const std::string host = address.substr(0, address.rfind(':'));
    const std::string ready = json{{"addr", "http://" + host + ":" + std::to_string(srv.port())}}.dump();
    if (auto ok = base::fs::WriteAtomic(std::string(readyFile), ready, 0644); !ok) {
      std::fprintf(stderr, "guest-serve: ready file: %s\n", ok.error().message().c_str());
      return 1;
    }
  }
  std::unique_lock lock(g.mu);
  // The condition is tested before sleeping, so a shutdown request that came in earlier is not
  // missed.
  g.cv.wait(lock, [&] { return g.shutdown; });
  // Released before the server is stopped, because a handler still finishing may need the mutex,
  // and the stop would otherwise wait on it for up to its five seconds.
  lock.unlock();
  (void)srv.Shutdown(base::kSecond * 5);
  return 0;
}

}  // namespace client
