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

}  // namespace

base::Result<Reply> ChatModel::Complete(const base::Context& ctx, std::string_view model,
                                        const std::vector<Message>& messages, const std::vector<std::string>& tools,
                                        const CallMarks& marks) {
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
      auto raw = base::json::Raw::From(t);
      if (!raw) return raw.error().wrap("model call: tool definition");
      defs.push_back(*raw);
    }
    body["tools"] = std::move(defs);
  }
  if (marks.noThinking) body["chat_template_kwargs"] = nlohmann::ordered_json{{"enable_thinking", false}};

  std::string base = BaseURL;
  if (base.ends_with('/')) base.pop_back();
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.header.Set("Content-Type", "application/json");
  if (!Key.empty()) req.header.Set("Authorization", "Bearer " + Key);
  if (!Class.empty()) req.header.Set("X-Service-Class", Class);
  req.body = base::json::Canonical(body);
  base::http::Client client({.timeout = base::kSecond * 600});
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error().wrap("model call");
  auto text = resp->ReadAll(kReplyLimit);
  if (!text) return text.error().wrap("model call");
  if (resp->status() != 200) {
    std::string shown = text->size() > 300 ? text->substr(0, 300) + "..." : *text;
    return base::Errorf("model call: {} {}: {}", resp->status(), base::http::StatusText(resp->status()), shown);
  }
  answer a;
  if (auto ok = base::json::Decode(*text, a); !ok) return ok.error().wrap("model reply");
  if (a.choices.empty()) return base::Error("model reply has no choices");
  Reply r{std::move(a.choices[0].message), a.usage};
  r.message.role = "assistant";
  r.message.Cut = a.choices[0].finish_reason == "length";
  return r;
}

}  // namespace agent
