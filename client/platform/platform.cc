/*
 * Calls the gateway through a supplied transport and turns its answers into credentials, other
 * results or errors. The account methods build a JSON request and go through Do, which parses what
 * DoRaw fetched; DoRaw checks the address, sends the request and sorts the outcome into a body, an
 * APIError or an unreachable error. CA uses the transport directly, with its own size limit and
 * status rule. The error helpers hide a status inside an ordinary base::Error and read it back.
 * The mutex guards the base address, and a call works on one copy of it.
 */
#include "client/platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/fetch/unreachable.h"
#include "client/platform/tor.h"

namespace client {
namespace {

constexpr size_t kMessageLimit = 300;
constexpr int64_t kCALimit = int64_t(1) << 20;

// The cause under an APIError's text that carries its status; see AsAPIError.
const base::Error& kAPIStatus = base::Sentinel("platform: answer status");

std::string trimSlashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// Up to `limit` bytes of the answer body; a read error ends it with what was read.
std::string readUpTo(base::http::ClientResponse& resp, int64_t limit) {
  std::string out;
  char buf[32 * 1024];
  while (int64_t(out.size()) < limit) {
    // The last read shrinks to what is left of the limit, so the result cannot exceed it.
    size_t want = size_t(std::min<int64_t>(sizeof buf, limit - int64_t(out.size())));
    auto n = resp.Read(buf, want);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A missing field, one of another type, or an answer that is not an object all read as empty.
// Callers therefore need just one test for a missing key.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

double number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// A fractional number is accepted and loses its fraction: 3.7 reads as 3.
int64_t integer(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

const base::Error& kNoKey = base::Sentinel("the platform's reply carries no key");

}  // namespace

base::Error NewAPIError(int status, std::string_view message) {
  // Builds a chain of three errors: the message, the status as text, and the mark. A 409 becomes
  // message, then "409", then kAPIStatus, so the outermost text is the message alone.
  return base::Error(std::string(message), base::Error(std::to_string(status), kAPIStatus));
}

std::optional<APIError> AsAPIError(const base::Error& err) {
  // Looks for an error whose cause's cause is the mark. For a wrapped 409, the wrapper's second
  // cause is "409", which does not match; one step further in, the message's second cause is
  // kAPIStatus, so that message and 409 are returned.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    const base::Error* mark = e->cause();
    if (mark != nullptr && mark->cause() != nullptr && *mark->cause() == kAPIStatus) {
      return APIError{std::atoi(mark->message().c_str()), e->message()};
    }
  }
  return std::nullopt;
}

std::optional<base::Error> platformUnreachable(const base::Error& err) {
  // Tor's own words already say what to do; the transport's around them say nothing more.
  if (err.is(kTorError)) return base::Error(kTorError.message(), err);
  if (err.is(kTorUnreachable)) {
    return base::Error("连不上平台：经 Tor 到不了它。过一会儿再试，或在账户页关掉“经 Tor 访问”", err);
  }
  return unreachable(err, kPlatformWords);
}

std::string platformFailure(const base::Error& err) {
  if (auto e = platformUnreachable(err)) return e->message();
  return "cannot reach the platform: " + err.message();
}

int statusForPlatformError(const base::Error& err) {
  auto api = AsAPIError(err);
  // A gateway 409 stays 409. An answer outside 400 to 599, such as a 302, and an error without a
  // status both give 502.
  return api && api->Status >= 400 && api->Status <= 599 ? api->Status : 502;
}

bool loopbackHost(std::string_view host) {
  // Brackets come off only as a pair: "[::1]" is tested as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  std::string h(host);
  unsigned char raw[16];
  // inet_pton needs a terminated string and must match all of it, so "127.0.0.1.example" is not an
  // address here. The bytes are in network order, so raw[0] is the first number and all of
  // 127.x.x.x counts. For IPv6 only ::1 does.
  if (inet_pton(AF_INET, h.c_str(), raw) == 1) return raw[0] == 127;
  return inet_pton(AF_INET6, h.c_str(), raw) == 1 && std::memcmp(raw, &in6addr_loopback, 16) == 0;
}

base::Result<void> checkGatewayAddress(std::string_view address) {
  auto u = base::http::ParseURL(base::TrimSpace(address));
  if (!u || u->hostname().empty()) return base::Errorf("这不是网关地址：{:?}", std::string(address));
  if (u->scheme == "https" || (u->scheme == "http" && loopbackHost(u->hostname()))) return base::Ok();
  return base::Errorf("网关地址要以 https:// 开头（只有这台电脑上的网关才用 http）：{:?}",
                      std::string(address));
}

Platform::Platform(std::string_view base, base::http::RoundTripFunc transport)
    : base_(trimSlashes(base)), transport_(std::move(transport)) {}

std::string Platform::Base() const {
  std::lock_guard lock(mu_);
  return base_;
}

void Platform::SetBase(std::string_view base) {
  // Trimmed before locking, so the lock covers only the swap. A call that has already copied the
  // old base finishes with it.
  std::string b = trimSlashes(base);
  std::lock_guard lock(mu_);
  base_ = std::move(b);
}

// Answers carry keys and recovery codes, and requests carry the key: nothing goes over
// plain http beyond this computer.
base::Result<void> Platform::allowed(const std::string& base) const {
  // Takes the address as an argument instead of reading base_, so what is checked is what the
  // caller goes on to use, even if SetBase runs in between.
  auto u = base::http::ParseURL(base);
  if (!u) return u.error();
  if (u->scheme == "http" && !loopbackHost(u->hostname())) {
    return base::Error("网关地址要以 https:// 开头：只有这台电脑上的网关才用明文 http");
  }
  return base::Ok();
}

base::Result<void> Platform::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                std::string_view key, const nlohmann::ordered_json* request,
                                nlohmann::json* answer) const {
  std::string body;
  if (auto r = DoRaw(ctx, method, path, key, request, &body); !r) return r;
  // Without an answer to fill, the body is not parsed, so a 2xx reply counts as success whatever
  // it holds. With one, *answer changes only after a successful parse.
  if (answer == nullptr) return base::Ok();
  auto doc = base::json::ParseLoose(body);
  if (doc.is_discarded()) return base::Error("platform: the answer is not valid JSON");
  *answer = std::move(doc);
  return base::Ok();
}

base::Result<void> Platform::DoRaw(const base::Context& ctx, std::string_view method, std::string_view path,
                                   std::string_view key, const nlohmann::ordered_json* request,
                                   std::string* answer) const {
  // Read once: the URL, the address check and the error text must all speak of the same base.
  const std::string base = Base();
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  req.timeout = kPlatformTimeout;
  if (auto u = base::http::ParseURL(req.url); !u) return u.error();
  if (request != nullptr) {
    req.body = base::json::Canonical(*request);
    req.header.Set("Content-Type", "application/json");
  }
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + std::string(key));

