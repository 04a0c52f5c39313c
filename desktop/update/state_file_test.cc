/*
 * Pins down what the update record looks like on disk and how it reads back. Each test works in
 * its own temporary folder and goes through the real functions. Together they cover the exact
 * bytes written, the texts that must read as the empty record, and the members that
 * MarkUpdatePending has to carry over.
 */
#include "desktop/update/state_file.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace desktop {
namespace {

TEST(StateFile, WrittenInFullAndReadBack) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("cores/update-state.json");
  // 4294967295 is UINT32_MAX, the largest count the member holds, so the same value also exercises
  // CountStart's refusal to wrap to 0.
  ShellUpdateState s{.pendingVersion = "1.2.0", .attempts = 4294967295u, .badVersions = {"1.1.0"},
                     .startedAt = "2026-12-01T10:00:00Z"};
  ASSERT_TRUE(WriteUpdateState(path, s));
  EXPECT_EQ(*base::fs::ReadFile(path),
            "{\n  \"pending_version\": \"1.2.0\",\n  \"previous_version\": \"\",\n  \"attempts\": 4294967295,\n"
            "  \"bad_versions\": [\n    \"1.1.0\"\n  ],\n  \"started_at\": \"2026-12-01T10:00:00Z\"\n}")
      << "every member but an empty install_id, no final line feed";
  EXPECT_FALSE(base::fs::Exists(tmp.Path("cores/update-state.json.tmp")));
  ShellUpdateState back = ReadUpdateState(path);
  EXPECT_EQ(back.pendingVersion, "1.2.0");
  EXPECT_EQ(back.attempts, 4294967295u);
  EXPECT_EQ(back.badVersions, std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(back.startedAt, "2026-12-01T10:00:00Z") << "kept as read";
  EXPECT_EQ(CountStart(back.attempts), 4294967295u) << "saturates";

  s.installId = "abc";
  s.badVersions.clear();
  ASSERT_TRUE(WriteUpdateState(path, s));
  // An empty list must still be written, as [] on one line, unlike the indented form that a list
  // with entries takes.
  EXPECT_NE(base::fs::ReadFile(path)->find("\"bad_versions\": [],\n"), std::string::npos);
  EXPECT_EQ(ReadUpdateState(path).installId, "abc");
}

TEST(StateFile, WhatDoesNotReadIsTheEmptyRecord) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("update-state.json");
  // Most of these texts carry a good pending_version beside the bad part, so a reader that kept
  // the members it understood would fail here. 4294967296 is one more than uint32_t holds.
  for (const char* text : {R"({"pending_version":"1.2.0","pending_version":"1.3.0"})",
                           R"({"pending_version":"1.2.0","attempts":4294967296})",
                           R"({"pending_version":"1.2.0","attempts":-1})", R"({"pending_version":"1.2.0","bad_versions":[1]})",
                           R"({"pending_version":7})", "[]", "{"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(path, text));
    ShellUpdateState s = ReadUpdateState(path);
    EXPECT_TRUE(s.pendingVersion.empty() && s.attempts == 0) << text;
  }
  // The core's own form: empty members left out, a final line feed, unknown members.
  ASSERT_TRUE(base::fs::WriteAtomic(path, "{\n  \"pending_version\": \"2.0.0\",\n  \"x\": {\"y\": 1},\n  \"started_at\": null\n}\n"));
  ShellUpdateState s = ReadUpdateState(path);
  EXPECT_EQ(s.pendingVersion, "2.0.0");
  EXPECT_EQ(s.startedAt, "");
  EXPECT_TRUE(ReadUpdateState(tmp.Path("missing.json")).pendingVersion.empty());
}

TEST(StateFile, MarkPendingKeepsBadVersionsAndId) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(WriteUpdateState(tmp.Path("update-state.json"),
                               {.pendingVersion = "0.4.30", .attempts = 2, .badVersions = {"0.4.29"}, .installId = "id"}));
  // The older record has 2 attempts for 0.4.30; the new version must start again from 0, while the
  // bad list and the id stay.
  MarkUpdatePending(tmp.path(), "0.4.31", "0.4.32", 1'797'000'000);
  ShellUpdateState s = ReadUpdateState(tmp.Path("update-state.json"));
  EXPECT_EQ(s.pendingVersion, "0.4.32");
  EXPECT_EQ(s.previousVersion, "0.4.31");
  EXPECT_EQ(s.attempts, 0u);
  EXPECT_EQ(s.startedAt, "1797000000");
  EXPECT_EQ(s.badVersions, std::vector<std::string>{"0.4.29"});
  EXPECT_EQ(s.installId, "id");
  EXPECT_TRUE(base::fs::Exists(tmp.Path("update-state.json.lock"))) << "the core's lock was taken";
}

}  // namespace
}  // namespace desktop
