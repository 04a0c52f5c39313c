// The work memory with fixed times: episodes and titles, the keyword rules, highlights,
// the store's sealing, purge, forget and search, and the access list.
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/memo/memo_text.h"
#include "client/memo/work_memory.h"

namespace client {
namespace {

using base::Duration;

// Dereferences the parse result without checking it, so the text must be a valid time with an
// offset. A test of a failing parse calls ParseZonedTime itself.
ZonedTime at(const char* text) { return *ParseZonedTime(text); }

// The chunk ID is the same for every segment, so tests tell segments apart by text, time or
// speaker. The default speaker is empty, which the episode code does not count as a person.
TranscriptSegment seg(const char* when, std::string text, std::string speaker = "") {
  return TranscriptSegment{.ChunkID = "c1", .Speaker = std::move(speaker), .Text = std::move(text), .At = at(when)};
}

TEST(ZonedTime, KeepsTheOffsetItWasWrittenWith) {
  ZonedTime t = at("2026-05-01T10:00:00+08:00");
  // 10:00 at +08:00 and 02:00 UTC are one instant. Only the `at` members are compared, because the
  // offsets differ.
  EXPECT_EQ(t.at, at("2026-05-01T02:00:00Z").at);
  EXPECT_EQ(t.RFC3339(), "2026-05-01T10:00:00+08:00");
  EXPECT_EQ(t.Clock(), "10:00");
  EXPECT_EQ(at("2026-05-01T23:30:00.5-05:30").RFC3339(), "2026-05-01T23:30:00.5-05:30");
  // In UTC this is already 05:00 on 2 May. The date has to come from the offset's own clock, or
  // minutes of a late meeting would carry the next day.
  EXPECT_EQ(at("2026-05-01T23:30:00-05:30").Date(), "2026-05-01");
  EXPECT_EQ(at("2026-05-01T02:00:00Z").RFC3339(), "2026-05-01T02:00:00Z");
  EXPECT_FALSE(ParseZonedTime("2026-05-01 10:00"));
}

TEST(MemoText, LowerCaseAndTrimAreUnicode) {
  EXPECT_EQ(unicodeLower("We DECIDED Ä Σ 决定"), "we decided ä σ 决定");
  // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, whose encoding is ef bf bd. The
  // literals are split because a hex escape takes in every hex digit after it, and "B" or "b"
  // would be read as part of the escape.
  EXPECT_EQ(unicodeLower("a\xff" "B"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(unicodeLower("RISK ÄÖ"), "risk äö");
  // The ideographic space U+3000 and the no-break space U+00A0 are trimmed like the ASCII blanks,
  // which a byte-wise trim would miss.
  EXPECT_EQ(unicodeTrim("\u3000 \t决定\u00a0\n"), "决定");
  EXPECT_EQ(unicodeTrim(" \u3000 "), "");
}

TEST(SegmentWorkday, GapsBlanksAndNumbering) {
  EXPECT_TRUE(SegmentWorkday({}, Duration()).empty());
  EXPECT_TRUE(SegmentWorkday({seg("2026-05-01T10:00:00Z", " \t"), seg("2026-05-01T10:01:00Z", "\u3000")}, Duration()).empty());

  // The segments are exactly 300 seconds apart. Only a gap above the limit splits, so they stay
  // together under the default that a zero Duration selects.
  auto five = SegmentWorkday({seg("2026-05-01T10:00:00Z", "a"), seg("2026-05-01T10:05:00Z", "b")}, Duration());
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0].Segments.size(), 2u);
  EXPECT_EQ(five[0].EndedAt.RFC3339(), "2026-05-01T10:05:00Z");

  // "b" comes 301 seconds after "a" and opens ep-2. If the blank segment at 10:03 counted, the gap
  // would be only 121 seconds and "b" would join ep-1. Input order is kept: sorted by time, the
  // 10:04 segment would bridge the gap and leave a single episode.
  auto apart = SegmentWorkday({seg("2026-05-01T10:00:00Z", "a"), seg("2026-05-01T10:03:00Z", "  "),
                               seg("2026-05-01T10:05:01Z", "b"), seg("2026-05-01T10:04:00Z", "earlier stays")},
                              Duration());
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].EpisodeID, "ep-1");
  EXPECT_EQ(apart[0].Segments.size(), 1u);
  EXPECT_EQ(apart[1].EpisodeID, "ep-2");
  ASSERT_EQ(apart[1].Segments.size(), 2u);
  // The end is the latest time in the episode, not the time of the last segment added, so the
  // 10:04 segment does not pull it back.
  EXPECT_EQ(apart[1].EndedAt.RFC3339(), "2026-05-01T10:05:01Z");
  // Each call numbers from 1 again; a given gap replaces the default.
  auto wide = SegmentWorkday({seg("2026-05-01T10:00:00Z", "a"), seg("2026-05-01T10:09:00Z", "b")}, Duration::Minutes(10));
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].EpisodeID, "ep-1");
}

