/*
 * Turns the guest operations into HTTP requests and their answers into typed results or errors.
 * Each operation hands its method, path and optional body to send, and the outcome goes straight
 * into decodeAnswer or checkAnswer. Those two pass a transport error on unchanged and turn a
 * status other than 200 into readGuestError's text, which alone carries the "guest-serve" prefix.
 * Nothing is kept between calls: a call reads BaseURL, Token and HTTP and changes none of them.
 */
#include "agent/cell/guest_client.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/strings.h"

namespace agent {

namespace {

using nlohmann::ordered_json;

// The most of an answer body that is read: an exec answer holds at most about 64 KiB of
// output, so this is only a bound against a broken guest.
constexpr int64_t kAnswerLimit = int64_t(16) << 20;
constexpr size_t kErrorBodyLimit = 4096;

// The decoded answer of a 200, or the guest's error.
template <typename T>
base::Result<T> decodeAnswer(base::Result<base::http::ClientResponse> resp) {
  if (!resp) return resp.error();
  if (resp->status() != 200) return readGuestError(*resp);
  auto body = resp->ReadAll(kAnswerLimit);
  if (!body) return body.error();
  T out;
  // A 200 whose body does not decode is still an error, and it is the decoder's own, without the
  // "guest-serve" prefix.
  if (auto ok = base::json::Decode(*body, out); !ok) return ok.error();
  return out;
}

// Success on a 200 whatever its body holds, else the guest's error.
base::Result<void> checkAnswer(base::Result<base::http::ClientResponse> resp) {
  if (!resp) return resp.error();
  if (resp->status() != 200) return readGuestError(*resp);
  return {};
}

}  // namespace

void GuestHealth::ReadJSON(const base::json::Reader& r) {
  r.get("ok", ok);
  r.get("arch", arch);
  r.get("cell_kind", cell_kind);
  r.get("bots_dir", bots_dir);
}

ordered_json GuestExecRequest::ToJSON() const {
  ordered_json o;
  // The bot and the command are written even when empty, so an empty request gives
  // {"bot":"","command":""}. Members are sent in the order of these lines.
  o["bot"] = bot;
  if (!workspace.empty()) o["workspace"] = workspace;
  o["command"] = command;
  // Only zero is left out; a negative time-out such as -1 is sent as it stands.
  if (timeout_ms != 0) o["timeout_ms"] = timeout_ms;
  if (!model_url.empty()) o["model_url"] = model_url;
  if (!model_token.empty()) o["model_token"] = model_token;
  return o;
}

ordered_json GuestResetRequest::ToJSON() const { return ordered_json{{"bot", bot}}; }

base::Result<base::http::ClientResponse> GuestClient::send(const base::Context& ctx, const std::string& method,
                                                           const std::string& path,
                                                           const std::optional<ordered_json>& body) const {
  base::http::ClientRequest req;
  req.method = method;
  req.url = BaseURL + path;
  if (body) {
    req.body = base::json::Canonical(*body);
    req.header.Set("Content-Type", "application/json");
  }
  if (!Token.empty()) req.header.Set("Authorization", "Bearer " + Token);
  // A caller's client brings its own connection handling and must outlive the call, since only a
  // pointer to it is held.
  if (HTTP) return HTTP->Do(ctx, std::move(req));
  // No connection is kept for another call: the next one may meet a restarted guest.
  base::http::Client fresh({.connectTimeout = base::kSecond * 10, .maxIdlePerHost = 0});
  return fresh.Do(ctx, std::move(req));
}

base::Result<GuestHealth> GuestClient::Health(const base::Context& ctx) const {
  return decodeAnswer<GuestHealth>(send(ctx, "GET", "/v1/health", std::nullopt));
}

base::Result<ExecResult> GuestClient::Exec(const base::Context& ctx, const std::string& bot,
                                           const std::string& workspace, const std::string& command,
                                           int64_t timeoutMs, const std::string& modelURL,
                                           const std::string& modelToken) const {
  GuestExecRequest body{.bot = bot,
                        .workspace = workspace,
                        .command = command,
                        .timeout_ms = timeoutMs,
                        .model_url = modelURL,
                        .model_token = modelToken};
  return decodeAnswer<ExecResult>(send(ctx, "POST", "/v1/exec", body.ToJSON()));
}

base::Result<void> GuestClient::Reset(const base::Context& ctx, const std::string& bot) const {
  return checkAnswer(send(ctx, "POST", "/v1/reset", GuestResetRequest{.bot = bot}.ToJSON()));
}

base::Result<void> GuestClient::Shutdown(const base::Context& ctx) const {
  return checkAnswer(send(ctx, "POST", "/v1/shutdown", std::nullopt));
}

base::Error readGuestError(base::http::ClientResponse& resp) {
  std::string head;
  (void)resp.ReadUpTo(head, kErrorBodyLimit);  // what arrived before a failed read still tells
  // The head may end in the middle of a longer body. JSON cut short does not parse, and the raw
  // text is then reported instead.
  auto doc = base::json::Parse(head);
  if (doc && doc->is_object()) {
    auto it = doc->find("error");
    // An "error" that is missing, empty or not a string falls through to the whole body:
    // {"error":3} with status 500 gives guest-serve 500: {"error":3}.
    if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
      return base::Error(fmt::format("guest-serve {}: {}", resp.status(), it->get<std::string>()));
    }
  }
  return base::Error(fmt::format("guest-serve {}: {}", resp.status(), base::TrimSpace(head)));
}

}  // namespace agent
