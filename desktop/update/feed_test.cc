/*
 * Exercises the feed decisions mostly through tables of inputs and expected results, with
 * temporary directories wherever a function reads or writes files. The rows concentrate on
 * precedence, on malformed input that must fall back or be refused, and on values at the edges of
 * a range. No network is involved: addresses are only parsed and compared. Failure messages carry
 * the row's index or input, so a broken row can be found without a debugger.
 */
#include "desktop/update/feed.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace desktop {
namespace {

TEST(Feed, ChannelAndFeedsByOptionVariableAndFile) {
  base::fs::TempDir tmp;
  // One site ends in a slash and the other does not; the expected addresses show that both join to
  // the path with a single slash.
  const std::vector<std::string> sites = {"https://one.test", "https://two.test/"};
  struct Case {
    std::optional<std::string> url, channel, file;
    std::vector<std::string> feeds;
  } cases[] = {
      {std::nullopt, "Canary", std::nullopt, {"https://one.test/client/app/canary.json", "https://two.test/client/app/canary.json"}},
      {std::nullopt, " canary", std::nullopt, {"https://one.test/client/app/latest.json", "https://two.test/client/app/latest.json"}},
      {std::nullopt, std::nullopt, " CANARY \n", {"https://one.test/client/app/canary.json", "https://two.test/client/app/canary.json"}},
      {std::nullopt, "stable", " CANARY \n", {"https://one.test/client/app/latest.json", "https://two.test/client/app/latest.json"}},
      {std::nullopt, std::nullopt, std::nullopt, {"https://one.test/client/app/latest.json", "https://two.test/client/app/latest.json"}},
      {"https://feed.test/x.json", "canary", std::nullopt, {"https://feed.test/x.json"}},
      // Not an address: the channel decides, without a word.
      {"not a url", "canary", std::nullopt, {"https://one.test/client/app/canary.json", "https://two.test/client/app/canary.json"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Each row gets its own directory, so an "update-channel" file written for one row cannot
    // decide the channel of the next.
    std::string dir = tmp.Path("d" + std::to_string(n++));
    ASSERT_TRUE(base::fs::MkdirAll(dir));
    // Rows without file content leave the file absent, which is a different path through
    // ChooseChannel from a file that says something else.
    if (c.file) {
      ASSERT_TRUE(base::fs::WriteAtomic(dir + "/update-channel", *c.file));
    }
    EXPECT_EQ(ChooseFeeds({.url = c.url, .channel = c.channel, .dataDir = dir, .sites = sites}), c.feeds);
  }
  // With no data directory there is no file to consult, so the choice ends at stable before any
  // read.
  EXPECT_EQ(ChooseChannel({.dataDir = std::nullopt}), "stable");
}

// The refused rows cover plain http to an outside host, a host name that merely begins with a
// loopback address, another scheme, and text with no scheme. The bracketed IPv6 row passes only if
// the host is compared without its brackets and port.
TEST(Feed, OnlyHttpsOrLoopbackAddressesCarryUpdates) {
  for (auto [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://feed.test/a", true},
                                                                   {"http://127.0.0.1:9/a", true},
                                                                   {"http://localhost:9/a", true},
                                                                   {"http://[::1]:9/a", true},
                                                                   {"http://feed.test/a", false},
                                                                   {"http://127.0.0.1.evil.test/a", false},
                                                                   {"ftp://feed.test/a", false},
                                                                   {"feed.test/a", false}})
    EXPECT_EQ(SafeUpdateAddress(url), ok) << url;
}

// The document has no plain "linux-x86_64" key, so the installer must be found through the
// suffixed one, past an entry for another platform.
TEST(Feed, TheDocumentOffersThisComputersInstaller) {
  auto r = ParseFeedDocument(
      R"({"version":"0.5.0","notes":"n","platforms":{"windows-x86_64":{"url":"w","signature":"s"},"linux-x86_64-appimage":{"url":"https://a/i","signature":"sig"}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "0.5.0");
  EXPECT_EQ(r->url, "https://a/i");
  EXPECT_EQ(r->signature, "sig");
  EXPECT_EQ(r->notes, "n");
  // In order, these lack a version, an entry for this platform and a signature; the last two are
  // an array and a truncated object, which stop at the parse.
  for (const char* bad : {R"({"platforms":{}})", R"({"version":"1","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                          R"({"version":"1","platforms":{"linux-x86_64":{"url":"u"}}})", "[]", "{"})
    EXPECT_FALSE(ParseFeedDocument(bad)) << bad;
}

TEST(Feed, InstallIdIsKeptTrimmedOrMadeAnew) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("install-id"), "  abc \n"));
  EXPECT_EQ(LoadInstallId(tmp.path(), 1), "abc");
  // An empty file and one of pure white space must both count as holding no id, and be replaced.
  for (const char* content : {"", " \n\t "}) {
    ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("install-id"), content));
    std::string id = LoadInstallId(tmp.path(), 1'800'000'000'000'000'000);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(*base::fs::ReadFile(tmp.Path("install-id")), id) << "written without a line end";
    // The time differs from the first call's, so a freshly hashed id would differ too; equality
    // shows that the id came from the file.
    EXPECT_EQ(LoadInstallId(tmp.path(), 5), id) << "and kept";
  }
  // A folder that cannot be made still gives an id, every time a new one.
  EXPECT_EQ(LoadInstallId("/proc/no/such", 7).size(), 32u);
}

