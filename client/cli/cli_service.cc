/*
 * Installs, removes and reports a systemd user service that starts the client core. cliService
 * checks its one word, works out the unit folder and probes the user manager before a subcommand
 * runs, so nothing is written when no manager answers. Installing writes the unit file and then
 * has systemctl load and enable it; uninstalling disables first and deletes afterwards. The unit
 * file's existence is what counts as installed, for both uninstalling and the status report.
 */
#include "client/cli/cli_service.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/settings/self_path.h"
#include "client/update/update_startup.h"

namespace client {
namespace {

constexpr std::string_view kUnitName = "tembra.service";
constexpr std::string_view kServiceUsage = "用法：tembra service install|uninstall|status\n";
// systemctl waits for the start job of "enable --now"; a manager that hangs must not hold
// the command for ever.
constexpr base::Duration kSystemctlLimit = base::kSecond * 120;

// Treats an unset variable like an empty one; building a string from getenv's null would be
// undefined.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The user's unit folder, as systemd's user manager reads it.
base::Result<std::string> unitDir() {
  // The XDG rules have relative paths ignored, so a value such as "config" falls through to HOME.
  if (std::string config = envOr("XDG_CONFIG_HOME"); !config.empty() && config.front() == '/') {
    return base::fs::Join(config, "systemd/user");
  }
  const std::string home = envOr("HOME");
  if (home.empty()) return base::Error("HOME 没有设置，不知道用户的 systemd 服务放在哪里");
  return base::fs::Join(home, ".config/systemd/user");
}

struct ctlRun {
  bool ok = false;
  bool missing = false;  // no systemctl on PATH
  std::string output;    // trimmed
};

// Runs one `systemctl --user` command and waits for it, at most kSystemctlLimit. Output and errors
// arrive as one text.
ctlRun systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSystemctlLimit);
  base::proc::RunResult r =
      base::proc::Run(ctx, {.path = "systemctl", .args = std::move(args), .output = base::proc::Output::kCombined});
  cancel();
  ctlRun out{.ok = r.ok(), .output = std::string(base::TrimSpace(r.output))};
  // Kept apart from an ordinary failure so that userManager can say which of the two it met.
  out.missing = r.err && r.err->is(base::proc::ErrNotFound);
  // A command that printed nothing, for instance because it never started, is explained by the run
  // error.
  if (!out.ok && out.output.empty() && r.err) out.output = r.err->message();
  return out;
}

// Whether a systemd user manager answers; when none does, says so on `err`.
bool userManager(std::ostream& err) {
  // This command needs an answer from the manager but changes nothing, which makes it fit as a
  // probe.
  const ctlRun probe = systemctl({"show-environment"});
  if (probe.ok) return true;
  const std::string why = probe.missing ? "这台电脑上没有 systemctl" : "systemctl --user 连不上：" + probe.output;
  err << "没有 systemd 用户实例（" << why
      << "），tembra service 用不了。有桌面时用客户端自己的“开机自启”；也可以直接运行 tembra -no-browser。\n";
  return false;
}

// Runs one command whose failure ends the subcommand; on failure it shows the full command line
// and what systemctl said.
bool step(std::ostream& err, const std::vector<std::string>& args) {
  const ctlRun r = systemctl(args);
  if (r.ok) return true;
  std::string shown;
  for (const std::string& a : args) shown += " " + a;
  err << "systemctl --user" << shown << " 没有成功：" << r.output << "\n";
  return false;
}

// The service does not start in the shell's working directory, so a relative data folder has to be
// resolved now. "/a/./b/../c" becomes "/a/c" by text alone, without following links. If resolving
// fails the path is kept as given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// Writes the unit and starts it. Running it again overwrites the file with the current program and
// data folder.
int install(Store& store, const std::string& unit, std::ostream& out, std::ostream& err) {
  auto self = selfProgram();
  if (!self) {
    err << "不知道客户端程序在哪里：" << self.error().message() << "\n";
    return 1;
  }
  const std::string text = serviceUnit(installedCore(*self), absolute(store.Dir()));
  // Everything before the last slash is the folder. The caller builds `unit` by joining folder and
  // name, so there is a slash to find.
  if (auto r = base::fs::MkdirAll(unit.substr(0, unit.rfind('/')), 0755); !r) {
    err << r.error().message() << "\n";
    return 1;
  }
  if (auto r = base::fs::WriteAtomic(unit, text, 0644); !r) {
    err << r.error().message() << "\n";
    return 1;
  }
  // The reload comes first, since the manager must have read the new file before it enables it.
  // The || skips the enable when the reload failed.
  if (!step(err, {"daemon-reload"}) || !step(err, {"enable", "--now", std::string(kUnitName)})) return 1;
  out << "已装成 systemd 用户服务 " << kUnitName << "（" << unit << "）：登录后自动启动客户端，出错退出会自动重启。现在已经启动。\n"
      << "看状态：tembra service status；卸载：tembra service uninstall\n"
      << "没有人登录时也要运行（服务器）：loginctl enable-linger\n";
  return 0;
}

