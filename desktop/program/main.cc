// tembramesh: the desktop program. A window on the client core's pages, a tray icon, and
// the core itself as its one child.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/app/command_line.h"
#include "desktop/app/config.h"
#include "desktop/app/core_lines.h"
#include "desktop/app/own_pages.h"
#include "desktop/program/state.h"
#include "desktop/shell/shell.h"

namespace {

struct ConfigResult {
  bool ok = false;
  std::string error;
};

// The built-in configuration: the embedded page must expand and the icons be there.
void* buildConfiguration(void* out) {
  auto* r = static_cast<ConfigResult*>(out);
  auto page = desktop::ServeOwnPage("/index.html", "x");
  if (!page || page->body.empty()) {
    r->error = "the embedded splash page does not expand";
    return nullptr;
  }
  r->ok = true;
  return nullptr;
}

std::string singleInstanceDir() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return runtime;
  auto data = desktop::ShellDataDir();
  return data ? *data : "/tmp";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto text = desktop::OneShotText(args)) {
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  desktop::SetArgs(args);
  bool hidden = desktop::HiddenStartRequested(args);
  ::signal(SIGPIPE, SIG_IGN);  // a core that has gone makes writes to it fail, not end us

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  ConfigResult config;
  if (pthread_create(&thread, &attr, buildConfiguration, &config) != 0) {
    std::fprintf(stderr, "Tembra could not start: unable to create thread with 8MiB stack\n");
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!config.ok) {
    std::fprintf(stderr, "building the configuration failed: %s\n", config.error.c_str());
    return 101;
  }

  if (auto ok = desktop::shell::InitToolkit(); !ok) {
    std::fprintf(stderr, "Tembra could not start: %s\n", ok.error().message().c_str());
    return 101;
  }
  char cwd[PATH_MAX];
  std::string dir = getcwd(cwd, sizeof cwd) ? cwd : "";
  auto instance = desktop::shell::ClaimSingleInstance(singleInstanceDir(), std::string(desktop::kAppId), args, dir,
                                                      [](std::vector<std::string>, std::string) {
                                                        // A second start only brings the window back.
                                                        desktop::ShowMainWindow();
                                                      });
  if (!instance) {
    std::fprintf(stderr, "Tembra could not start: %s\n", instance.error().message().c_str());
    return 101;
  }
  if (*instance == desktop::shell::Instance::kHandedOver) return 0;

  desktop::shell::Post([hidden] { desktop::SetUp(hidden); });
  int code = desktop::shell::RunLoop();
  // The exit event: the supervisor's monitor stops watching before the core is stopped.
  desktop::TheCore().quitting = true;
  desktop::StopCore();
  return code;
}
