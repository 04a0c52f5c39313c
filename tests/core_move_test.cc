// Moving a headless client to a successor desktop app, with real processes on both sides:
// the successor is a small script that starts the built core in desktop mode with "-app"
// set to its own path (or, to stand for a stranger, another one) and records how it was
// started; its installer is a script the feed serves. In-process moves run `Migrate` on
// a clock the test moves, with an app system that records each call and then does the
// real thing; the whole move runs the test build of the core as the old client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/update/app_system.h"
#include "client/update/move_records.h"
#include "client/update/self_update.h"
#include "testing/fileserver/release_feed.h"
#include "tests/core_support.h"
#include "testing/standin/log_capture.h"

namespace {

using nlohmann::json;

// The successor is this product's desktop program, of the product's version.
constexpr const char* kVersion = TEMBRA_VERSION;

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = base::fs::ReadFile(path).value_or("");
  for (std::string_view l : base::Split(text, "\n")) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

bool answers(int port) {
  base::http::Client client;
  auto r = client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port) + "/healthz");
  return r && r->status() == 200;
}

// A core that never comes up fails the test here, not at the suite's time-out.
void waitAnswers(int port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answers(port)) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "nothing answers /healthz on port " << port << " after a minute";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The successor app as the installer lays it out, and the records of its runs.
struct App {
  base::fs::TempDir home;
  std::string share = home.Path("share"), rec = home.Path("rec");
  std::string dir = share + "/Tembra App", program = dir + "/tembramesh";
  int port;  // the usual page port of every core here
  std::string data;

  // `folder`: the data folder's place in the home; the default one is "config/Tembra".
  explicit App(int usualPort, const std::string& folder = "D") : port(usualPort), data(home.Path(folder)) {
    EXPECT_TRUE(base::fs::MkdirAll(rec));
    EXPECT_TRUE(base::fs::MkdirAll(data));
  }

  // Records its arguments, then runs the core in desktop mode on the "--data" and
  // "--listen" it was given, its standard input a pipe it holds itself, so it never ends.
  std::string script(const std::string& appFlag = "$0") const {
    std::string s = R"(#!/bin/sh
printf 'run %s\n' "$*" >> '@REC@/args'
data=; listen=
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data=$2; shift 2 ;;
    --listen) listen=$2; shift 2 ;;
    *) shift ;;
  esac
