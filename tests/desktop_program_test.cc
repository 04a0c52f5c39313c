// The desktop program as a person meets it, under a virtual display with a private session
// bus: its window, its tray item and menu, its notifications, what it hands to the browser
// and the file manager, and how it lives and ends with its core (the fake core, copied
// beside it as "tembramesh-core").
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"

namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine starts WebKit slowly. Every wait ends as soon as its
// condition holds.
constexpr auto kPatience = 120s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::string dir = path.substr(0, path.rfind('/'));
  (void)base::fs::MkdirAll(dir, 0755);
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Collects a child's output lines as they come.
class Lines {
 public:
  explicit Lines(std::unique_ptr<base::proc::Process> p) : proc_(std::move(p)) {
    reader_ = std::thread([this] {
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(proc_->outputFd(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Lines() {
    (void)proc_->Kill();
    reader_.join();
  }
  base::proc::Process& process() { return *proc_; }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the output holds `needle`.
  bool waitFor(const std::string& needle, std::chrono::seconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  // The first line that begins with `prefix`, once there is one.
  std::string line(const std::string& prefix) {
    if (!waitFor(prefix)) return "";
    std::string t = text();
    size_t at = t.find(prefix);
    return t.substr(at, t.find('\n', at) - at);
  }
  bool waitEnd(std::chrono::seconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  std::unique_ptr<base::proc::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

struct Window {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// One desktop per test: Xvfb, a session bus, the desktop host, a home with its XDG folders,
// the default handler for web addresses, and a program folder with tembramesh and a core.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Path("home");
    pages_ = tmp_.Path("pages");
    for (const char* d : {"home", "run", "pages", "prog", "home/Downloads"}) (void)base::fs::MkdirAll(tmp_.Path(d), 0700);
    auto xvfb = base::proc::Start({.path = "Xvfb", .args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                                   .output = base::proc::Output::kStdout});
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::make_unique<Lines>(std::move(*xvfb));
    ASSERT_TRUE(xvfb_->waitFor("\n")) << "Xvfb gave no display";
    display_ = ":" + xvfb_->text().substr(0, xvfb_->text().find('\n'));
    auto bus = base::proc::Start({.path = "dbus-daemon", .args = {"--session", "--nofork", "--print-address=1"},
                                  .output = base::proc::Output::kStdout});
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::make_unique<Lines>(std::move(*bus));
    ASSERT_TRUE(bus_->waitFor("\n"));
    busAddress_ = bus_->text().substr(0, bus_->text().find('\n'));

    env_ = {"DISPLAY=" + display_,
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
            "HOME=" + home_,
            "XDG_RUNTIME_DIR=" + tmp_.Path("run"),
            "XDG_CONFIG_HOME=" + home_ + "/.config",
            "XDG_DATA_HOME=" + home_ + "/.local/share",
            "XDG_CACHE_HOME=" + home_ + "/.cache",
            "XDG_DATA_DIRS=/usr/share",
            "LANGUAGE=", "LC_ALL=C.UTF-8", "LANG=C.UTF-8",
            "NO_AT_BRIDGE=1",
            "FAKE_CORE_LOG=" + tmp_.Path("core.log"),
            "FAKE_CORE_PAGES=" + pages_};
    // The system's default handler for web addresses records what it is given.
    writeFile(tmp_.Path("record-url"), "#!/bin/sh\necho \"$1\" >> " + tmp_.Path("urls.log") + "\n", 0755);
    writeFile(home_ + "/.local/share/applications/recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + tmp_.Path("record-url") +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    writeFile(home_ + "/.config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n");
    writeFile(home_ + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    writeFile(pages_ + "/index.html", "<!doctype html><html><body style=\"margin:0;background:#2a9d8f\">core</body></html>");

    auto host = base::proc::Start({.path = DESKTOP_HOST, .extraEnv = env_, .input = base::proc::Input::kPipe,
                                   .output = base::proc::Output::kStdout});
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::make_unique<Lines>(std::move(*host));
    ASSERT_TRUE(host_->waitFor("ready\n"));

    program_ = tmp_.Path("prog/tembramesh");
    ASSERT_TRUE(copy(TEMBRAMESH, program_));
    ASSERT_TRUE(copy(FAKE_CORE, tmp_.Path("prog/tembramesh-core")));
  }

  static bool copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return in && out && ::chmod(to.c_str(), 0755) == 0;
  }

  // Starts tembramesh with `args`; `script` is the fake core's.
  std::unique_ptr<Lines> start(std::vector<std::string> args, const std::string& script,
                               std::vector<std::string> extraEnv = {}) {
    auto env = env_;
    env.push_back("FAKE_CORE_SCRIPT=" + script);
    for (auto& e : extraEnv) env.push_back(e);
    auto p = base::proc::Start({.path = program_, .args = std::move(args), .dir = tmp_.path(), .extraEnv = env,
                                .output = base::proc::Output::kCombined});
    if (!p) return nullptr;
    return std::make_unique<Lines>(std::move(*p));
  }

  std::string probe(std::vector<std::string> args) {
    auto r = base::proc::Run(base::Background(), {.path = X11_PROBE, .args = std::move(args),
                                                  .extraEnv = {"DISPLAY=" + display_}});
    return r.ok() ? r.output : "";
  }

  std::vector<Window> windows() {
    std::vector<Window> out;
    std::istringstream in(probe({"find", "Tembra"}));
    for (std::string id, state; in >> id;) {
      Window w;
      in >> w.x >> w.y >> w.width >> w.height >> state;
      w.viewable = state == "viewable";
      out.push_back(w);
    }
    return out;
  }

  bool viewable() {
    auto w = windows();
    return w.size() == 1 && w[0].viewable;
  }

  long pixels(const std::string& rrggbb) {
    std::string out = probe({"count", "Tembra", rrggbb});
    return out.empty() ? 0 : std::stol(out);
  }

  // Writes the screen to the test's output folder, for a person to look at.
  void screenshot(const std::string& name) {
    std::string dir = std::string(OUT_DIR);
    (void)base::fs::MkdirAll(dir, 0755);
    probe({"shot", dir + "/" + name + ".png"});
  }

  std::string coreLog() { return readFile(tmp_.Path("core.log")); }
  std::string urls() { return readFile(tmp_.Path("urls.log")); }

  // Makes the fake core print a line now, through its page server.
  void coreSays(const std::string& line) {
    ASSERT_TRUE(eventually([&] { return coreLog().find("listening ") != std::string::npos; }));
    std::string log = coreLog();
    size_t at = log.find("listening ") + 10;
    std::string port = log.substr(at, log.find('\n', at) - at);
    std::string escaped;
    for (unsigned char c : line) {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      escaped += b;
    }
    auto r = base::proc::Run(base::Background(),
                             {.path = "curl", .args = {"-sf", "http://127.0.0.1:" + port + "/say?line=" + escaped}});
    ASSERT_TRUE(r.ok()) << "the fake core did not take the line";
  }

  pid_t corePid() {
    std::string log = coreLog();
    size_t at = log.find("pid ");
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + 4));
  }

  int exitCode(Lines& shell) {
    EXPECT_TRUE(shell.waitEnd());
    return shell.process().Wait().code;
  }

  void hostSends(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(::write(host_->process().inputFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  base::fs::TempDir tmp_;
  std::string home_, pages_, program_, display_, busAddress_;
  std::vector<std::string> env_;
  std::unique_ptr<Lines> xvfb_, bus_, host_;
};

constexpr const char* kSplash = "f6f7f9";
constexpr const char* kCorePage = "2a9d8f";
constexpr const char* kErrorText = "c2410c";

TEST_F(Desktop, OneWindowFromSplashToCorePageAndASecondStartOnlyShowsIt) {
  auto shell = start({}, "");  // the core keeps quiet until asked
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kSplash) > 500000; })) << shell->text();
  screenshot("splash");
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].width, 1180);
  EXPECT_EQ(w[0].height, 800);
  EXPECT_NE(coreLog().find("args -desktop -app " + program_ + "\n"), std::string::npos) << coreLog();

  coreSays("page {page}");
  ASSERT_TRUE(eventually([&] { return pixels(kCorePage) > 500000; }));
  screenshot("core-page");
  EXPECT_NE(coreLog().find("GET /\n"), std::string::npos);

  auto second = start({"--hidden"}, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(exitCode(*second), 0) << second->text();
  EXPECT_EQ(coreLog().find("args", coreLog().find("args") + 1), std::string::npos) << "a second core started";
  EXPECT_TRUE(viewable());
  EXPECT_EQ(windows().size(), 1u);

  // The close button hides the window; the program and its core go on, and a second start
  // brings the window back.
  probe({"close", "Tembra"});
  ASSERT_TRUE(eventually([&] { auto v = windows(); return v.size() == 1 && !v[0].viewable; }));
  EXPECT_EQ(::kill(corePid(), 0), 0);
  EXPECT_EQ(coreLog().find("eof"), std::string::npos);
  auto third = start({}, "");
  ASSERT_TRUE(third);
  EXPECT_EQ(exitCode(*third), 0);
  EXPECT_TRUE(eventually([&] { return viewable(); }));
}

TEST_F(Desktop, HiddenStartLivesInTheTrayUntilQuit) {
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  std::string item = host_->line("item ");
  EXPECT_EQ(item.substr(0, item.find(" menu=")), "item id=main title=Tembra");
  std::string menu = host_->line("menu ");
  EXPECT_NE(menu.find("=Open Tembra|"), std::string::npos) << menu;
  EXPECT_NE(menu.find("=Quit"), std::string::npos) << menu;
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos; }));
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_FALSE(w[0].viewable);

  hostSends("click Open Tembra");
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kCorePage) > 500000; }));
  // A middle click (the item's secondary activation) is "open" too.
  probe({"close", "Tembra"});
  ASSERT_TRUE(eventually([&] { return !viewable(); }));
  hostSends("secondary");
  ASSERT_TRUE(eventually([&] { return viewable(); }));

  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0) << shell->text();
  EXPECT_NE(coreLog().find("eof"), std::string::npos) << "the core's input did not end";
  // The geometry is kept for the next start, its visibility is not.
  std::string state = readFile(home_ + "/.local/share/net.tembra.desktop/window-state.json");
  EXPECT_NE(state.find("\"width\":1180,\"height\":800"), std::string::npos) << state;
  EXPECT_EQ(state.find("visible"), std::string::npos);
}

