// The conformance checks of the roles chat, embedding, asr and image.
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/conformance/conformance.h"

namespace garnock {

using nlohmann::ordered_json;

namespace {

std::optional<base::Error> errOf(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for most negative values, which bytes above 0x7f would be where char
  // is signed, hence the cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Reads lines of at most 1 MiB from a streamed body.
class lineReader {
 public:
  explicit lineReader(base::http::ClientResponse& resp) : resp_(resp) {}
  // False at the end of the body, on a read error and on a line that is too long.
  bool next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        // What follows the newline stays in the buffer for the next call, since one read can bring
        // several lines.
        buf_.erase(0, nl + 1);
        return true;
      }
      // Reached only while the buffer holds no newline, so a body without line breaks cannot grow
      // it without bound.
      if (buf_.size() > (size_t(1) << 20)) return false;
      char chunk[8192];
      auto n = resp_.Read(chunk, sizeof chunk);
      if (!n || *n == 0) {
        // A last line without a newline is still handed out once, and the call after that returns
        // false; on a read error the partial line is dropped.
        if (!n || buf_.empty()) return false;
        line = std::move(buf_);
        buf_.clear();
        return true;
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  base::http::ClientResponse& resp_;
  std::string buf_;
};

}  // namespace

// Records its lines one after another, going on after a failure so that the report shows each
// result. t0 is set anew before each so that a line's time covers its own requests alone.
void conformRun::chatChecks(const base::Context& ctx) {
  base::Time t0 = base::SystemClock().Now();
  auto text = answer(ctx, "Say hello in one short sentence.", 32);
  std::optional<base::Error> err;
  if (!text) {
    err = text.error();
  } else if (base::TrimSpace(*text).empty()) {
    // answer returns an empty string, not an error, when the reply has choices but no text, so
    // emptiness is judged here.
    err = base::Error("the answer is empty");
  }
  add("answer", t0, err, text ? fmt::format("{} characters", text->size()) : "");

  t0 = base::SystemClock().Now();
  add("stream", t0, errOf(checkStream(ctx)), "");

  t0 = base::SystemClock().Now();
  add("client leaves mid-answer", t0, errOf(checkAbort(ctx)), "the next request was served");

  // A limit of zero or less counts as 1. Two requests more than the limit are sent, so the engine
  // has to cope with a surplus: MaxParallel 4 gives 6 at once, 0 gives 3.
  const int64_t limit = std::max<int64_t>(1, spec_.MaxParallel);
  const int n = int(limit + 2);
  t0 = base::SystemClock().Now();
  add("concurrency", t0, errOf(checkConcurrent(ctx, n)), fmt::format("{} at once, limit {}", n, limit));

  if (spec_.Determinism == "exact") {
    t0 = base::SystemClock().Now();
    // The requests run one after the other, and chat sends temperature 0, so differing text means
    // that the engine itself does not repeat.
    auto a = answer(ctx, "Count from one to five.", 24);
    auto b = answer(ctx, "Count from one to five.", 24);
    std::vector<std::string> errs;
    if (!a) errs.push_back(a.error().message());
    if (!b) errs.push_back(b.error().message());
    if (!errs.empty()) {
      err = base::Error(joinLines(errs));
    } else if (*a != *b) {
      err = base::Error("the description says exact, but two identical requests gave different answers");
    } else {
      // err may still hold the failure of the first check, which would turn this pass into a fail.
      err.reset();
    }
    add("repeatable", t0, err, "two identical requests gave the same answer");
  } else if (spec_.Determinism == "seeded") {
    skip("repeatable", "seeded: needs the engine's own seed setting, not driven from here");
  } else {
    skip("repeatable", "the description makes no claim");
  }
}

base::Result<void> conformRun::checkStream(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, opt_.Step);
  auto resp = chat(c, "Count from one to ten.", 48, true);
  if (!resp) {
    cancel();
    return resp.error();
  }
  lineReader lines(*resp);
  int pieces = 0;
  std::string line;
  // Starts as a failure and becomes success only at [DONE], so a body that ends early, a read
  // error or the step timeout all report this.
  base::Result<void> result = base::Error("the stream ended without [DONE]");
  while (lines.next(line)) {
    std::string_view l = base::TrimSpace(line);
    if (!l.starts_with("data:")) continue;
    std::string payload(base::TrimSpace(l.substr(5)));
    if (payload == "[DONE]") {
      // Pieces are the JSON lines before [DONE]; with fewer than two, the text did not arrive in
      // parts.
      if (pieces >= 2) {
        result = base::Ok();
      } else {
        result = base::Errorf("the answer came in {} piece, not as a stream", pieces);
      }
      break;
    }
    // A piece must be an object; choices may be absent or null, else a list of objects or nulls
    // whose delta, if any, has text or null as content. An object with an empty choices list still
    // counts as a piece.
    bool ok = false;
    try {
      auto v = base::json::ParseLooseOrdered(payload);
      ok = v.is_object();
      if (ok && v.contains("choices") && !v["choices"].is_null()) {
        ok = v["choices"].is_array();
        for (const auto& ch : ok ? v["choices"] : ordered_json::array()) {
          if (ch.is_null()) continue;
          if (!ch.is_object()) {
            ok = false;
            break;
          }
          if (ch.contains("delta") && !ch["delta"].is_null()) {
            const auto& d = ch["delta"];
            if (!d.is_object() || (d.contains("content") && !d["content"].is_null() && !d["content"].is_string())) {
              ok = false;
              break;
            }
          }
        }
      }
    } catch (const nlohmann::json::exception&) {
      ok = false;
    }
    if (!ok) {
      result = base::Errorf("a stream line is not JSON: {}", firstChars(payload, 80));
      break;
    }
    ++pieces;
  }
  cancel();
  return result;
}

base::Result<void> conformRun::checkAbort(const base::Context& ctx) {
  // The request has no deadline of its own; the step time bounds the wait for its first
  // line, so an engine that never answers cannot hold the run.
  auto [c, cancel] = base::WithTimeout(ctx, opt_.Step);
  // The large token limit makes it likely that the engine is still writing when the connection
  // closes.
  auto resp = chat(c, "Write a very long story.", 2048, true);
  if (!resp) {
    cancel();
    return resp.error();
  }
  // Kept until after the block, so that a failed read also cancels and drops the response before
  // returning.
  std::optional<base::Error> readErr;
  {
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = resp->Read(buf, sizeof buf);
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) {
        readErr = base::Error("unexpected EOF");
        break;
      }
      got.append(buf, *n);
      if (got.find('\n') != std::string::npos) break;
    }
    cancel();
    base::http::ClientResponse dropped = std::move(*resp);  // closes the connection mid-answer
  }
  if (readErr) return base::Errorf("nothing arrived before leaving: {}", readErr->message());
  auto next = answer(ctx, "Say ok.", 8);
  if (!next) return base::Errorf("after a client left, the next request failed: {}", next.error().message());
  return base::Ok();
}

