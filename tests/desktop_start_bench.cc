// How soon the desktop program shows the core's page: from the start of `tembramesh` under
// Xvfb (a private session bus and the tray host beside it, as in the desktop tests) to the
// window painted in the page's colour, read from the screen every few milliseconds.
//
//   fake: the fake core beside it, which names its page at once (a page of one colour);
//   real: the real core beside it on a data folder an earlier start left, until the welcome
//         view's background fills the window;
//   core: the real core alone on the same kind of folder, to its first "/healthz" answer
//         (what core_start_bench measures), in the same rounds;
//   webkit: the least WebKitGTK program (testing/webkit_window) on a local page of the fake
//         core's colour, painting the way the program paints on this machine, and once more
//         with WebKitGTK's defaults: what WebKitGTK's own start costs, so that
//         fake_beyond_webkit_ms is what the program adds to it.
//
// The five take turns over seven rounds; each figure is the median with the lowest and
// highest. A screen read costs a few milliseconds, so the window figures can be late by
// that much.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench desktop_start_bench && build-bench/tests/desktop_start_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/testing_helpers.h"
#include "base/proc.h"
#include "testing/bench_rounds/rounds.h"
#include "testing/standin/free_port.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;
constexpr auto kGiveUp = std::chrono::seconds(30);
constexpr const char* kFakePage = "2a9d8f";
constexpr const char* kWelcome = "fafafa";  // the pages' background
constexpr long kFilled = 500000;            // of the 1180 x 800 window

