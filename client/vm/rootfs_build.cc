#include "client/vm/rootfs_build.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"

namespace client {

namespace {

inline constexpr const char* kNoProgram =
    "没有找到 mmdebstrap，无法在这台电脑上制作沙箱用的 Linux 环境。请先安装 Debian 的 mmdebstrap 软件包"
    "（sudo apt-get install mmdebstrap）后再试。";
inline constexpr const char* kNoUserNamespace =
    "这台电脑不允许普通用户使用用户命名空间（user namespace），无法以普通用户身份制作沙箱用的 Linux 环境。"
    "请让管理员开启（sysctl kernel.unprivileged_userns_clone=1，并在 /etc/subuid 和 /etc/subgid 里给这个用户分配编号），"
    "或者用 root 运行一次 tembra agent setup。";

inline constexpr const char* kNoSubordinateIDs =
    "这个用户在 /etc/subuid 和 /etc/subgid 里没有可用的子用户编号，mmdebstrap 无法以普通用户身份制作沙箱用的 Linux 环境。"
    "请让管理员分配（例如 sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 用户名，"
    "并装好 uidmap 软件包），或者用 root 运行一次 tembra agent setup。";

// apt's sizes are decimal: "29.7 MB", "151 kB", "6924 B".
int64_t aptBytes(std::string_view number, std::string_view unit) {
  const double n = std::strtod(std::string(number).c_str(), nullptr);
  double scale = 1;
  if (unit == "kB") scale = 1e3;
  if (unit == "MB") scale = 1e6;
  if (unit == "GB") scale = 1e9;
  return int64_t(n * scale);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') end++;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

bool hasEntry(const std::string& path, bool deb822) {
  auto text = base::fs::ReadFile(path);
  if (!text) return false;
  for (auto line : base::Split(*text, "\n")) {
    line = base::TrimSpace(line);
    if (deb822 ? line.starts_with("URIs:") : line.starts_with("deb ")) return true;
  }
  return false;
}

// Whether this process may make a user namespace, the way mmdebstrap's unshare mode does.
bool userNamespaceAllowed() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string_view firstLineWith(std::string_view output, std::initializer_list<std::string_view> words) {
  for (auto line : base::Split(output, "\n")) {
    for (auto w : words) {
      if (line.find(w) != std::string_view::npos) return base::TrimSpace(line);
    }
  }
  return {};
}

}  // namespace

rootfsBuild::rootfsBuild() : Root(::geteuid() == 0) {}

std::vector<std::string> rootfsBuild::sources() const {
  std::vector<std::string> out;
  const std::string list = base::fs::Join(AptDir, "sources.list");
  if (hasEntry(list, false)) out.push_back(list);
  std::vector<std::string> more;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base::fs::Join(AptDir, "sources.list.d"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (path.ends_with(".list") && hasEntry(path, false)) more.push_back(path);
    if (path.ends_with(".sources") && hasEntry(path, true)) more.push_back(path);
  }
  std::sort(more.begin(), more.end());
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::string rootfsBuild::suite() const {
  auto text = base::fs::ReadFile(OSRelease);
  if (!text) return "";
  for (auto line : base::Split(*text, "\n")) {
    if (!line.starts_with("VERSION_CODENAME=")) continue;
    std::string_view v = base::TrimSpace(line.substr(17));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

void rootfsProgress::report(std::string text) {
  if (out_) out_(SetupStep{.Text = std::move(text), .Done = fetchedBytes_, .Total = needBytes_});
}

void rootfsProgress::Line(std::string_view line) {
  line = base::TrimSpace(line);
  static const std::pair<std::string_view, std::string_view> stages[] = {
      {"I: running apt-get update", "正在读取软件源的索引…"},
      {"I: downloading packages", "正在下载软件包…"},
      {"I: extracting archives", "正在解开基础软件包…"},
      {"I: installing essential packages", "正在安装基础软件包…"},
      {"I: installing remaining packages", "正在安装其余软件包…"},
      {"I: running --customize-hook", "正在写入沙箱的版本信息…"},
      {"I: cleaning package lists", "正在清理下载的软件包…"},
  };
  for (const auto& [prefix, text] : stages) {
    if (line.starts_with(prefix) && stage_ != text) {
      stage_ = text;
      return report(std::string(text));
    }
  }
  const auto f = fields(line);
  // "0 upgraded, 69 newly installed, ..." and "Need to get 29.7 MB of archives."
  if (f.size() >= 4 && f[3] == "newly" && f[2].size() > 0) {
    packages_ += std::strtoll(std::string(f[2]).c_str(), nullptr, 10);
    return;
  }
  if (f.size() >= 5 && f[0] == "Need" && f[1] == "to" && f[2] == "get") {
    needBytes_ += aptBytes(f[3], f[4]);
    return;
  }
  // A package's "Get:65 <site> bookworm/main amd64 git amd64 1:2.39.5 [7264 kB]"; the
  // index files have fewer words before their size.
  if (line.starts_with("Get:")) {
    const auto size = std::find_if(f.begin(), f.end(), [](std::string_view w) { return w.starts_with("["); });
    if (size - f.begin() < 6 || f.end() - size < 2) return;
    fetched_++;
    fetchedBytes_ += aptBytes(size->substr(1), (size + 1)->substr(0, (size + 1)->find(']')));
    return report(fmt::format("已下载 {} / {} 个软件包（{:.1f} / {:.1f} MB）", fetched_, packages_,
                              double(fetchedBytes_) / 1e6, double(needBytes_) / 1e6));
  }
  if (line.starts_with("Unpacking ")) {
    unpacked_++;
    return report(fmt::format("已解包 {} / {} 个软件包", unpacked_, packages_));
  }
}

base::Error rootfsBuildFailure(std::string_view output, std::string_view status) {
  const std::string_view net =
      firstLineWith(output, {"Could not connect", "Could not resolve", "Temporary failure resolving",
                             "Network is unreachable", "Connection timed out", "Failed to fetch", "Unable to connect"});
  if (!net.empty()) {
    return base::Errorf("连不上软件源，下载不了软件包。请检查这台电脑的网络（或代理）后再试。（{}）", net);
  }
  // mmdebstrap names unshare in its ordinary lines too; only its errors count.
  std::string_view why = firstLineWith(output, {"E: "});
  for (auto w : {"/etc/subuid", "/etc/subgid", "newuidmap", "newgidmap"}) {
    if (why.find(w) != std::string_view::npos) return base::Errorf("{}（{}）", kNoSubordinateIDs, why);
  }
  for (auto w : {"user namespace", "unshare"}) {
    if (why.find(w) != std::string_view::npos) return base::Errorf("{}（{}）", kNoUserNamespace, why);
  }
  if (why.empty()) {
    const std::string_view rest = base::TrimSpace(output);
    why = rest.empty() ? status : base::TrimSpace(rest.substr(rest.rfind('\n') + 1));
  }
  return base::Errorf("制作沙箱用的 Linux 环境失败（mmdebstrap {}）：{}", status, why);
}

base::Result<void> rootfsBuild::Run(const base::Context& ctx, const std::string& tarPath,
                                    const SetupProgress& progress) const {
  auto program = base::proc::LookPath(Program);
  if (!program) return base::Error(kNoProgram);
  const std::vector<std::string> from = sources();
  if (from.empty()) {
    return base::Errorf("这台电脑没有 apt 软件源（{} 和 {} 里都没有），无法制作沙箱用的 Linux 环境。",
                        base::fs::Join(AptDir, "sources.list"), base::fs::Join(AptDir, "sources.list.d"));
  }
  const std::string codename = suite();
  if (codename.empty()) {
    return base::Errorf("读不出这台电脑的 Debian 版本代号（{} 里没有 VERSION_CODENAME），无法制作沙箱用的 Linux 环境。",
                        OSRelease);
  }
  if (!Root && !userNamespaceAllowed()) return base::Error(kNoUserNamespace);

  std::string include;
  for (const char* p : kRootfsPackages) include += (include.empty() ? "" : ",") + std::string(p);
  // The release line marks a finished root; the mount points exist because the sandbox's
  // root is read-only and runsc would otherwise have to make them on the host.
  const std::string hook = fmt::format(
      "mkdir -p \"$1/workspace\" \"$1/run/tembra-agent\" && printf '%s\\n' '{}debian-{} mmdebstrap' > "
      "\"$1/etc/hive-release\"",
      kHiveRootfsRelease, codename);
  base::proc::Command cmd{.path = *program,
                          .args = {Root ? "--mode=root" : "--mode=unshare", "--variant=minbase", "--verbose",
                                   "--include=" + include, "--customize-hook=" + hook},
                          .output = base::proc::Output::kCombined,
                          .parentDeathSignal = SIGTERM};
  // Manuals, translations and documents are of no use to an agent and a third of the size.
  for (const char* p : {"/usr/share/man/*", "/usr/share/locale/*", "/usr/share/doc/*", "/usr/share/info/*"}) {
    cmd.args.push_back(fmt::format("--dpkgopt=path-exclude={}", p));
  }
  cmd.args.push_back("--dpkgopt=path-include=/usr/share/doc/*/copyright");
  cmd.args.push_back(codename);
  cmd.args.push_back(tarPath);
  cmd.args.insert(cmd.args.end(), from.begin(), from.end());

  (void)base::fs::Remove(tarPath);
  auto child = base::proc::Start(cmd);
  if (!child) return child.error().wrap("mmdebstrap");
  // mmdebstrap cleans up after itself when asked to stop; a kill would leave its mounts.
  auto stop = ctx.OnDone([p = child->get()] { (void)p->Kill(SIGTERM); });
  rootfsProgress reader(progress);
  std::string pending, output;
  auto waited = (*child)->WaitOutput(
      [&](std::string_view chunk) {
        pending += chunk;
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          reader.Line(line);
          output += line + "\n";
          // What is kept for the failure message is the end, where apt says what went wrong.
          if (output.size() > 256 * 1024) output.erase(0, output.size() - 128 * 1024);
        }
      },
      base::kSecond * 5);
  stop.reset();
  output += pending;
  if (ctx.Done()) {
    (void)base::fs::Remove(tarPath);
    return *ctx.Err();
  }
  if (!waited.status.Success()) {
    (void)base::fs::Remove(tarPath);
    auto why = waited.status.Err();
    return rootfsBuildFailure(output, why ? why->message() : "failed");
  }
  return base::Ok();
}

}  // namespace client