TEST_F(Desktop, ChineseMenuByTheFirstLanguage) {
  auto shell = start({"--hidden"}, "", {"LANGUAGE=zh_CN:en"});
  ASSERT_TRUE(shell);
  std::string menu = host_->line("menu ");
  EXPECT_NE(menu.find("=打开Tembra|"), std::string::npos) << menu;
  EXPECT_NE(menu.find("=退出"), std::string::npos) << menu;
}

TEST_F(Desktop, ACoreThatDoesNotStartLeavesTheErrorOnTheSplash) {
  auto shell = start({"--hidden"}, "exit 3");
  ASSERT_TRUE(shell);
  // Shown even after a hidden start, with the error line in its colour.
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kErrorText) > 20; })) << shell->text();
  screenshot("core-did-not-start");
  EXPECT_GT(pixels(kSplash), 500000);
  // The program stays until the user quits it.
  hostSends("menu");
  ASSERT_TRUE(host_->waitFor("menu "));
  EXPECT_EQ(::kill(shell->process().pid(), 0), 0);
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);
}

TEST_F(Desktop, ACoreThatEndsAfterItsPageEndsTheProgramWithZero) {
  auto shell = start({"--hidden"}, "say page {page}\nexit 75");
  ASSERT_TRUE(shell);
  EXPECT_EQ(exitCode(*shell), 0);
  EXPECT_NE(shell->text().find("[core] the core ended by itself with exit code 75\n"), std::string::npos) << shell->text();
}

