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

Route route(const std::string& url) {
  auto origin = TheCore().coreOrigin;
  std::lock_guard lock(origin->mu);
  return RouteUrl(url, origin->origin);
}

void navigationLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void refused(const std::string& url) {
  navigationLine("[navigation] refused " + url + ": only http, https, mailto and tel addresses go to the system");
}

void handOut(const std::string& url) {
  navigationLine("[navigation] handing " + url + " to the system");
  (void)shell::OpenUri(url);
}

// A frame inside the page (a sandboxed preview, an imported page) hands nothing out, so an
// address for the system goes there only when the top frame asked for it.
shell::Load onNavigation(const std::string& url) {
  switch (route(url)) {
    case Route::kWindow:
      return shell::Load::kLoad;
    case Route::kSystem:
      navigationLine("[navigation] " + url + " is the system's if the window's own page asked for it; a frame inside the page is refused");
      return shell::Load::kIfTopFrame;
    case Route::kNowhere:
      break;
  }
  refused(url);
  return shell::Load::kRefuse;
}

bool onNewWindow(const std::string& url) {
  switch (route(url)) {
    case Route::kWindow:
      return true;
    case Route::kSystem:
      handOut(url);
      return false;
    case Route::kNowhere:
      break;
  }
  refused(url);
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
      .documentSchemes = {kWindowSchemes.begin(), kWindowSchemes.end()},
  };
  shell::WindowHooks hooks{
      .navigation = onNavigation,
      .topFrameAsked = handOut,
      .newWindow = onNewWindow,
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