done
set -- -desktop -app "@APP@"
[ -n "$data" ] && set -- "$@" -data "$data"
[ -n "$listen" ] && set -- "$@" -listen "$listen"
export HOME='@HOME@' XDG_CONFIG_HOME='@HOME@/config' TEMBRA_PAGE_PORT=@PORT@ TEMBRA_NO_HEARTBEAT=1 TEMBRA_TELEMETRY=off
unset TEMBRA_TEST_RELEASE_KEYS
mkfifo '@REC@/in.'$$
echo $$ >> '@REC@/pids'
exec '@CORE@' "$@" <> '@REC@/in.'$$ >> '@REC@/core.out' 2>&1
)";
    s = replaceAll(s, "@APP@", appFlag);
    s = replaceAll(s, "@REC@", rec);
    s = replaceAll(s, "@HOME@", home.path());
    s = replaceAll(s, "@PORT@", std::to_string(port));
    return replaceAll(s, "@CORE@", TEST_BUILD_PATH);
  }
  std::string entry(const std::string& version) const {
    return "[Desktop Entry]\nType=Application\nName=Tembra\nExec=\"" + program + "\" %U\nX-Tembra-Version=" + version + "\n";
  }
  // Writes the program and its desktop entry, and counts its runs.
  std::string installer(const std::string& appFlag = "$0") const {
    return "#!/bin/sh\n[ \"$*\" = --quiet ] || exit 9\nmkdir -p '" + share + "/applications' '" + dir + "'\n" +
           "cat > '" + program + "' <<'SCRIPT'\n" + script(appFlag) + "SCRIPT\nchmod 755 '" + program + "'\n" +
           "cat > '" + share + "/applications/tembramesh.desktop' <<'ENTRY'\n" + entry(kVersion) + "ENTRY\n" +
           "echo ran >> '" + rec + "/installs'\n";
  }
  void install(const std::string& version, const std::string& appFlag = "$0") const {
    ASSERT_TRUE(base::fs::MkdirAll(dir));
    ASSERT_TRUE(base::fs::WriteAtomic(program, script(appFlag), 0755));
    ASSERT_TRUE(base::fs::MkdirAll(share + "/applications"));
    ASSERT_TRUE(base::fs::WriteAtomic(share + "/applications/tembramesh.desktop", entry(version), 0644));
  }
  json successor(const standin::FileServer& srv, const std::string& bytes) const {
    return {{"name", "tembramesh"},
            {"title", "Tembra"},
            {"version", kVersion},
            {"files",
             {{"linux/amd64",
               {{{"name", "tembramesh-setup"},
                 {"url", srv.url("/file/app/tembramesh-setup")},
                 {"sha256", base::HexEncode(base::crypto::SHA256(bytes))},
                 {"size", bytes.size()}}}}}}};
  }
  // The arguments of each run.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    for (const std::string& l : linesOf(rec + "/args")) out.push_back(l.substr(4));
    return out;
  }
  std::string log() const { return base::fs::ReadFile(data + "/client.log").value_or(""); }
  // Ends every core the successor started, once `runs` of them have begun.
  void stopCores(size_t runs) const {
    while (linesOf(rec + "/pids").size() < runs) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::string& pid : linesOf(rec + "/pids")) {
      // A core that has ended already left its number free, and on a busy machine another
      // program (another test's) may have it now: only a process still reading this run's
      // own pipe is the core, and the signal goes through its pidfd, which cannot be
      // reused under it.
      const int fd = int(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
      if (fd < 0) continue;
      char in[4096];
      const ssize_t n = ::readlink(("/proc/" + pid + "/fd/0").c_str(), in, sizeof in - 1);
      const bool ours = n > 0 && std::string_view(in, size_t(n)) == rec + "/in." + pid;
      if (ours && ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0) {
        EXPECT_TRUE(coretest::waitGone(std::stoi(pid)));
      }
      ::close(fd);
    }
  }
};

// Records each call of the move, then leaves it to the system's own.
struct RecordingApps : client::appSystem {
  client::linuxApps real;
  std::mutex mu;
  std::vector<std::string> calls;

  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  client::installedApp installed(const std::string& name) override {
    note("installed " + name);
    return real.installed(name);
  }
  base::Result<void> runInstaller(const base::Context& ctx, const std::string& path) override {
    note("install " + path.substr(path.find_last_of('/') + 1));
    return real.runInstaller(ctx, path);
  }
  base::Result<void> start(const std::string& program, const std::vector<std::string>& args) override {
    note("start " + program + " " + joined(args));
    return real.start(program, args);
  }
};

using standin::LogCapture;

// A headless updater of this process that knows the successor from its feed.
struct InProcess {
  App app{standin::FreePort()};
  standin::FileServer srv{{.tls = true}};
  standin::ReleaseKey key;
  base::FakeClock clock{base::SystemClock().Now()};  // the successor's core reads the record's age on its own
  std::shared_ptr<RecordingApps> apps = std::make_shared<RecordingApps>();
  std::shared_ptr<client::Updater> u;
  std::string listen = "127.0.0.1:" + std::to_string(app.port);
  LogCapture log;
  int moved = 0;

