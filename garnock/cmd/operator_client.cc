/*
 * Funnels every public request function into one helper, send, which runs its steps in a fixed
 * order and returns at the first error: CA file, key, enrolment, request, status check, answer.
 * The callers differ only in method, body, accepted statuses and where the answer goes, so a
 * change to connection or error handling belongs in send. Commands fill operatorSettings through
 * operatorFlags, pass it to a request, and hand a failure to operatorFailed for their exit code.
 */
#include "garnock/cmd/operator_client.h"

#include <algorithm>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/log.h"
#include "pki/enroll.h"
#include "pki/identity.h"
#include "pki/keyfile.h"
#include "pki/secret.h"
#include "pki/verifier.h"

namespace garnock {

// The values are written through pointers into `s` at parsing, so `s` must live until then. The
// default key path is relative: run from another directory, a command finds another key file or
// makes a new one.
void operatorFlags(base::flag::FlagSet& fs, operatorSettings& s, bool keyCreated, std::string_view joinTokenHelp) {
  fs.StringVar(&s.controller, "controller", "https://127.0.0.1:18000", "controller URL");
  fs.StringVar(&s.ca, "ca", "", "controller CA certificate (PEM)");
  fs.StringVar(&s.key, "key", "operator.key",
               keyCreated ? "operator private key file (created if missing)" : "operator private key file");
  pki::SecretVar(fs, &s.joinToken, "join-token",
                 joinTokenHelp.empty() ? "operator join token (not needed once this key has enrolled)" : joinTokenHelp);
}

int operatorFailed(const char* command, const base::Error& err) {
  base::log::Error(command, {{"err", err}});
  return 1;
}

namespace {

// Where an answer goes: nowhere, decoded as JSON, or kept raw up to `limit` bytes.
struct target {
  nlohmann::ordered_json* json = nullptr;
  std::string* raw = nullptr;
  int64_t limit = kMaxOperatorAnswer;
};

// One call: a body (with its Content-Type) only when `body` is given; `okOnly200` narrows
// success from any 2xx status to 200.
base::Result<void> send(const base::Context& ctx, std::string_view method, const operatorSettings& s,
                        std::string_view path, const nlohmann::ordered_json* body, bool okOnly200, target out) {
  // Read before the key is loaded, so that a wrong CA path fails without leaving a new key file
  // behind.
  auto caPEM = base::fs::ReadFile(s.ca);
  if (!caPEM) return caPEM.error();
  auto key = pki::loadOrCreateKey(s.key);
  if (!key) return key.error();
  auto enrolled = pki::enrollPEM(ctx, s.controller, *caPEM, "operator", *key, s.joinToken);
  if (!enrolled) return enrolled.error();

  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = pki::routeURL(s.controller, path);
  if (body != nullptr) {
    req.body = base::json::Canonical(*body);
    req.header.Set("Content-Type", "application/json");
  }
  auto client = enrolled->identity->HTTPClient(pki::ExpectRole("controller"));
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return resp.error();
  const int status = resp->status();
  if (okOnly200 ? status != 200 : (status < 200 || status > 299)) return base::Error(pki::refusalText(*resp));
  if (out.raw != nullptr) {
    out.raw->clear();
    // A negative limit becomes 0 here; cast straight to size_t, -1 would turn into the largest
    // size and lift the cap.
    return resp->ReadUpTo(*out.raw, size_t(std::max<int64_t>(out.limit, 0)));
  }
  if (out.json == nullptr) return base::Ok();
  auto text = resp->ReadAll(out.limit);
  if (!text) return text.error();
  // An empty body is not JSON, so a 204 fails when a target was given, though it succeeds without
  // one. The target is assigned only after parsing, so a failure leaves its old value.
  auto value = base::json::Parse(*text);
  if (!value) return value.error();
  *out.json = std::move(*value);
  return base::Ok();
}

}  // namespace

base::Result<void> operatorDo(const base::Context& ctx, std::string_view method, const operatorSettings& s,
                              std::string_view path, const nlohmann::ordered_json& body,
                              nlohmann::ordered_json* out) {
  return send(ctx, method, s, path, &body, false, {.json = out});
}

base::Result<void> operatorCall(const base::Context& ctx, const operatorSettings& s, std::string_view path,
                                const nlohmann::ordered_json& body, nlohmann::ordered_json* out) {
  return operatorDo(ctx, "POST", s, path, body, out);
}

base::Result<void> operatorGet(const base::Context& ctx, const operatorSettings& s, std::string_view path,
                               nlohmann::ordered_json* out) {
  return send(ctx, "GET", s, path, nullptr, true, {.json = out});
}

base::Result<void> operatorGet(const base::Context& ctx, const operatorSettings& s, std::string_view path,
                               std::string* raw, int64_t limit) {
  return send(ctx, "GET", s, path, nullptr, true, {.raw = raw, .limit = limit});
}

}  // namespace garnock
