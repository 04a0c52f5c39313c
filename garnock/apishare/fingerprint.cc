/*
 * Has the upstream count tokens by sending it tiny chat requests and reading the usage it reports.
 * The two requests of a pair differ only in their text, so subtracting their counts cancels what
 * the chat format itself costs. The calls run one after another and keep no state between them,
 * and a failure discards the differences measured so far.
 */
#include "garnock/apishare/fingerprint.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "garnock/apishare/upstream_http.h"

namespace garnock {
namespace {

// 1 MiB, the bound given to the read of one answer, whose length is up to the upstream.
constexpr size_t kAnswerLimit = 1 << 20;

struct promptUsage {
  int64_t PromptTokens = 0;  // "prompt_tokens"
  void ReadJSON(const base::json::Reader& r) { r.get("prompt_tokens", PromptTokens); }
};

struct countAnswer {
  promptUsage Usage{};  // "usage"
  void ReadJSON(const base::json::Reader& r) { r.get("usage", Usage); }
};

base::Result<int64_t> promptTokens(const base::Context& ctx, base::http::Client& http, std::string_view upstream,
                                   std::string_view key, std::string_view model, std::string_view text) {
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = chatCompletionsURL(upstream);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + std::string(key));
  // One token of output is enough, as only the count of the prompt is wanted.
  req.body = base::json::Canonical(nlohmann::ordered_json{
      {"model", model},
      {"messages", nlohmann::ordered_json::array({{{"role", "user"}, {"content", text}}})},
      {"max_tokens", 1},
      {"temperature", 0}});
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->status() != 200) return base::Errorf("the upstream said {}", statusLine(resp->status()));
  std::string body;
  countAnswer got;
  // A prompt with text in it takes at least one token, so a count of 0 is treated as no count at
  // all.
  if (!resp->ReadUpTo(body, kAnswerLimit) || !base::json::Decode(body, got) || got.Usage.PromptTokens == 0) {
    return base::Error("the upstream reported no prompt token count");
  }
  return got.Usage.PromptTokens;
}

}  // namespace

// Each payload is a different kind of text, since tokenizers differ in how they split digits,
// emoji, Chinese, punctuation, code and long rare words. Changing a text can change its number,
// and fingerprints taken before would no longer compare.
const std::array<probePair, 6> kProbePairs = {{
    {"digits", "Number:", "Number: 1234567890123456789012345678901234567890"},
    {"emoji", "Mood:", "Mood: \U0001F600\U0001F680\U0001F9E0\U0001F525\U0001F40D"},
    {"cjk", "Text:", "Text: 量子计算机的纠错码与分布式存储的纠删码"},
    {"punct", "Mark:", "Mark: !!!???...---___***///\\\\\\"},
    {"code", "Code:", "Code: for(i=0;i<n;i++){a[i]=b[i]>>2;}"},
    {"rare", "Word:", "Word: Donaudampfschifffahrtsgesellschaft"},
}};

base::Result<std::map<std::string, int64_t>> measureFingerprint(const base::Context& ctx, base::http::Client& http,
                                                                std::string_view upstream, std::string_view key,
                                                                std::string_view model) {
  std::map<std::string, int64_t> fp;
  for (const probePair& p : kProbePairs) {
    auto base = promptTokens(ctx, http, upstream, key, model, p.base);
    if (!base) return base.error().wrap(fmt::format("pair {}", p.name));
    auto probe = promptTokens(ctx, http, upstream, key, model, p.probe);
    if (!probe) return probe.error().wrap(fmt::format("pair {}", p.name));
    // With 3 tokens for the base and 17 for the probe the entry is 14. The difference is signed
    // and kept as it comes: 5 and 4 give -1.
    fp[std::string(p.name)] = *probe - *base;
  }
  return fp;
}

}  // namespace garnock