TEST_F(Desktop, ACoreThatIgnoresTheEndOfItsInputIsKilledOnQuit) {
  auto shell = start({"--hidden"}, "say page {page}\nignore-eof");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(host_->waitFor("menu "));
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos; }));
  pid_t core = corePid();
  ASSERT_GT(core, 0);
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);
  EXPECT_NE(coreLog().find("eof"), std::string::npos);
  // The shell waited for it, so it is gone (reaped), not merely signalled.
  EXPECT_NE(::kill(core, 0), 0);
}

TEST_F(Desktop, NotifyLinesReachTheNotificationServer) {
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  coreSays(R"(notify {"title":"Model ready","body":"qwen is loaded"})");
  EXPECT_TRUE(host_->waitFor("notify Model ready\tqwen is loaded\n"));
  coreSays(R"(notify {"title":"Title only"})");
  EXPECT_TRUE(host_->waitFor("notify Title only\t\n"));
  coreSays(R"(notify {"title":"x"} and more)");
  EXPECT_TRUE(shell->waitFor("notification not understood: {\"title\":\"x\"} and more\n")) << shell->text();
}

TEST_F(Desktop, UpdateRequestsAreAnsweredAndDrainNewsLogged) {
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  // Until the self-updater comes, a request is answered with the current (empty) status.
  coreSays("update check +7 later");
  coreSays("update install 8");
  coreSays("update check -9");
  ASSERT_TRUE(eventually([&] { return coreLog().find("in update-done 8 {}\n") != std::string::npos; })) << coreLog();
  EXPECT_NE(coreLog().find("in update-done 7 {}\n"), std::string::npos) << coreLog();
  EXPECT_EQ(coreLog().find("update-done 9"), std::string::npos);
  coreSays("drain-busy 3");
  EXPECT_TRUE(shell->waitFor("[updater] core busy during drain: 3\n")) << shell->text();
}