TEST(SegmentWorkday, TitlesByNumberOfSpeakersAtTheSegmentsOwnClock) {
  // The title follows the number of distinct, non-empty speakers: none or one gives the memo
  // title, two the one-to-one title, three the meeting title. "A", "B", "A" therefore counts as
  // two.
  struct Case {
    std::vector<std::string> speakers;
    const char* title;
  } cases[] = {
      {{"", ""}, "10:00 个人语音备忘"},
      {{"A", "A"}, "10:00 个人语音备忘"},
      {{"A", "B", "A"}, "10:00 1对1沟通"},
      {{"A", "B", "C"}, "10:00 多人会议"},
  };
  for (const Case& c : cases) {
    std::vector<TranscriptSegment> segs;
    // The segments share one instant, so no gap can split them. The expected 10:00 is the clock at
    // +08:00; in UTC it would read 02:00.
    for (const std::string& s : c.speakers) segs.push_back(seg("2026-05-01T10:00:00+08:00", "x", s));
    auto eps = SegmentWorkday(segs, Duration());
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_EQ(eps[0].Title, c.title);
  }
  auto json = ToJSON(SegmentWorkday({seg("2026-05-01T10:00:00+08:00", "x")}, Duration())[0]);
  EXPECT_TRUE(json["speakers"].is_null());
  EXPECT_EQ(json["started_at"], "2026-05-01T10:00:00+08:00");
}

TEST(ExtractMeetingMinutes, KeywordsInEitherLanguage) {
  // The segments are a minute apart, so index 0 holds the whole conversation. At -02:00 the first
  // one is 01:50 UTC on 2 May, yet the minutes must be dated 1 May.
  WorkEpisode ep = SegmentWorkday({seg("2026-05-01T23:50:00-02:00", "  我们决定下周上线，但有风险  ", "王"),
                                   seg("2026-05-01T23:51:00-02:00", "We DECIDED to ship", "Ann"),
                                   seg("2026-05-01T23:52:00-02:00", "Action: Bob drafts the plan", "Bob"),
                                   seg("2026-05-01T23:53:00-02:00", "我答应周五前给报价", "李"),
                                   seg("2026-05-01T23:54:00-02:00", "RISKY timeline, a Promise kept", "Ann"),
                                   seg("2026-05-01T23:55:00-02:00", "nothing here", "Ann")},
                                  Duration())[0];
  MeetingMinutes m = ExtractMeetingMinutes(ep, {});
  EXPECT_EQ(m.Date, "2026-05-01");
  // Decisions carry the speaker in brackets, and the blanks around the first text are trimmed.
  // That text also names a risk, so it appears in both lists: a segment is not used up by its
  // first match.
  EXPECT_EQ(m.Decisions, (std::vector<std::string>{"[王] 我们决定下周上线，但有风险", "[Ann] We DECIDED to ship"}));
  ASSERT_EQ(m.ActionItems.size(), 2u);
  EXPECT_EQ(m.ActionItems[0].Owner, "Bob");
  EXPECT_EQ(m.ActionItems[0].Task, "Action: Bob drafts the plan");
  EXPECT_EQ(m.ActionItems[1].Task, "我答应周五前给报价");
  EXPECT_EQ(m.Commitments, (std::vector<std::string>{"[李] 我答应周五前给报价", "[Ann] RISKY timeline, a Promise kept"}));
  // Matching ignores case and finds a keyword inside a longer word, so "RISKY" counts as a risk.
  // Unlike decisions and commitments, risks are listed without the speaker.
  EXPECT_EQ(m.OpenRisks, (std::vector<std::string>{"我们决定下周上线，但有风险", "RISKY timeline, a Promise kept"}));
  EXPECT_EQ(m.Summary, ep.Title + "：2 项决策、2 项待办、2 项承诺、2 项风险、0 条腕上重点。");
}