  // Starts as a placeholder that both branches overwrite. A refused address thus takes the same
  // error path as a failed transport, without the transport being called.
  base::Result<base::http::ClientResponse> resp = base::Error("");
  if (auto ok = allowed(base); !ok) {
    resp = ok.error();
  } else {
    resp = transport_(ctx, std::move(req));
  }
  if (!resp) {
    if (auto e = platformUnreachable(resp.error())) return *e;
    return base::Wrapf(resp.error(), "cannot reach the platform at {}: {}", base, resp.error().message());
  }
  // Read before the status is looked at, since a failed answer's body carries the message.
  const std::string body = readUpTo(*resp, kPlatformAnswerLimit);
  const int status = resp->status();
  if (status >= 200 && status <= 299) {
    if (answer != nullptr) *answer = body;
    return base::Ok();
  }
  // The whole trimmed body is the fallback, for answers that are not JSON or lack the field.
  // {"error":{"message":"no such code"}} gives just "no such code".
  std::string message(base::TrimSpace(body));
  auto doc = base::json::ParseLoose(body);
  if (doc.is_object()) {
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
      if (std::string m = text(*e, "message"); !m.empty()) message = std::move(m);
    }
  }
  // Applied after the choice, so it bounds both the gateway's message and a raw body such as an
  // HTML page.
  if (message.size() > kMessageLimit) message.resize(kMessageLimit);
  return NewAPIError(status, message);
}

