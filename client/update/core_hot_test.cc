/*
 * Runs the core's hot updater against a local TLS file server and checks what it finds, what it
 * writes to disk and what it tells the desktop program. HotFeed holds the server, the signing key,
 * a temporary directory and the updater; a test offers a signed release, calls Check to read the
 * manifest, then Stage to fetch the files of what Check found. Run does both by itself on a fake
 * clock. Staged versions live in directories of their own below cores, next to active.json and
 * update-state.json.
 */
#include "client/update/core_hot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "client/update/desktop_link.h"
#include "client/update/update_state.h"
#include "testing/fileserver/release_feed.h"
#include "testing/fileserver/test_files.h"

namespace client {
namespace {

using nlohmann::json;

// A hot updater of a 0.1.0 core and its feed: a stable manifest on an HTTPS stand-in under
// a fresh authority.
struct HotFeed {
  standin::FileServer srv{{.tls = true}};
  standin::ReleaseKey key;
  base::fs::TempDir dir;
  // The updater gets this directory, and cores() spells out the same place: cores("0.2.0") is
  // D/cores/0.2.0.
  std::string data = dir.Path("D");
  std::string program = standin::patterned(70 * 1024, 3);
  std::shared_ptr<CoreHotUpdater> u;

  // The ASSERT macros return from the function they stand in and so cannot be used in a
  // constructor; make() holds them instead. A failure there ends make() only, and the test body
  // still runs.
  HotFeed() { make(); }
  void make() {
    u = NewCoreHotUpdater("", key.publicText(), "0.1.0", data, {srv.url("/file")});
    ASSERT_TRUE(u);
    // The updater and its fetch member have a Client each. The server's certificate comes from a
    // fresh authority, so both clients have to be replaced by ones that trust it.
    u->Client = standin::trustingClient(srv);
    u->fetch.Client = standin::trustingClient(srv);
  }
  standin::Release release(std::string version = "0.2.0") {
    return {.version = version, .files = {{"tembramesh-core", program}, {"garnock", "node program"}}};
  }
  // Offering again on the same path puts the new release in place of the earlier one.
  void offer(const standin::Release& rel, const std::string& path = "client/core/latest.json") {
    standin::serveRelease(srv, path, rel, key, "core-" + rel.version);
  }
  std::string cores(std::string_view name = "") const { return dir.Path("D/cores/" + std::string(name)); }
  // The directory iterator throws when cores does not exist, so call this only after a Stage that
  // has created it.
  bool anyStaging() const {
    for (const auto& e : std::filesystem::directory_iterator(cores())) {
      if (e.path().filename().string().starts_with(".staging-")) return true;
    }
    return false;
  }
};

// Reads byte by byte, so that nothing behind the line feed is taken from the pipe and lost to the
// next call. It blocks until a whole line or the end of the input has come.
std::string readLine(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// A file that is not there gives 0, which fails a comparison with 0755 like a wrong mode does.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(CoreHotUpdate, ARunPassStagesTheNewCoreAndTellsTheDesktopProgram) {
  HotFeed f;
  f.offer(f.release());
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // Only the sending half of the link is used: Read is not called, so no reader task runs.
  auto link = NewDesktopLink(pipeFds[1], NewDrainTracker());
  f.u->OnCoreUpdated = [link](const std::string& v) { link->CoreUpdated(v); };
  base::FakeClock clock;
  f.u->Clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { f.u->Run(ctx, base::kHour * 2); });
  // Run has to be asleep on the fake clock before the clock moves; otherwise it could begin its
  // wait after the advance and sleep on.
  clock.AwaitSleepers(1);
  EXPECT_FALSE(base::fs::Exists(f.cores())) << "nothing before the first 30 seconds";
  clock.Advance(base::kSecond * 30);
  EXPECT_EQ(readLine(pipeFds[0]), "core-updated 0.2.0");
  clock.AwaitSleepers(1);  // back to waiting for the next pass
  // Cancelled only now that the pass is over, so the files checked below are the result of a
  // complete pass.
  cancel();
  run.join();