TEST(ExtractMeetingMinutes, HighlightsWithinAMinuteOfABookmark) {
  WorkEpisode ep = SegmentWorkday({seg("2026-05-01T10:00:00+08:00", "first"), seg("2026-05-01T10:02:00+08:00", "second"),
                                   seg("2026-05-01T10:04:00+08:00", "third")},
                                  Duration())[0];
  std::vector<WristBookmark> marks = {{at("2026-05-01T10:01:00+08:00"), ""},      // 60 s after the first
                                      {at("2026-05-01T02:01:00Z"), "same instant"}, // a second one near it
                                      {at("2026-05-01T10:05:01+08:00"), ""}};     // 61 s after the third
  MeetingMinutes m = ExtractMeetingMinutes(ep, marks);
  // 10:01 is 60 s from both the first and the second segment; 10:05:01 reaches none.
  EXPECT_EQ(m.Highlights, (std::vector<std::string>{"★ [10:00] first", "★ [10:02] second"}));
}

TEST(ExtractMeetingMinutes, EmptyMinutesHaveNullListsAndRoundTrip) {
  WorkEpisode ep = SegmentWorkday({seg("2026-05-01T10:00:00+08:00", "hello")}, Duration())[0];
  MeetingMinutes m = ExtractMeetingMinutes(ep, {});
  auto j = ToJSON(m);
  // Comparing the whole text also pins the key order, which a comparison of parsed objects would
  // not notice.
  EXPECT_EQ(j.dump(),
            R"({"episode_id":"ep-1","title":"10:00 个人语音备忘","date":"2026-05-01","decisions":null,"action_items":null,)"
            R"("commitments":null,"open_risks":null,"highlights":null,)"
            R"("summary":"10:00 个人语音备忘：0 项决策、0 项待办、0 项承诺、0 项风险、0 条腕上重点。"})");
  MeetingMinutes back;
  // Parsing into the plain json type sorts the keys, so reading must not depend on their order.
  // The null lists must read as absent, or minutes without items could not be read back.
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(j.dump()), back));
  EXPECT_EQ(back.Summary, m.Summary);
  // A single string is refused where a list is expected; it is not taken as a list of one.
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"decisions":"one"})"), back));
}

TEST(PersonalMemoryACL, GrantsNormalisedScopes) {
  PersonalMemoryACL acl;
  ASSERT_TRUE(acl.Grant(" tembra-memo ", "  Memory:WORK "));
  EXPECT_TRUE(acl.CanRead("tembra-memo", "memory:work"));
  // The scope is normalised on reading as well as on granting, so the two sides need not be
  // spelled alike.
  EXPECT_TRUE(acl.CanRead("tembra-memo", " MEMORY:work"));
  EXPECT_FALSE(acl.CanRead("tembra-memo", "memory:health"));
  EXPECT_FALSE(acl.CanRead("other", "memory:work"));
  // "memo" and "work" lack the "memory:" prefix, and the blank app ID is empty once trimmed. The
  // three cases share one error message.
  for (auto [app, scope] : {std::pair{"app", "memo"}, std::pair{"  ", "memory:work"}, std::pair{"app", "work"}}) {
    auto r = acl.Grant(app, scope);
    ASSERT_FALSE(r) << scope;
    EXPECT_EQ(r.error().message(), "appID and memory:<scope> are required");
  }
}

class Store : public ::testing::Test {
 protected:
  static WorkMemoryStore make() {
    PersonalMemoryACL acl;
    EXPECT_TRUE(acl.Grant("tembra-memo", "memory:work"));
    // The store can be neither copied nor moved, so it has to be built in the return statement,
    // where C++17 constructs it directly in the caller's variable. The access list goes in already
    // filled because the store keeps it const.
    return WorkMemoryStore(*agent::GenerateHybridPQKey(), std::move(acl));
  }
  // The text must not be blank, or there would be no episode at index 0. Numbering restarts in
  // each call, so all minutes made here are "ep-1", and the store has to keep entries with equal
  // episode IDs apart.
  MeetingMinutes minutes(const char* when, std::string text, std::string speaker = "A") {
    auto ep = SegmentWorkday({seg(when, std::move(text), std::move(speaker))}, Duration());
    return ExtractMeetingMinutes(ep[0], {});
  }
};