base::Result<Credentials> Platform::Signup(const base::Context& ctx, std::string_view inviteCode,
                                           std::string_view account) const {
  nlohmann::ordered_json req{{"invite_code", inviteCode}, {"account", account}};
  nlohmann::json a;
  BASE_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/signup", "", &req, &a));
  // The values fill Credentials by position: key, recovery code, account. The account stays empty
  // here, and in Claim, because it is not read from the answer.
  Credentials c{text(a, "key"), text(a, "recovery_code"), ""};
  // "key" is preferred, and "api_key" is read only when that is missing or empty.
  if (c.Key.empty()) c.Key = text(a, "api_key");
  if (c.Key.empty()) return kNoKey;
  return c;
}

base::Result<Credentials> Platform::Claim(const base::Context& ctx, std::string_view trialKey,
                                          std::string_view account) const {
  nlohmann::ordered_json req{{"account", account}};
  nlohmann::json a;
  // The trial key goes as the bearer credential, so the request body names only the account.
  BASE_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/trial/claim", trialKey, &req, &a));
  Credentials c{text(a, "api_key"), text(a, "recovery_code"), ""};
  if (c.Key.empty()) return kNoKey;
  return c;
}

base::Result<Credentials> Platform::Install(const base::Context& ctx, std::string_view device, std::string_view email,
                                            std::string_view code, std::string_view name) const {
  nlohmann::ordered_json req{{"device", device}, {"email", email}, {"code", code}, {"name", name}};
  nlohmann::json a;
  // No key is sent; the e-mail address and code go in the body instead. A refusal returns from
  // here as an APIError, whose status and message joinAccount needs to choose rotation.
  BASE_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/install", "", &req, &a));
  Credentials c{text(a, "api_key"), text(a, "recovery_code"), text(a, "account")};
  if (c.Key.empty()) return kNoKey;
  return c;
}

base::Result<Credentials> Platform::RotateKey(const base::Context& ctx, std::string_view email, std::string_view code,
                                              std::string_view device) const {
  nlohmann::ordered_json req{{"email", email}, {"code", code}, {"device", device}};
  nlohmann::json a;
  BASE_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/key/rotate", "", &req, &a));
  // The recovery code is left empty on purpose of the type: keepAccount then writes no recovery
  // file.
  Credentials c{text(a, "api_key"), "", text(a, "account")};
  if (c.Key.empty()) return kNoKey;
  return c;
}

base::Result<Recovered> Platform::Recover(const base::Context& ctx, std::string_view account,
                                          std::string_view code) const {
  nlohmann::ordered_json req{{"account", account}, {"code", code}};
  nlohmann::json a;
  BASE_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/recover", "", &req, &a));
  Recovered r{text(a, "api_key"), text(a, "recovery_code"), 0};
  // Only the length of the list is kept; if the list is missing or not an array, the count stays
  // 0.
  if (auto it = a.find("revoked_keys"); it != a.end() && it->is_array()) r.RevokedKeys = int(it->size());
  if (r.Key.empty()) return kNoKey;
  return r;
}

base::Result<std::string> Platform::NewRecoveryCode(const base::Context& ctx, std::string_view key) const {
  nlohmann::json a;
  // With no request given, the POST carries neither a body nor a Content-Type.
  BASE_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/keys/recovery-code", key, nullptr, &a));
  std::string code = text(a, "recovery_code");
  if (code.empty()) return base::Error("the platform's reply carries no recovery code");
  return code;
}