  const std::string core = f.cores("0.2.0/tembramesh-core");
  EXPECT_EQ(base::fs::ReadFile(core).value_or(""), f.program);
  EXPECT_EQ(modeOf(core), 0755u);
  EXPECT_EQ(modeOf(f.cores("0.2.0/garnock")), 0755u);
  const std::string digest = standin::digestOf(f.program);
  EXPECT_EQ(base::fs::ReadFile(f.cores("0.2.0/tembramesh-core.sha256")).value_or(""), digest);
  // Compared byte for byte: the order of the keys, the indentation and the final line feed are all
  // part of what is expected.
  EXPECT_EQ(base::fs::ReadFile(f.cores("active.json")).value_or(""),
            "{\n  \"version\": \"0.2.0\",\n  \"sha256\": \"" + digest + "\"\n}\n");
  const json state = json::parse(*base::fs::ReadFile(f.cores("update-state.json")));
  EXPECT_EQ(state["pending_version"], "0.2.0");
  EXPECT_EQ(state["previous_version"], "0.1.0");
  // The key has to be absent; a stored zero would fail here.
  EXPECT_FALSE(state.contains("attempts"));
  EXPECT_FALSE(f.anyStaging());

  // Staged once: a second staging of the same version asks for nothing.
  const size_t asked = f.srv.requests().size();
  auto again = f.u->Stage(base::Background());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, f.cores("0.2.0"));
  EXPECT_EQ(f.srv.requests().size(), asked);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(CoreHotUpdate, WhatAChecksFindsWorthTaking) {
  struct Case {
    std::string what;
    std::function<void(HotFeed&, standin::Release&)> prepare;
    std::string available;
  } cases[] = {
      {"a newer release for everybody", [](HotFeed&, standin::Release&) {}, "0.2.0"},
      {"the running version", [](HotFeed&, standin::Release& r) { r.version = "0.1.0"; }, ""},
      {"a bad version, whatever its rollout",
       [](HotFeed& f, standin::Release& r) {
         // With a full rollout, only the list of bad versions can be the reason for the refusal.
         r.rolloutPct = 100;
         // The state is saved after the updater was made and has checked once, so the second Check
         // must go by the file as it is now. A failing ASSERT leaves this lambda only, not the
         // case.
         ASSERT_TRUE(SaveUpdateState(CoreStatePath(f.data), UpdateState{.BadVersions = {"0.2.0"}}));
       },
       ""},
      {"a rollout of 0 percent", [](HotFeed&, standin::Release& r) { r.rolloutPct = 0; }, ""},
      {"a rollout of 100 percent", [](HotFeed&, standin::Release& r) { r.rolloutPct = 100; }, "0.2.0"},
      {"no files of this build", [](HotFeed&, standin::Release& r) { r.buildKey = "windows/amd64"; }, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    HotFeed f;
    // What an earlier check found is replaced by each answer.
    f.offer(f.release("0.1.5"));
    ASSERT_TRUE(f.u->Check(base::Background()));
    ASSERT_EQ(f.u->Available(), "0.1.5");
    standin::Release r = f.release();
    c.prepare(f, r);
    f.offer(r);
    auto ok = f.u->Check(base::Background());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(f.u->Available(), c.available);
    // A release that Check passes over must be out of Stage's reach too, and the failed Stage must
    // not write active.json.
    if (c.available.empty()) {
      auto staged = f.u->Stage(base::Background());
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().message(), "no newer core release");
      EXPECT_FALSE(base::fs::Exists(f.cores("active.json")));
    }
  }
}

// The three cases with a forbidden name also contain a tembramesh-core, so the name alone is what
// refuses them. In the last one the good file comes first, and it must not be left behind either.
TEST(CoreHotUpdate, AReleaseThatCannotBeStagedLeavesNothingBehind) {
  struct Case {
    std::vector<standin::ReleaseFileSpec> files;
    std::string err;
  } cases[] = {
      {{{"garnock", "node"}}, "core release 0.2.0 missing tembramesh-core"},
      {{{"a/b", "x"}, {"tembramesh-core", "p"}}, "core release file name \"a/b\" is not allowed"},
      {{{"c:d", "x"}, {"tembramesh-core", "p"}}, "core release file name \"c:d\" is not allowed"},
      {{{"tembramesh-core", "p"}, {"..", "x"}}, "core release file name \"..\" is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    HotFeed f;
    f.offer({.version = "0.2.0", .files = c.files});
    // Check accepts these releases: missing files and forbidden names are found by Stage.
    ASSERT_TRUE(f.u->Check(base::Background()));
    auto staged = f.u->Stage(base::Background());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), c.err);
    EXPECT_FALSE(base::fs::Exists(f.cores("0.2.0")));
    EXPECT_FALSE(f.anyStaging());
    EXPECT_FALSE(base::fs::Exists(f.cores("active.json")));
    // The server's own log shows that a forbidden name was refused before it was asked for, not
    // after a download.
    for (const auto& seen : f.srv.requests()) {
      EXPECT_FALSE(seen.path.ends_with("/a/b") || seen.path.ends_with("c:d") || seen.path.ends_with("/.."))
          << "asked for " << seen.path;
    }
  }
}

