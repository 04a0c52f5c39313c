/*
 * Serves a model gateway on a Unix socket, rewriting what passes and counting what it uses.
 * serve() binds the socket and hands requests to one shared proxyRun, whose ServeHTTP picks chat()
 * or media() by path or refuses. Both check and take their place in the budget under mu_,
 * overwrite the fields the caller may not choose, and send the result through CellProxy::post,
 * which does the waiting and repeating. mu_ is not held during the upstream call, so get() can
 * answer meanwhile; tokens and busy time are added afterwards.
 */
#include "agent/tools/cell_proxy.h"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/server.h"
#include "base/http/unix_listener.h"
#include "base/json.h"
#include "base/json_loose.h"

namespace agent {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kChatBodyLimit = 32 << 20;
constexpr size_t kMediaBodyLimit = 1 << 20;
constexpr size_t kMediaAnswerLimit = 16 << 20;

// Reads at most `limit` bytes of the body; what lies beyond is left unread.
base::Result<std::string> readUpTo(base::http::Request& r, size_t limit) {
  std::string out;
  char buf[64 << 10];
  while (out.size() < limit) {
    // The smaller size keeps the last read from passing the limit: with 10 bytes left, 10 are
    // asked for, not 65536.
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The first JSON value of `body` when it is an object; what follows it is not looked at.
// Its members keep the cell's order, since a tool's parameters reach the model as written;
// the nesting is bounded as for every body, since the object is written out again.
std::optional<ojson> firstObject(const std::string& body) {
  ojson v = base::json::ParseLooseFirstOrdered(body);
  if (v.is_object()) return v;
  return std::nullopt;
}

std::string trimSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

void proxyError(base::http::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  ojson body = {{"error", {{"type", "agent_proxy"}, {"message", message}}}};
  (void)w.Write(base::json::Canonical(body));
}

base::Result<base::http::ClientResponse> CellProxy::post(const base::Context& ctx, std::string_view path,
                                                         const std::string& body) const {
  std::shared_ptr<base::http::Client> client = Client;
  if (!client) client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 900});
  const base::Clock& clock = Clock ? *Clock : base::SystemClock();
  // A base ending in "/v1" or "/v1/" gives the same address, as path brings its own leading slash.
  const std::string url = trimSlash(BaseURL) + std::string(path);
  std::optional<base::Error> last;
  for (int i = 0; i < 3; i++) {
    // No wait before the first try, 2 s before the second, 4 s before the third. A true Sleep
    // means the context ended, and its error is the result.
    if (i > 0 && clock.Sleep(ctx, base::kSecond * (i == 1 ? 2 : 4))) return *ctx.Err();
    // Built anew for each try, since Do takes the request by move.
    base::http::ClientRequest req{.method = "POST", .url = url, .body = body};
    req.header.Set("Content-Type", "application/json");
    if (!Key.empty()) req.header.Set("Authorization", "Bearer " + Key);
    if (!Class.empty()) req.header.Set("X-Service-Class", Class);
    auto resp = client->Do(ctx, std::move(req));
    if (resp) return resp;
    last = resp.error();
    if (ctx.Done()) return *ctx.Err();
  }
  return base::Error("the gateway: " + last->message(), *last);
}

base::Result<CellProxy::Served> CellProxy::serve(const std::string& dir, std::string model, int64_t maxCalls,
                                                 int64_t maxTokens, TokenExtend extend) const {
  if (auto ok = base::fs::MkdirAll(dir, 0700); !ok) return ok.error();
  // A socket cannot be bound to a path that already exists, so a leftover file is unlinked before
  // listening.
  const std::string sock = dir + "/model.sock";
  (void)::unlink(sock.c_str());
  auto l = base::http::ListenUnix(sock);
  if (!l) return l.error();
  // The run gets its own copy of this CellProxy, which may therefore go away first. Clock is
  // copied as a bare pointer, so the clock itself must outlive the run.
  auto run = std::make_shared<proxyRun>(*this, std::move(model), maxCalls, maxTokens, std::move(extend));
  auto srv = std::make_shared<base::http::Server>(
      [run](base::http::ResponseWriter& w, base::http::Request& r) { run->ServeHTTP(w, r); },
      base::http::ServerOptions{.headerTimeout = base::kSecond * 30});
  if (auto ok = srv->Serve(*l); !ok) {
    (void)::unlink(sock.c_str());
    return ok.error();
  }
  // std::function needs a copyable callable and a once_flag cannot be copied, so the flag is
  // shared. Copies of stop then act once between them.
  auto once = std::make_shared<std::once_flag>();
  auto stop = [srv, sock, once] {
    std::call_once(*once, [&] {
      (void)srv->Shutdown(base::kSecond * 2);
      (void)::unlink(sock.c_str());
    });
  };
  return Served{std::move(run), std::move(stop)};
}

base::Time proxyRun::now() const { return p_.Clock ? p_.Clock->Now() : base::SystemClock().Now(); }

ProxyUse proxyRun::get() const {
  std::lock_guard lock(mu_);
  return use_;
}

// Adds one request's span from start to now. Requests that overlap each add their full span, so
// busy can exceed the time that passed on the clock.
void proxyRun::timed(base::Time start) {
  const base::Duration took = now() - start;
  std::lock_guard lock(mu_);
  use_.busy = use_.busy + took;
}

void proxyRun::countUsage(std::string_view bytes) {
  auto doc = base::json::ParseLoose(bytes);
  if (!doc.is_object() || !doc.contains("usage") || !doc["usage"].is_object()) return;
  // A missing total_tokens reads as null, which is not a number, so nothing is added.
  const auto& total = doc["usage"]["total_tokens"];
  if (!total.is_number()) return;
  std::lock_guard lock(mu_);
  use_.tokens += total.get<int64_t>();
}

void proxyRun::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string_view path = r.path();
  // The version prefix is optional: "/v1/chat/completions" and "/chat/completions" reach the same
  // handler.
  if (path.starts_with("/v1")) path.remove_prefix(3);
  if (r.method() != "POST") return proxyError(w, 404, "only POST /v1/chat/completions here");
  if (path == "/chat/completions") return chat(w, r);
  if (p_.Media && (path == "/images/generations" || path == "/audio/speech")) return media(w, r, path);
  proxyError(w, 404, "not here: the cell may only call /v1/chat/completions");
}

