/*
 * Turns a conversation and tool definitions into a JSON chat request and the first choice of the
 * answer into a Reply. Complete encodes the body once and passes the same bytes to once for each
 * attempt. There a failure is marked as passing or final, and Complete acts on that mark: it waits
 * and tries again, or returns the error. Calls share no state here but the default client.
 */
#include "agent/loop/chat_model.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/json.h"

namespace agent {

namespace {

constexpr int64_t kReplyLimit = int64_t(32) << 20;

struct choice {
  Message message;
  std::string finish_reason;
  void ReadJSON(const base::json::Reader& r) {
    r.get("message", message);
    r.get("finish_reason", finish_reason);
  }
};

struct answer {
  std::vector<choice> choices;
  Usage usage;
  void ReadJSON(const base::json::Reader& r) {
    r.get("choices", choices);
    r.get("usage", usage);
  }
};

// Shared by every ChatModel without a client of its own, so that their connections pool.
std::shared_ptr<base::http::Client> defaultClient() {
  // Built on the first call and kept for the life of the process; C++ makes this initialisation
  // safe when several threads arrive together.
  static auto client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 600});
  return client;
}

}  // namespace

ChatModel::Attempt ChatModel::once(const base::Context& ctx, base::http::Client& client,
                                   const std::string& body) const {
  std::string base = BaseURL;
  if (base.ends_with('/')) base.pop_back();
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.header.Set("Content-Type", "application/json");
  if (!Key.empty()) req.header.Set("Authorization", "Bearer " + Key);
  if (!Class.empty()) req.header.Set("X-Service-Class", Class);
  req.body = body;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return {resp.error().wrap("model call"), true};
  auto text = resp->ReadAll(kReplyLimit);
  if (!text) return {text.error().wrap("model call"), true};
  if (const int status = resp->status(); status != 200) {
    std::string shown = text->size() > 300 ? text->substr(0, 300) + "..." : *text;
    // Only 429 and 5xx may pass. Any other status but 200, such as 400 or 404, would fail the same
    // way again and ends the call.
    return {base::Errorf("model call: {} {}: {}", status, base::http::StatusText(status), shown),
            status == 429 || status >= 500};
  }
  answer a;
  // A 200 with a malformed body or no choices is still retried, since another attempt may bring a
  // usable answer.
  if (auto ok = base::json::Decode(*text, a); !ok) return {ok.error().wrap("model reply"), true};
  if (a.choices.empty()) return {base::Error("model reply has no choices"), true};
  Reply r{std::move(a.choices[0].message), a.usage};
  r.message.role = "assistant";
  // "length" means the token limit ended the answer, so its text or tool calls may be incomplete.
  r.message.Cut = a.choices[0].finish_reason == "length";
  return {std::move(r), false};
}

base::Result<Reply> ChatModel::Complete(const base::Context& ctx, std::string_view model,
                                        const std::vector<Message>& messages, const std::vector<std::string>& tools) {
  nlohmann::ordered_json body;
  body["model"] = model;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : messages) list.push_back(m.toJSON());
  body["messages"] = std::move(list);
  body["stream"] = false;
  if (MaxTokens >= 0) body["max_tokens"] = MaxTokens == 0 ? 8192 : MaxTokens;
  if (!tools.empty()) {
    nlohmann::ordered_json defs = nlohmann::ordered_json::array();
    for (const auto& t : tools) {
      // Each definition is JSON text; one that does not parse fails the call before anything is
      // sent.
      auto raw = base::json::Raw::From(t);
      if (!raw) return raw.error().wrap("model call: tool definition");
      defs.push_back(*raw);
    }
    body["tools"] = std::move(defs);
  }
  if (NoThinking(ctx)) body["chat_template_kwargs"] = nlohmann::ordered_json{{"enable_thinking", false}};
  const std::string encoded = base::json::Canonical(body);

  std::shared_ptr<base::http::Client> client = Client ? Client : defaultClient();
  const int tries = Tries > 0 ? Tries : 4;
  base::Duration wait = Backoff > base::Duration{} ? Backoff : base::kSecond * 2;
  std::optional<base::Error> last;
  // With the defaults, four attempts are separated by waits of 2, 4 and 8 s; none follows the
  // last.
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      if (ctx.Wait(wait)) return *ctx.Err();
      wait = wait * 2;
    }
    Attempt a = once(ctx, *client, encoded);
    if (a.reply) return std::move(*a.reply);
    last = a.reply.error();
    // Once the context has ended, this returns the attempt's own error; an end during the wait
    // above returns the context's.
    if (!a.retryable || ctx.Done()) break;
  }
  // Set by now, as tries is at least 1 and success returns inside the loop.
  return *last;
}

}  // namespace agent