// One updater goes through all the steps, and each step sets URL and Mirrors anew, so their order
// matters where a later step leaves one of them as it was.
TEST(CoreHotUpdate, ManifestSourcesAndTheirFaults) {
  HotFeed f;
  f.u->URL = f.srv.url("/missing");
  // Without mirrors, the error of the one source is the error Check reports.
  f.u->Mirrors = {};
  auto missing = f.u->Check(base::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "core manifest: 404 Not Found");

  // The mirror answers when the first source does not.
  f.offer(f.release());
  f.u->Mirrors = {f.srv.url("/file/client/core/latest.json")};
  ASSERT_TRUE(f.u->Check(base::Background()));
  EXPECT_EQ(f.u->Available(), "0.2.0");

  // A body past 1 MiB is not read to its end: it never decodes.
  std::string big = standin::signedManifest(standin::releaseText(f.release(), f.srv.url("/file")), f.key);
  // The blanks go in front of the last byte and bring the body to 1048577 bytes. A reader that
  // stops at 1048576 loses just that last byte, so the length is the only thing wrong with the
  // text.
  big.insert(big.size() - 1, std::string((1 << 20) + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), size_t(1 << 20) + 1);
  f.srv.route("/big", big);
  f.u->URL = f.srv.url("/big");
  f.u->Mirrors = {};
  auto tooLong = f.u->Check(base::Background());
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "core manifest: unreadable");
  // Takes out one of the blanks put in above, leaving the last byte in place.
  big.erase(big.size() - 2, 1);  // exactly 1 MiB still reads
  f.srv.route("/big", big);
  EXPECT_TRUE(f.u->Check(base::Background()));

  // Signed by a key the updater does not hold.
  standin::ReleaseKey other;
  f.srv.route("/other", standin::signedManifest(standin::releaseText(f.release(), f.srv.url("/file")), other));
  f.u->URL = f.srv.url("/other");
  auto unsigned_ = f.u->Check(base::Background());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().message(), "release manifest: the signature is not the release key's");

  // Mirrors is still empty from the steps above, so now there is no source at all.
  f.u->URL.clear();
  auto none = f.u->Check(base::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "core hot-update: no manifest URL configured");
}

// The value is trimmed and its case ignored, so "  Canary " gives canary. The unlisted "beta" and
// an unset variable both give stable, whose manifest is named latest.json.
TEST(CoreHotUpdate, TheChannelComesFromTheEnvironment) {
  struct Case {
    const char* env;
    std::string channel, url;
  } cases[] = {
      {"  Canary ", "canary", "https://a.example/client/core/canary.json"},
      {"beta", "stable", "https://a.example/client/core/latest.json"},
      {nullptr, "stable", "https://a.example/client/core/latest.json"},
  };
  for (const Case& c : cases) {
    // NewCoreHotUpdater reads the variable, so it is set first. The null case must remove it, as
    // the value of the case before would otherwise still be there.
    if (c.env) {
      ::setenv("TEMBRA_UPDATE_CHANNEL", c.env, 1);
    } else {
      ::unsetenv("TEMBRA_UPDATE_CHANNEL");
    }
    standin::ReleaseKey key;
    auto u = NewCoreHotUpdater("", key.publicText(), "0.1.0", "/nowhere", {"https://a.example", "https://b.example"});
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Channel, c.channel);
    EXPECT_EQ(u->URL, c.url);
    ASSERT_EQ(u->Mirrors.size(), 1u);
    // The first base becomes URL and the second a mirror with the same path; the substr cuts that
    // path, such as /client/core/canary.json, out of the expected URL.
    EXPECT_EQ(u->Mirrors[0], "https://b.example" + c.url.substr(c.url.find("/client")));
  }
  ::unsetenv("TEMBRA_UPDATE_CHANNEL");
  // A key text that cannot be read gives a null pointer, which callers have to test for.
  EXPECT_EQ(NewCoreHotUpdater("", "not a key", "0.1.0", "/nowhere", {}), nullptr);
  standin::ReleaseKey key;
  // A manifest address given outright wins over the one built from the bases.
  EXPECT_EQ(NewCoreHotUpdater("https://given/m.json", key.publicText(), "0.1.0", "/d", {"https://a"})->URL,
            "https://given/m.json");
}

}  // namespace
}  // namespace client
