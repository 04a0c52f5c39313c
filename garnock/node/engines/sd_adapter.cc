/*
 * Answers for a picture or a video engine on one port, where the presence of video_ decides which
 * of the two generation routes exists. A picture request is decoded, brought within limits and
 * sent on as a newly built request, and every picture in the reply must pass scrubPNG before the
 * caller gets an answer. Failures reach the caller as short fixed texts. sdProc ties the front to
 * the program behind it, so that killing one ends both.
 */
#include "garnock/node/engines/sd_adapter.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/node/engines/openai_front.h"
#include "garnock/node/engines/png_scrub.h"
#include "garnock/node/engines/sd_video.h"

namespace garnock {
namespace {

using json = nlohmann::ordered_json;
constexpr int64_t kBodyLimit = 1 << 20;
// 256 MiB, because one answer may hold four pictures in base64, which is a third larger than the
// bytes it encodes.
constexpr int64_t kAnswerLimit = int64_t(256) << 20;

// Only these three keys are read, so a seed or model name sent by the caller never reaches the
// engine.
struct pictureRequest {
  std::string Prompt;
  int64_t N = 0;
  std::string Size;
  void ReadJSON(const base::json::Reader& r) {
    r.get("prompt", Prompt);
    r.get("n", N);
    r.get("size", Size);
  }
};

struct enginePicture {
  std::string B64;
  void ReadJSON(const base::json::Reader& r) { r.get("b64_json", B64); }
};

struct engineAnswer {
  int64_t Created = 0;
  std::vector<enginePicture> Data;
  void ReadJSON(const base::json::Reader& r) {
    r.get("created", Created);
    r.get("data", Data);
  }
};

// The requested size when the engine can make it, else "768x768".
std::string pictureSize(const std::string& size, int64_t maxSide) {
  int64_t w = 0, h = 0;
  auto fits = [&](int64_t side) { return side >= 64 && side <= maxSide && side % 8 == 0; };
  // One bad side replaces the whole size: "1020x1024" becomes "768x768", since 1020 leaves 4 when
  // divided by 8.
  if (parseSize(size, w, h) && fits(w) && fits(h)) return std::to_string(w) + "x" + std::to_string(h);
  return "768x768";
}

}  // namespace

sdAdapter::sdAdapter(std::string model, std::string upstream, int64_t maxSide, std::shared_ptr<sdVideo> video)
    : model_(std::move(model)),
      upstream_(std::move(upstream)),
      maxSide_(maxSide),
      video_(std::move(video)),
      client_(base::http::ClientOptions{.timeout = base::kSecond * 900}) {}

base::http::Handler sdAdapter::handler() {
  // The handler does not keep the adapter alive; the lock holds it for one request, and later
  // requests get 503. The adapter must be owned by a shared_ptr, or the lock fails on every call.
  std::weak_ptr<sdAdapter> self = weak_from_this();
  return [self](base::http::ResponseWriter& w, base::http::Request& r) {
    if (auto a = self.lock()) return a->ServeHTTP(w, r);
    base::http::WriteError(w, "engine down", 503);
  };
}

void sdAdapter::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string& m = r.method();
  const std::string& p = r.path();
  if (m == "GET" && p == "/health") return health(w, r);
  if (m == "GET" && p == "/v1/models") {
    return writeFrontJSON(
        w, json{{"object", "list"},
                {"data", json::array({json{{"id", model_}, {"object", "model"}, {"owned_by", "sdcpp"}}})}});
  }
  if (m == "POST" && p == "/v1/images/generations" && !video_) return generate(w, r);
  if (m == "POST" && p == "/v1/videos/generations" && video_) return generateVideo(w, r);
  base::http::WriteError(w, "404 page not found", 404);
}

void sdAdapter::health(base::http::ResponseWriter& w, base::http::Request& r) {
  if (video_) {
    if (!sdVideoReady(video_->dir).first) return base::http::WriteError(w, "engine down", 503);
    w.WriteHeader(200);
    return;
  }
  // Under the caller's context: the supervisor gives up on a check after 2 seconds, and a
  // busy engine that does not answer would otherwise hold one of the front's threads for
  // the client's whole 900 seconds on every check.
  auto resp = client_.Get(r.context(), upstream_ + "/v1/models");
  if (!resp) return base::http::WriteError(w, "engine down", 503);
  // The engine's own status is passed on, so a 503 while it is still loading shows up as a front
  // that is not ready.
  w.WriteHeader(resp->status());
}

void sdAdapter::generate(base::http::ResponseWriter& w, base::http::Request& r) {
  pictureRequest req;
  auto body = r.ReadBody(kBodyLimit);
  // An oversized body, bad JSON, a field of the wrong type and a blank prompt all get the same
  // 400.
  if (!body || !base::json::Decode(*body, req) || base::TrimSpace(req.Prompt).empty()) {
    return base::http::WriteError(w, "need a prompt", 400);
  }
  // Brings the count into 1 to 4: 0 and -3 become 1, 9 becomes 4.
  const int64_t n = req.N <= 0 ? 1 : req.N > 4 ? 4 : req.N;
  json ask = {{"prompt", req.Prompt},
              {"n", n},
              {"size", pictureSize(req.Size, maxSide_)},
              {"response_format", "b64_json"}};
  // Whatever the engine says stays here: its text may quote the prompt or its own paths.
  auto engineError = [&] { base::http::WriteError(w, "engine error", 502); };
  auto resp =
      client_.Post(r.context(), upstream_ + "/v1/images/generations", "application/json", base::json::Canonical(ask));
  if (!resp || resp->status() != 200) return engineError();
  auto raw = resp->ReadAll(kAnswerLimit);
  engineAnswer answer;
  if (!raw || !base::json::Decode(*raw, answer) || answer.Data.empty()) return engineError();
  raw->clear();
  json data = json::array();
  for (const enginePicture& pic : answer.Data) {
    auto png = base::Base64Decode(pic.B64);
    // A base64 error is carried into the same result as a scrubbing error, so both are logged and
    // refused in one place.
    base::Result<std::string> clean = png ? scrubPNG(*png) : base::Result<std::string>(png.error());
    if (!clean) {
      base::log::Warn("sdcpp: unusable image from the engine", {{"err", clean.error()}});
      // One unusable picture fails the whole answer. A 502 is still possible here because nothing
      // is written to the caller until the loop is done.
      return engineError();
    }
    data.push_back(json{{"b64_json", base::Base64Encode(*clean)}});
  }
  writeFrontJSON(w, json{{"created", answer.Created}, {"data", std::move(data)}});
}

void sdProc::Kill() {
  // Kill can run more than once, at the latest again from the destructor; the exchange lets only
  // the first call shut down the front. The front goes first, so no new request is taken for a
  // program being killed.
  if (!done_.exchange(true)) (void)front_->Shutdown(base::Duration());
  server_->Kill();
}

std::string sdProc::Output() const {
  // Not every program keeps output: idleProc does not implement engineOutput, so the cast gives
  // null and the text is empty.
  if (auto* out = dynamic_cast<const engineOutput*>(server_.get())) return out->Output();
  return "";
}

}  // namespace garnock
