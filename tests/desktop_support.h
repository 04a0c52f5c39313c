// The desktop program's test rig: a virtual display with a private session bus, the
// desktop host on it, a home with its XDG folders, the system's default handler for
// addresses (a recorder), and a program folder with tembramesh and a core beside it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/proc.h"
#include "testing/standin/free_port.h"

namespace desktoptest {

using namespace std::chrono_literals;

// Generous: a loaded machine starts WebKit slowly. Every wait ends as soon as its
// condition holds.
constexpr auto kPatience = 120s;

// A whole environment for a program started from nothing but `env`, with this process's
// sanitizer options added: without them a sanitized program leaves its suppressions
// behind and writes its reports into its own output, where a leak in a library the
// suppressions name ends it with a failing code.
inline std::vector<std::string> freshEnv(std::vector<std::string> env) {
  for (const char* var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(var)) env.push_back(std::string(var) + "=" + value);
  }
  return env;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::string dir = path.substr(0, path.rfind('/'));
  (void)base::fs::MkdirAll(dir, 0755);
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = kPatience) {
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
// the default handler for addresses, and a program folder with tembramesh and a core.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Path("home");
    pages_ = tmp_.Path("pages");
    for (const char* d : {"home", "run", "pages", "prog", "home/Downloads"}) (void)base::fs::MkdirAll(tmp_.Path(d), 0700);
    // -noreset: each probe is a client of its own, and when the last client leaves Xvfb
    // resets; a program that connects during that reset is told it "cannot open display".
    // Clients reach it on its abstract socket alone: the socket file in /tmp/.X11-unix
    // would stay behind the killed server.
    auto xvfb = base::proc::Start({.path = "Xvfb", .args = {"-displayfd", "1", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-nolisten", "unix"},
                                   .output = base::proc::Output::kStdout});
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::make_unique<Lines>(std::move(*xvfb));
    ASSERT_TRUE(xvfb_->waitFor("\n")) << "Xvfb gave no display";
    display_ = ":" + xvfb_->text().substr(0, xvfb_->text().find('\n'));
    // The bus's socket in the test's folder: the session default is a file in /tmp that a
    // killed daemon leaves behind.
    auto bus = base::proc::Start({.path = "dbus-daemon",
                                  .args = {"--session", "--nofork", "--print-address=1",
                                           "--address=unix:path=" + tmp_.Path("bus")},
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
    // The system's default handler records what it is given: for web, mail and phone
    // addresses, and for those it must never be given (files, shares, shells, an
    // application's own scheme), so that handing one of them out shows.
    writeFile(tmp_.Path("record-url"), "#!/bin/sh\necho \"$1\" >> " + tmp_.Path("urls.log") + "\n", 0755);
    std::string types, defaults;
    for (const char* t : {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "x-scheme-handler/tel",
                          "x-scheme-handler/file", "x-scheme-handler/smb", "x-scheme-handler/ssh",
                          "x-scheme-handler/x-tembra-probe", "text/plain"}) {
      types += std::string(t) + ";";
      defaults += std::string(t) + "=recorder.desktop\n";
    }
    writeFile(home_ + "/.local/share/applications/recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + tmp_.Path("record-url") + " %u\nMimeType=" + types + "\n");
    writeFile(home_ + "/.config/mimeapps.list", "[Default Applications]\n" + defaults);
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

  // Puts `core` beside tembramesh in place of the fake one.
  bool useCore(const std::string& core) { return copy(core, tmp_.Path("prog/tembramesh-core")); }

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
    size_t at = log.rfind("listening ") + 10;  // the core that runs now
    std::string port = log.substr(at, log.find('\n', at) - at);
    base::http::Client client;
    auto r = client.Get(base::Background(), "http://127.0.0.1:" + port + "/say?line=" + base::http::QueryEscape(line));
    ASSERT_TRUE(r && r->status() == 204) << "the fake core on port " << port << " did not take the line \"" << line
                                         << "\": " << (r ? "status " + std::to_string(r->status()) : r.error().message())
                                         << "\n" << log;
  }

  pid_t corePid() {
    std::string log = coreLog();
    size_t at = log.find("pid ");
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + 4));
  }

  // The shell's exit code, -1 for a signal, which is reported with what the shell said.
  int exitCode(Lines& shell) {
    EXPECT_TRUE(shell.waitEnd()) << shell.text();
    const base::proc::ExitStatus st = shell.process().Wait();
    if (auto err = st.Err(); err && st.code < 0) ADD_FAILURE() << "the shell ended by " << err->message() << ":\n" << shell.text();
    return st.code;
  }

  // Waits until the tray host has read a menu that holds `label`, asking it to read the
  // item and its menu again while it has not: on a busy machine its first read can come
  // before the menu is there, or find the program too busy to answer.
  ::testing::AssertionResult trayMenuHas(const std::string& label) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!host_->waitFor("=" + label, 2s)) {
      if (std::chrono::steady_clock::now() >= deadline)
        return ::testing::AssertionFailure() << "no menu with " << label << "; the tray host said:\n" << host_->text();
      hostSends("menu");
    }
    return ::testing::AssertionSuccess();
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

}  // namespace desktoptest