base::Result<void> conformRun::checkConcurrent(const base::Context& ctx, int n) {
  // Sized before the threads start, so each writes its own element without a lock and none moves.
  std::vector<std::optional<base::Error>> slots(static_cast<size_t>(n));
  std::vector<std::thread> tasks;
  for (int i = 0; i < n; ++i) {
    // i is copied because the loop changes it; ctx and slots can be references since the threads
    // are joined before this method returns.
    tasks.emplace_back([this, &ctx, &slots, i] {
      auto r = answer(ctx, "Say the number " + std::to_string(i) + ".", 12);
      if (!r) slots[size_t(i)] = r.error();
    });
  }
  for (auto& t : tasks) t.join();
  std::vector<std::string> errs;
  for (const auto& e : slots) {
    if (e) errs.push_back(e->message());
  }
  if (errs.empty()) return base::Ok();
  return base::Error(joinLines(errs));
}

void conformRun::embeddingChecks(const base::Context& ctx) {
  base::Time t0 = base::SystemClock().Now();
  auto vecs = embed(ctx, {"a lighthouse at dawn", "how to bake bread"});
  std::optional<base::Error> err;
  size_t dims = 0;
  if (!vecs) {
    err = vecs.error();
  } else {
    // embed has checked that there are as many vectors as texts, so both indices exist.
    const auto& a = (*vecs)[0];
    const auto& b = (*vecs)[1];
    dims = a.size();
    bool finite = true;
    for (const auto* v : {&a, &b}) {
      for (double x : *v) finite = finite && std::isfinite(x);
    }
    if (a.empty()) {
      err = base::Error("an empty vector");
    } else if (a.size() != b.size()) {
      err = base::Errorf("vectors of different sizes: {} and {}", a.size(), b.size());
    } else if (cosine(a, b) > 0.9999) {
      err = base::Error("two different texts gave the same vector");
    } else if (!finite) {
      // A NaN cosine compares false above, so such values get as far as this test.
      err = base::Error("a vector holds a value that is not a number");
    }
  }
  // A failure ends the role here, with no line for the repeat check.
  if (!add("embedding", t0, err, fmt::format("{} dimensions, two texts in one request", dims))) return;

  t0 = base::SystemClock().Now();
  auto first = embed(ctx, {"a lighthouse at dawn"});
  auto second = embed(ctx, {"a lighthouse at dawn"});
  std::vector<std::string> errs;
  if (!first) errs.push_back(first.error().message());
  if (!second) errs.push_back(second.error().message());
  err.reset();
  if (!errs.empty()) {
    err = base::Error(joinLines(errs));
  } else {
    const auto& a = (*first)[0];
    const auto& b = (*second)[0];
    if (b.size() < a.size()) {
      // The cosine is taken over the first vector's length, which the second must reach.
      err = base::Errorf("vectors of different sizes: {} and {}", a.size(), b.size());
    } else if (double c = cosine(a, b); c < 0.9999) {
      // Five decimals keep a near miss visible: 0.99987 would print as 0.9999 with four, the same
      // as the limit.
      err = base::Error(fmt::format("the same text twice: cosine {:.5f}", c));
    }
  }
  add("embedding repeatable", t0, err, "the same text twice gave the same vector");
}

