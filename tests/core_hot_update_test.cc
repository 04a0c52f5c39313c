// The core's own updates as programs: the start check of a hot core in desktop mode, and
// a headless client that updates its versioned install from a signed feed (the test
// build, whose release keys, update sites and extra authority the test chooses).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "testing/fileserver/release_feed.h"
#include "testing/fileserver/test_files.h"
#include "tests/core_support.h"

namespace {

using nlohmann::json;

// Keeps what follows the first space of the program's "-version" output, so "name 1.2.3" gives
// "1.2.3". Without a space, npos + 1 wraps to 0 and the whole trimmed output is returned.
std::string coreVersion(const char* program) {
  auto v = base::proc::Run(base::Background(), {.path = program, .args = {"-version"}});
  return std::string(base::TrimSpace(v.output.substr(v.output.find(' ') + 1)));
}

// Returns the text stored in the link, unresolved, so a relative target compares as it was
// written. readlink adds no terminator, hence the explicit length. A missing path or one that is
// not a link gives "".
std::string linkOf(const std::string& path) {
  char buf[512] = {};
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// A desktop-mode data folder whose pending hot core (the build under test) has started
// twice without a confirmation; previous version 0.0.9.
struct HotStart {
  // Declared first because the data path below is built from it, and members are initialised in
  // this order.
  base::fs::TempDir home;
  std::string data = home.Path("D");
  std::string version = coreVersion(CORE_PATH);
  std::string program = standin::patterned(4096, 9);

  HotStart() {
    EXPECT_TRUE(base::fs::MkdirAll(data + "/cores"));
    // Two attempts are already on record, so the one run() makes is the third.
    json rec = {{"pending_version", version}, {"previous_version", "0.0.9"}, {"attempts", 2}};
    EXPECT_TRUE(base::fs::WriteAtomic(data + "/cores/update-state.json", rec.dump()));
    EXPECT_TRUE(base::fs::WriteAtomic(data + "/cores/active.json",
                                      json{{"version", version}, {"sha256", "ab"}}.dump()));
  }
  // The digest file is always computed from the member program, whatever bytes are passed in.
  // Passing other bytes therefore makes a previous build that no longer matches its recorded
  // digest.
  void previous(const std::string& bytes) {
    ASSERT_TRUE(base::fs::MkdirAll(data + "/cores/0.0.9"));
    ASSERT_TRUE(base::fs::WriteAtomic(data + "/cores/0.0.9/tembramesh-core", bytes, 0755));
    ASSERT_TRUE(base::fs::WriteAtomic(data + "/cores/0.0.9/tembramesh-core.sha256", standin::digestOf(program)));
  }
  // Starts the core once and checks what both outcomes share: exit code 75, the rollback line in
  // the log, and a state file reduced to the bad version alone, with the pending version, previous
  // version and attempt count gone. What became of active.json is left to the caller.
  coretest::Outcome run() {
    auto out = coretest::runCore(home, {"-desktop", "-data", data, "-listen", "127.0.0.1:" + std::to_string(standin::FreePort())});
    EXPECT_EQ(out.code, 75) << out.out;
    const std::string log = base::fs::ReadFile(data + "/client.log").value_or("");
    EXPECT_NE(log.find("core update: rolled back after repeated startup failures"), std::string::npos) << log;
    EXPECT_EQ(json::parse(*base::fs::ReadFile(data + "/cores/update-state.json")),
              (json{{"bad_versions", {version}}}));
    return out;
  }
};

TEST(CoreHotStart, TheThirdUnconfirmedStartPointsBackAtAnUnchangedPreviousBuild) {
  HotStart h;
  h.previous(h.program);
  h.run();
  // A missing file is read as JSON null, so it shows up as a failed comparison and not as a parse
  // exception.
  EXPECT_EQ(json::parse(base::fs::ReadFile(h.data + "/cores/active.json").value_or("null")),
            (json{{"version", "0.0.9"}, {"sha256", standin::digestOf(h.program)}}));
}

TEST(CoreHotStart, APreviousBuildThatChangedOrIsGoneLeavesTheShippedCore) {
  for (bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "changed after staging" : "no previous folder");
    HotStart h;
    // The extra bytes make the stored program differ from its digest file. In the other round the
    // 0.0.9 folder is never created.
    if (changed) h.previous(h.program + "more");
    h.run();
    // The constructor wrote this file, naming the version under test, so its absence shows that
    // the run removed it.
    EXPECT_FALSE(base::fs::Exists(h.data + "/cores/active.json"));
  }
}

// The line reader of a desktop-mode core: the next line without its line end.
std::string nextLine(int fd) {
  // Reads a byte at a time so that nothing of the following line is taken from the pipe and lost
  // between calls. It blocks until a line end arrives; at end of stream it returns what it has,
  // possibly "".
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(CoreHotUpdateProgram, ADesktopCoreStagesTheNewerCoreOfItsChannelAndSaysSo) {
  base::fs::TempDir home;
  const std::string data = home.Path("D");
  standin::FileServer srv{{.tls = true}};
  standin::ReleaseKey key;
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("ca.pem"), srv.caPEM()));
  const std::string program = standin::patterned(20 * 1024, 4);
  // Counted from the version the test build itself reports, so the offer stays newer whatever that
  // version is.
  const std::string newer = standin::versionAfter(coreVersion(TEST_BUILD_PATH), 1);
  standin::serveRelease(srv, "client/core/latest.json", {.version = newer, .files = {{"tembramesh-core", program}}},
                        key, "core-" + newer);
  base::proc::Command cmd{.path = TEST_BUILD_PATH,
                          .args = {"-desktop", "-data", data, "-listen", "127.0.0.1:" + std::to_string(standin::FreePort())}};
  cmd.extraEnv = coretest::isolatedEnv(home);
  // The child learns the release key, the update site and the root certificate from these
  // variables alone, so they must belong to the same key and server that serve the release above.
  cmd.extraEnv.insert(cmd.extraEnv.end(),
                      {"TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off", "TEMBRA_TEST_RELEASE_KEYS=" + key.publicText(),
                       "TEMBRA_TEST_UPDATE_SITES=" + srv.url("/file"), "TEMBRA_TEST_ROOTS=" + home.Path("ca.pem")});
  // The pipe stays open while the core works; closing it at the end is how the test asks the core
  // to stop.
  cmd.input = base::proc::Input::kPipe;
  cmd.output = base::proc::Output::kStdout;
  auto p = base::proc::Start(cmd);
  ASSERT_TRUE(p);
  const int out = (*p)->outputFd();
  // Each read waits for the next line, so these checks fix the order of the messages as well as
  // their text.
  EXPECT_TRUE(nextLine(out).starts_with("page "));
  EXPECT_EQ(nextLine(out), "auto-update on");
  EXPECT_EQ(nextLine(out), "health-ok");
  // The first pass comes 30 seconds after the start.
  EXPECT_EQ(nextLine(out), "core-updated " + newer);
  // No polling is needed: the program and active.json must already be in place when the core
  // announces the update.
  EXPECT_EQ(base::fs::ReadFile(data + "/cores/" + newer + "/tembramesh-core").value_or(""), program);
  EXPECT_EQ(json::parse(base::fs::ReadFile(data + "/cores/active.json").value_or("null")),
            (json{{"version", newer}, {"sha256", standin::digestOf(program)}}));
  (*p)->CloseInput();
  EXPECT_EQ((*p)->Wait().code, 0);
}

