// The client core's one client of the platform gateway: accounts, keys, recovery codes
// and whatever path a caller names, as JSON calls with the account key as a bearer
// credential.
//
//   client::Platform p(cfg.Gateway, client::NewFailover(eps, client::DefaultTransport()));
//   nlohmann::json account;
//   if (auto r = p.Do(ctx, "GET", "/v1/account", key, nullptr, &account); !r) {
//     if (auto api = client::AsAPIError(r.error()); api && api->Status == 401) ...  // key no longer valid
//   }
//   auto creds = p.Signup(ctx, invite, "alice");
//
// A non-2xx answer becomes an error whose text is the gateway's message alone (at most
// 300 bytes) and which `AsAPIError` recognises, through any wrapping, with its status.
// A request that got no answer (the gateway could not be reached, did not answer in time,
// the secure connection failed, the connection broke off, Tor is missing or could not
// reach it) reads as the person's words, "连不上平台：" and the cause (platformUnreachable);
// every other failure reads "cannot reach the platform at <base>: <why>".
//
// The key goes only to an https gateway or to one on this computer: a plain http base
// elsewhere is refused before any connection is made, since answers carry keys and
// recovery codes. Host failover and the sticky host live in the transport below. One
// Platform serves many threads; the base may be replaced while calls are under way.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"

namespace client {

// What the gateway answered with a non-2xx status.
struct APIError {
  int Status = 0;
  std::string Message;  // at most 300 bytes, cut without regard to characters
};

// The APIError that `err` is or wraps.
std::optional<APIError> AsAPIError(const base::Error& err);
// The error of an APIError: its text is the message alone.
base::Error NewAPIError(int status, std::string_view message);

// The person's word for the platform in the client's own texts.
inline constexpr std::string_view kPlatformWords = "平台";

// The person's error for a gateway call that got no answer: a transport failure of
// unreachable(), or Tor missing or unable to reach the gateway; it wraps `err`.
std::optional<base::Error> platformUnreachable(const base::Error& err);

// The text a local route answers a gateway call with that got no answer: the person's
// words for a transport failure ("连不上平台：等了太久没有回应"), else "cannot reach the
// platform: " and the error's text.
std::string platformFailure(const base::Error& err);

// The status a local route answers a failed gateway call with: the gateway's own from 400
// to 599, else 502.
int statusForPlatformError(const base::Error& err);

// What an account operation hands back.
struct Credentials {
  std::string Key;
  std::string RecoveryCode;
  std::string Account;
};

struct Recovered {
  std::string Key;
  std::string RecoveryCode;
  int RevokedKeys = 0;  // how many keys the gateway revoked, not which
};

struct MergeResult {
  std::string To;
  double Earned = 0;
  double Purchased = 0;
  int64_t Nodes = 0;
  int64_t KeysDisabled = 0;
  double Gift = 0;
};

// The answer body limit of a call.
inline constexpr int64_t kPlatformAnswerLimit = int64_t(8) << 20;
inline constexpr base::Duration kPlatformTimeout = base::kSecond * 30;

class Platform {
 public:
  // `base` is an absolute http or https address; trailing "/" are removed.
  Platform(std::string_view base, base::http::RoundTripFunc transport);

  std::string Base() const;
  void SetBase(std::string_view base);

  // One call: `request` (when given) is sent as JSON; the answer of a 2xx status is decoded
  // into `answer` when one is given. An empty key sends no Authorization field.
  base::Result<void> Do(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view key,
                        const nlohmann::ordered_json* request, nlohmann::json* answer) const;
  // The same call, handing back the bytes of a 2xx answer as they came (an empty one too)
  // for callers that print or decode the answer themselves.
  base::Result<void> DoRaw(const base::Context& ctx, std::string_view method, std::string_view path,
                           std::string_view key, const nlohmann::ordered_json* request, std::string* answer) const;

  base::Result<Credentials> Signup(const base::Context& ctx, std::string_view inviteCode, std::string_view account) const;
  base::Result<Credentials> Claim(const base::Context& ctx, std::string_view trialKey, std::string_view account) const;
  base::Result<Credentials> Install(const base::Context& ctx, std::string_view device, std::string_view email,
                                    std::string_view code, std::string_view name) const;
  base::Result<Credentials> RotateKey(const base::Context& ctx, std::string_view email, std::string_view code,
                                      std::string_view device) const;
  base::Result<Recovered> Recover(const base::Context& ctx, std::string_view account, std::string_view code) const;
  base::Result<std::string> NewRecoveryCode(const base::Context& ctx, std::string_view key) const;
  base::Result<MergeResult> Merge(const base::Context& ctx, std::string_view key, std::string_view fromKey) const;
  // The PEM bytes at the path the gateway named; no key is sent.
  base::Result<std::string> CA(const base::Context& ctx, std::string_view path) const;
  // A trial's proof-of-work puzzle: the challenge and how many leading zero bits its
  // answer must give (0 to 40).
  base::Result<std::pair<std::string, int>> TrialChallenge(const base::Context& ctx) const;
  // The trial key for a solved challenge.
  base::Result<std::string> TrialStart(const base::Context& ctx, std::string_view challenge,
                                       std::string_view nonce) const;

  // The gateway transport, for services reached the same way as the gateway (the chat
  // search) but not on its base address.
  const base::http::RoundTripFunc& Transport() const { return transport_; }

 private:
  base::Result<void> allowed(const std::string& base) const;
  mutable std::mutex mu_;
  std::string base_;
  base::http::RoundTripFunc transport_;
};

// True for "localhost" and the IPv4 and IPv6 loopback addresses (brackets allowed).
bool loopbackHost(std::string_view host);
// A gateway address the client may be given: an absolute https address, or plain http to
// this computer. The error says why not.
base::Result<void> checkGatewayAddress(std::string_view address);

}  // namespace client