std::string firstLine(base::proc::Process& p) {
  std::string line;
  char c;
  while (::read(p.outputFd(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int healthz(int port) {
  base::http::testing::RawConn c{uint16_t(port)};
  if (!c.ok()) return 0;
  c.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  std::string answer = c.ReadAll();
  return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

struct Screen {
  base::fs::TempDir tmp;
  std::unique_ptr<base::proc::Process> xvfb, bus, host;
  std::string display, error;
  std::vector<std::string> env;
  std::string prog = tmp.Path("prog");

  Screen() {
    for (const char* d : {"home", "run", "pages", "prog"}) (void)base::fs::MkdirAll(tmp.Path(d), 0700);
    auto x = base::proc::Start({.path = "Xvfb", .args = {"-displayfd", "1", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-nolisten", "unix"},
                                .output = base::proc::Output::kStdout});
    if (!x) {
      error = "Xvfb: " + x.error().message();
      return;
    }
    xvfb = std::move(*x);
    display = ":" + firstLine(*xvfb);
    // The bus's socket in the screen's folder, as in the desktop tests.
    auto b = base::proc::Start({.path = "dbus-daemon",
                                .args = {"--session", "--nofork", "--print-address=1",
                                         "--address=unix:path=" + tmp.Path("bus")},
                                .output = base::proc::Output::kStdout});
    if (!b) {
      error = "dbus-daemon: " + b.error().message();
      return;
    }
    bus = std::move(*b);
    const std::string home = tmp.Path("home");
    env = {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + firstLine(*bus), "HOME=" + home,
           "XDG_RUNTIME_DIR=" + tmp.Path("run"), "XDG_CONFIG_HOME=" + home + "/.config",
           "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache",
           "XDG_DATA_DIRS=/usr/share", "LANGUAGE=", "LC_ALL=C.UTF-8", "LANG=C.UTF-8", "NO_AT_BRIDGE=1",
           "FAKE_CORE_PAGES=" + tmp.Path("pages"), "FAKE_CORE_SCRIPT=say page {page}",
           "TEMBRA_NO_HEARTBEAT=1"};
    std::ofstream(tmp.Path("pages/index.html"))
        << "<!doctype html><html><body style=\"margin:0;background:#" << kFakePage << "\">core</body></html>";
    auto h = base::proc::Start({.path = DESKTOP_HOST, .extraEnv = env, .input = base::proc::Input::kPipe,
                                .output = base::proc::Output::kStdout});
    if (!h) {
      error = "desktop host: " + h.error().message();
      return;
    }
    host = std::move(*h);
    if (firstLine(*host) != "ready") error = "the desktop host did not start";
    for (auto [from, to] : {std::pair{TEMBRAMESH, "tembramesh"}, {FAKE_CORE, "fake-core"}, {REAL_CORE, "real-core"}}) {
      std::filesystem::copy_file(from, prog + "/" + to, std::filesystem::copy_options::overwrite_existing);
    }
  }

  long pixels(const char* rrggbb) {
    auto r = base::proc::Run(base::Background(),
                             {.path = X11_PROBE, .args = {"count", "Tembra", rrggbb}, .extraEnv = {"DISPLAY=" + display}});
    return r.ok() && !r.output.empty() ? std::atol(r.output.c_str()) : 0;
  }
  bool windowGone() {
    auto r = base::proc::Run(base::Background(), {.path = X11_PROBE, .args = {"find", "Tembra"},
                                                  .extraEnv = {"DISPLAY=" + display}});
    return !r.ok();
  }

  // Milliseconds from the start of tembramesh (with `core` beside it) to `colour` filling
  // its window; -1 when it never did.
  double window(const std::string& core, const char* colour, std::vector<std::string> args,
                std::vector<std::string> extraEnv, int corePort = 0) {
    std::filesystem::copy_file(prog + "/" + core, prog + "/tembramesh-core",
                               std::filesystem::copy_options::overwrite_existing);
    return filled(prog + "/tembramesh", core, colour, std::move(args), std::move(extraEnv), corePort);
  }

  // The same for the least WebKitGTK window on a local page of the fake core's colour.
  double webkitAlone(bool cpu) {
    const std::string page = tmp.Path("pages/index.html");
    std::vector<std::string> args = {"Tembra", "file://" + page};
    if (cpu) args.insert(args.begin(), "--cpu");
    return filled(WEBKIT_WINDOW, "webkit_window", kFakePage, std::move(args), {});
  }

  // Milliseconds from the start of `path` to `colour` filling the window titled "Tembra";
  // -1 when it never did. `what` names the run in a failure's line.
  double filled(const std::string& path, const std::string& what, const char* colour, std::vector<std::string> args,
                std::vector<std::string> extraEnv, int corePort = 0) {
    auto e = env;
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    const auto start = Clock::now();
    auto p = base::proc::Start({.path = path, .args = std::move(args), .dir = tmp.path(), .extraEnv = e,
                                .output = base::proc::Output::kNull});
    if (!p) {
      std::fprintf(stderr, "desktop_start_bench: %s did not start: %s\n", path.c_str(), p.error().message().c_str());
      return -1;
    }
    double ms = -1;
    while (Clock::now() - start < kGiveUp) {
      if (pixels(colour) > kFilled) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    }
    if (ms < 0) {
      std::fprintf(stderr, "desktop_start_bench: no %s window with %s after %lld s (%ld pixels of it, %ld of the splash)\n",
                   what.c_str(), colour, (long long)std::chrono::duration_cast<std::chrono::seconds>(kGiveUp).count(),
                   pixels(colour), pixels("f6f7f9"));
    }
    (void)(*p)->Kill(SIGTERM);
    (void)(*p)->Wait();
    // The next start must not find this one's window, nor its core still ending (the core
    // ends when its input does, on its own time).
    for (int i = 0; i < 200 && !windowGone(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 500 && corePort > 0 && healthz(corePort) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ms;
  }
};

double coreAlone(const std::string& home, const std::string& data) {
  const int port = standin::FreePort();
  base::proc::Command cmd{.path = REAL_CORE, .args = {"-data", data, "-listen", "127.0.0.1:" + std::to_string(port), "-no-browser"}};
  cmd.extraEnv = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "TEMBRA_NO_HEARTBEAT=1"};
  cmd.output = base::proc::Output::kNull;
  const auto start = Clock::now();
  auto proc = base::proc::Start(cmd);
  if (!proc) {
    std::fprintf(stderr, "desktop_start_bench: the core did not start: %s\n", proc.error().message().c_str());
    return -1;
  }
  double ms = -1;
  while (Clock::now() - start < kGiveUp) {
    if (healthz(port) == 200) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  (void)(*proc)->Kill(SIGTERM);
  (void)(*proc)->Wait();
  return ms;
}

void BM_DesktopWindow_vs_CoreStart(benchmark::State& state) {
  Screen s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string data = s.tmp.Path("data"), aloneData = s.tmp.Path("data-alone");
  const std::string aloneHome = s.tmp.Path("home-alone");
  (void)base::fs::MkdirAll(aloneHome, 0700);
  auto real = [&] {
    const int port = standin::FreePort();
    return s.window("real-core", kWelcome, {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port)},
                    {"TEMBRA_PAGE_PORT=" + std::to_string(standin::FreePort())}, port);
  };
  // First starts, untimed, leave both data folders as a person's later starts find them.
  if (real() < 0) {
    state.SkipWithError("the first start with the real core did not show its page");
    return;
  }
  if (coreAlone(aloneHome, aloneData) < 0) {
    state.SkipWithError("the real core alone did not answer /healthz");
    return;
  }
  for (auto _ : state) {
    benchrounds::Rounds rounds(kRounds);
    rounds.run({
        {"fake_core_window_ms", [&] { return s.window("fake-core", kFakePage, {}, {}); }},
        {"real_core_window_ms", real},
        {"core_healthz_ms", [&] { return coreAlone(aloneHome, aloneData); }},
        {"webkit_window_ms", [&] { return s.webkitAlone(true); }},
        {"webkit_default_window_ms", [&] { return s.webkitAlone(false); }},
    });
    auto beside = [&](const char* name, const char* ours, const char* base) {
      const auto& a = rounds.values(ours);
      const auto& b = rounds.values(base);
      for (size_t i = 0; i < std::min(a.size(), b.size()); i++) rounds.add(name, a[i] - b[i]);
    };
    beside("real_beyond_core_ms", "real_core_window_ms", "core_healthz_ms");
    beside("fake_beyond_webkit_ms", "fake_core_window_ms", "webkit_window_ms");
    rounds.report(state);
  }
}
BENCHMARK(BM_DesktopWindow_vs_CoreStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
