/*
 * Checks by tables of sample values which addresses load in the window, which go to the system and
 * which nowhere, and what path a download is saved under. The functions get plain input: the
 * core's origin as an optional string, and the existing files as a callback over a set, so no
 * window, running core or real folder is needed. One loop runs through each table, and the address
 * or name is printed with a failure to tell the rows apart.
 */
#include "desktop/app/navigation.h"

#include <set>

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(IsInternalUrl, OwnPagesLocalSchemesAndTheCoreOriginOnly) {
  const std::optional<std::string> core = "http://127.0.0.1:18650";
  struct Case {
    std::string_view url;
    bool withCore, withoutCore;
  };
  // Scheme, host and port must all match the core's origin: https, localhost and port 18651 each
  // differ in one of them. Hosts are compared as text, so localhost is not taken for 127.0.0.1.
  // The blob address passes even without a core because its scheme alone decides.
  const Case cases[] = {
      {"tembra://app/index.html", true, true},
      {"about:blank", true, true},
      {"data:text/plain,hi", true, true},
      {"blob:http://127.0.0.1:18650/6f1c", true, true},
      {"http://127.0.0.1:18650/", true, false},
      {"http://127.0.0.1:18650/chat/42?x=1#y", true, false},
      {"HTTP://127.0.0.1:18650/upper", true, false},
      {"http://localhost:18650/", false, false},
      {"http://127.0.0.1:18651/", false, false},
      {"https://127.0.0.1:18650/", false, false},
      {"https://example.com/", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInternalUrl(c.url, core), c.withCore) << c.url;
    EXPECT_EQ(IsInternalUrl(c.url, std::nullopt), c.withoutCore) << c.url;
  }
  // The default port is no part of an origin.
  EXPECT_TRUE(IsInternalUrl("http://127.0.0.1/x", std::optional<std::string>("http://127.0.0.1")));
  // Parsing drops port 80 for http, so this address has the same origin as the one above.
  EXPECT_TRUE(IsInternalUrl("http://127.0.0.1:80/x", std::optional<std::string>("http://127.0.0.1")));
}

TEST(RouteUrl, WebMailAndPhoneGoToTheSystemAndNothingElse) {
  const std::optional<std::string> core = "http://127.0.0.1:18650";
  struct Case {
    std::string_view url;
    Route want;
  };
  // localhost and port 18651 are not the core's pages, but they are still http and so go to the
  // system, not nowhere. The upper-case MAILTO row holds the scheme check to ignoring case.
  const Case cases[] = {
      {"http://127.0.0.1:18650/chat", Route::kWindow},
      {"tembra://app/index.html", Route::kWindow},
      {"blob:http://127.0.0.1:18650/6f1c", Route::kWindow},
      {"https://example.com/", Route::kSystem},
      {"http://localhost:18650/", Route::kSystem},
      {"http://127.0.0.1:18651/", Route::kSystem},
      {"MAILTO:a@example.com", Route::kSystem},
      {"tel:+4912345", Route::kSystem},
      {"file:///etc/passwd", Route::kNowhere},
      {"smb://host/share", Route::kNowhere},
      {"ssh://host", Route::kNowhere},
      {"steam://run/1", Route::kNowhere},
      {"javascript:alert(1)", Route::kNowhere},
      {"not a url", Route::kNowhere},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteUrl(c.url, core), c.want) << c.url;
}

TEST(ParseCorePage, OneTrailingSlashAndTheOriginWithout) {
  auto p = ParseCorePage("http://127.0.0.1:18650");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "http://127.0.0.1:18650/");
  EXPECT_EQ(p->origin, "http://127.0.0.1:18650");
  // A path is kept in the address to load and gains the slash, while the origin ends at the port.
  auto nav = ParseCorePage("http://127.0.0.1:18651/nav");
  ASSERT_TRUE(nav);
  EXPECT_EQ(nav->url, "http://127.0.0.1:18651/nav/");
  EXPECT_EQ(nav->origin, "http://127.0.0.1:18651");
  // A missing scheme, an empty host and a port that is not digits each make the parse fail.
  EXPECT_FALSE(ParseCorePage("not a url"));
  EXPECT_FALSE(ParseCorePage("http://:99"));
  EXPECT_FALSE(ParseCorePage("http://127.0.0.1:port"));
}

TEST(Downloads, NamesNeverTakeAnExistingFile) {
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::optional<std::string> want;
  };
  // The number goes in front of the last dot's extension, so "archive.tar.gz" becomes "archive.tar
  // (1).gz". A dot at the very start begins no extension: ".env" becomes ".env (1)".
  const Case cases[] = {
      {"report.pdf", {}, "/d/report.pdf"},
      {"report.pdf", {"/d/report.pdf"}, "/d/report (1).pdf"},
      {"report.pdf", {"/d/report.pdf", "/d/report (1).pdf"}, "/d/report (2).pdf"},
      {"archive.tar.gz", {"/d/archive.tar.gz"}, "/d/archive.tar (1).gz"},
      {".env", {"/d/.env"}, "/d/.env (1)"},
      {"README", {"/d/README"}, "/d/README (1)"},
      {"download", {"/d/download"}, "/d/download (1)"},
  };
  for (const auto& c : cases) {
    // The callback is asked about whole paths, so the taken sets hold "/d/..." and not bare names.
    auto got = DownloadDestination("/d", c.name, [&](const std::string& p) { return c.taken.count(p) > 0; });
    EXPECT_EQ(got, c.want) << c.name;
  }
  // All 999 numbered names taken: refused rather than written over the plain name.
  EXPECT_EQ(DownloadDestination("/d", "a.txt", [](const std::string&) { return true; }), std::nullopt);
}

// A proposal that ends in a slash has no last part, and ".." would name a folder, so both fall
// back to "download".
TEST(Downloads, TheNameIsTheLastPartOfTheProposal) {
  EXPECT_EQ(DownloadName("photo.png"), "photo.png");
  EXPECT_EQ(DownloadName("/home/u/Downloads/photo.png"), "photo.png");
  EXPECT_EQ(DownloadName(""), "download");
  EXPECT_EQ(DownloadName("/home/u/"), "download");
  EXPECT_EQ(DownloadName(".."), "download");
}

}  // namespace
}  // namespace desktop
