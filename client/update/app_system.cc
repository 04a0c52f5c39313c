/*
 * Finds an installed app, runs an installer and starts programs on Linux. The lookup reads the
 * app's desktop entry under the data home, takes the program out of its Exec value and accepts it
 * only as an absolute path to a regular file; otherwise it tries a fixed place in the same data
 * home. The installer runs to its end with its output collected, which becomes part of the error
 * when it fails.
 */
#include "client/update/app_system.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/update/app_start.h"

namespace client {
namespace {

constexpr std::string_view kVersionKey = "X-Tembra-Version";
constexpr base::Duration kOutputGrace = base::kSecond * 2;

std::string appEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file passes as well.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The escapes of a string value: \s, \n, \t, \r and \\.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (char c = v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, so \x stays \x.
      default: out += '\\', out += c;
    }
  }
  return out;
}

struct entryKeys {
  std::string exec, version;
};

// The keys of the "[Desktop Entry]" group; other groups may repeat them.
entryKeys readEntry(const std::string& text) {
  entryKeys out;
  bool inEntry = false;
  for (std::string_view line : base::Split(text, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each heading switches the state, so keys after a later group such as an action's are
      // ignored.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inEntry || eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string value = unescapeValue(base::TrimSpace(line.substr(eq + 1)));
    // Only the exact key counts, and when it is repeated the last value wins.
    if (key == "Exec") out.exec = std::move(value);
    if (key == kVersionKey) out.version = std::move(value);
  }
  return out;
}

}  // namespace

std::string dataHome() {
  // A relative XDG_DATA_HOME is passed over, as the XDG base directory rules ask.
  if (std::string d = appEnv("XDG_DATA_HOME"); !d.empty() && d.front() == '/') return d;
  return base::fs::Join(base::fs::Join(appEnv("HOME"), ".local"), "share");
}

// Returns just the program and drops its arguments: "/opt/My App/app" --x %U gives /opt/My
// App/app. An empty result means that no usable program was found.
std::string execProgram(std::string_view value) {
  std::string v = unescapeValue(value);
  size_t i = v.find_first_not_of(" \t");
  if (i == std::string::npos) return "";
  std::string out;
  if (v[i] == '"') {
    for (++i; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"`$\\").find(v[i + 1]) != std::string_view::npos) ++i;
      out += v[i];
    }
    if (i == v.size()) return "";  // no closing quote: not an entry to trust
  } else {
    for (; i < v.size() && v[i] != ' ' && v[i] != '\t'; ++i) out += v[i];
  }
  // "%%" is a literal "%"; any other field code in the program's name makes no program.
  std::string prog;
  for (size_t k = 0; k < out.size(); ++k) {
    if (out[k] != '%') {
      // So /opt/a%%b gives /opt/a%b, while /opt/%f gives an empty result.
      prog += out[k];
    } else if (k + 1 < out.size() && out[k + 1] == '%') {
      prog += '%';
      ++k;
    } else {
      return "";
    }
  }
  return prog;
}

installedApp linuxApps::installed(const std::string& name) {
  const std::string home = dataHome();
  const std::string entry = base::fs::Join(base::fs::Join(home, "applications"), name + ".desktop");
  if (auto text = base::fs::ReadFile(entry)) {
    entryKeys keys = readEntry(*text);
    std::string program = execProgram(keys.exec);
    if (!program.empty() && program.front() == '/' && isRegularFile(program)) return {program, keys.version};
  }
  const std::string fallback = base::fs::Join(base::fs::Join(home, name), name);
  // Nothing records a version here, so it is left empty.
  if (isRegularFile(fallback)) return {fallback, ""};
  return {};
}

base::Result<void> linuxApps::runInstaller(const base::Context& ctx, const std::string& path) {
  // The installer has to be executable before it can be started; the mode also keeps it to its
  // owner.
  if (::chmod(path.c_str(), 0700) != 0) return base::Errorf("chmod {}: {}", path, base::ErrnoText(errno));
  auto p = base::proc::Start({.path = path, .args = {"--quiet"}, .output = base::proc::Output::kCombined});
  if (!p) return p.error();
  std::string output;
  base::proc::ExitStatus status;
  {
    // Cancelling the context kills the installer, which ends the wait below. The callback holds a
    // raw pointer into p, and the block ends the callback's life while p still exists.
    base::DoneCallback stop = ctx.OnDone([proc = p->get()] { (void)proc->Kill(); });
    // An installer may leave something running that keeps its output open (the app it
    // installed, say): its end is the installer's own, not that of its output.
    status = (*p)->WaitOutput([&](std::string_view b) { output.append(b); }, kOutputGrace).status;
  }
  // The context's error goes first, so a cancelled run reports the cancellation and not the exit
  // status that the kill caused.
  std::optional<base::Error> err = ctx.Err();
  if (!err) err = status.Err();
  if (!err) return base::Ok();
  std::string_view said = base::TrimSpace(output);
  if (said.empty()) return *err;
  return base::Error(err->message() + ": " + std::string(said));
}

base::Result<void> linuxApps::start(const std::string& program, const std::vector<std::string>& args) {
  return client::start(program, args);
}

}  // namespace client
