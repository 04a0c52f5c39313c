// Set-up once the loop runs: the main window on the splash page, the tray with its menu,
// then the core on a thread of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "desktop/app/config.h"
#include "desktop/app/navigation.h"
#include "desktop/app/own_pages.h"
#include "desktop/program/state.h"
#include "desktop/shell/shell.h"

namespace desktop {

namespace {

bool internal(const std::string& url) {
  auto origin = TheCore().coreOrigin;
  std::lock_guard lock(origin->mu);
  return IsInternalUrl(url, origin->origin);
}

// Addresses outside the window's pages go to the system's browser.
bool keepOrHandOut(const std::string& url) {
  if (internal(url)) return true;
  (void)shell::OpenUri(url);
  return false;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> downloadStart(const std::string& proposed) {
  std::string name = DownloadName(proposed);
  auto folder = shell::DownloadDir();
  if (!folder) return std::string();  // the web view's own choice stays
  return DownloadDestination(*folder, name, exists);
}

void downloadDone(bool ok, const std::string& path) {
  if (!ok || path.empty()) return;
  char* abs = ::realpath(path.c_str(), nullptr);
  if (!abs) return;
  std::string p = abs;
  free(abs);
  (void)shell::ShowItem(p);
}

void onMenu(const std::string& id) {
  if (id == "open") ShowMainWindow();
  if (id == "quit") {
    // A staged update installs now; an install that started ends the program there.
    TheUpdates().InstallOnQuit();
    shell::Exit(0);
  }
}

[[noreturn]] void failSetUp(const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  std::fflush(stderr);
  ::_exit(101);
}

}  // namespace

void SetUp(bool startHidden) {
  auto dataDir = ShellDataDir();
  // A start after an update counts its attempt, or rolls back and starts again; a
  // roll-back that failed carries on here with the running version.
  TheUpdates().CheckUpdatedStart(startHidden);
  std::string title = UiText(std::string(kProductName), std::string(kProductName));
  shell::WindowSpec window{
      .label = "main",
      .title = title,
      .url = std::string(kSplashUrl),
      .width = 1180,
      .height = 800,
      .minWidth = 640,
      .minHeight = 480,
      .geometryFile = dataDir ? *dataDir + "/window-state.json" : "",
  };
  shell::WindowHooks hooks{
      .navigation = keepOrHandOut,
      .newWindow = keepOrHandOut,
      .downloadStart = downloadStart,
      .downloadDone = downloadDone,
      .closeRequested =
          [] {
            // Closing hides: the program, its tray icon and the core go on, and a
            // waiting update may go ahead now.
            shell::HideWindow("main");
            TheUpdates().OnMainWindowClose();
            return true;
          },
  };
  if (auto ok = shell::CreateWindow(window, std::move(hooks)); !ok) failSetUp(ok.error().message());
  std::vector<shell::MenuItem> items = {
      {"open", UiText("打开Tembra", "Open Tembra")},
      {"quit", UiText("退出", "Quit")},
  };
  std::string icon(EmbeddedIcon("128x128.png"));
  if (!shell::SetDefaultIcon(icon)) failSetUp("no icon");
  if (auto ok = shell::CreateTray("main", icon, title, items, "open", onMenu); !ok) failSetUp(ok.error().message());
  if (!startHidden) shell::ShowWindow("main");
  std::thread(StartCoreAndShow).detach();
}

}  // namespace desktop
