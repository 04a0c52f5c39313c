// The work memory's routes: a capturing device posts an audio chunk with its transcript and
// the moments the wearer marked; the minutes of each episode are kept sealed in the
// process's work memory, listed, searched per app grant, and forgotten on request.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/time.h"
#include "client/memo/memo_runtime.h"
#include "client/memo/memo_text.h"
#include "client/pages/routes.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// Sealed in place of the audio when a chunk comes with its transcript only.
constexpr std::string_view kMemoNoAudio = "cyapefcse-ouxuq-tebqmwrwkol";
// Used by handleMemoForget when the body names no positive number of minutes.
constexpr int64_t kMemoForgetMinutes = 10;
constexpr base::Duration kMemoEpisodeGap = base::Duration::Minutes(5);

// The defaults here mean "not sent": decoding leaves them alone for missing or null members, and
// handleMemoIngest then fills in an empty chunkID, deviceSource and audio.
struct MemoIngestRequest {
  std::string chunkID, deviceSource, audio;
  int64_t durationSec = 0;
  std::vector<TranscriptSegment> segments;
  std::vector<WristBookmark> bookmarks;
};

// Appends the decoded items of an optional list; FromJSON is chosen by T. A bad item stops the
// loop with the earlier ones already in out, so a caller must drop out when this returns false.
template <class T>
bool memoList(const json& body, const char* key, std::vector<T>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const json& item : *it) {
    T value;
    if (!FromJSON(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

bool memoDecodeIngest(const json& body, MemoIngestRequest& req) {
  // A null body is a request with nothing set, so ingest goes on with its defaults and no
  // segments.
  if (body.is_null()) return true;
  return body.is_object() && textMember(body, "chunk_id", req.chunkID) &&
         textMember(body, "device_source", req.deviceSource) && textMember(body, "raw_audio_b64", req.audio) &&
         intMember(body, "duration_sec", req.durationSec) && memoList(body, "segments", req.segments) &&
         memoList(body, "bookmarks", req.bookmarks);
}

// The store, or false with 500 and the key generation's error answered.
WorkMemoryStore* memoRuntimeOr500(ResponseWriter& w) {
  const auto& rt = getMemoRuntime();
  // The answer has gone out by the time nullptr is returned, so a handler must then return without
  // writing to w again.
  if (!rt) {
    writeErr(w, 500, rt.error().message());
    return nullptr;
  }
  return *rt;
}

// Seals the audio first and derives the minutes second: a chunk the store refuses ends the request
// with 500 before a single episode is kept.
void handleMemoIngest(ResponseWriter& w, Request& r) {
  json body;
  if (!readJSON(w, r, body)) return;
  MemoIngestRequest req;
  if (!memoDecodeIngest(body, req)) return writeErr(w, 400, kUnreadableRequest);
  WorkMemoryStore* store = memoRuntimeOr500(w);
  if (store == nullptr) return;
  // One reading of the clock serves the whole request, so a generated chunk ID, the ingest time
  // and the time given to undated segments agree.
  const ZonedTime now{base::SystemClock().Now(), 0};
  // The ID is built from the UTC time with zero padding: 9:05:02 ends it with "-090502", which
  // keeps such IDs in time order when sorted as text.
  if (req.chunkID.empty()) {
    auto c = now.at.UTC();
    req.chunkID = fmt::format("chk-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                              c.second);
  }
  if (req.deviceSource.empty()) req.deviceSource = "watch";
  if (req.audio.empty()) req.audio = kMemoNoAudio;
  auto chunk = store->IngestAudioChunk(req.chunkID, req.deviceSource, req.audio, req.durationSec, now);
  if (!chunk) return writeErr(w, 500, chunk.error().message());

  // This has to run before SegmentWorkday, which splits the same list into episodes. Segments that
  // bring their own time or chunk ID keep them; the rest take the ID the store returned.
  for (TranscriptSegment& s : req.segments) {
    if (s.At.IsZero()) s.At = now;
    if (s.ChunkID.empty()) s.ChunkID = chunk->ChunkID;
  }
  std::vector<MeetingMinutes> stored;
  // Each episode is matched against all the bookmarks of the request, not a share of them.
  for (const WorkEpisode& ep : SegmentWorkday(req.segments, kMemoEpisodeGap)) {
    MeetingMinutes m = ExtractMeetingMinutes(ep, req.bookmarks);
    // One episode that cannot be kept does not cost the others theirs.
    if (store->StoreMinutes(m, ep.StartedAt)) stored.push_back(std::move(m));
  }
  // The count covers kept minutes only: three episodes of which the store refuses one still answer
  // 200, with episodes_created 2 and two items in "minutes".
  ordered_json out{{"chunk_id", chunk->ChunkID},
                   {"audio_expires_at", chunk->AudioExpiresAt.RFC3339()},
                   {"pqc_encrypted", true},
                   {"episodes_created", stored.size()}};
  out["minutes"] = ToJSON(stored);
  writeJSON(w, 200, out);
}

// Runs the same store query as handleMemoQuery, with an empty search text and the fixed app
// kMemoApp.
void handleMemoTimeline(ResponseWriter& w, Request&) {
  WorkMemoryStore* store = memoRuntimeOr500(w);
  if (store == nullptr) return;
  auto items = store->Query(kMemoApp, "");
  if (!items) return writeErr(w, 403, items.error().message());
  ordered_json out{{"pqc_cipher", "Hybrid X25519 + ML-KEM-768 -> AES-256-GCM"}, {"audio_ttl", "24h auto-burn"}};
  out["items"] = ToJSON(*items);
  writeJSON(w, 200, out);
}

void handleMemoQuery(ResponseWriter& w, Request& r) {
  WorkMemoryStore* store = memoRuntimeOr500(w);
  if (store == nullptr) return;
  // The trimmed text is both searched for and echoed, so " standup " comes back as "standup". An
  // app of blanks counts as none.
  const std::string q(unicodeTrim(r.query().Get("q")));
  std::string app(unicodeTrim(r.query().Get("app")));
  if (app.empty()) app = kMemoApp;
  auto items = store->Query(app, q);
  if (!items) return writeErr(w, 403, items.error().message());
  ordered_json out{{"query", q}};
  out["items"] = ToJSON(*items);
  writeJSON(w, 200, out);
}

void handleMemoForget(ResponseWriter& w, Request& r) {
  json body;
  if (!readJSON(w, r, body)) return;
  int64_t minutes = 0;
  // Null and an object without "minutes" are both fine and leave 0 for the default below. An
  // array, a string or {"minutes": 5.0} is a 400, because intMember takes integers only.
  if (!body.is_null() && (!body.is_object() || !intMember(body, "minutes", minutes))) {
    return writeErr(w, 400, kUnreadableRequest);
  }
  WorkMemoryStore* store = memoRuntimeOr500(w);
  if (store == nullptr) return;
  // Zero and negative values become 10 here, and the answer reports this effective number rather
  // than the one sent.
  if (minutes <= 0) minutes = kMemoForgetMinutes;
  auto [chunks, entries] = store->ForgetLastMinutes(minutes, base::SystemClock().Now());
  writeJSON(w, 200,
            ordered_json{{"ok", true}, {"minutes", minutes}, {"erased_chunks", chunks}, {"erased_memories", entries}});
}

void handleMemoPurgeAudio(ResponseWriter& w, Request&) {
  WorkMemoryStore* store = memoRuntimeOr500(w);
  if (store == nullptr) return;
  writeJSON(w, 200, ordered_json{{"ok", true}, {"purged_chunks", store->PurgeExpiredRawAudio(base::SystemClock().Now())}});
}

}  // namespace

// The Server goes unused because the handlers reach their store through getMemoRuntime.
void registerMemoRoutes(Server&, base::http::Mux& mux) {
  mux.Handle("POST /api/memo/ingest", handleMemoIngest);
  mux.Handle("GET /api/memo/timeline", handleMemoTimeline);
  mux.Handle("GET /api/memo/query", handleMemoQuery);
  mux.Handle("POST /api/memo/forget", handleMemoForget);
  mux.Handle("POST /api/memo/purge-audio", handleMemoPurgeAudio);
}

}  // namespace client
