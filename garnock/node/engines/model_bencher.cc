/*
 * Measures how fast a running engine reads and generates tokens by sending it a fixed text over
 * HTTP. modelBencher::get starts one background thread on its first call; that thread runs
 * measureModel or measureEmbed, logs the outcome and publishes the rates through an atomic
 * pointer. Callers never wait: they get nothing until the result is there, and the same result
 * from then on.
 */
#include "garnock/node/engines/model_bencher.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/json.h"

namespace garnock {
namespace {

// The bench's own client: no time-out of its own, the measurement's context bounds it.
base::http::Client& benchClient() {
  // Never deleted, because the detached measuring thread may still be using it while the process
  // exits.
  static base::http::Client* c = new base::http::Client();
  return *c;
}

// A request to the engine, with its access key when it has one.
base::http::ClientRequest engineRequest(std::string method, std::string url, const std::string& key) {
  base::http::ClientRequest req{.method = std::move(method), .url = std::move(url)};
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
  return req;
}

base::Result<base::http::ClientResponse> postJSON(const base::Context& ctx, const std::string& url,
                                                  const std::string& key, const nlohmann::ordered_json& body) {
  base::http::ClientRequest req = engineRequest("POST", url, key);
  req.header.Set("Content-Type", "application/json");
  req.body = base::json::Canonical(body);
  return benchClient().Do(ctx, std::move(req));
}

// Gives "404 Not Found", or the bare number for a status without a text.
std::string statusLine(const base::http::ClientResponse& r) {
  std::string text(base::http::StatusText(r.status()));
  return std::to_string(r.status()) + (text.empty() ? "" : " " + text);
}

// The server times the two phases itself, so these rates leave out the connection and the JSON
// work.
struct timings {
  int64_t promptN = 0;
  double promptPerSecond = 0;
  int64_t predictedN = 0;
  double predictedPerSecond = 0;
  void ReadJSON(const base::json::Reader& r) {
    r.get("prompt_n", promptN);
    r.get("prompt_per_second", promptPerSecond);
    r.get("predicted_n", predictedN);
    r.get("predicted_per_second", predictedPerSecond);
  }
};

struct completionReply {
  timings t;
  void ReadJSON(const base::json::Reader& r) { r.get("timings", t); }
};

struct embedReply {
  int64_t promptTokens = 0;
  struct usage {
    int64_t promptTokens = 0;
    void ReadJSON(const base::json::Reader& r) { r.get("prompt_tokens", promptTokens); }
  } u;
  void ReadJSON(const base::json::Reader& r) { r.get("usage", u); }
};

// The body up to `limit` bytes decoded into `out`; a longer body is cut there and fails
// to decode.
template <typename T>
base::Result<void> decodeLimited(base::http::ClientResponse& resp, int64_t limit, T& out) {
  std::string body;
  char buf[65536];
  while (int64_t(body.size()) < limit) {
    // Asks for no more than what is left of the limit, so the body cannot grow past it. With a
    // limit of 1 MiB, 16 full buffers end the loop.
    auto n = resp.Read(buf, size_t(std::min<int64_t>(sizeof buf, limit - int64_t(body.size()))));
    if (!n) return n.error();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return base::json::Decode(body, out);
}

// One embedding of the bench text: its prompt tokens per second.
base::Result<double> embedRate(const base::Context& ctx, const std::string& base, const std::string& key) {
  // The time is taken on this side and covers the request, the reply and its decoding, because the
  // rate is worked out here from the token count alone.
  const auto t0 = std::chrono::steady_clock::now();
  auto resp = postJSON(ctx, base + "/v1/embeddings", key, {{"input", benchText()}});
  if (!resp) return resp.error();
  if (resp->status() != 200) return base::Errorf("/v1/embeddings: {}", statusLine(*resp));
  embedReply r;
  if (auto ok = decodeLimited(*resp, int64_t(8) << 20, r); !ok) return ok.error().wrap("decode /v1/embeddings");
  // Too few tokens would mostly time the overhead of the request. This also turns away a count of
  // 0.
  if (r.u.promptTokens < 64) return base::Errorf("no usable timing ({} tokens)", r.u.promptTokens);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // For example, 500 tokens in 0.25 seconds give 2000 per second.
  return double(r.u.promptTokens) / secs;
}

}  // namespace

// 50 copies of a 45-character sentence make 2250 characters, long enough to clear the 64-token
// minimum with common tokenizers. It is built once, on first use, and then shared.
const std::string& benchText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "The quick brown fox jumps over the lazy dog. ";
    return s;
  }();
  return text;
}

