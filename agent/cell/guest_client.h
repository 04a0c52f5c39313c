// The client side of the guest server that runs agents' commands inside a Linux VM: four
// operations over HTTP with a shared bearer token. Only status 200 is success; any other
// answer becomes "guest-serve <status>: <the guest's message>".
//
//   agent::GuestClient guest{.BaseURL = "http://127.0.0.1:7070", .Token = token};
//   if (auto h = guest.Health(ctx); !h) ...;
//   auto r = guest.Exec(ctx, "agent-7", "workspace", "ls", 30'000, "", "");
//
// Without an HTTP client of its own each call makes a fresh one whose connection is never
// reused: the guest restarts with its VM, and a pooled connection to the old one would
// only fail the next call. There is no overall time-out; the caller's context bounds a
// call, as a long command may rightly take hours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/cell/cell.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace base::http {
class Client;
class ClientResponse;
}  // namespace base::http

namespace agent {

// The answer of the health call.
struct GuestHealth {
  bool ok = false;
  std::string arch{};
  std::string cell_kind{};
  std::string bots_dir{};
  void ReadJSON(const base::json::Reader& r);
};

// The body of the exec call.
struct GuestExecRequest {
  std::string bot{};
  std::string workspace{};    // left out when empty
  std::string command{};
  int64_t timeout_ms = 0;     // left out when zero
  std::string model_url{};    // left out when empty
  std::string model_token{};  // left out when empty
  nlohmann::ordered_json ToJSON() const;
};

// The body of the reset call.
struct GuestResetRequest {
  std::string bot{};
  nlohmann::ordered_json ToJSON() const;
};

struct GuestClient {
  std::string BaseURL{};  // scheme, host and port, no trailing slash
  std::string Token{};    // sent as "Bearer <token>" when set
  base::http::Client* HTTP = nullptr;  // optional; not owned

  base::Result<GuestHealth> Health(const base::Context& ctx) const;
  // A transport failure (the context's end included) is an error, never a command result.
  base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& bot, const std::string& workspace,
                                const std::string& command, int64_t timeoutMs, const std::string& modelURL,
                                const std::string& modelToken) const;
  base::Result<void> Reset(const base::Context& ctx, const std::string& bot) const;
  base::Result<void> Shutdown(const base::Context& ctx) const;

  // The shared request step (`do` is taken by the language): the body, when given, goes as
  // JSON.
  base::Result<base::http::ClientResponse> send(const base::Context& ctx, const std::string& method,
                                                const std::string& path,
                                                const std::optional<nlohmann::ordered_json>& body) const;
};

// The error of an answer other than 200: at most 4,096 bytes of its body are read, and the
// JSON "error" member is preferred over the trimmed bytes.
base::Error readGuestError(base::http::ClientResponse& resp);

}  // namespace agent