TEST_F(Store, AudioIsSealedAndPurgedOnceAtItsExpiry) {
  auto key = agent::GenerateHybridPQKey();
  const std::string pub = key->PublicBytes();
  PersonalMemoryACL acl;
  // The test keeps its own copy of the key to open the sealed audio outside the store. The access
  // list is empty: ingesting, purging and listing chunks need no grant, only Query does.
  WorkMemoryStore store(*key, std::move(acl));
  const ZonedTime captured = at("2026-05-01T10:00:00+08:00");
  auto rec = store.IngestAudioChunk("chk-1", "watch", "raw audio", 30, captured);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->AudioExpiresAt.RFC3339(), "2026-05-02T10:00:00+08:00");
  EXPECT_EQ(*key->OpenPQ(rec->SealedAudio, memoAudioAAD("chk-1")), "raw audio");
  // The chunk ID is part of the associated data, so audio sealed for one chunk does not open under
  // the ID of another.
  EXPECT_FALSE(key->OpenPQ(rec->SealedAudio, memoAudioAAD("chk-2")));
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end: 17 bytes of prefix, the zero and 5 bytes of ID make 23.
  EXPECT_EQ(memoAudioAAD("chk-1"), std::string("tembra-memo-audio\0chk-1", 23));

  // The expiry is inclusive: nothing is wiped one nanosecond before 24 hours, one chunk at exactly
  // 24 hours, and none later because wiped audio is not counted again.
  EXPECT_EQ(store.PurgeExpiredRawAudio(captured.at + Duration::Hours(24) - Duration::Nanoseconds(1)), 0);
  EXPECT_EQ(store.PurgeExpiredRawAudio(captured.at + Duration::Hours(24)), 1);
  EXPECT_EQ(store.PurgeExpiredRawAudio(captured.at + Duration::Hours(48)), 0);
  auto chunks = store.Chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].AudioPurged);
  // Expiry removes only the audio and keeps the record. Erased is set by forgetting, which the
  // forget test checks.
  EXPECT_FALSE(chunks[0].Erased);
  EXPECT_TRUE(chunks[0].SealedAudio.empty());
  EXPECT_FALSE(ToJSON(chunks[0]).contains("sealed_audio"));
  EXPECT_EQ(ToJSON(chunks[0])["audio_expires_at"], "2026-05-02T10:00:00+08:00");
}

// Nobody asks for a purge here: the burn alone wipes each chunk's audio when its day is up,
// on a clock the test moves.
TEST_F(Store, ExpiredAudioBurnsOnItsOwn) {
  WorkMemoryStore store = make();
  base::FakeClock clock(at("2026-05-01T10:00:00Z").at);
  const base::Time start = clock.Now();
  // ASSERT_TRUE returns from the lambda only, so a failed ingest marks the test as failed but does
  // not stop it.
  auto ingest = [&](const char* id, base::Time capturedAt) {
    ASSERT_TRUE(store.IngestAudioChunk(id, "watch", "raw audio", 30, ZonedTime{capturedAt, 0}));
  };
  auto purged = [&] {
    std::vector<std::string> ids;
    for (const AudioChunkRecord& c : store.Chunks()) {
      if (c.AudioPurged && c.SealedAudio.empty()) ids.push_back(c.ChunkID);
    }
    return ids;
  };
  using ids = std::vector<std::string>;
  // Captured exactly 24 hours before the start, so it is due in the burn's first pass, before any
  // sleep.
  ingest("day-old", start - Duration::Hours(24));
  ingest("half-hour", start - Duration::Minutes(30));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is copied in by an init-capture because C++17 does not let a lambda capture a
  // structured binding directly. Store and clock are held by reference, so the thread must be
  // joined before they go. A fatal assertion before the join would leave the thread joinable, and
  // its destructor would end the program.
  std::thread burn([&, ctx = ctx] { RunAudioBurn(ctx, store, clock); });
  // Waiting until the burn sleeps on the clock means its pass is over; reading the chunks earlier
  // would race with it.
  clock.AwaitSleepers(1);
  EXPECT_EQ(purged(), ids{"day-old"});  // at start

  // A chunk that comes while the burn waits is burnt in its turn.
  for (int h = 1; h <= 23; h++) {
    clock.Advance(base::kHour);
    clock.AwaitSleepers(1);
    // Added after the burn has gone back to sleep, so only a later wake can find it. Captured at
    // start plus 2 hours, it expires at start plus 26.
    if (h == 2) ingest("later", clock.Now());
    EXPECT_EQ(purged(), ids{"day-old"}) << h << "h";
  }
  // The half-hour chunk's day ends 23h30m after the start, not at the next full hour.
  clock.Advance(Duration::Minutes(30) - Duration::Nanoseconds(1));
  clock.AwaitSleepers(1);
  EXPECT_EQ(purged(), ids{"day-old"});
  clock.Advance(Duration::Nanoseconds(1));
  clock.AwaitSleepers(1);
  EXPECT_EQ(purged(), (ids{"day-old", "half-hour"}));
  // One leap from 23h30m to 26h lands exactly on the expiry of "later".
  clock.Set(start + Duration::Hours(26));
  clock.AwaitSleepers(1);
  EXPECT_EQ(purged(), (ids{"day-old", "half-hour", "later"}));

  // The burn runs until its context ends, so joining before the cancel would wait forever.
  cancel();
  burn.join();
}