  InProcess() {
    ::setenv("XDG_DATA_HOME", app.share.c_str(), 1);
    offer(app.installer());
    u = client::NewUpdater("", key.publicText(), "0.1.0", app.home.Path("bin"), app.data + "/update", {srv.url("/file")});
    EXPECT_TRUE(u);
    u->Client = standin::trustingClient(srv);
    u->fetch.Client = standin::trustingClient(srv);
    u->DataDir = app.data;
    u->AppArgs = {"--data", app.data, "--listen", listen};
    u->Clock = &clock;
    u->sys = apps;
    u->Moved = [this] { moved++; };
    check();
  }
  void offer(const std::string& installer) {
    srv.put("app/tembramesh-setup", installer);
    standin::serveRelease(srv, "client/manifest.json", {.version = "0.1.0", .successor = app.successor(srv, installer)},
                          key, "r");
  }
  void check() {
    auto ok = u->Check(base::Background());
    EXPECT_TRUE(ok) << ok.error().message();
  }
  ~InProcess() {
    app.stopCores(0);
    ::unsetenv("XDG_DATA_HOME");
  }
  int downloads() { return srv.count("/file/app/tembramesh-setup"); }

  // Runs `move` while the test plays the clock: once the successor's core has marked the
  // record ready, the next look finds it. A move that fails before it waits, or a core
  // that never marks the record, ends the test with what the move said instead of
  // hanging it.
  base::Result<void> whileReady(const std::function<base::Result<void>()>& move) {
    base::Result<void> out = base::Ok();
    std::atomic<bool> done{false};
    auto [awaited, stopAwaiting] = base::WithCancel(base::Background());
    std::thread moving([&, awaited = awaited] {
      out = move();
      done = true;
      // A sleep of its own, so that AwaitSleepers below returns.
      if (!out) (void)clock.Sleep(awaited, base::kHour);
    });
    clock.AwaitSleepers(1);
    stopAwaiting();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done) {
      auto m = client::readMoving(app.data);
      if (m && m->Ready) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the successor's core has not marked the move ready after a minute";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One step, after which the move's next look finds the record ready; past the minute,
    // steps until a move still waiting on a core that never marked it gives up by its clock.
    do {
      clock.Advance(base::kMillisecond * 250);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!done && std::chrono::steady_clock::now() > until);
    moving.join();
    return out;
  }
};

