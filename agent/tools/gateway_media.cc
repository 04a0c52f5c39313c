#include "agent/tools/gateway_media.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/json.h"

namespace agent {
namespace {

constexpr int64_t kAnswerLimit = 24 * 1024 * 1024;

std::shared_ptr<base::http::Client> fallbackClient() {
  static auto c = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 300});
  return c;
}

struct attempt {
  base::Result<std::string> body;
  bool again;
};

}  // namespace

base::Result<std::string> GatewayMedia::post(const base::Context& ctx, std::string_view path,
                                             const nlohmann::ordered_json& body) const {
  std::string encoded;
  try {
    encoded = body.dump();
  } catch (const std::exception& e) {
    return base::Error(std::string("encoding the request: ") + e.what());
  }
  std::string base = BaseURL;
  if (base.ends_with('/')) base.pop_back();
  const std::string url = base + std::string(path);
  std::shared_ptr<base::http::Client> client = Client ? Client : fallbackClient();

  auto once = [&]() -> attempt {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/json");
    if (!Key.empty()) req.header.Set("Authorization", "Bearer " + Key);
    if (!Class.empty()) req.header.Set("X-Service-Class", Class);
    req.body = encoded;
    auto resp = client->Do(ctx, std::move(req));
    if (!resp) return {resp.error(), true};
    std::string text;
    if (auto ok = resp->ReadUpTo(text, kAnswerLimit); !ok) return {ok.error(), true};
    const int status = resp->status();
    if (status == 200) return {std::move(text), false};
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return {base::Error(fmt::format("{} {}: {}", status, base::http::StatusText(status), text)),
            status == 429 || status >= 500};
  };

  const int tries = Tries > 0 ? Tries : 3;
  base::Duration wait = Backoff > base::Duration{} ? Backoff : base::kSecond * 2;
  std::optional<base::Error> last;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      if (ctx.Wait(wait)) return *ctx.Err();
      wait = wait * 2;
    }
    attempt a = once();
    if (a.body) return std::move(*a.body);
    last = a.body.error();
    if (!a.again || ctx.Done()) break;
  }
  return *last;
}

}  // namespace agent
