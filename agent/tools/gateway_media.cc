/*
 * Sends model requests to a gateway over HTTP and hands back what it answers. Image and Speech
 * build a JSON body and pass it to post, which turns it into bytes one time and has `once` make
 * each try; `once` reports through `retry` whether another try makes sense. Image then checks and
 * decodes the JSON reply, while Speech returns the reply as it came. The calls only read the
 * object's fields, so the settings must be in place before the first one.
 */
#include "agent/tools/gateway_media.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/json_loose.h"

namespace agent {

namespace {

std::string withoutSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

base::Result<std::string> GatewayMedia::once(const base::Context& ctx, const std::string& url,
                                             const std::string& body, bool& retry) {
  retry = false;
  std::shared_ptr<base::http::Client> client = Client;
  if (!client) client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 300});
  base::http::ClientRequest req{.method = "POST", .url = url, .body = body};
  req.header.Set("Content-Type", "application/json");
  if (!Key.empty()) req.header.Set("Authorization", "Bearer " + Key);
  if (!Class.empty()) req.header.Set("X-Service-Class", Class);
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) {
    retry = true;
    return resp.error();
  }
  std::string got;
  // A reply that breaks off while being read is retried like a failed connection, whatever its
  // status.
  if (auto ok = resp->ReadUpTo(got, kMediaReplyLimit); !ok) {
    retry = true;
    return ok.error();
  }
  const int status = resp->status();
  if (status == 200) return got;
  // 429 and 5xx may pass with time; a 400 would fail the same way again, so post stops on it.
  retry = status == 429 || status >= 500;
  // Keeps a long error page out of the message: 300 bytes become the first 200 and "...".
  if (got.size() > 200) got = got.substr(0, 200) + "...";
  return base::Errorf("{} {}: {}", status, base::http::StatusText(status), got);
}

base::Result<std::string> GatewayMedia::post(const base::Context& ctx, std::string_view route,
                                             const nlohmann::ordered_json& body) {
  const std::string bytes = base::json::Canonical(body);
  const std::string url = withoutSlash(BaseURL) + std::string(route);
  const int tries = Tries > 0 ? Tries : 3;
  base::Duration wait = Backoff > base::Duration{} ? Backoff : base::kSecond * 2;
  const base::Clock& clock = Clock ? *Clock : base::SystemClock();
  std::optional<base::Error> last;
  for (int i = 0; i < tries; i++) {
    // With the defaults the waits are 2 s and 4 s; none comes before the first try or after the
    // last. If the context ends during a wait, its error is returned instead of the last try's.
    if (i > 0) {
      if (clock.Sleep(ctx, wait)) return *ctx.Err();
      wait = wait * 2;
    }
    bool retry = false;
    auto got = once(ctx, url, bytes, retry);
    if (got) return got;
    last = got.error();
    if (!retry || ctx.Done()) break;
  }
  // At least one try is made, so `last` is set whenever the loop ends without an answer.
  return *last;
}

base::Result<std::string> GatewayMedia::Image(const base::Context& ctx, std::string_view prompt,
                                              std::string_view size) {
  nlohmann::ordered_json body = {{"model", ImageModel.empty() ? "z-image-turbo" : ImageModel},
                                 {"prompt", prompt},
                                 {"n", 1},
                                 {"size", size},
                                 {"response_format", "b64_json"}};
  auto got = post(ctx, "/images/generations", body);
  if (!got) return got.error();
  auto doc = base::json::ParseLoose(*got);
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) {
    return base::Error("the reply is not JSON with data").wrap("image reply");
  }
  const auto& data = doc["data"];
  // Each entry is checked, not just the first, so one malformed entry refuses the whole reply. A
  // null b64_json gets through here, but in the first entry it ends in "no picture came back".
  for (const auto& item : data) {
    if (!item.is_object() || (item.contains("b64_json") && !item["b64_json"].is_string() && !item["b64_json"].is_null())) {
      return base::Error("the data are not pictures in b64_json").wrap("image reply");
    }
  }
  if (data.empty() || !data[0].contains("b64_json") || !data[0]["b64_json"].is_string() ||
      data[0]["b64_json"].get_ref<const std::string&>().empty()) {
    return base::Error("no picture came back");
  }
  auto png = base::Base64Decode(data[0]["b64_json"].get_ref<const std::string&>());
  if (!png) return png.error().wrap("image reply");
  return png;
}

base::Result<std::string> GatewayMedia::Speech(const base::Context& ctx, std::string_view text,
                                               std::string_view voice) {
  nlohmann::ordered_json body = {{"model", SpeechModel.empty() ? "kokoro-82m" : SpeechModel},
                                 {"input", text},
                                 {"response_format", "wav"}};
  if (!voice.empty()) body["voice"] = voice;
  return post(ctx, "/audio/speech", body);
}

}  // namespace agent