base::Result<MergeResult> Platform::Merge(const base::Context& ctx, std::string_view key,
                                          std::string_view fromKey) const {
  nlohmann::ordered_json req{{"from_key", fromKey}};
  nlohmann::json a;
  BASE_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/account/merge", key, &req, &a));
  // Filled by position, so the order must follow MergeResult's fields. Missing numbers read as 0,
  // and only a missing "to" makes the reply an error.
  MergeResult m{text(a, "to"),       number(a, "earned"),        number(a, "purchased"),
                integer(a, "nodes"), integer(a, "keys_disabled"), number(a, "gift_left_behind")};
  if (m.To.empty()) return base::Error("the platform's reply names no account");
  return m;
}

base::Result<std::pair<std::string, int>> Platform::TrialChallenge(const base::Context& ctx) const {
  nlohmann::json a;
  BASE_RETURN_IF_ERROR(Do(ctx, "GET", "/v1/trial", "", nullptr, &a));
  std::string challenge = text(a, "challenge");
  int64_t bits = 0;
  // A missing or null count means 0 bits. Anything else that is not an integer, such as "20" or
  // 20.5, becomes -1 and is refused by the range test below.
  if (auto b = a.find("bits"); b != a.end() && !b->is_null()) {
    bits = b->is_number_integer() ? b->get<int64_t>() : -1;
  }
  // The solver's work doubles with every bit; beyond 40 no computer here finishes in time.
  if (challenge.empty() || bits < 0 || bits > 40) return base::Error("the platform's reply carries no usable challenge");
  // The range test has already bounded bits to 0 to 40, so narrowing to int loses nothing.
  return std::pair{std::move(challenge), int(bits)};
}

base::Result<std::string> Platform::TrialStart(const base::Context& ctx, std::string_view challenge,
                                               std::string_view nonce) const {
  // The challenge goes back together with its nonce, so both must belong to the same puzzle.
  nlohmann::ordered_json req{{"challenge", challenge}, {"nonce", nonce}};
  nlohmann::json a;
  BASE_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/trial", "", &req, &a));
  std::string key = text(a, "api_key");
  if (key.empty()) return kNoKey;
  return key;
}

// Bypasses Do because the answer is PEM text, not JSON. Transport errors come back as they are,
// without the person's words that DoRaw adds.
base::Result<std::string> Platform::CA(const base::Context& ctx, std::string_view path) const {
  const std::string base = Base();
  base::http::ClientRequest req;
  req.url = base + std::string(path);
  req.timeout = kPlatformTimeout;
  if (auto u = base::http::ParseURL(req.url); !u) return u.error();
  BASE_RETURN_IF_ERROR(allowed(base));
  auto resp = transport_(ctx, std::move(req));
  if (!resp) return resp.error();
  // Stricter than DoRaw: other 2xx answers are errors here too.
  if (resp->status() != 200) {
    return base::Errorf("platform CA: {} {}", resp->status(), base::http::StatusText(resp->status()));
  }
  std::string pem;
  char buf[32 * 1024];
  while (int64_t(pem.size()) < kCALimit) {
    auto n = resp->Read(buf, size_t(std::min<int64_t>(sizeof buf, kCALimit - int64_t(pem.size()))));
    // Unlike readUpTo, a read error fails the call, so a certificate broken off in transit is not
    // returned as if complete.
    if (!n) return n.error();
    if (*n == 0) break;
    pem.append(buf, *n);
  }
  // Looks for the PEM marker only, which turns away a web page answered with 200; the certificate
  // itself is not parsed here.
  if (pem.find("BEGIN CERTIFICATE") == std::string::npos) return base::Error("platform CA: not a certificate");
  return pem;
}

}  // namespace client