void proxyRun::media(base::http::ResponseWriter& w, base::http::Request& r, std::string_view path) {
  auto body = readUpTo(r, kMediaBodyLimit);
  if (!body) return proxyError(w, 400, "could not read the body");
  const bool speech = path == "/audio/speech";
  {
    // Test and increment share one lock, so two requests at once cannot both take the twelfth
    // place. Pictures and speech have separate counters.
    std::lock_guard lock(mu_);
    int64_t& n = speech ? speeches_ : images_;
    if (n >= kProxyMediaLimit) {
      return proxyError(w, 429, fmt::format("this run may make {} of these", kProxyMediaLimit));
    }
    ++n;
  }
  auto obj = firstObject(*body);
  if (!obj) return proxyError(w, 400, "the body must be JSON");
  if (speech) {
    (*obj)["model"] = "kokoro-82m";
    (*obj)["response_format"] = "wav";
  } else {
    (*obj)["model"] = "z-image-turbo";
    (*obj)["response_format"] = "b64_json";
    (*obj)["n"] = 1;
  }
  const base::Time start = now();
  // The destructor adds the busy time on every way out below, the 502 included.
  struct busy {
    proxyRun* run;
    base::Time start;
    ~busy() { run->timed(start); }
  } timing{this, start};
  auto resp = p_.post(r.context(), path, obj->dump());
  if (!resp) return proxyError(w, 502, resp.error().message());
  if (std::string ct = resp->header().Get("Content-Type"); !ct.empty()) w.header().Set("Content-Type", ct);
  w.WriteHeader(resp->status());
  std::string got;
  (void)resp->ReadUpTo(got, kMediaAnswerLimit);
  (void)w.Write(got);
}

