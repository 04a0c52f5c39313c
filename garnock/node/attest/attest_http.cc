// The attestor's HTTP exchanges with the controller and the verifiers.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/strings.h"
#include "garnock/node/attest/attestor.h"

namespace garnock {
namespace {

// Both limits cap how much of a body is read into memory. A longer answer is cut, not refused, so
// its JSON usually fails in the caller's decoding.
constexpr size_t kMaxAnswer = size_t(4) << 20;
constexpr size_t kMaxRefusal = 512;

}  // namespace

base::Result<std::string> attestDo(const base::Context& ctx, base::http::Client& client,
                                   base::http::ClientRequest request) {
  auto resp = client.Do(ctx, std::move(request));
  if (!resp) return resp.error();
  std::string body;
  // Every status from 300 up is an error here, a redirect that reaches this point included.
  if (resp->status() < 300) {
    if (auto ok = resp->ReadUpTo(body, kMaxAnswer); !ok) return ok.error();
    return body;
  }
  (void)resp->ReadUpTo(body, kMaxRefusal);
  // Trimming comes after the cut: two spaces and 600 letters are read to 512 bytes, which leaves
  // 510 letters in the message.
  return base::Errorf("{} {}: {}", resp->status(), base::http::StatusText(resp->status()), base::TrimSpace(body));
}

base::Result<std::string> attestSend(const base::Context& ctx, base::http::Client& client, const std::string& method,
                                     const std::string& url, const nlohmann::ordered_json* body) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = url;
  // A null body, as attestGet passes, leaves out the content type too.
  if (body != nullptr) {
    req.body = base::json::Canonical(*body);
    req.header.Set("Content-Type", "application/json");
  }
  return attestDo(ctx, client, std::move(req));
}

}  // namespace garnock