// The rows cover a base with and without its final slash, a mirror that resolves to the download
// address itself, entries that are not strings or are blank, and two spellings of one base that
// must collapse into one candidate. A download address without a file name, or "mirrors" as a bare
// string, yields an empty list.
TEST(Feed, MirrorCandidates) {
  const std::string url = "https://dl.test/rel/installer.run";
  struct Case {
    std::string download, mirrors;
    std::vector<std::string> want;
  } cases[] = {
      {url, R"(["https://m1.test/base"])", {"https://m1.test/base/installer.run"}},
      {url, R"(["https://m1.test/base/"])", {"https://m1.test/base/installer.run"}},
      {url, R"(["https://dl.test/rel", "https://m1.test/"])", {"https://m1.test/installer.run"}},
      {url, R"([5, null, "  ", " https://m2.test/x ", "https://m2.test/x/"])", {"https://m2.test/x/installer.run"}},
      {url, R"(["not a url", "https://m3.test"])", {"https://m3.test/installer.run"}},
      {"https://dl.test/rel/", R"(["https://m1.test/base"])", {}},
      {url, R"("https://m1.test")", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MirrorCandidates(c.download, R"({"mirrors":)" + c.mirrors + "}"), c.want) << c.mirrors;
}

// Values of the wrong kind read as 100, meaning everybody, whereas an explicit 0 stays 0 and stops
// the rollout. A value above 100 is kept as it is, because RolloutAccepts treats it like 100.
TEST(Feed, RolloutPercentAndBuckets) {
  struct Case {
    std::string member;
    int64_t pct;
  } cases[] = {{R"("rollout_pct":0)", 0},     {R"("rollout_pct":100)", 100}, {R"("rollout_pct":150)", 150},
               {R"("x":1)", 100},             {R"("rollout_pct":-1)", 100},  {R"("rollout_pct":1.5)", 100},
               {R"("rollout_pct":"50")", 100}, {R"("rollout_pct":1)", 1}};
  for (const auto& c : cases) EXPECT_EQ(ReadRolloutPct("{" + c.member + "}"), c.pct) << c.member;
  for (int bucket : {0, 1, 49, 99}) {
    EXPECT_FALSE(RolloutAccepts(0, bucket));
    EXPECT_TRUE(RolloutAccepts(100, bucket));
    EXPECT_TRUE(RolloutAccepts(150, bucket));
    // Buckets start at 0, so one percent admits bucket 0 alone; bucket 1 is already outside.
    EXPECT_EQ(RolloutAccepts(1, bucket), bucket == 0);
    EXPECT_EQ(RolloutAccepts(50, bucket), bucket < 50);
  }
}

// Zero is a valid timeout and must not be mistaken for a missing one. Signs other than a leading
// plus, units and spaces all give the default. The last two rows stand on either side of the
// 64-bit limit.
TEST(Feed, DrainTimeout) {
  struct Case {
    const char* value;
    uint64_t seconds;
  } cases[] = {{"+30", 30}, {"30", 30},   {"0", 0},       {"-5", 1800}, {"30s", 1800}, {" 30", 1800},
               {"", 1800},  {"+", 1800},  {"-", 1800},    {nullptr, 1800},
               {"18446744073709551615", UINT64_MAX},      {"18446744073709551616", 1800}};
  for (const auto& c : cases) EXPECT_EQ(DrainTimeoutSeconds(c.value), c.seconds) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace desktop