void proxyRun::chat(base::http::ResponseWriter& w, base::http::Request& r) {
  auto body = readUpTo(r, kChatBodyLimit);
  std::optional<ojson> obj;
  // A failed read and a body without an object both leave obj empty and get the same 400.
  if (body) obj = firstObject(*body);
  if (!obj) return proxyError(w, 400, "the body must be JSON");
  {
    std::lock_guard lock(mu_);
    if (maxCalls_ > 0 && use_.calls >= maxCalls_) {
      return proxyError(w, 429, fmt::format("this run may make {} model calls and has made them all", maxCalls_));
    }
    // Tokens are known only after an answer, so a run can pass its limit: with 100 allowed and 90
    // used, a request is still admitted, whatever it goes on to use.
    if (maxTokens_ > 0 && use_.tokens >= maxTokens_) {
      // extend_ runs with mu_ held, so it must not call get() on this run, which would deadlock.
      // Without extend_ the limit comes back unchanged and the request is refused.
      const int64_t raised = extend_ ? extend_(maxTokens_, use_.tokens) : maxTokens_;
      if (raised <= maxTokens_) {
        return proxyError(w, 429, fmt::format("this run may use {} tokens and has used them", maxTokens_));
      }
      maxTokens_ = raised;
    }
    ++use_.calls;
  }

  ojson& o = *obj;
  o["model"] = model_;
  auto mt = o.find("max_tokens");
  // 1000 is kept; a missing value, "x", 0, -5 and 20000 become 16384. Comparing as double also
  // handles numbers too large for int64_t.
  if (mt == o.end() || !mt->is_number() || mt->get<double>() <= 0 || mt->get<double>() > double(kProxyMaxAnswer)) {
    o["max_tokens"] = kProxyMaxAnswer;
  }
  // Removed so that no second limit goes along with the bounded max_tokens.
  o.erase("max_completion_tokens");
  const bool stream = o.contains("stream") && o["stream"].is_boolean() && o["stream"].get<bool>();
  // Makes the stream carry its usage, which countSSE needs for the token count.
  if (stream) o["stream_options"] = {{"include_usage", true}};
  const std::string rewritten = o.dump();
  const bool tools = o.contains("tools") && o["tools"].is_array() && !o["tools"].empty();

  const base::Time start = now();
  struct busy {
    proxyRun* run;
    base::Time start;
    ~busy() { run->timed(start); }
  } timing{this, start};

  relayOut out{w};
  std::optional<std::string> nudged;
  std::optional<std::string> held;  // the last answer held back for a retry
  std::optional<base::Error> failed;
  // Attempts 0 and 1 send the same request, 2 to 4 the nudged one. The last may not ask for a
  // retry, so its answer goes to the cell whatever it says.
  for (int attempt = 0; attempt < kProxyAttempts; attempt++) {
    if (attempt >= 2 && !nudged) nudged = withNudge(o, rewritten);
    auto resp = p_.post(r.context(), "/chat/completions", attempt < 2 ? rewritten : *nudged);
    if (!resp) {
      failed = resp.error();
      break;
    }
    // Leaving before remember() keeps the status and header of the held answer, which is what the
    // cell then gets.
    if (attempt > 0 && resp->status() != 200) break;
    if (!out.sent) out.remember(resp->status(), resp->header());
    relayed got = relayChat(out, *resp, stream, tools && attempt < kProxyAttempts - 1);
    if (!got.retry) return;
    held = std::move(got.held);
  }
  // A held answer wins over a later failure; the 502 is for a request that got no answer at all.
  if (held) {
    out.write(*held, stream);
    return;
  }
  if (failed) proxyError(w, 502, failed->message());
}

}  // namespace agent