TEST(CoreMove, AMoveInstallsWhenNeededStartsTheSuccessorAndRecordsIt) {
  struct Case {
    std::string what;
    std::function<void(App&)> before;  // what is installed already
    bool install;
  } cases[] = {
      {"nothing installed", [](App&) {}, true},
      {"the same version installed", [](App& a) { a.install(kVersion); }, false},
      {"a newer one installed", [](App& a) { a.install("0.5.0"); }, false},
      {"an older one installed", [](App& a) { a.install("0.4.9"); }, true},
      {"a program only in the data home",
       [](App& a) {
         ASSERT_TRUE(base::fs::MkdirAll(a.share + "/tembramesh"));
         ASSERT_TRUE(base::fs::WriteAtomic(a.share + "/tembramesh/tembramesh", a.script(), 0755));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess t;
    c.before(t.app);
    // The move stamps its record by its own clock, which only the test moves: the real time
    // may have passed it while a slow machine made the fixture.
    const base::Time began = t.clock.Now();
    auto ok = t.whileReady([&] { return t.u->Migrate(base::Background(), false); });
    ASSERT_TRUE(ok) << ok.error().message();

    std::vector<std::string> want = {"installed tembramesh"};
    if (c.install) want.insert(want.end(), {"install tembramesh-setup", "installed tembramesh"});
    want.push_back("start " + t.app.program + " --data " + t.app.data + " --listen " + t.listen);
    EXPECT_EQ(t.apps->calls, want);
    EXPECT_EQ(t.downloads(), c.install ? 1 : 0);
    EXPECT_EQ(t.app.args(), (std::vector<std::string>{"--data " + t.app.data + " --listen " + t.listen}));
    EXPECT_FALSE(base::fs::Exists(t.app.data + "/moving.json"));
    EXPECT_FALSE(base::fs::Exists(t.app.data + "/update/tembramesh-" TEMBRA_VERSION));
    auto rec = client::readMoved(t.app.data);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Name, "tembramesh");
    EXPECT_EQ(rec->Version, kVersion);
    EXPECT_EQ(rec->Exe, t.app.program);
    EXPECT_TRUE(client::sameFile(rec->From, "/proc/self/exe"));
    EXPECT_FALSE(rec->At.Before(began));
    // "cleaned" is the successor's: its core may have looked at the record already.
    EXPECT_EQ(t.moved, 1);
    EXPECT_EQ(t.u->View().Successor->Started, true);
    const std::string log = t.log.text();
    EXPECT_NE(log.find("INFO moved to=" + base::Quote(t.app.program) + " version=" TEMBRA_VERSION), std::string::npos) << log;
    waitAnswers(t.app.port);  // the successor's core serves
  }
}

TEST(CoreMove, TheSignInStartFollowsTheMoveOrOnlyLogs) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "not writable");
    InProcess t;
    t.app.install(kVersion);
    const std::string dir = t.app.home.Path("autostart");
    ASSERT_TRUE(base::fs::MkdirAll(dir));
    // The earlier product's entry counts as on; ours cannot be written over a folder.
    ASSERT_TRUE(base::fs::WriteAtomic(dir + "/Duvra.desktop", "[Desktop Entry]\n"));
    if (!writable) {
      ASSERT_TRUE(base::fs::MkdirAll(dir + "/Tembra.desktop"));
    }
    t.u->Autostart = client::Autostart{.Exe = "/old/tembramesh-core", .Dir = dir};
    auto ok = t.whileReady([&] { return t.u->Migrate(base::Background(), true); });
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(t.app.args().at(0), "--data " + t.app.data + " --listen " + t.listen + " --hidden");
    if (writable) {
      EXPECT_EQ(base::fs::ReadFile(dir + "/Tembra.desktop").value_or(""),
                "[Desktop Entry]\nType=Application\nName=Tembra\nExec=\"" + t.app.program + "\" -no-browser --data " +
                    t.app.data + " --listen " + t.listen + "\n")
          << "never --hidden";
    } else {
      EXPECT_NE(t.log.text().find("WARN move: start at sign-in err="), std::string::npos) << t.log.text();
    }
    EXPECT_TRUE(client::readMoved(t.app.data)) << "the move went on";
  }
}

TEST(CoreMove, ASuccessorThatNeverAnswersLeavesEverythingAsItWas) {
  InProcess t;
  // The successor's core runs, but as another program than the one the record names.
  ASSERT_TRUE(base::fs::WriteAtomic(t.app.home.Path("stranger"), "#!/bin/sh\n", 0755));
  t.offer(t.app.installer(t.app.home.Path("stranger")));
  t.check();
  const std::string dir = t.app.home.Path("autostart");
  t.u->Autostart = client::Autostart{.Exe = "/old/tembramesh-core", .Dir = dir};
  ASSERT_TRUE(t.u->Autostart->Enable());
  const std::string entry = *base::fs::ReadFile(dir + "/Tembra.desktop");
  const std::string earlier = R"({"name":"x","version":"1","exe":"/gone"})";
  ASSERT_TRUE(base::fs::WriteAtomic(t.app.data + "/moved.json", earlier));

  base::Result<void> out = base::Ok();
  std::thread moving([&] { out = t.u->Migrate(base::Background(), false); });
  waitAnswers(t.app.port);  // it has looked at the record and serves
  t.clock.AwaitSleepers(1);
  t.clock.Advance(base::kSecond * 45);
  moving.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "tembramesh did not start (no answer in 45s); this client keeps running");
  EXPECT_FALSE(base::fs::Exists(t.app.data + "/moving.json"));
  EXPECT_FALSE(base::fs::Exists(t.app.data + "/update/tembramesh-" TEMBRA_VERSION)) << "the staging folder is gone";
  EXPECT_EQ(t.downloads(), 1);
  EXPECT_EQ(base::fs::ReadFile(dir + "/Tembra.desktop").value_or(""), entry);
  EXPECT_EQ(base::fs::ReadFile(t.app.data + "/moved.json").value_or(""), earlier);
  EXPECT_EQ(t.moved, 0);
  EXPECT_FALSE(t.u->View().Successor->Started);
}

