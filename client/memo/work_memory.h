// The work memory: a day of captured speech (audio chunks with their transcripts, and the
// moments the wearer marked on a wrist device) turned into meeting minutes that apps with a
// grant may search, while raw audio expires a day after capture. Everything is sealed to a
// hybrid key that lives in memory only; nothing is written to disk.
//
//   auto episodes = SegmentWorkday(segments, base::Duration());       // 5-minute gaps
//   for (auto& ep : episodes) (void)store.StoreMinutes(ExtractMeetingMinutes(ep, marks), ep.StartedAt);
//   auto found = store.Query("tembra-memo", "risk");
//
// Times keep the offset they were given: titles, dates and highlights show the clock time
// where the words were spoken, while gaps, windows and expiries compare instants.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/seal/pqc_envelope.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace client {

// An instant and the UTC offset, in seconds, that it was written with.
struct ZonedTime {
  base::Time at;
  int32_t offsetSeconds = 0;

  bool IsZero() const { return at.IsZero(); }
  // RFC 3339 with the offset ("Z" when it is zero).
  std::string RFC3339() const;
  // The wall-clock hour and minute at the offset, "15:04".
  std::string Clock() const;
  // The date at the offset, "2006-01-02".
  std::string Date() const;
};
base::Result<ZonedTime> ParseZonedTime(std::string_view text);

struct TranscriptSegment {
  std::string ChunkID, Speaker, Text;
  ZonedTime At;
};

struct WristBookmark {
  ZonedTime At;
  std::string Note;
};

struct WorkEpisode {
  std::string EpisodeID, Title;
  ZonedTime StartedAt, EndedAt;
  std::vector<std::string> Speakers;
  std::vector<TranscriptSegment> Segments;
};

struct ActionItem {
  std::string Owner, Task, Deadline;
};

struct MeetingMinutes {
  std::string EpisodeID, Title, Date;
  std::vector<std::string> Decisions;
  std::vector<ActionItem> ActionItems;
  std::vector<std::string> Commitments, OpenRisks, Highlights;
  std::string Summary;
};

struct AudioChunkRecord {
  std::string ChunkID, DeviceSource;
  ZonedTime CapturedAt;
  int64_t DurationSec = 0;
  std::string SealedAudio;
  bool AudioPurged = false;
  ZonedTime AudioExpiresAt;
  bool Erased = false;
};

// Records write their keys in the order above; lists that received no item are null.
nlohmann::ordered_json ToJSON(const TranscriptSegment& s);
nlohmann::ordered_json ToJSON(const WristBookmark& b);
nlohmann::ordered_json ToJSON(const WorkEpisode& e);
nlohmann::ordered_json ToJSON(const MeetingMinutes& m);
nlohmann::ordered_json ToJSON(const AudioChunkRecord& c);
// A list of minutes as the routes answer it; null when empty.
nlohmann::ordered_json ToJSON(const std::vector<MeetingMinutes>& items);
// Reading ignores unknown keys and takes null as absent; a key of another kind, or a time
// that does not parse, fails.
bool FromJSON(const nlohmann::json& j, TranscriptSegment& out);
bool FromJSON(const nlohmann::json& j, WristBookmark& out);
bool FromJSON(const nlohmann::json& j, MeetingMinutes& out);

// Groups segments into episodes: a segment more than `gap` after the open episode's latest
// segment opens the next one; blank segments are left out. A gap that is not positive
// counts as 5 minutes. Episodes are numbered "ep-1", "ep-2", ... in each call.
std::vector<WorkEpisode> SegmentWorkday(const std::vector<TranscriptSegment>& segments, base::Duration gap);
// Decisions, action items, commitments and risks by fixed keywords in Chinese and English,
// and a highlight for each segment with a bookmark within a minute of it.
MeetingMinutes ExtractMeetingMinutes(const WorkEpisode& episode, const std::vector<WristBookmark>& bookmarks);

// Which app may read which personal-memory scope. Filled before the store is shared and
// only read afterwards, so it has no lock.
class PersonalMemoryACL {
 public:
  base::Result<void> Grant(std::string_view appID, std::string_view scope);
  bool CanRead(std::string_view appID, std::string_view scope) const;

 private:
  std::map<std::string, std::set<std::string>, std::less<>> grants_;
  std::set<std::string, std::less<>> erased_;
};

inline constexpr std::string_view kWorkScope = "memory:work";

class WorkMemoryStore {
 public:
  WorkMemoryStore(agent::HybridPQKey key, PersonalMemoryACL acl);
  WorkMemoryStore(const WorkMemoryStore&) = delete;
  WorkMemoryStore& operator=(const WorkMemoryStore&) = delete;
  ~WorkMemoryStore();

  // Seals the audio and records the chunk, expiring 24 hours after capture; the record as
  // stored.
  base::Result<AudioChunkRecord> IngestAudioChunk(std::string chunkID, std::string deviceSource, std::string_view audio,
                                                  int64_t durationSec, ZonedTime capturedAt);
  // Wipes the audio of every chunk whose expiry has come; how many.
  int PurgeExpiredRawAudio(base::Time now);
  // The earliest expiry of audio not yet wiped; none when no chunk holds audio.
  std::optional<base::Time> NextAudioExpiry() const;
  base::Result<void> StoreMinutes(const MeetingMinutes& minutes, ZonedTime capturedAt);
  // The minutes whose search text (title, summary, decisions, commitments) holds the
  // lower-cased query, all when it is empty, in the order stored.
  base::Result<std::vector<MeetingMinutes>> Query(std::string_view appID, std::string_view query) const;
  // Wipes the chunks and minutes captured in the last `minutes` minutes before `now` (and
  // any later); how many chunks and minutes entries.
  std::pair<int, int> ForgetLastMinutes(int64_t minutes, base::Time now);
  // Every chunk record, in arrival order.
  std::vector<AudioChunkRecord> Chunks() const;

 private:
  struct MinutesEntry {
    std::string id;
    base::Time capturedAt;
    std::string searchText;
    std::string sealed;
    bool erased = false;
  };

  const agent::HybridPQKey key_;
  const std::string public_;
  const PersonalMemoryACL acl_;
  mutable std::mutex mu_;
  std::vector<AudioChunkRecord> chunks_;
  std::vector<MinutesEntry> minutes_;
};

// Keeps the promise that raw audio burns a day after capture without anyone asking: wipes
// what has expired at once, then again at each next expiry (and at least every hour), until
// `ctx` ends.
//
//   std::thread([store] { RunAudioBurn(base::Background(), *store, base::SystemClock()); }).detach();
void RunAudioBurn(const base::Context& ctx, WorkMemoryStore& store, const base::Clock& clock);

// The associated data of a chunk's audio and of an episode's minutes.
std::string memoAudioAAD(std::string_view chunkID);
std::string memoMinutesAAD(std::string_view episodeID);

}  // namespace client
