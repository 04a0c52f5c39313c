/*
 * Answers picture and speech requests with made-up media, and lets a test change how pictures are
 * answered. The settings handler writes the shared state; the picture handler reads it under the
 * same mutex, counts itself in and may wait on the condition variable until enough requests have
 * come. The picture is made and sent after the lock is released. Speech uses no shared state and
 * gets the same silent recording each time.
 */
#include "testing/gateway/media.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_loose.h"
#include "testing/engine/media.h"
#include "testing/gateway/reply.h"

namespace standin::gateway {

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

// A mono 16-bit PCM WAV of `samples` silent samples at 24 kHz.
std::string mediaSilentWAV(uint32_t samples) {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
  };
  // The RIFF size leaves out its own 8 bytes of tag and length: 2400 samples give 4800 data bytes,
  // a size field of 4836 and 4844 bytes in all.
  const uint32_t data = samples * 2;
  return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(24000, 4) + le(48000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

}  // namespace

struct mediaDesk::State {
  std::mutex mu;
  std::condition_variable cv;
  int64_t gather = 0;        // picture requests to hold until this many are in
  int64_t arrived = 0;       // picture requests so far
  int64_t pictureBytes = 0;  // 0: a real PNG
  bool emptyData = false;
};

mediaDesk::mediaDesk() : s_(std::make_shared<State>()) {}

void mediaDesk::Install(base::http::Mux& mux) {
  auto s = s_;
  mux.Handle("POST /standin/media", [s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object()) return reply(w, 400, json{{"error", {{"message", "bad media setting"}}}});
    std::lock_guard lock(s->mu);
    // A new gather starts the count again, so earlier pictures do not count towards it. A setting
    // that the body leaves out keeps its value.
    if (doc.contains("gather")) s->gather = doc["gather"].get<int64_t>(), s->arrived = 0;
    if (doc.contains("picture_bytes")) s->pictureBytes = doc["picture_bytes"].get<int64_t>();
    if (doc.contains("empty_data")) s->emptyData = doc["empty_data"].get<bool>();
    reply(w, 200, json{{"ok", true}});
  });
  mux.Handle("POST /v1/images/generations", [s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object()) return reply(w, 400, json{{"error", {{"message", "the body must be JSON"}}}});
    int width = 256, height = 256;
    // What does not parse keeps the default of 256: "640x480" sets both, "512" only the width.
    if (doc.contains("size") && doc["size"].is_string()) {
      (void)std::sscanf(doc["size"].get<std::string>().c_str(), "%dx%d", &width, &height);
    }
    int64_t bytes = 0;
    bool empty = false;
    {
      std::unique_lock lock(s->mu);
      ++s->arrived;
      s->cv.notify_all();
      if (s->gather > 0) {
        // The wait gives up the mutex, which lets the other requests in. With gather 3 the first
        // two wait and the third wakes them; a fourth passes at once, as arrived is not reset
        // here.
        const bool all = s->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s->arrived >= s->gather; });
        if (!all) return reply(w, 504, json{{"error", {{"message", "the batch never came together"}}}});
      }
      bytes = s->pictureBytes;
      empty = s->emptyData;
    }
    if (empty) return reply(w, 200, json{{"data", json::array()}});
    // The filler is a run of one letter, not a PNG, and its size is counted before base64.
    std::string png = bytes > 0 ? std::string(size_t(bytes), 'P') : standin::engine::circlePNG(width, height);
    reply(w, 200, json{{"created", 0}, {"data", json::array({{{"b64_json", base::Base64Encode(png)}}})}});
  });
  mux.Handle("POST /v1/audio/speech", [](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object() || !doc.contains("input")) {
      return reply(w, 400, json{{"error", {{"message", "input required"}}}});
    }
    w.header().Set("Content-Type", "audio/wav");
    w.WriteHeader(200);
    (void)w.Write(mediaSilentWAV(2400));
  });
}

}  // namespace standin::gateway
