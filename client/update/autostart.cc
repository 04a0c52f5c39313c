#include "client/update/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/errno_text.h"
#include "base/fs.h"
#include "client/settings/self_path.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

constexpr const char* kAutostartEntry = "Tembra.desktop";
constexpr const char* kOldAutostartEntry = "Duvra.desktop";

// Whether an entry of that name is there, as a file or a link; a dangling link still is.
bool entryPresent(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string autostartEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string execArg(const std::string& arg, bool always) {
  // Characters that the Exec rules reserve: an argument holding one is quoted.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = always || arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    switch (c) {
      // Inside quotes these four take a backslash; the string rules then double every
      // backslash once more.
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;  // a field code otherwise
      default: out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

std::string Autostart::folder() const {
  if (!Dir.empty()) return Dir;
  if (std::string config = autostartEnv("XDG_CONFIG_HOME"); !config.empty() && config.front() == '/') {
    return base::fs::Join(config, "autostart");
  }
  const std::string home = Home.empty() ? autostartEnv("HOME") : Home;
  return base::fs::Join(base::fs::Join(home, ".config"), "autostart");
}

std::vector<std::string> Autostart::command() const {
  std::vector<std::string> out{Exe.empty() ? selfProgram().value_or("") : Exe, "-no-browser"};
  out.insert(out.end(), Args.begin(), Args.end());
  return out;
}

bool Autostart::Enabled() const {
  const std::string dir = folder();
  return entryPresent(base::fs::Join(dir, kAutostartEntry)) || entryPresent(base::fs::Join(dir, kOldAutostartEntry));
}

base::Result<void> Autostart::Enable() const {
  const std::vector<std::string> cmd = command();
  if (cmd.front().empty()) return base::Error("autostart: this program's path is unknown");
  std::string exec;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i > 0) exec += ' ';
    exec += execArg(cmd[i], i == 0);
  }
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tembra\nExec=" + exec + "\n";
  const std::string dir = folder();
  if (auto r = base::fs::MkdirAll(dir, 0700); !r) return r.error().wrap("autostart");
  const std::string path = base::fs::Join(dir, kAutostartEntry);
  if (auto r = writeFileAtomic(path, entry, 0644); !r) return r.error().wrap("autostart");
  // The session reads the entry as any other desktop entry: it keeps the usual mode, not
  // the data folder's narrower one.
  if (::chmod(path.c_str(), 0644) != 0) return base::Errorf("autostart: chmod {}: {}", path, base::ErrnoText(errno));
  return base::Ok();
}

base::Result<void> Autostart::Disable() const {
  const std::string dir = folder();
  for (const char* name : {kAutostartEntry, kOldAutostartEntry}) {
    const std::string path = base::fs::Join(dir, name);
    if (!entryPresent(path)) continue;
    if (auto r = base::fs::Remove(path); !r) return r.error().wrap("autostart");
  }
  return base::Ok();
}

base::Result<void> Autostart::MoveOld() const {
  const std::string old = base::fs::Join(folder(), kOldAutostartEntry);
  if (!entryPresent(old)) return base::Ok();
  BASE_RETURN_IF_ERROR(Enable());
  (void)base::fs::Remove(old);
  return base::Ok();
}

}  // namespace client
