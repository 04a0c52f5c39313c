/*
 * Fetches the controller's signed lists and lets nothing out before the CA's signature over the
 * body bytes has been checked. Fronts and relays share one path: getSigned decodes the outer
 * envelope, checkSignature verifies the body string inside it, and then that body is parsed and
 * its expiry compared with the caller's clock. For fronts the raw answer travels along, so that
 * saveFronts can store it and loadFronts can put the same bytes through the same check later.
 */
#include "garnock/node/reach/lists.h"

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/strings.h"
#include "garnock/records/signed_list.h"
#include "pki/certs.h"

namespace garnock {
namespace {

// 1,048,576 bytes, the bound that getSigned gives to ReadUpTo.
constexpr int64_t kListLimit = 1 << 20;

std::string listURL(std::string_view controllerURL, std::string_view route) {
  std::string u(controllerURL);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u + std::string(route);
}

// The body of a 200 answer of at most kListLimit bytes, decoded as the envelope.
base::Result<SignedRelayList> getSigned(const base::Context& ctx, base::http::Client& client, const std::string& url,
                                        std::string_view what, std::string* raw) {
  auto resp = client.Get(ctx, url);
  if (!resp) return resp.error();
  if (resp->status() != 200) {
    return base::Errorf("{}: {} {}", what, resp->status(), base::http::StatusText(resp->status()));
  }
  std::string body;
  if (auto ok = resp->ReadUpTo(body, size_t(kListLimit)); !ok) return ok.error();
  SignedRelayList env;
  if (auto ok = base::json::Decode(body, env); !ok) return ok.error();
  // Moved out only after decoding, which still needs the body; when the fetch or the decoding
  // fails, *raw keeps its old value.
  if (raw != nullptr) *raw = std::move(body);
  return env;
}

// Every parameter is a string_view, so a swapped pair still compiles. `what` becomes the prefix of
// the error.
base::Result<void> checkSignature(std::string_view body, std::string_view signature, std::string_view chain,
                                  std::string_view caPEM, std::string_view what) {
  if (auto ok = pki::VerifyChainSigned(caPEM, chain, body, signature); !ok) return ok.error().wrap(what);
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Front>> verifyFrontList(std::string_view body, std::string_view signature,
                                                 std::string_view chain, std::string_view caPEM, base::Time now,
                                                 bool ignoreExpiry) {
  if (auto ok = checkSignature(body, signature, chain, caPEM, "front list"); !ok) return ok.error();
  FrontList list;
  if (auto ok = base::json::Decode(body, list); !ok) return ok.error();
  // The comparison is strict: a list is still good at the exact instant of Expires.
  if (!ignoreExpiry && now > list.Expires) return base::Error("front list expired");
  if (list.Fronts.empty()) return base::Error("front list empty");
  return list.Fronts;
}

base::Result<fetchedFronts> fetchFronts(const base::Context& ctx, base::http::Client& client,
                                        std::string_view controllerURL, std::string_view caPEM, base::Time now) {
  fetchedFronts out;
  // out.raw is filled before the signature is checked, but a failure below returns the error
  // alone, so a caller never receives unverified bytes.
  auto env = getSigned(ctx, client, listURL(controllerURL, "/v1/fronts"), "front list", &out.raw);
  if (!env) return env.error();
  auto fronts = verifyFrontList(env->Body, env->Signature, env->Chain, caPEM, now, false);
  if (!fronts) return fronts.error();
  out.fronts = std::move(*fronts);
  return out;
}

base::Result<std::vector<Front>> loadFronts(const std::string& cachePath, std::string_view caPEM) {
  auto raw = base::fs::ReadFile(cachePath);
  if (!raw) return raw.error();
  SignedRelayList env;
  if (auto ok = base::json::Decode(*raw, env); !ok) return ok.error();
  // The time passed here has no effect, since ignoreExpiry is true.
  return verifyFrontList(env.Body, env.Signature, env.Chain, caPEM, base::SystemClock().Now(), true);
}

base::Result<void> saveFronts(const std::string& cachePath, std::string_view raw) {
  // Signed public addresses: nothing in it is secret.
  return base::fs::WriteAtomic(cachePath, raw, 0644);
}

base::Result<std::vector<relay::RelayInfo>> verifyRelayList(std::string_view body, std::string_view signature,
                                                            std::string_view chain, std::string_view caPEM,
                                                            base::Time now) {
  if (auto ok = checkSignature(body, signature, chain, caPEM, "relay list"); !ok) return ok.error();
  RelayList list;
  if (auto ok = base::json::Decode(body, list); !ok) return ok.error();
  if (now > list.Expires) return base::Error("relay list expired");
  // Unlike the front list, no check for emptiness: no relays is a valid answer that the caller
  // must handle.
  return list.Relays;
}

base::Result<std::vector<relay::RelayInfo>> fetchRelays(const base::Context& ctx, base::http::Client& client,
                                                        std::string_view controllerURL, std::string_view caPEM,
                                                        base::Time now) {
  auto env = getSigned(ctx, client, listURL(controllerURL, "/v1/relays"), "relay list", nullptr);
  if (!env) return env.error();
  return verifyRelayList(env->Body, env->Signature, env->Chain, caPEM, now);
}

}  // namespace garnock