// The test build installed at base/releases/<its version>, "current" pointing there, and
// a feed on an HTTPS stand-in that offers releases of the same program.
struct Headless {
  // The order of the members matters: the paths need home, and page needs port. Destruction runs
  // in reverse, so proc goes before the server and the folder its process uses.
  base::fs::TempDir home;
  std::string base = home.Path("base"), data = home.Path("D");
  std::string program = *base::fs::ReadFile(TEST_BUILD_PATH);
  std::string version = coreVersion(TEST_BUILD_PATH);
  standin::FileServer srv{{.tls = true}};
  standin::ReleaseKey key;
  int port = standin::FreePort();
  std::unique_ptr<base::proc::Process> proc;
  coretest::PageSession page{port, ""};

  Headless() {
    EXPECT_TRUE(base::fs::MkdirAll(base + "/releases/" + version, 0755));
    EXPECT_TRUE(base::fs::WriteAtomic(base + "/releases/" + version + "/tembramesh-core", program, 0755));
    // The target is relative to base, the same form the test later expects from linkOf for
    // "current" and "prev".
    EXPECT_EQ(::symlink(("releases/" + version).c_str(), (base + "/current").c_str()), 0);
    EXPECT_TRUE(base::fs::MkdirAll(data));
    // The test asks for checks and installs itself.
    EXPECT_TRUE(base::fs::WriteAtomic(data + "/config.json", R"({"auto_update_off":true})"));
    EXPECT_TRUE(base::fs::WriteAtomic(home.Path("ca.pem"), srv.caPEM()));
  }
  // Publishes at one fixed manifest path, so a later offer takes the place of the earlier one,
  // also while the client runs. The release's files go under a folder named after its version,
  // which the download count relies on.
  void offer(const standin::Release& rel) { standin::serveRelease(srv, "client/manifest.json", rel, key, rel.version); }
  // Starts the client through the "current" link and returns once its page answers, leaving the
  // session cookie in page for the calls that follow.
  void start() {
    base::proc::Command cmd{.path = base + "/current/tembramesh-core",
                            .args = {"-data", data, "-no-browser", "-listen", "127.0.0.1:" + std::to_string(port)}};
    cmd.extraEnv = coretest::isolatedEnv(home);
    cmd.extraEnv.insert(cmd.extraEnv.end(),
                        {"TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off", "TEMBRA_TEST_RELEASE_KEYS=" + key.publicText(),
                         "TEMBRA_TEST_UPDATE_SITES=" + srv.url("/file"), "TEMBRA_TEST_ROOTS=" + home.Path("ca.pem")});
    cmd.output = base::proc::Output::kNull;
    auto p = base::proc::Start(cmd);
    ASSERT_TRUE(p);
    proc = std::move(*p);
    base::http::Client client;
    // The port may refuse connections just after the start, so a failed or non-200 request is
    // simply repeated after 20 ms.
    for (;;) {
      auto r = client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port) + "/");
      if (r && r->status() == 200) {
        std::string set = r->header().Get("Set-Cookie");
        // Keeps the name and value only: "a=b; Path=/" becomes "a=b". Without a semicolon the
        // whole header value is kept.
        page.cookie = set.substr(0, set.find(';'));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A missing file gives null and malformed text a discarded value, neither of which throws here.
  json file(const std::string& name) const {
    return json::parse(base::fs::ReadFile(data + "/" + name).value_or("null"), nullptr, false);
  }
};

// 56 base32 characters is the length of a v3 onion name.
const std::string kOnionA = std::string(56, 'a') + ".onion";
const std::string kOnionB = std::string(56, 'b') + ".onion";

// One client runs through all the steps, and each builds on the files the earlier ones left, so
// their order matters. With V as the running version, the feed offers V+2, then V+1, then V+3.
TEST(CoreSelfUpdate, AHeadlessClientInstallsANewerReleaseIntoItsVersionedFolder) {
  Headless h;
  // Two releases after the running one, so that the one between is older than it but
  // still newer than the client.
  const std::string newer = standin::versionAfter(h.version, 2);
  standin::Release rel{.version = newer, .files = {{"tembramesh-core", h.program}}};
  rel.endpoints = {{"https://gw-a.example"}};
  rel.onions = {{{"gateway", {kOnionA}}}};
  h.offer(rel);
  h.start();

  auto check = h.page.post("/api/update/check", json::object());
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body["available"], newer) << check.body.dump();

