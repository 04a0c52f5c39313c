/*
 * Turns transcripts into episodes and minutes, and keeps sealed audio and minutes in memory behind
 * one mutex. SegmentWorkday groups segments, ExtractMeetingMinutes draws minutes from an episode,
 * StoreMinutes seals their JSON, and Query opens it again and reads it back through FromJSON. Each
 * record is sealed under additional data made from its ID, so opening it needs the same ID. Expiry
 * and forgetting overwrite the sealed bytes but keep the record in its list, with flags that tell
 * later passes what is already gone.
 */
#include "client/memo/work_memory.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "client/memo/memo_text.h"

namespace client {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;
using nlohmann::ordered_json;

// Used when SegmentWorkday is given a gap of zero or less.
constexpr base::Duration kDefaultGap = base::Duration::Minutes(5);
// Counted from a chunk's capture time.
constexpr base::Duration kAudioLife = base::Duration::Hours(24);
// Reaches both ways and includes its end: a segment 60 seconds before or after a bookmark is a
// highlight, one 61 seconds away is not.
constexpr base::Duration kHighlightReach = base::Duration::Seconds(60);
// About 290 years in minutes, the most a duration in nanoseconds holds.
constexpr int64_t kLongestForget = INT64_MAX / (60 * int64_t(1'000'000'000));

// The instant seen on a wall clock at the time's own offset.
base::Time::Civil wallClock(const ZonedTime& t) { return (t.at + base::Duration::Seconds(t.offsetSeconds)).UTC(); }

// An empty list becomes null rather than []. readTexts takes null as nothing to read, so empty
// lists survive the trip through StoreMinutes and Query.
ordered_json textList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return items;
}

template <class T>
ordered_json recordList(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

// Members of the expected kind; absent or null leave the value as it is.
bool readText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A text that does not parse fails the call and leaves `out` untouched.
bool readTime(const json& j, const char* key, ZonedTime& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto t = ParseZonedTime(it->get<std::string>());
  if (!t) return false;
  out = *t;
  return true;
}

// An array replaces what `out` held. A wrong item fails the call with the items before it already
// in `out`, so callers must drop the value on false.
bool readTexts(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.clear();
  for (const json& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Compares bytes, which is enough for Chinese words too: in valid UTF-8 a whole character never
// matches from the middle of another.
bool contains(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Overwrites sealed bytes before they are let go, so no copy lingers in freed memory.
void wipe(std::string& bytes) {
  // A plain memset just before the memory is freed could be optimized away; OPENSSL_cleanse is
  // not.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  // The swap gives the buffer up, which clear() need not do, and leaves the string empty, the
  // state in which ToJSON omits the sealed audio.
  std::string().swap(bytes);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

// Shifts the instant by its offset, prints that as if it were UTC, then puts the offset in place
// of the "Z": 01:00Z with 28800 seconds becomes 09:00 with "+08:00".
std::string ZonedTime::RFC3339() const {
  std::string text = (at + base::Duration::Seconds(offsetSeconds)).RFC3339();
  if (offsetSeconds == 0) return text;
  // The sign is printed separately, so the division works on the magnitude: -19800 seconds is 330
  // minutes, printed as "-05:30".
  const int32_t minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  text.pop_back();  // the "Z"
  return text + fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string ZonedTime::Clock() const {
  auto c = wallClock(*this);
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

std::string ZonedTime::Date() const {
  auto c = wallClock(*this);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

Result<ZonedTime> ParseZonedTime(std::string_view text) {
  auto at = base::ParseRFC3339(text);
  if (!at) return at.error();
  // Offset zero stands for a text that ends in "Z".
  ZonedTime out{*at, 0};
  // The instant parsed, so the text ends in "Z" or in a numeric offset "+hh:mm".
  if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-')) {
    std::string_view off = text.substr(text.size() - 5);
    // For "+08:00", `off` is "08:00": its digits sit at 0, 1, 3 and 4, and 8 * 3600 gives 28800
    // seconds.
    const int32_t hours = (off[0] - '0') * 10 + (off[1] - '0'), minutes = (off[3] - '0') * 10 + (off[4] - '0');
    out.offsetSeconds = (hours * 3600 + minutes * 60) * (text[text.size() - 6] == '-' ? -1 : 1);
  }
  return out;
}

ordered_json ToJSON(const TranscriptSegment& s) {
  return ordered_json{{"chunk_id", s.ChunkID}, {"speaker", s.Speaker}, {"text", s.Text}, {"at", s.At.RFC3339()}};
}

ordered_json ToJSON(const WristBookmark& b) {
  ordered_json o{{"at", b.At.RFC3339()}};
  if (!b.Note.empty()) o["note"] = b.Note;
  return o;
}

ordered_json ToJSON(const WorkEpisode& e) {
  return ordered_json{{"episode_id", e.EpisodeID},         {"title", e.Title},
                      {"started_at", e.StartedAt.RFC3339()}, {"ended_at", e.EndedAt.RFC3339()},
                      {"speakers", textList(e.Speakers)},   {"segments", recordList(e.Segments)}};
}

ordered_json ToJSON(const ActionItem& a) {
  ordered_json o{{"owner", a.Owner}, {"task", a.Task}};
  if (!a.Deadline.empty()) o["deadline"] = a.Deadline;
  return o;
}

ordered_json ToJSON(const MeetingMinutes& m) {
  return ordered_json{{"episode_id", m.EpisodeID},
                      {"title", m.Title},
                      {"date", m.Date},
                      {"decisions", textList(m.Decisions)},
                      {"action_items", recordList(m.ActionItems)},
                      {"commitments", textList(m.Commitments)},
                      {"open_risks", textList(m.OpenRisks)},
                      {"highlights", textList(m.Highlights)},
                      {"summary", m.Summary}};
}

ordered_json ToJSON(const std::vector<MeetingMinutes>& items) { return recordList(items); }

ordered_json ToJSON(const AudioChunkRecord& c) {
  ordered_json o{{"chunk_id", c.ChunkID},
                 {"device_source", c.DeviceSource},
                 {"captured_at", c.CapturedAt.RFC3339()},
                 {"duration_sec", c.DurationSec}};
  // Sealed audio is binary, which a JSON string cannot carry, hence Base64. Once wiped, the member
  // is missing while the rest of the record still shows.
  if (!c.SealedAudio.empty()) o["sealed_audio"] = base::Base64Encode(c.SealedAudio);
  o["audio_purged"] = c.AudioPurged;
  o["audio_expires_at"] = c.AudioExpiresAt.RFC3339();
  o["erased"] = c.Erased;
  return o;
}

// Null succeeds and leaves `out` as it was; any other value that is not an object fails.
bool FromJSON(const json& j, TranscriptSegment& out) {
  if (j.is_null()) return true;
  return j.is_object() && readText(j, "chunk_id", out.ChunkID) && readText(j, "speaker", out.Speaker) &&
         readText(j, "text", out.Text) && readTime(j, "at", out.At);
}

bool FromJSON(const json& j, WristBookmark& out) {
  if (j.is_null()) return true;
  return j.is_object() && readTime(j, "at", out.At) && readText(j, "note", out.Note);
}

// Null is refused here, unlike for segments and bookmarks. On false, `out` may be partly filled.
bool FromJSON(const json& j, MeetingMinutes& out) {
  if (!j.is_object() || !readText(j, "episode_id", out.EpisodeID) || !readText(j, "title", out.Title) ||
      !readText(j, "date", out.Date) || !readTexts(j, "decisions", out.Decisions) ||
      !readTexts(j, "commitments", out.Commitments) || !readTexts(j, "open_risks", out.OpenRisks) ||
      !readTexts(j, "highlights", out.Highlights) || !readText(j, "summary", out.Summary)) {
    return false;
  }
  auto items = j.find("action_items");
  if (items == j.end() || items->is_null()) return true;
  if (!items->is_array()) return false;
  for (const json& item : *items) {
    ActionItem a;
    if (!item.is_object() || !readText(item, "owner", a.Owner) || !readText(item, "task", a.Task) ||
        !readText(item, "deadline", a.Deadline)) {
      return false;
    }
    // Items are appended, where readTexts replaces, so `out` should come in without action items,
    // as the fresh value in Query does.
    out.ActionItems.push_back(std::move(a));
  }
  return true;
}

// Cuts wherever the silence since the latest time heard exceeds `gap`. With five minutes, segments
// at 9:00, 9:04 and 9:10 make two episodes: the second comes 4 minutes after the first and joins
// it, the third comes 6 minutes later and opens a new one. Segments are taken in the order given,
// not sorted.
std::vector<WorkEpisode> SegmentWorkday(const std::vector<TranscriptSegment>& segments, base::Duration gap) {
  std::vector<WorkEpisode> out;
  if (gap <= base::Duration()) gap = kDefaultGap;
  std::optional<WorkEpisode> open;
  auto close = [&] {
    const size_t speakers = open->Speakers.size();
    // Only distinct, named speakers count, so an episode without a single speaker name is titled
    // as a personal memo.
    const char* kind = speakers < 2 ? "个人语音备忘" : speakers == 2 ? "1对1沟通" : "多人会议";
    open->Title = fmt::format("{} {}", open->StartedAt.Clock(), kind);
    out.push_back(std::move(*open));
    // A moved-from optional still holds a value; without the reset the next segment would join the
    // emptied episode.
    open.reset();
  };
  for (const TranscriptSegment& s : segments) {
    // Blank segments are dropped before the gap test, so they neither open an episode nor keep one
    // going.
    if (unicodeTrim(s.Text).empty()) continue;
    if (open && s.At.at - open->EndedAt.at > gap) close();
    if (!open) {
      open.emplace();
      // The episode before is already in `out`, which makes the IDs ep-1, ep-2 and so on, starting
      // again at ep-1 with each call.
      open->EpisodeID = "ep-" + std::to_string(out.size() + 1);
      open->StartedAt = open->EndedAt = s.At;
    }
    open->Segments.push_back(s);
    // A segment out of order joins the open episode without moving its end back.
    if (s.At.at > open->EndedAt.at) open->EndedAt = s.At;
    if (!s.Speaker.empty() &&
        std::find(open->Speakers.begin(), open->Speakers.end(), s.Speaker) == open->Speakers.end()) {
      open->Speakers.push_back(s.Speaker);
    }
  }
  // No later segment closes the last episode.
  if (open) close();
  return out;
}

// Sorts segments by keyword, with each test independent: one sentence can be a decision, a
// commitment and a risk at once, and one that matches nothing is left out. Nothing is kept between
// calls.
MeetingMinutes ExtractMeetingMinutes(const WorkEpisode& episode, const std::vector<WristBookmark>& bookmarks) {
  MeetingMinutes m{.EpisodeID = episode.EpisodeID, .Title = episode.Title, .Date = episode.StartedAt.Date()};
  for (const TranscriptSegment& s : episode.Segments) {
    const std::string text(unicodeTrim(s.Text));
    const std::string lower = unicodeLower(text);
    // Chinese words are sought in the text as spoken, English ones in its lower case, so "Decided"
    // and "DECIDED" both match.
    if (contains(text, {"决定", "定下来"}) || contains(lower, {"decided"})) {
      m.Decisions.push_back(fmt::format("[{}] {}", s.Speaker, text));
    }
    if (contains(text, {"负责", "待办", "周五前"}) || contains(lower, {"action:"})) {
      // The speaker is taken as the owner and the whole sentence as the task; the deadline stays
      // empty.
      m.ActionItems.push_back(ActionItem{.Owner = s.Speaker, .Task = text});
    }
    if (contains(text, {"答应", "承诺", "报价"}) || contains(lower, {"promise"})) {
      m.Commitments.push_back(fmt::format("[{}] {}", s.Speaker, text));
    }
    if (contains(text, {"风险", "卡点", "延期"}) || contains(lower, {"risk"})) m.OpenRisks.push_back(text);
    for (const WristBookmark& b : bookmarks) {
      if ((s.At.at - b.At.at).Abs() <= kHighlightReach) {
        m.Highlights.push_back(fmt::format("★ [{}] {}", s.At.Clock(), text));
        // One bookmark in reach is enough; going on would list the segment again for the next one
        // nearby.
        break;
      }
    }
  }
  m.Summary = fmt::format("{}：{} 项决策、{} 项待办、{} 项承诺、{} 项风险、{} 条腕上重点。", m.Title, m.Decisions.size(),
                          m.ActionItems.size(), m.Commitments.size(), m.OpenRisks.size(), m.Highlights.size());
  return m;
}

// Normalizes before storing: " Memory:Work " is kept as "memory:work", while the app ID is trimmed
// but keeps its case. Granting the same scope twice changes nothing.
Result<void> PersonalMemoryACL::Grant(std::string_view appID, std::string_view scope) {
  const std::string app(unicodeTrim(appID));
  const std::string s = unicodeLower(unicodeTrim(scope));
  if (app.empty() || !s.starts_with("memory:")) return Error("appID and memory:<scope> are required");
  // Erasure outranks grants: such a scope cannot be granted anew, and CanRead refuses it even to
  // an app that was granted it earlier.
  if (erased_.contains(s)) return base::Errorf("scope {} has been cryptographically erased", base::Quote(s));
  grants_[app].insert(s);
  return {};
}

// The scope is normalized as in Grant, but the app ID is looked up as given, so it must come
// without surrounding white space.
bool PersonalMemoryACL::CanRead(std::string_view appID, std::string_view scope) const {
  const std::string s = unicodeLower(unicodeTrim(scope));
  if (erased_.contains(s)) return false;
  auto it = grants_.find(appID);
  return it != grants_.end() && it->second.contains(s);
}

// The label and the NUL keep the two kinds apart: bytes sealed as audio for one ID do not open as
// minutes with the same ID.
std::string memoAudioAAD(std::string_view chunkID) {
  // The length must match the label; change both together.
  return std::string("tembra-memo-audio", 17) + '\0' + std::string(chunkID);
}

std::string memoMinutesAAD(std::string_view episodeID) {
  return std::string("tembra-memo-minutes", 19) + '\0' + std::string(episodeID);
}

// The public key is read from the member, since the parameter has been moved from by then; key_
// must therefore be declared before public_.
WorkMemoryStore::WorkMemoryStore(agent::HybridPQKey key, PersonalMemoryACL acl)
    : key_(std::move(key)), public_(key_.PublicBytes()), acl_(std::move(acl)) {}

// Takes no lock, so other users, RunAudioBurn among them, must have stopped before the store is
// destroyed.
WorkMemoryStore::~WorkMemoryStore() {
  for (AudioChunkRecord& c : chunks_) wipe(c.SealedAudio);
  for (MinutesEntry& e : minutes_) wipe(e.sealed);
}

// A repeated chunk ID is not looked for and adds a second record. When sealing fails, nothing is
// stored.
Result<AudioChunkRecord> WorkMemoryStore::IngestAudioChunk(std::string chunkID, std::string deviceSource,
                                                           std::string_view audio, int64_t durationSec,
                                                           ZonedTime capturedAt) {
  // Sealing needs only the public key and runs before the lock, so a large chunk does not hold up
  // other callers. It must also come before chunkID is moved into the record.
  auto sealed = agent::SealPQ(public_, audio, memoAudioAAD(chunkID));
  if (!sealed) return sealed.error();
  AudioChunkRecord record{.ChunkID = std::move(chunkID),
                          .DeviceSource = std::move(deviceSource),
                          .CapturedAt = capturedAt,
                          .DurationSec = durationSec,
                          .SealedAudio = std::move(*sealed),
                          .AudioExpiresAt = ZonedTime{capturedAt.at + kAudioLife, capturedAt.offsetSeconds}};
  std::lock_guard lock(mu_);
  chunks_.push_back(record);
  return record;
}

int WorkMemoryStore::PurgeExpiredRawAudio(base::Time now) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (AudioChunkRecord& c : chunks_) {
    // A chunk that expires exactly at `now` is burned; one already burned is not counted again.
    if (c.AudioPurged || c.AudioExpiresAt.at > now) continue;
    wipe(c.SealedAudio);
    c.AudioPurged = true;
    ++n;
  }
  return n;
}

// Scans the whole list because chunks stand in order of arrival, not of expiry. Empty means that
// no audio is left to burn.
std::optional<base::Time> WorkMemoryStore::NextAudioExpiry() const {
  std::lock_guard lock(mu_);
  std::optional<base::Time> next;
  for (const AudioChunkRecord& c : chunks_) {
    if (!c.AudioPurged && (!next || c.AudioExpiresAt.at < *next)) next = c.AudioExpiresAt.at;
  }
  return next;
}

void RunAudioBurn(const base::Context& ctx, WorkMemoryStore& store, const base::Clock& clock) {
  // Chunks arriving meanwhile expire a day after they came, long after the next pass.
  constexpr base::Duration kLongestWait = base::kHour;
  for (;;) {
    const base::Time now = clock.Now();
    (void)store.PurgeExpiredRawAudio(now);
    base::Duration wait = kLongestWait;
    // An expiry 20 minutes away gives a wait of 20 minutes, one 5 hours away the full hour. The
    // purge above used the same `now`, so what was due then no longer shortens the wait.
    if (auto next = store.NextAudioExpiry(); next && *next - now < wait) wait = *next - now;
    // The loop's only way out, taken when Sleep returns a true value.
    if (clock.Sleep(ctx, wait)) return;
  }
}

Result<void> WorkMemoryStore::StoreMinutes(const MeetingMinutes& minutes, ZonedTime capturedAt) {
  auto sealed = agent::SealPQ(public_, ToJSON(minutes).dump(), memoMinutesAAD(minutes.EpisodeID));
  if (!sealed) return sealed.error();
  // Query matches against this text without opening the sealed minutes. Action items, risks and
  // highlights are not in it, so a word that occurs only there finds nothing.
  std::string search = unicodeLower(minutes.Title + " " + minutes.Summary + " " + join(minutes.Decisions, " ") + " " +
                                    join(minutes.Commitments, " "));
  std::lock_guard lock(mu_);
  minutes_.push_back(MinutesEntry{.id = minutes.EpisodeID,
                                  .capturedAt = capturedAt.at,
                                  .searchText = std::move(search),
                                  .sealed = std::move(*sealed)});
  return {};
}

// Access is checked before any entry is looked at. The lock is held while entries are opened, so a
// concurrent ForgetLastMinutes cannot wipe one halfway through.
Result<std::vector<MeetingMinutes>> WorkMemoryStore::Query(std::string_view appID, std::string_view query) const {
  if (!acl_.CanRead(appID, kWorkScope)) {
    return base::Errorf("app {} denied access to memory:work", base::Quote(appID));
  }
  // Lowered the same way as the stored search text, or the two would not meet. A blank query
  // matches every entry not erased.
  const std::string q = unicodeLower(unicodeTrim(query));
  std::vector<MeetingMinutes> out;
  std::lock_guard lock(mu_);
  for (const MinutesEntry& e : minutes_) {
    if (e.erased || (!q.empty() && e.searchText.find(q) == std::string::npos)) continue;
    auto plain = key_.OpenPQ(e.sealed, memoMinutesAAD(e.id));
    // An entry that does not open or parse is left out rather than failing the whole query.
    if (!plain) continue;
    json j = base::json::ParseLoose(*plain);
    MeetingMinutes m;
    if (j.is_discarded() || !FromJSON(j, m)) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// Erases what was captured at or after the cutoff and returns the count of chunks, then of
// minutes. Asked for 30 minutes at 10:00, it takes a chunk from 9:30 and keeps one from 9:29.
std::pair<int, int> WorkMemoryStore::ForgetLastMinutes(int64_t minutes, base::Time now) {
  // A span beyond what a duration holds reaches back to the beginning rather than wrap round.
  const base::Time cutoff = minutes > kLongestForget ? base::Time() : now - base::Duration::Minutes(minutes);
  std::lock_guard lock(mu_);
  int chunks = 0, entries = 0;
  for (AudioChunkRecord& c : chunks_) {
    // Tests Erased rather than AudioPurged: a chunk whose audio has already burned is still marked
    // and counted.
    if (c.Erased || c.CapturedAt.at < cutoff) continue;
    wipe(c.SealedAudio);
    c.AudioPurged = c.Erased = true;
    ++chunks;
  }
  for (MinutesEntry& e : minutes_) {
    if (e.erased || e.capturedAt < cutoff) continue;
    wipe(e.sealed);
    // The search text repeats the title, decisions and commitments in readable form, so it has to
    // go with the sealed minutes.
    wipe(e.searchText);
    e.erased = true;
    ++entries;
  }
  return {chunks, entries};
}

// Returns a copy taken under the lock, sealed bytes included; later purges do not show in it.
std::vector<AudioChunkRecord> WorkMemoryStore::Chunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}

}  // namespace client
