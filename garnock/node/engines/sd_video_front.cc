// The video route of the stable-diffusion.cpp front: checks, then the answer's status at
// once, spaces while the render waits or runs, and the clip (or the failure) as one JSON
// value at the end.
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/node/engines/openai_front.h"
#include "garnock/node/engines/sd_adapter.h"
#include "garnock/node/engines/sd_video.h"
#include "garnock/node/engines/spaced_wait.h"

namespace garnock {

// A refusal must come before WriteHeader, while the status can still be chosen. After that a
// failure can only be told in the body of a 200.
void sdAdapter::generateVideo(base::http::ResponseWriter& w, base::http::Request& r) {
  using json = nlohmann::ordered_json;
  VideoRequest req;
  // The body is read up to 1 MiB; a failed read and bad JSON get the same 400.
  auto body = r.ReadBody(1 << 20);
  if (!body || !base::json::Decode(*body, req)) return openAIErr(w, 400, "invalid JSON");
  const videoPlan p = video_->plan(req, model_);
  if (p.status != 0) return openAIErr(w, p.status, p.message);

  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Flush();

  // The render runs under the request's context, so it ends when the caller goes away. The spaces
  // written meanwhile are valid JSON whitespace before the final value.
  const auto ctx = r.context();
  const base::Result<std::string> clip = spacedWait(
      w, base::SystemClock(), spaceEvery, [&] { return video_->render(ctx, req.Prompt, p.width, p.height, p.frames, p.seed, p.steps); });
  if (!clip) {
    // The cause goes to the log, while the caller gets a general message.
    base::log::Warn("sdcpp: video failed", {{"err", clip.error()}});
    (void)w.Write(
        base::json::Canonical(json{{"error", {{"message", "generation failed"}, {"type", "server_error"}}}}) + "\n");
    return;
  }
  // The true length of the clip, not the one asked for: 56 frames are 2.33 seconds, counted below
  // as 2 tokens.
  const double secs = double(p.frames) / 24;
  const int64_t tokens = int64_t(std::floor(secs + 0.5));
  (void)w.Write(base::json::Canonical(json{
                    {"created", base::SystemClock().Now().UnixSeconds()},
                    {"seconds", secs},
                    {"data", json::array({json{{"mime_type", "video/mp4"}, {"b64_json", base::Base64Encode(*clip)}}})},
                    {"usage", {{"prompt_tokens", 0}, {"completion_tokens", tokens}, {"total_tokens", tokens}}}}) +
                "\n");
}

}  // namespace garnock