int uninstall(const std::string& unit, std::ostream& out, std::ostream& err) {
  if (!base::fs::Exists(unit)) {
    out << "没有装成服务，不用卸载。\n";
    return 0;
  }
  // Disabling needs the unit still on disk, as its [Install] section tells which links to remove.
  // If it fails the file stays and the command can be repeated.
  if (!step(err, {"disable", "--now", std::string(kUnitName)})) return 1;
  if (auto r = base::fs::Remove(unit); !r) {
    err << r.error().message() << "\n";
    return 1;
  }
  // Makes the manager forget the unit it had loaded from the deleted file.
  if (!step(err, {"daemon-reload"})) return 1;
  out << "已停止并卸载 " << kUnitName << "，登录后不再自动启动客户端。\n";
  return 0;
}

int status(const std::string& unit, std::ostream& out) {
  if (!base::fs::Exists(unit)) {
    out << "没有装成服务（tembra service install 装上后，登录就会自动启动客户端）。\n";
    return 0;
  }
  const ctlRun active = systemctl({"is-active", std::string(kUnitName)});
  out << "已装成服务：" << unit << "\n";
  // is-active ends with a non-zero code for a stopped unit, so the printed word is compared and
  // `ok` is ignored. A stopped service is still a successful report: the result is 0.
  if (active.output == "active") {
    out << "正在运行。\n";
  } else {
    out << fmt::format("没有在运行（{}；systemctl --user status {} 看原因）。\n", active.output.empty() ? "inactive" : active.output,
                       kUnitName);
  }
  return 0;
}

}  // namespace

// The surrounding quotes keep blanks inside one argument; the cases below stop systemd from
// reading a character as syntax. The text 5% "a" comes out as "5%% \"a\"".
std::string unitArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;  // a specifier otherwise
      case '$': out += "$$"; break;  // an environment variable otherwise
      default:
        // Without the cast a signed char would make UTF-8 bytes negative and thus smaller than
        // 0x20. With it they pass unchanged, and a byte of value 1 is written as \x01.
        if ((unsigned char)c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", (unsigned char)c);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Both values pass through unitArg, so callers hand in plain paths; quoting them beforehand would
// quote them twice.
std::string serviceUnit(const std::string& program, const std::string& data) {
  return fmt::format(
      "[Unit]\n"
      "Description=Tembra 客户端\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} -no-browser -data {}\n"
      // An update installed under a service manager ends the process for the new version
      // to start: every exit but a clean one brings the client back.
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      unitArg(program), unitArg(data));
}

// "/opt/app/releases/2.0.0/core" has the base "/opt/app" and gives "/opt/app/current/core". A unit
// that named the release folder would go on starting that release after an update.
std::string installedCore(const std::string& self) {
  const std::string base = DetectReleasesBase(self);
  if (base.empty()) return self;
  const size_t slash = self.rfind('/');
  return base::fs::Join(base::fs::Join(base, "current"), slash == std::string::npos ? self : self.substr(slash + 1));
}

// Returns 2 for wrong words or a platform other than Linux, 1 when a step failed and 0 otherwise.
int cliService(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
#ifndef __linux__
  (void)store;
  (void)args;
  (void)out;
  err << "tembra service 只支持 Linux（systemd 用户服务）。Windows 和 macOS 用客户端自己的“开机自启”。\n";
  return 2;
#else
  if (args.size() != 1 || (args[0] != "install" && args[0] != "uninstall" && args[0] != "status")) {
    err << kServiceUsage;
    return 2;
  }
  auto dir = unitDir();
  if (!dir) {
    err << dir.error().message() << "\n";
    return 1;
  }
  // Stands before the subcommands, so install creates no folder or file when this fails.
  if (!userManager(err)) return 1;
  const std::string unit = base::fs::Join(*dir, std::string(kUnitName));
  if (args[0] == "install") return install(store, unit, out, err);
  if (args[0] == "uninstall") return uninstall(unit, out, err);
  return status(unit, out);
#endif
}

}  // namespace client
