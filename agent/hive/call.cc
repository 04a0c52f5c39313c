/*
 * Sends JSON requests to the dispatcher and turns its answers into results or errors. HiveClient
 * and HiveHost both go through hiveExchange, which fails when the request itself fails, but
 * returns an answer cut short with the read error beside it. The two differ in what they make of
 * that: HiveClient::doAt uses the part that arrived, HiveHost::call refuses it. In both, the reply
 * decoder sees the body only after a 2xx status.
 */
#include "agent/hive/call.h"

#include <nlohmann/json.hpp>

#include "agent/hive/host.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/strings.h"

namespace agent {

// The paths begin with "/", so a base that ends in one gives it up and the address has no double
// slash. Just one is removed.
std::string hiveURL(std::string_view base, std::string_view path) {
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::shared_ptr<base::http::Client> newHiveClient() {
  return std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = kHiveClientTimeout});
}

base::Result<hiveAnswer> hiveExchange(const base::Context& ctx, base::http::Client& client, std::string_view base,
                                      std::string_view token, std::string_view method, std::string_view path,
                                      const nlohmann::ordered_json* request) {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = hiveURL(base, path);
  if (request) req.body = base::json::Canonical(*request);
  req.header.Set("Authorization", "Bearer " + std::string(token));
  req.header.Set("Content-Type", "application/json");
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  hiveAnswer a;
  a.status = resp->status();
  // A failure midway keeps the status and the bytes read so far, and leaves it to the caller
  // whether they are of use.
  if (auto ok = resp->ReadUpTo(a.body, kHiveAnswerLimit); !ok) a.readError = ok.error();
  return a;
}

// A 503 with the body "busy" reads "dispatcher: 503 busy".
base::Error HiveHTTPError::error() const { return base::Errorf("dispatcher: {} {}", Code, Msg); }

base::Result<void> HiveClient::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                  const nlohmann::ordered_json* request, const ReplyDecoder& reply) const {
  return doAt(ctx, Base, method, path, request, reply);
}

base::Result<void> HiveClient::doAt(const base::Context& ctx, std::string_view base, std::string_view method,
                                    std::string_view path, const nlohmann::ordered_json* request,
                                    const ReplyDecoder& reply) const {
  // Without a Client of its own the call makes one for itself, and c keeps it alive until the
  // exchange has ended.
  auto c = Client ? Client : newHiveClient();
  // Enrolment goes on with whatever part of the answer arrived.
  auto a = hiveExchange(ctx, *c, base, Token, method, path, request);
  if (!a) return a.error();
  if (a->status < 200 || a->status > 299) {
    return HiveHTTPError{a->status, std::string(base::TrimSpace(a->body))}.error();
  }
  if (reply) return reply(a->body);
  return {};
}

base::Result<Enrolment> EnrollHost(const base::Context& ctx, std::string_view dispatcher,
                                   std::shared_ptr<base::http::Client> client, std::string_view bearer,
                                   const SealKey& key, const HostFacts& facts) {
  HiveClient hc{std::string(dispatcher), std::string(bearer), std::move(client)};
  const nlohmann::ordered_json body = enrollBody{key.PublicB64(), facts}.ToJSON();
  enrollReply reply;
  // The reply has to be decoded before the token can be opened: reply.ID is part of the associated
  // data, so a token sealed for another ID does not open.
  if (auto ok = hc.Do(ctx, "POST", "/hive/v1/host/enroll", &body, decodeInto(reply)); !ok) return ok.error();
  auto token = key.Open(reply.Token, SealAAD(reply.ID, "enrol"));
  if (!token) return base::Wrapf(token.error(), "the token is not sealed to this host's key: {}", token.error().message());
  return Enrolment{reply.ID, *token, reply.State, reply.Why};
}

base::Result<void> HiveHost::call(const base::Context& ctx, std::string_view method, std::string_view path,
                                  const nlohmann::ordered_json* request, const ReplyDecoder& reply) {
  auto c = client();
  auto a = hiveExchange(ctx, *c, Dispatcher, Token, method, path, request);
  if (!a) return a.error();
  // Tested before the status, so an answer cut short is reported as a read failure even when its
  // status is 500, and the decoder is not handed half a JSON text.
  if (a->readError) {
    return base::Wrapf(*a->readError, "{} {}: reading the answer: {}", method, path, a->readError->message());
  }
  if (a->status < 200 || a->status > 299) {
    // The error names the request as well as the answer, as in "GET /path: 500 Internal Server
    // Error down".
    return base::Errorf("{} {}: {} {} {}", method, path, a->status, base::http::StatusText(a->status),
                        base::TrimSpace(a->body));
  }
  if (reply) return reply(a->body);
  return {};
}

std::shared_ptr<base::http::Client> HiveHost::client() const { return Client ? Client : newHiveClient(); }

}  // namespace agent
