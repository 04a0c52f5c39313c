// The desktop framework: the one place that sees GTK, WebKitGTK, the tray indicator and the
// session bus. The rest of the desktop program talks to it through these operations only.
//
// Everything here that touches a window or the tray runs on the main thread; the
// operations marked "any thread" post their work there.
//
//   if (auto ok = shell::InitToolkit(); !ok) ...            // no display: an error
//   auto inst = shell::ClaimSingleInstance(dir, id, args, cwd, onSecond);
//   shell::CreateWindow(window, hooks);
//   int code = shell::RunLoop();
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace desktop::shell {

// Opens the display. Fails when there is none.
base::Result<void> InitToolkit();

// One running instance per user. The first start holds "<id>.lock" under flock and listens
// on "<id>.sock" in `dir`; `onSecond` then runs on the main thread with each later start's
// arguments and working folder. A later start hands them over and answers kHandedOver.
enum class Instance { kFirst, kHandedOver };
base::Result<Instance> ClaimSingleInstance(
    const std::string& dir, const std::string& id, const std::vector<std::string>& args, const std::string& cwd,
    std::function<void(std::vector<std::string> args, std::string cwd)> onSecond);

// Runs the main loop until Exit; answers Exit's code.
int RunLoop();
// Any thread: ends the main loop with `code` (the first call counts). `beforeQuit` hooks
// (geometry saving) run on the main thread first.
void Exit(int code);
// Any thread: runs `fn` on the main thread, the process's first, which runs the loop; from
// another thread, only in a turn of the loop (never, once the loop has quit).
void Post(std::function<void()> fn);

// The user's preferred language names, first first ("zh_CN", "en_US.UTF-8", ..., "C").
std::vector<std::string> LanguageNames();

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  // Where size, position, maximized, full screen and decorations are kept between runs;
  // empty for none.
  std::string geometryFile{};
  // The schemes whose documents the window's frames may load, besides those of the origin
  // SetDocumentOrigin names. No other document loads in it, in any frame.
  std::vector<std::string> documentSchemes{};
};

// What the window does with an address that one of its frames is about to navigate to.
enum class Load {
  kLoad,        // the frame loads it
  kRefuse,      // nothing happens
  kIfTopFrame,  // nothing loads; WindowHooks::topFrameAsked gets it when the top frame asked
};

struct WindowHooks {
  // Before a frame of the window navigates to `url`.
  std::function<Load(const std::string& url)> navigation;
  // An address that `navigation` answered kIfTopFrame for, once the top frame is known to
  // have asked for it. The web view does not say which frame asks to navigate: the window
  // lets the navigation go on to its document rules, which stop it in any frame, and the
  // web view reports a failed load of the top frame only.
  std::function<void(const std::string& url)> topFrameAsked;
  // A page asks for a new window on `url`: true lets the web view handle it its own way.
  // The web view does not say which frame asks; it opens no window for a sandboxed frame
  // that may not open any.
  std::function<bool(const std::string& url)> newWindow;
  // A download is about to be written; `proposed` is the web view's destination. Answers
  // the path to write, an empty text for the web view's own choice, or null to cancel it.
  std::function<std::optional<std::string>(const std::string& proposed)> downloadStart;
  // A download ended; the path when known.
  std::function<void(bool ok, const std::string& path)> downloadDone;
  // The close button: true refuses the close (the hook hides the window itself).
  std::function<bool()> closeRequested;
};

// Creates the window, invisible and centred (a saved geometry wins), on `window.url`.
base::Result<void> CreateWindow(const WindowSpec& window, WindowHooks hooks);
// Any thread. Each does nothing when no window has that label; failures are ignored.
bool HasWindow(const std::string& label);
void ShowWindow(const std::string& label);        // shown, not focused
void PresentWindow(const std::string& label);     // unminimised, shown, focused
void HideWindow(const std::string& label);
// Whether the window is shown; false when there is none or the main loop does not answer.
bool WindowVisible(const std::string& label);
// Any thread: the origin ("http://127.0.0.1:18650") whose documents the window loads from
// now on, in place of the one before. A navigation asked for after it waits until it holds.
void SetDocumentOrigin(const std::string& label, const std::string& origin);
void Navigate(const std::string& label, const std::string& url);
void RunScript(const std::string& label, const std::string& script);

struct MenuItem {
  std::string id;
  std::string text;
};
// The tray item `id` with the PNG `icon`, the tooltip and a menu; `onMenu` runs on the main
// thread with the chosen item's id. The item `secondaryTarget` is what a middle click
// chooses: a StatusNotifierItem reports no left click of its own.
base::Result<void> CreateTray(const std::string& id, const std::string& iconPng, const std::string& tooltip,
                              const std::vector<MenuItem>& items, const std::string& secondaryTarget,
                              std::function<void(const std::string& id)> onMenu);

// Whether PNG bytes decode; the window icon when they do.
bool SetDefaultIcon(const std::string& png);

// Any thread: a desktop notification (org.freedesktop.Notifications).
base::Result<void> Notify(const std::string& appName, const std::string& title, const std::optional<std::string>& body);
// Hands an address to the system's default handler.
base::Result<void> OpenUri(const std::string& uri);
// Opens the file manager on the file's folder with the file selected.
base::Result<void> ShowItem(const std::string& absolutePath);
// The user's download folder, when the system knows one.
std::optional<std::string> DownloadDir();

}  // namespace desktop::shell