TEST(CoreMove, AutoMigrateMovesOncePerProcess) {
  InProcess t;
  t.u->Auto = [] { return true; };
  t.u->Hidden = true;
  auto ok = t.whileReady([&] { return t.u->AutoMigrate(base::Background()); });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(t.app.args(), (std::vector<std::string>{"--data " + t.app.data + " --listen " + t.listen + " --hidden"}));
  const size_t calls = t.apps->calls.size();
  EXPECT_TRUE(t.u->AutoMigrate(base::Background()));
  EXPECT_EQ(t.apps->calls.size(), calls);
  EXPECT_EQ(t.downloads(), 1) << "no further download";
}

TEST(CoreMove, FailuresBeforeTheStartAreTheViewsErrorAndChangeNothing) {
  struct Case {
    std::string what;
    std::function<void(InProcess&)> prepare;
    std::string err;
  } cases[] = {
      {"the installer fails",
       [](InProcess& t) { t.offer("#!/bin/sh\necho 'disk full' >&2\nexit 5\n"); },
       "installing tembramesh: exit status 5: disk full"},
      {"the installer puts no program in place",
       [](InProcess& t) { t.offer("#!/bin/sh\nexit 0\n"); },
       "tembramesh was installed but its program was not found"},
      {"the download is not the file named",
       [](InProcess& t) { t.srv.put("app/tembramesh-setup", "#!/bin/sh\n"); },
       "不是要的文件"},
      {"no data folder", [](InProcess& t) { t.app.install(kVersion), t.u->DataDir.clear(); }, "move: no data folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess t;
    c.prepare(t);
    t.check();
    t.u->Auto = [] { return true; };
    auto r = t.u->AutoMigrate(base::Background());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
    EXPECT_EQ(t.u->View().Error, r.error().message());
    EXPECT_FALSE(base::fs::Exists(t.app.data + "/update/tembramesh-" TEMBRA_VERSION));
    EXPECT_FALSE(base::fs::Exists(t.app.data + "/moving.json"));
    EXPECT_FALSE(base::fs::Exists(t.app.data + "/moved.json"));
    EXPECT_TRUE(t.app.args().empty()) << "nothing was started";
    EXPECT_EQ(t.moved, 0);
  }
}

// The whole move as programs: a headless test-build core moves to the successor over its
// page route, steps aside for it, and afterwards starts it instead of itself. Only the
// client of the default data folder hands its sign-in start over.
TEST(CoreMoveProgram, AHeadlessClientMovesToItsSuccessorAndStaysMoved) {
  for (bool dataGiven : {true, false}) {
    SCOPED_TRACE(dataGiven ? "-data given" : "the default data folder");
    const int port = standin::FreePort();
    App app(port, dataGiven ? "D" : "config/Tembra");
    standin::FileServer srv{{.tls = true}};
    standin::ReleaseKey key;
    ASSERT_TRUE(base::fs::WriteAtomic(app.home.Path("ca.pem"), srv.caPEM()));
    srv.put("app/tembramesh-setup", app.installer());
    standin::serveRelease(srv, "client/manifest.json",
                          {.version = "0.0.1", .successor = app.successor(srv, app.installer())}, key, "r");

    auto command = [&] {
      base::proc::Command cmd{.path = TEST_BUILD_PATH, .args = {"-no-browser"}};
      if (dataGiven) cmd.args.insert(cmd.args.end(), {"-data", app.data});
      cmd.extraEnv = coretest::isolatedEnv(app.home, port);
      cmd.extraEnv.insert(cmd.extraEnv.end(),
                          {"XDG_DATA_HOME=" + app.share, "TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off",
                           "TEMBRA_TEST_RELEASE_KEYS=" + key.publicText(), "TEMBRA_TEST_UPDATE_SITES=" + srv.url("/file"),
                           "TEMBRA_TEST_ROOTS=" + app.home.Path("ca.pem")});
      cmd.output = base::proc::Output::kCombined;
      return cmd;
    };
    const std::string dataArgs = dataGiven ? "--data " + app.data : "";
    auto old = base::proc::Start(command());
    ASSERT_TRUE(old);
    waitAnswers(port);
    base::http::Client client;
    auto root = client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(root);
    const std::string set = root->header().Get("Set-Cookie");
    coretest::PageSession page{port, set.substr(0, set.find(';'))};
    // The periodic run would move by itself; this test moves by hand.
    ASSERT_EQ(page.post("/api/autoupdate", {{"on", false}}).status, 200);
    ASSERT_EQ(page.post("/api/autostart", {{"on", true}}).status, 200);
    const std::string entry = app.home.Path("config/autostart/Tembra.desktop");
    const std::string oldEntry = base::fs::ReadFile(entry).value_or("");
    auto early = page.post("/api/update/migrate", json::object());
    EXPECT_EQ(early.status, 502);
    EXPECT_EQ(early.body["error"]["message"], "no app to move to on this system") << "no check has named one yet";
    auto checked = page.post("/api/update/check", json::object());
    ASSERT_EQ(checked.status, 200);
    EXPECT_EQ(checked.body["successor"], (json{{"name", "tembramesh"}, {"title", "Tembra"}, {"version", kVersion}}));

    auto moved = page.post("/api/update/migrate", json::object());
    ASSERT_EQ(moved.status, 200) << moved.body.dump();
    EXPECT_EQ(moved.body["successor"]["started"], true);
    EXPECT_EQ(app.args(), (std::vector<std::string>{dataArgs}));
    EXPECT_EQ(linesOf(app.rec + "/installs").size(), 1u);
    EXPECT_FALSE(base::fs::Exists(app.data + "/moving.json"));
    const std::string record = base::fs::ReadFile(app.data + "/moved.json").value_or("");
    EXPECT_FALSE(record.ends_with("\n"));
    const json rec = json::parse(record, nullptr, false);
    EXPECT_EQ(rec["name"], "tembramesh");
    EXPECT_EQ(rec["version"], kVersion);
    EXPECT_EQ(rec["exe"], app.program);
    EXPECT_TRUE(client::sameFile(rec.value("from", ""), TEST_BUILD_PATH));
    EXPECT_TRUE(rec.contains("at"));
    struct stat st{};
    ASSERT_EQ(::stat((app.data + "/moved.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(app.log().find("INFO moved to=" + base::Quote(app.program) + " version=" TEMBRA_VERSION), std::string::npos)
        << app.log();
    EXPECT_EQ(base::fs::ReadFile(entry).value_or(""),
              dataGiven ? oldEntry
                        : "[Desktop Entry]\nType=Application\nName=Tembra\nExec=\"" + app.program + "\" -no-browser\n");

    // The old client steps aside and the successor's core takes the page.
    EXPECT_EQ((*old)->Wait().code, 0);
    waitAnswers(port);
    EXPECT_NE(
        base::fs::ReadFile(app.rec + "/core.out").value_or("").find("page http://127.0.0.1:" + std::to_string(port) + "/"),
        std::string::npos);
    app.stopCores(1);

    auto again = base::proc::Run(base::Background(), command());
    EXPECT_EQ(again.status.code, 0) << again.output;
    EXPECT_NE(app.log().find("moved: started the app instead app=" + base::Quote(app.program)), std::string::npos)
        << app.log();
    app.stopCores(2);  // once the second run has begun, it has recorded its arguments
    EXPECT_EQ(app.args().back(), dataGiven ? dataArgs + " --hidden" : "--hidden");
  }
}

}  // namespace