TEST_F(Desktop, OptionsReachTheCoreAndHealthConfirmsAFreshShell) {
  std::string data = tmp_.Path("data");
  writeFile(data + "/update-state.json", R"({"pending_version":"0.4.31","previous_version":"0.4.30","attempts":2})");
  writeFile(data + "/start-hidden", "");
  auto shell = start({"--data", data, "--listen", "127.0.0.1:1"}, "say page {page}\nsay health-ok");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return readFile(data + "/update-state.json").find("pending_version") == std::string::npos; }))
      << readFile(data + "/update-state.json");
  EXPECT_NE(readFile(data + "/update-state.json").find("0.4.30"), std::string::npos);
  EXPECT_NE(coreLog().find("args -desktop -app " + program_ + " -data " + data + " -listen 127.0.0.1:1\n"), std::string::npos)
      << coreLog();
  // The start-hidden marker hid this start, once.
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos; }));
  EXPECT_FALSE(viewable());
  struct stat st;
  EXPECT_NE(::stat((data + "/start-hidden").c_str(), &st), 0);
}

TEST_F(Desktop, AnEmptyDataOptionCountsForNothing) {
  auto shell = start({"--data", ""}, "", {"TEMBRAMESH_DATA=/nowhere"});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return coreLog().find("listening") != std::string::npos; }));
  EXPECT_NE(coreLog().find("args -desktop -app " + program_ + "\n"), std::string::npos) << coreLog();
}

TEST_F(Desktop, OutsideAddressesGoToTheBrowserAndTheWindowStays) {
  writeFile(pages_ + "/nav.html",
            "<!doctype html><html><body style=\"margin:0;background:#264653\"><script>(async () => {"
            "const host = window.webkit.messageHandlers.tembra;"
            "const call = async (m) => { try { await host.postMessage(m); return 'ok'; } catch (e) { return 'refused'; } };"
            "const open = await call({cmd: 'opener.open_url', url: 'https://example.invalid/z'});"
            "const other = await call({cmd: 'notification.notify', title: 'x'});"
            "const file = await call({cmd: 'opener.open_url', url: 'file:///etc/passwd'});"
            "const perm = await Notification.requestPermission();"
            "await fetch(`/report?open=${open}&other=${other}&file=${file}&perm=${perm}`);"
            "window.open('https://example.invalid/y'); location.href = 'https://example.invalid/x';"
            "})();</script></body></html>");
  auto shell = start({}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return pixels(kCorePage) > 500000; }));
  coreSays("page {page}nav");
  ASSERT_TRUE(eventually([&] {
    std::string u = urls();
    return u.find("https://example.invalid/x\n") != std::string::npos && u.find("https://example.invalid/y\n") != std::string::npos;
  })) << urls();
  EXPECT_TRUE(viewable());
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_GT(pixels("264653"), 500000) << "the window left the core's page";
  // The page-to-host bridge: the open command from a loopback page, within its scope; any
  // other command refused; no notification permission for pages.
  EXPECT_NE(coreLog().find("GET /report?open=ok&other=refused&file=refused&perm=denied\n"), std::string::npos) << coreLog();
  EXPECT_NE(urls().find("https://example.invalid/z\n"), std::string::npos);
  EXPECT_EQ(urls().find("file:"), std::string::npos);
}

TEST_F(Desktop, DownloadsNeverOverwriteAndShowTheFile) {
  auto shell = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos; }));
  std::string downloads = home_ + "/Downloads";
  coreSays("page {page}photo.png");
  ASSERT_TRUE(host_->waitFor("showitems file://" + downloads + "/photo.png\n")) << host_->text();
  coreSays("page {page}photo.png");
  ASSERT_TRUE(host_->waitFor("showitems file://" + downloads + "/photo%20(1).png\n")) << host_->text();
  struct stat st;
  EXPECT_EQ(::stat((downloads + "/photo.png").c_str(), &st), 0);
  EXPECT_EQ(::stat((downloads + "/photo (1).png").c_str(), &st), 0);
}

TEST_F(Desktop, NoDisplayIsAFailedStart) {
  auto shell = start({}, "", {"DISPLAY="});
  ASSERT_TRUE(shell);
  EXPECT_EQ(exitCode(*shell), 101);
  EXPECT_NE(shell->text().find("Tembra could not start: "), std::string::npos) << shell->text();
  EXPECT_EQ(coreLog(), "");
}

}  // namespace
