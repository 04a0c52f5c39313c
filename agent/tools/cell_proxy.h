// The in-sandbox model proxy: the only road from a coding engine inside a task's cell to
// the chat model. The host serves it, for the length of one engine run, on the socket file
// "model.sock" in a folder the cell sees read-only; it admits the chat path (and the
// picture and speech paths when the task may make media), forces the task's model,
// bounds the answer, adds the gateway's key, which never enters the cell, counts calls,
// tokens and busy time against the run's budget, and asks the model again, out of the
// cell's sight, when a reply writes a command as text instead of calling a tool.
//
//   agent::CellProxy p{.BaseURL = "https://gateway.example/v1", .Key = key};
//   auto run = p.serve(proxyDir, "qwen3-coder", 50, 200000);
//   if (!run) return run.error();
//   ... the cell runs its engine against proxyDir + "/model.sock" ...
//   run->stop();                        // before anything else may run in the cell
//   agent::ProxyUse used = run->run->get();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/time.h"

namespace agent {

inline constexpr int64_t kProxyMaxAnswer = 16384;  // "max_tokens" sent upstream at most
inline constexpr int kProxyAttempts = 5;           // upstream calls for one cell request at most
inline constexpr int64_t kProxyMediaLimit = 12;    // pictures, and recordings, per run

// What a run has used.
struct ProxyUse {
  int64_t calls = 0;
  int64_t tokens = 0;
  base::Duration busy{};
};

// Raises the token budget when the host is idle: (limit, used) → new limit.
using TokenExtend = std::function<int64_t(int64_t limit, int64_t used)>;

class proxyRun;

struct CellProxy {
  std::string BaseURL;  // the gateway with its version path; one trailing "/" is ignored
  std::string Key;      // bearer token upstream; never reaches the cell
  std::string Class;    // "X-Service-Class" when set
  std::shared_ptr<base::http::Client> Client;  // absent: one with a 900 s time-out per call
  bool Media = false;   // the picture and speech paths are admitted
  const base::Clock* Clock = nullptr;  // waits between upstream tries and busy time; absent: system

  struct Served {
    std::shared_ptr<proxyRun> run;
    std::function<void()> stop;  // 2 s of grace, then the socket file goes; again: nothing
  };
  // Serves on `dir`/model.sock (the folder made 0700, a stale socket file replaced).
  // maxCalls and maxTokens of 0 or less mean no limit.
  base::Result<Served> serve(const std::string& dir, std::string model, int64_t maxCalls, int64_t maxTokens,
                             TokenExtend extend = {}) const;

  // One upstream POST of `body` to the base address followed by `path`: up to 3 tries
  // after failed exchanges (waits of 2 and 4 s); any status is an answer.
  base::Result<base::http::ClientResponse> post(const base::Context& ctx, std::string_view path,
                                                const std::string& body) const;
};

// One running proxy: its handler and its counters.
class proxyRun {
 public:
  proxyRun(CellProxy p, std::string model, int64_t maxCalls, int64_t maxTokens, TokenExtend extend)
      : p_(std::move(p)), model_(std::move(model)), maxCalls_(maxCalls), maxTokens_(maxTokens),
        extend_(std::move(extend)) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // calls, tokens and busy, read together.
  ProxyUse get() const;

  // The steps of a chat request, open to the relay in cell_proxy_relay.cc.
  void chat(base::http::ResponseWriter& w, base::http::Request& r);
  void media(base::http::ResponseWriter& w, base::http::Request& r, std::string_view path);
  void countUsage(std::string_view bytes);
  void countSSE(std::string_view line);
  void timed(base::Time start);
  base::Time now() const;

  struct relayOut;
  struct relayed {
    bool retry = false;
    std::string held;  // the answer held back when a retry is asked for
  };
  relayed relayChat(relayOut& out, base::http::ClientResponse& resp, bool stream, bool allowRetry);

 private:
  CellProxy p_;
  std::string model_;
  int64_t maxCalls_;
  mutable std::mutex mu_;  // the counters below, the budget check and maxTokens_
  int64_t maxTokens_;
  TokenExtend extend_;
  ProxyUse use_;
  int64_t images_ = 0, speeches_ = 0;
};

// Where a chat answer goes: the cell's writer, and the status and the two header fields of
// the upstream answer that are copied once the first bytes go out.
struct proxyRun::relayOut {
  base::http::ResponseWriter& w;
  int status = 200;
  base::http::Header header{};
  bool sent = false;
  void remember(int s, const base::http::Header& h) {
    status = s;
    header = h;
  }
  void write(std::string_view bytes, bool flush);
};

// Whether the text writes a command or tool call as text, white space aside.
bool looksTextTool(std::string_view text);
// The text and whether there is a tool call in one streamed "data:" line.
struct sseDeltaOf {
  std::string text;
  bool toolCall = false;
};
sseDeltaOf sseDelta(std::string_view line);
// The request object with one more user message asking for a real tool call.
std::string withNudge(const nlohmann::ordered_json& request, const std::string& rewritten);
// Writes {"error":{"type":"agent_proxy","message":...}} with the status.
void proxyError(base::http::ResponseWriter& w, int status, std::string_view message);

}  // namespace agent