  auto apply = h.page.post("/api/update/apply", json::object());
  EXPECT_EQ(apply.status, 200) << apply.body.dump();
  EXPECT_EQ(apply.body["staged"], newer);
  EXPECT_TRUE(base::fs::Exists(h.base + "/releases/" + newer + "/tembramesh-core"));
  // Installing moves "current" to the new folder and keeps the old one reachable as "prev", while
  // the process already running goes on answering.
  EXPECT_EQ(linkOf(h.base + "/current"), "releases/" + newer);
  EXPECT_EQ(linkOf(h.base + "/prev"), "releases/" + h.version);
  const json state = h.file("update-state.json");
  EXPECT_EQ(state["pending_version"], newer);
  EXPECT_EQ(state["previous_version"], h.version);

  // The client's own check every few hours may ask for the manifest meanwhile; the
  // release's file is asked for by installs only.
  const int downloads = h.srv.count("/file/" + newer + "/tembramesh-core");
  EXPECT_GE(downloads, 1);
  // The release is already staged, so a second install must report the same version without
  // fetching the file again.
  auto again = h.page.post("/api/update/apply", json::object());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["staged"], newer);
  EXPECT_EQ(h.srv.count("/file/" + newer + "/tembramesh-core"), downloads) << "the second install downloaded again";

  EXPECT_EQ(h.file("endpoints.json"), (json{{"version", newer}, {"urls", {"https://gw-a.example"}}}));
  // Kept whole, to be compared with the file after the older manifest has been seen.
  const json onions = h.file("onions.json");
  EXPECT_EQ(onions["version"], newer) << onions.dump();
  EXPECT_NE(onions.dump().find(kOnionA), std::string::npos) << onions.dump();

  // An older manifest teaches nothing over what a newer one taught.
  standin::Release older{.version = standin::versionAfter(h.version, 1), .files = {{"tembramesh-core", h.program}}};
  older.endpoints = {{"https://gw-b.example"}};
  older.onions = {{{"gateway", {kOnionB}}}};
  h.offer(older);
  EXPECT_EQ(h.page.post("/api/update/check", json::object()).status, 200);
  // V+1 is newer than the running V, so comparing with the client's own version would let it
  // through. The file stays as it was because its contents came from V+2.
  EXPECT_EQ(h.file("endpoints.json"), (json{{"version", newer}, {"urls", {"https://gw-a.example"}}}));
  EXPECT_EQ(h.file("onions.json"), onions);

  // A release with nothing for this build is no update; its successor is still offered.
  standin::Release elsewhere{.version = standin::versionAfter(h.version, 3), .files = {{"tembramesh-core", "x"}}};
  elsewhere.buildKey = "windows/amd64";
  elsewhere.successor = json{{"name", "tembramesh"}, {"version", "1.0.0"},
                             {"files", {{"linux/amd64", {{{"name", "tembramesh"}, {"url", "https://x/t"}}}}}}};
  h.offer(elsewhere);
  EXPECT_EQ(h.page.post("/api/update/check", json::object()).status, 200);
  // The outcome is read from the client's state, which shows the successor even though the release
  // itself is not available.
  const json update = h.page.get("/api/state").body["update"];
  EXPECT_FALSE(update.contains("available")) << update.dump();
  EXPECT_EQ(update["successor"]["name"], "tembramesh") << update.dump();
  // The install made earlier stays staged; a later check that finds nothing for this build does
  // not clear it.
  EXPECT_EQ(update["staged"], newer);
}

}  // namespace