void conformRun::asrChecks(const base::Context& ctx) {
  base::Time t0 = base::SystemClock().Now();
  // A tone holds no words, so an empty text passes; only the member "text" must be there as a
  // string.
  auto tone = transcribe(ctx, wav(1), "tone.wav");
  add("transcription interface", t0, tone ? std::nullopt : std::optional<base::Error>(tone.error()),
      "a one-second tone was accepted and a text came back");

  if (opt_.Audio.empty() || opt_.Expect.empty()) {
    skip("transcription accuracy", "needs a speech sample and the words it contains (-audio, -expect)");
    return;
  }
  t0 = base::SystemClock().Now();
  std::optional<base::Error> err;
  std::string note;
  auto audio = base::fs::ReadFile(opt_.Audio);
  if (!audio) {
    err = audio.error();
  } else {
    // Sends the file name without its directories: /data/hello.wav becomes hello.wav, and a name
    // without a slash stays whole.
    std::string name = opt_.Audio.substr(opt_.Audio.rfind('/') == std::string::npos ? 0 : opt_.Audio.rfind('/') + 1);
    auto text = transcribe(ctx, *audio, name);
    if (!text) {
      err = text.error();
    } else {
      const std::string heard = lower(*text);
      for (const std::string& word : opt_.Expect) {
        // Finds the word anywhere, inside a longer one too, so "light" is heard in "lighthouse";
        // the first absent word ends the search.
        if (heard.find(lower(word)) == std::string::npos) {
          err = base::Errorf("the text {} lacks {}", base::Quote(*text), base::Quote(word));
          break;
        }
      }
      note = base::Quote(*text);
    }
  }
  add("transcription accuracy", t0, err, note);
}

void conformRun::imageChecks(const base::Context& ctx) {
  base::Time t0 = base::SystemClock().Now();
  auto body = postJSON(ctx, "/v1/images/generations",
                       {{"model", opt_.ModelName},
                        {"prompt", "a red circle on white"},
                        {"n", 1},
                        {"size", "256x256"},
                        {"response_format", "b64_json"}});
  std::optional<base::Error> err;
  std::string note;
  if (!body) {
    err = body.error();
  } else {
    std::string b64;
    try {
      const nlohmann::json v = base::json::ParseLooseFirst(*body);
      // at throws when the member or the first element is missing or the reply has another shape;
      // the handler turns that into the same error as an absent picture.
      const auto& first = v.at("data").at(0);
      if (first.contains("b64_json") && first["b64_json"].is_string()) b64 = first["b64_json"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
      b64.clear();
    }
    if (b64.empty()) {
      err = base::Error("the reply holds no b64_json picture");
    } else if (auto bytes = base::Base64Decode(b64); !bytes) {
      err = base::Errorf("the picture is not base64: {}", bytes.error().message());
    } else if (std::string kind = imageKind(*bytes); kind.empty()) {
      err = base::Error("the bytes are not a PNG, JPEG or WebP picture");
    } else {
      note = fmt::format("a {} of {} bytes", kind, bytes->size());
    }
  }
  add("image", t0, err, note);
}

}  // namespace garnock
