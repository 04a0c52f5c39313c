// The two facts of the share decision that come from the desktop: how long the person has
// left keyboard and mouse alone, and whether the computer runs on mains power.
//
// The X libraries are opened at run time so that the core starts on a machine without
// them; their types are declared here rather than taken from the X headers, whose macros
// (Status, None, Bool) would collide with ordinary names.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "client/vm/vm_share.h"

namespace client {

namespace {

// XScreenSaverInfo of <X11/extensions/scrnsaver.h>.
struct screenSaverInfo {
  unsigned long window;
  int state;
  int kind;
  unsigned long tilOrSince;
  unsigned long idle;  // milliseconds since the last input
  unsigned long eventMask;
};

struct xLibs {
  void* (*openDisplay)(const char*) = nullptr;
  int (*closeDisplay)(void*) = nullptr;
  unsigned long (*defaultRoot)(void*) = nullptr;
  int (*free)(void*) = nullptr;
  int (*queryExtension)(void*, int*, int*) = nullptr;
  screenSaverInfo* (*allocInfo)() = nullptr;
  int (*queryInfo)(void*, unsigned long, screenSaverInfo*) = nullptr;
  bool ok = false;
};

// Loaded once and kept: unloading libX11 while a display may still be open is unsafe.
const xLibs& loadX() {
  static const xLibs libs = [] {
    xLibs l;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xss = x11 ? ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!x11 || !xss) return l;
    l.openDisplay = reinterpret_cast<decltype(l.openDisplay)>(::dlsym(x11, "XOpenDisplay"));
    l.closeDisplay = reinterpret_cast<decltype(l.closeDisplay)>(::dlsym(x11, "XCloseDisplay"));
    l.defaultRoot = reinterpret_cast<decltype(l.defaultRoot)>(::dlsym(x11, "XDefaultRootWindow"));
    l.free = reinterpret_cast<decltype(l.free)>(::dlsym(x11, "XFree"));
    l.queryExtension = reinterpret_cast<decltype(l.queryExtension)>(::dlsym(xss, "XScreenSaverQueryExtension"));
    l.allocInfo = reinterpret_cast<decltype(l.allocInfo)>(::dlsym(xss, "XScreenSaverAllocInfo"));
    l.queryInfo = reinterpret_cast<decltype(l.queryInfo)>(::dlsym(xss, "XScreenSaverQueryInfo"));
    l.ok = l.openDisplay && l.closeDisplay && l.defaultRoot && l.free && l.queryExtension && l.allocInfo && l.queryInfo;
    return l;
  }();
  return libs;
}

std::string supplyValue(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

}  // namespace

std::pair<base::Duration, bool> x11UserIdle() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return {base::Duration{}, false};
  const xLibs& x = loadX();
  if (!x.ok) return {base::Duration{}, false};
  void* dpy = x.openDisplay(display);
  if (!dpy) return {base::Duration{}, false};
  std::pair<base::Duration, bool> out{base::Duration{}, false};
  int event = 0, error = 0;
  if (x.queryExtension(dpy, &event, &error)) {
    if (screenSaverInfo* info = x.allocInfo()) {
      if (x.queryInfo(dpy, x.defaultRoot(dpy), info)) {
        out = {base::Duration::Milliseconds(int64_t(info->idle)), true};
      }
      x.free(info);
    }
  }
  x.closeDisplay(dpy);
  return out;
}

UserIdleProbe& DetectUserIdle() {
  static UserIdleProbe probe = x11UserIdle;
  return probe;
}

PowerState powerStateIn(const std::string& supplyDir) {
  DIR* d = ::opendir(supplyDir.c_str());
  if (!d) return PowerState(kPowerUnknown);
  bool online = false, battery = false;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string dir = base::fs::Join(supplyDir, name);
    const std::string type = supplyValue(base::fs::Join(dir, "type"));
    if (type == "Mains" || type == "USB") {
      if (supplyValue(base::fs::Join(dir, "online")) == "1") online = true;
    } else if (type == "Battery") {
      // A laptop's empty battery bay still lists the supply, with "present" 0.
      if (supplyValue(base::fs::Join(dir, "present")) != "0") battery = true;
    }
  }
  ::closedir(d);
  if (online) return PowerState(kPowerAC);
  if (battery) return PowerState(kPowerBattery);
  return PowerState(kPowerUnknown);
}

PowerProbe& DetectPowerState() {
  static PowerProbe probe = [] { return powerStateIn("/sys/class/power_supply"); };
  return probe;
}

}  // namespace client
