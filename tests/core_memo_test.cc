// The work-memory routes against a running `tembramesh-core`: ingest, timeline, search per
// app, forget and purge, and that the memory lives in the process only.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/time.h"
#include "tests/core_support.h"

namespace {

using coretest::Core;
using nlohmann::json;

using MemoAnswer = coretest::PageAnswer;
using MemoPage = coretest::PageSession;

// A desktop-mode core, healthy, with the page's session.
MemoPage startMemoCore(Core& core, int port) {
  MemoPage page{port, coretest::desktopSession(core, port)};
  EXPECT_FALSE(page.cookie.empty());
  return page;
}

std::vector<std::string> memoCoreArgs(const std::string& data, int port) {
  return {"-desktop", "-data", data, "-listen", "127.0.0.1:" + std::to_string(port)};
}

const std::vector<std::string> kMemoCoreEnv = {"TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off"};

// Every file below `dir` holding `needle` in its name or its bytes.
std::vector<std::string> memoFilesWith(const std::string& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    auto bytes = base::fs::ReadFile(e.path().string());
    if (e.path().filename().string().find(needle) != std::string::npos ||
        (bytes && bytes->find(needle) != std::string::npos)) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

TEST(CoreMemo, MinutesAreKeptSearchedAndForgottenInTheProcessOnly) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  ASSERT_TRUE(base::fs::MkdirAll(d));
  const int port = standin::FreePort();
  auto core = std::make_unique<Core>(home, memoCoreArgs(d, port), 0, kMemoCoreEnv);
  ASSERT_TRUE(core->proc);
  MemoPage page = startMemoCore(*core, port);

  // Two episodes: 10:09 lies more than 5 minutes after 10:03; the blank segment counts not.
  MemoAnswer a = page.post("/api/memo/ingest",
                       {{"duration_sec", 30},
                        {"segments", json::array({{{"speaker", "A"}, {"text", "We decided the tabletop risk review"}, {"at", "2026-05-01T10:00:00+08:00"}},
                                                  {{"speaker", "B"}, {"text", "risk: the vendor slips"}, {"at", "2026-05-01T10:03:00+08:00"}},
                                                  {{"speaker", "B"}, {"text", "   "}, {"at", "2026-05-01T10:05:00+08:00"}},
                                                  {{"speaker", "A"}, {"text", "lunch plans"}, {"at", "2026-05-01T10:09:00+08:00"}}})},
                        {"bookmarks", json::array({{{"at", "2026-05-01T10:09:30+08:00"}}})}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const std::string chunk = a.body.value("chunk_id", "");
  ASSERT_TRUE(chunk.starts_with("chk-")) << chunk;
  EXPECT_EQ(a.body["pqc_encrypted"], true);
  EXPECT_EQ(a.body["episodes_created"], 2);
  // The chunk ID is the capture time to the second, and the audio expires a day later.
  auto expires = base::ParseRFC3339(a.body.value("audio_expires_at", ""));
  ASSERT_TRUE(expires) << a.body.dump();
  auto c = (*expires - base::Duration::Hours(24)).UTC();
  EXPECT_EQ(chunk, fmt::format("chk-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                               c.second));
  ASSERT_EQ(a.body["minutes"].size(), 2u);
  EXPECT_EQ(a.body["minutes"][0]["title"], "10:00 1对1沟通");
  EXPECT_EQ(a.body["minutes"][0]["date"], "2026-05-01");
  EXPECT_EQ(a.body["minutes"][1]["highlights"], json::array({"★ [10:09] lunch plans"}));

  MemoAnswer none = page.post("/api/memo/ingest", {{"chunk_id", "c-2"}, {"device_source", "phone"}});
  ASSERT_EQ(none.status, 200) << none.body.dump();
  EXPECT_EQ(none.body["chunk_id"], "c-2");
  EXPECT_EQ(none.body["episodes_created"], 0);

  MemoAnswer risk = page.get("/api/memo/query?q=%20Risk%20");
  ASSERT_EQ(risk.status, 200) << risk.body.dump();
  EXPECT_EQ(risk.body["query"], "Risk");
  // The risk alone is not searched; the decision that names it is.
  ASSERT_EQ(risk.body["items"].size(), 1u);
  EXPECT_EQ(risk.body["items"][0], a.body["minutes"][0]);
  MemoAnswer timeline = page.get("/api/memo/timeline");
  ASSERT_EQ(timeline.status, 200);
  EXPECT_EQ(timeline.body["pqc_cipher"], "Hybrid X25519 + ML-KEM-768 -> AES-256-GCM");
  EXPECT_EQ(timeline.body["audio_ttl"], "24h auto-burn");
  EXPECT_EQ(timeline.body["items"], a.body["minutes"]);
  EXPECT_EQ(page.get("/api/memo/query?app=tembra-spaces").body["items"], timeline.body["items"]);
  MemoAnswer other = page.get("/api/memo/query?app=other&q=x");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body["error"]["message"], "app \"other\" denied access to memory:work");

  // Nothing of the work memory reaches the data folder.
  EXPECT_EQ(memoFilesWith(d, "memo"), std::vector<std::string>());
  EXPECT_EQ(memoFilesWith(d, chunk), std::vector<std::string>());
  EXPECT_EQ(memoFilesWith(d, "tabletop"), std::vector<std::string>());

  // A segment without a time is captured now, so forgetting reaches it and both chunks, but
  // not the minutes of 2026.
  MemoAnswer now = page.post("/api/memo/ingest", {{"segments", json::array({{{"text", "we decided to forget this"}}})}});
  ASSERT_EQ(now.status, 200) << now.body.dump();
  ASSERT_EQ(now.body["episodes_created"], 1);
  EXPECT_EQ(page.get("/api/memo/timeline").body["items"].size(), 3u);
  MemoAnswer forget = page.post("/api/memo/forget", {{"minutes", 0}});
  ASSERT_EQ(forget.status, 200) << forget.body.dump();
  EXPECT_EQ(forget.body, json({{"ok", true}, {"minutes", 10}, {"erased_chunks", 3}, {"erased_memories", 1}}));
  EXPECT_EQ(page.get("/api/memo/timeline").body["items"], a.body["minutes"]);
  MemoAnswer purge = page.post("/api/memo/purge-audio", nullptr);
  EXPECT_EQ(purge.body, json({{"ok", true}, {"purged_chunks", 0}}));

  // The body limit covers the audio.
  MemoAnswer big = page.post("/api/memo/ingest", {{"raw_audio_b64", std::string(65 * 1024, 'A')}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body["error"]["message"], "请求的内容读不懂（格式不对或太长）");
  MemoAnswer bad = page.post("/api/memo/forget", {{"minutes", "ten"}});
  EXPECT_EQ(bad.status, 400);

  // A restart forgets everything.
  core->proc->CloseInput();
  EXPECT_EQ(core->proc->Wait().code, 0);
  core = std::make_unique<Core>(home, memoCoreArgs(d, port), 0, kMemoCoreEnv);
  ASSERT_TRUE(core->proc);
  page = startMemoCore(*core, port);
  MemoAnswer after = page.get("/api/memo/timeline");
  ASSERT_EQ(after.status, 200);
  EXPECT_TRUE(after.body["items"].empty()) << after.body.dump();
  core->proc->CloseInput();
  EXPECT_EQ(core->proc->Wait().code, 0);
}

}  // namespace