// Returns 0 when the count cannot be had: the request fails, the status is not 200 or the body
// does not decode. The measurements pass that 0 on and still succeed.
int64_t slots(const base::Context& ctx, const std::string& base, const std::string& key) {
  auto resp = benchClient().Do(ctx, engineRequest("GET", base + "/props", key));
  if (!resp || resp->status() != 200) return 0;
  struct props {
    int64_t total = 0;
    void ReadJSON(const base::json::Reader& r) { r.get("total_slots", total); }
  } p;
  if (!decodeLimited(*resp, int64_t(4) << 20, p)) return 0;
  return p.total;
}

base::Result<benchRates> measureModel(const base::Context& parent, const std::string& base, const std::string& key) {
  // The 300 seconds cover both the completion and the slots request after it.
  auto [ctx, cancel] = base::WithTimeout(parent, base::kSecond * 300);
  // Without "cache_prompt" off, a repeated text could be answered from the slot's cache and the
  // prompt rate would mean nothing. "ignore_eos" keeps the model generating up to 64 tokens, and
  // temperature 0 makes it pick the likeliest token at each step.
  nlohmann::ordered_json body = {{"cache_prompt", false}, {"ignore_eos", true}, {"n_predict", 64},
                                 {"prompt", benchText()}, {"temperature", 0}};
  auto resp = postJSON(ctx, base + "/completion", key, body);
  if (!resp) {
    cancel();
    return resp.error();
  }
  if (resp->status() != 200) {
    cancel();
    return base::Errorf("/completion: {}", statusLine(*resp));
  }
  completionReply r;
  auto ok = decodeLimited(*resp, int64_t(1) << 20, r);
  if (!ok) {
    cancel();
    return ok.error().wrap("decode /completion");
  }
  const timings& t = r.t;
  // Written as a negation so that a rate that is not a number is refused along with 0 and negative
  // ones.
  if (t.predictedN < 8 || !(t.predictedPerSecond > 0)) {
    cancel();
    return base::Errorf("no usable timings (predicted {})", t.predictedN);
  }
  // A prompt count under 64 gives a prefill of 0 but does not fail the measurement, since the
  // decode rate is still good.
  benchRates out{.prefill = t.promptN >= 64 ? t.promptPerSecond : 0, .decode = t.predictedPerSecond};
  out.slots = slots(ctx, base, key);
  // Must come after slots, which still runs under this context.
  cancel();
  return out;
}

base::Result<benchRates> measureEmbed(const base::Context& parent, const std::string& base, const std::string& key) {
  // One deadline for the warming request, the timed one and slots together, so a slow warm-up
  // leaves less time for the rest.
  auto [ctx, cancel] = base::WithTimeout(parent, base::kSecond * 120);
  // The first request warms the engine; only the second is timed.
  auto warm = embedRate(ctx, base, key);
  if (!warm) {
    cancel();
    return warm.error();
  }
  auto rate = embedRate(ctx, base, key);
  if (!rate) {
    cancel();
    return rate.error();
  }
  // An embedding generates no tokens, so the one measured rate stands for both fields.
  benchRates out{.prefill = *rate, .decode = *rate, .slots = slots(ctx, base, key)};
  cancel();
  return out;
}

modelBencher::modelBencher(base::log::Logger& log) : log_(log) {}

std::optional<ModelBench> modelBencher::get(const base::Context& ctx, const std::string& base,
                                            const std::string& model, bool embedding, const std::string& key) {
  bool expected = false;
  // The exchange succeeds for one caller even when several arrive at once. The flag is never
  // cleared here, so a failed measurement is not repeated and later calls keep returning nothing;
  // their arguments are not looked at.
  if (st_->started.compare_exchange_strong(expected, true)) {
    // The thread takes copies of the state handle, the context and the strings rather than `this`.
    // The logger is held by reference and must outlive the thread.
    std::thread([st = st_, &log = log_, ctx, base, model, embedding, key] {
      auto r = embedding ? measureEmbed(ctx, base, key) : measureModel(ctx, base, key);
      if (!r) {
        log.Warn("model benchmark", {{"model", model}, {"err", r.error()}});
        return;
      }
      log.Info("model benchmark", {{"model", model}, {"prefill_tok_s", r->prefill}, {"decode_tok_s", r->decode},
                                   {"slots", r->slots}});
      st->owned = std::make_unique<const ModelBench>(
          ModelBench{.PrefillTokS = r->prefill, .DecodeTokS = r->decode, .Slots = r->slots});
      // Stored last, once the value is complete: a caller that sees a pointer other than null also
      // sees the finished rates behind it.
      st->result.store(st->owned.get());
    }).detach();
  }
  // The value is written once and not changed afterwards, so it can be copied out without a lock.
  const ModelBench* b = st_->result.load();
  if (b == nullptr) return std::nullopt;
  return *b;
}

}  // namespace garnock
