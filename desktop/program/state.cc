/*
 * Holds the program's shared objects and the helpers that read its arguments and environment. The
 * core, the updater and the argument list are each created on first use and kept until the process
 * ends. SetArgs has to run before anything that reads an option, above all before TheUpdates,
 * which takes its settings from the arguments once. NavigateToCorePage links the core's announced
 * address to the window and to the origin that navigation is judged by.
 */
#include "desktop/program/state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/settings/brand.h"
#include "desktop/app/config.h"
#include "desktop/app/core_lines.h"
#include "desktop/app/navigation.h"
#include "desktop/app/hot_core.h"
#include "desktop/shell/shell.h"

namespace desktop {

// Never deleted, so a thread still running while the process exits does not find it destroyed.
Core& TheCore() {
  static auto* core = new Core;
  return *core;
}

namespace {

// Ends the program at once: the core is stopped already and the installer runs.
void endNow(int code) {
  std::fflush(stderr);
  ::_exit(code);
}

// Starts the program file at `path` in this process, with the program's own arguments.
// Not /proc/self/exe: after a roll-back that names the file moved aside, not the one
// restored in its place.
void restartProgram(const std::string& path, const std::vector<std::string>& argv) {
  // execv wants a null-terminated array of writable strings, so the arguments are copied, and the
  // copy must live until the call. On success execv does not return.
  std::vector<char*> cargv;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::fflush(stderr);
  ::execv(path.c_str(), cargv.data());
}

}  // namespace

Updates& TheUpdates() {
  static auto* updates = [] {
    // Read once, before the updater exists and can move the program file, so a restart after a
    // roll-back uses the original path.
    std::string own = OwnPath(nullptr).value_or("");
    UpdaterSettings settings{
        .dataDir = ShellDataDir(),
        .ownVersion = std::string(client::Version()),
        .publicKey = std::string(UpdatePublicKey()),
        .feeds = {.url = OptionValue(Args(), "--update-url", "TEMBRA_UPDATE_URL"),
                  .channel = OptionValue(Args(), "--update-channel", "TEMBRA_UPDATE_CHANNEL"),
                  .sites = UpdateSites()},
        .extraRootsPEM = UpdateExtraRoots(),
        .programPath = own,
    };
    UpdaterHooks hooks{
        .writeLine = SendLine,
        .mainWindowVisible = [] { return shell::WindowVisible("main"); },
        .beforeExit =
            [] {
              // Set before the core is stopped, so that its end counts as part of quitting;
              // clearQuitting takes the mark back.
              TheCore().quitting = true;
              StopCore();
            },
        .clearQuitting = [] { TheCore().quitting = false; },
        .endProgram = endNow,
        .restartProgram = [own](const std::vector<std::string>& argv) { restartProgram(own, argv); },
        .argv = Args(),
        .log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
    };
    return new Updates(std::move(settings), std::move(hooks));
  }();
  return *updates;
}

namespace {
std::vector<std::string>& args() {
  static auto* a = new std::vector<std::string>;
  return *a;
}
}  // namespace

void SetArgs(std::vector<std::string> a) { args() = std::move(a); }

std::optional<std::string> CoreData() { return CoreDataDir(Args()); }
const std::vector<std::string>& Args() { return args(); }

// Only the first language in the list counts; an empty list gives English.
std::string UiText(const std::string& chinese, const std::string& english) {
  auto names = shell::LanguageNames();
  return !names.empty() && ChineseLanguage(names.front()) ? chinese : english;
}

// A folder given by option or environment is used as it stands, while the other two get the
// application id appended. A relative XDG_DATA_HOME is passed over in favour of HOME.
std::optional<std::string> ShellDataDir() {
  if (auto v = OptionValue(Args(), "--data", "TEMBRAMESH_DATA")) return v;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/" + std::string(kAppId);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/share/" + std::string(kAppId);
  return std::nullopt;
}

std::optional<std::string> OwnPath(std::string* error) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

void ShowMainWindow() { shell::PresentWindow("main"); }

void NavigateToCorePage(const std::string& address) {
  auto page = ParseCorePage(address);
  if (!page) return;
  auto origin = TheCore().coreOrigin;
  {
    // The lock ends with this block, before the shell is called, because the window's navigation
    // hooks take the same mutex. The origin must be recorded before Navigate: judged by the old
    // one, the new http page would count as the system's to open.
    std::lock_guard lock(origin->mu);
    origin->origin = page->origin;
  }
  // The window's frames load documents of the new origin and no longer of the old one.
  shell::SetDocumentOrigin("main", page->origin);
  shell::Navigate("main", page->url);
}

}  // namespace desktop