TEST_F(Store, QuerySearchesTitleSummaryDecisionsAndCommitmentsOnly) {
  WorkMemoryStore store = make();
  // The word "risk" is searchable here because it stands in a decision. In the next entry it
  // appears only among the open risks, which are not part of the search text.
  ASSERT_TRUE(store.StoreMinutes(minutes("2026-05-01T10:00:00Z", "We decided on the RISK review"), at("2026-05-01T10:00:00Z")));
  ASSERT_TRUE(store.StoreMinutes(minutes("2026-05-01T11:00:00Z", "only a risk here"), at("2026-05-01T11:00:00Z")));
  ASSERT_TRUE(store.StoreMinutes(minutes("2026-05-01T12:00:00Z", "I promise ÄPFEL"), at("2026-05-01T12:00:00Z")));

  auto all = store.Query("tembra-memo", "  ");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Title, "10:00 个人语音备忘");
  EXPECT_EQ((*all)[2].Title, "12:00 个人语音备忘");

  auto risk = store.Query("tembra-memo", " Risk ");
  ASSERT_EQ(risk->size(), 1u);  // a risk alone is not searchable
  EXPECT_EQ(risk->front().Decisions.front(), "[A] We decided on the RISK review");
  EXPECT_EQ(store.Query("tembra-memo", "äpfel")->size(), 1u);
  EXPECT_EQ(store.Query("tembra-memo", "个人语音")->size(), 3u);

  // An app without a grant gets an error, not an empty list, even for the empty query.
  auto denied = store.Query("other", "");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "app \"other\" denied access to memory:work");
}

TEST_F(Store, ForgetErasesTheWindowOnce) {
  WorkMemoryStore store = make();
  const base::Time now = at("2026-05-01T12:00:00Z").at;
  // The window of 10 minutes before 12:00 starts at 11:50:00 UTC. "old" lies one second before it
  // and stays, "edge" is exactly 11:50 UTC and goes, and "later" goes too because the window has
  // no upper end.
  ASSERT_TRUE(store.IngestAudioChunk("old", "watch", "a", 1, at("2026-05-01T11:49:59Z")));
  ASSERT_TRUE(store.IngestAudioChunk("edge", "watch", "b", 1, at("2026-05-01T19:50:00+08:00")));
  ASSERT_TRUE(store.IngestAudioChunk("later", "watch", "c", 1, at("2026-05-01T12:30:00Z")));
  ASSERT_TRUE(store.StoreMinutes(minutes("2026-05-01T11:00:00Z", "kept decided"), at("2026-05-01T11:00:00Z")));
  ASSERT_TRUE(store.StoreMinutes(minutes("2026-05-01T11:55:00Z", "gone decided"), at("2026-05-01T11:55:00Z")));

  EXPECT_EQ(store.ForgetLastMinutes(10, now), std::make_pair(2, 1));
  EXPECT_EQ(store.ForgetLastMinutes(10, now), std::make_pair(0, 0));
  // Forgotten chunks keep their place in the list and are only marked and emptied, so the indexes
  // still follow arrival order.
  auto chunks = store.Chunks();
  EXPECT_FALSE(chunks[0].Erased);
  EXPECT_FALSE(chunks[0].SealedAudio.empty());
  EXPECT_TRUE(chunks[1].Erased && chunks[1].AudioPurged && chunks[1].SealedAudio.empty());
  EXPECT_TRUE(chunks[2].Erased);
  auto left = store.Query("tembra-memo", "decided");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Decisions.front(), "[A] kept decided");
  // An erased chunk is not counted again by the purge.
  EXPECT_EQ(store.PurgeExpiredRawAudio(now + Duration::Hours(48)), 1);
  // A span too long for a duration forgets everything instead of wrapping round.
  EXPECT_EQ(store.ForgetLastMinutes(INT64_MAX, now), std::make_pair(1, 1));
  // The last call counted "old", although the purge had already wiped its audio, and the 11:00
  // minutes. With nothing left, a granted app gets an empty list and no error.
  EXPECT_EQ(store.Query("tembra-memo", "")->size(), 0u);
}

}  // namespace
}  // namespace client
