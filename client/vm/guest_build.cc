/*
 * Builds the guest image by driving outside tools in a fixed order: check the tools, install the
 * sandbox root, download the two packages, run the script for the boot files and then for the root
 * file system, and hash the results. Both script runs share one environment that points at the
 * busybox unpacked from the download. The first failing step ends the build with its error, and
 * cancellation during the download or a script run returns the context's own error instead.
 */
#include "client/vm/guest_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/vm/guest_image.h"
#include "client/agents/hive_agent.h"
#include "client/vm/rootfs_setup.h"
#include "client/models/hash_cache.h"

namespace client {

namespace {

constexpr std::string_view kScript =
#include "guest_image_script.inc"
    ;

inline constexpr const char* kImageFiles[] = {"kernel", "initrd", "root.sqfs", "cmdline", "cache-empty.ext4.gz"};

// The kernel package that the computer's "linux-image-amd64" stands for right now.
base::Result<std::string> kernelPackage(const base::Context& ctx, const guestBuild& b) {
  base::proc::Command cmd{.path = b.AptCache, .args = {"depends", "linux-image-amd64"}};
  auto r = base::proc::Run(ctx, cmd);
  // The exit status is not looked at: a run that prints no matching line, even a failed one, ends
  // in the error below. The 9 skipped characters are "Depends: ", which leaves the package name.
  for (auto line : base::Split(r.output, "\n")) {
    line = base::TrimSpace(line);
    if (line.starts_with("Depends: linux-image-")) return std::string(base::TrimSpace(line.substr(9)));
  }
  return base::Error(
      "这台电脑的软件源里找不到 Debian 的 Linux 内核软件包（linux-image-amd64），做不了本机虚拟机镜像。"
      "请先运行 sudo apt-get update 再试。");
}

int64_t packageSize(const base::Context& ctx, const guestBuild& b, const std::string& pkg) {
  base::proc::Command cmd{.path = b.AptCache, .args = {"show", "--no-all-versions", pkg}};
  auto r = base::proc::Run(ctx, cmd);
  for (auto line : base::Split(r.output, "\n")) {
    if (line.starts_with("Size: ")) return std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10);
  }
  // With no Size line the package counts as 0 bytes. The sizes feed only the progress total, so
  // the build goes on.
  return 0;
}

base::Result<void> runScript(const base::Context& ctx, const guestBuild& b, std::vector<std::string> words,
                             const std::vector<std::string>& env) {
  // After -c and the script text, bash takes the next word as $0 and the rest as $1 onwards. So
  // words.front() is the script's first argument, "boot" or "root", and words must not be empty,
  // as the error message reads it too.
  base::proc::Command cmd{.path = b.Bash, .args = {"-c", std::string(kScript), "make_guest_image.sh"},
                          .extraEnv = env, .output = base::proc::Output::kCombined};
  cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  auto r = base::proc::Run(ctx, cmd);
  if (!r.err) return base::Ok();
  // A cancelled run also sets r.err; checking the context first keeps it from being reported as a
  // script failure.
  if (ctx.Done()) return *ctx.Err();
  return base::Errorf("制作本机虚拟机镜像失败（{}）：{}", words.front(), base::TrimSpace(r.output));
}

}  // namespace

std::string_view guestImageScript() { return kScript; }

bool guestImageMadeHere(std::string_view processor) {
  // What is made here is an image for this computer's own processor and its qemu.
  const guestImageSpec* spec = guestImageFor(processor);
  if (!spec || spec->Arch != "x86_64") return false;
  for (const auto& f : spec->Files) {
    // One digest anywhere is enough to say no, so a partly filled table is not treated as one to
    // build from.
    if (!f.File.SHA256.empty()) return false;
  }
  return true;
}

base::Result<void> guestBuild::Run(const base::Context& ctx, const std::string& dataDir, const std::string& out,
                                   const SetupProgress& progress) const {
  const auto report = [&](SetupStep s) {
    if (progress) progress(s);
  };
  // The tools the image maker calls, named by the package that has each.
  for (const auto& [tool, pkg] : std::initializer_list<std::pair<const char*, const char*>>{
           {"mksquashfs", "squashfs-tools"}, {"cpio", "cpio"}, {"dpkg-deb", "dpkg"}}) {
    if (!base::proc::LookPath(tool)) {
      return base::Errorf("缺少制作本机虚拟机镜像的工具 {}，请先安装软件包 {}（sudo apt-get install {}）。", tool,
                          pkg, pkg);
    }
  }
  // Looked up by full path because an ordinary Debian user's PATH often lacks the sbin folders.
  if (!base::fs::Exists("/sbin/mkfs.ext4") && !base::fs::Exists("/usr/sbin/mkfs.ext4")) {
    return base::Error("缺少制作本机虚拟机镜像的工具 mkfs.ext4，请先安装软件包 e2fsprogs。");
  }

  // Holds the last Done of the root install so that later steps count on from it. With rootDone
  // 300 and packages of 80, the download starts at 300 of 380 and the script steps show 380 of
  // 380.
  int64_t rootDone = 0;
  if (auto ok = HiveInstallRootfs(ctx, dataDir,
                                  [&](const SetupStep& s) {
                                    rootDone = s.Done;
                                    report(s);
                                  });
      !ok) {
    return ok.error();
  }

  auto kernel = kernelPackage(ctx, *this);
  if (!kernel) return kernel.error();
  const std::string debs = base::fs::Join(out, ".debs");
  if (auto ok = base::fs::MkdirAll(debs, 0700); !ok) return ok.error();
  // Runs on every return after this point, so `out` is not left with the packages in it. The
  // unpacked busybox lies in the same folder, so the guard must outlive both script runs.
  struct removeDebs {
    std::string path;
    ~removeDebs() { (void)base::fs::RemoveAll(path); }
  } cleanup{debs};
  const int64_t fetchTotal = packageSize(ctx, *this, *kernel) + packageSize(ctx, *this, "busybox-static");
  report({.Text = fmt::format("正在下载 Linux 内核软件包 {}…", *kernel), .Done = rootDone, .Total = rootDone + fetchTotal});
  // apt-get download writes into its working directory, hence dir.
  base::proc::Command get{.path = AptGet, .args = {"download", *kernel, "busybox-static"}, .dir = debs,
                          .output = base::proc::Output::kCombined};
  if (auto r = base::proc::Run(ctx, get); r.err) {
    if (ctx.Done()) return *ctx.Err();
    return rootfsBuildFailure(r.output, r.err->message()).wrap("下载 Linux 内核软件包");
  }
  std::string kernelDeb, busyboxDeb;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(debs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The underscore ends the package name in a .deb file name. Without it, a package whose name
    // merely begins with the kernel's, such as one ending in -dbg, would match as well.
    if (name.starts_with(*kernel + "_")) kernelDeb = it->path().string();
    if (name.starts_with("busybox-static_")) busyboxDeb = it->path().string();
  }
  if (kernelDeb.empty() || busyboxDeb.empty()) return base::Error("apt-get download 没有留下内核或 busybox-static 软件包。");
  const std::string busyboxDir = base::fs::Join(debs, "busybox");
  if (auto r = base::proc::Run(ctx, {.path = "dpkg-deb", .args = {"-x", busyboxDeb, busyboxDir}}); r.err) {
    return r.err->wrap("dpkg-deb busybox-static");
  }
  const std::vector<std::string> env{"BUSYBOX=" + base::fs::Join(busyboxDir, "bin/busybox")};

  report({.Text = "正在制作虚拟机的内核与启动盘…", .Done = rootDone + fetchTotal, .Total = rootDone + fetchTotal});
  if (auto ok = runScript(ctx, *this, {"boot", kernelDeb, out}, env); !ok) return ok.error();
  report({.Text = "正在制作虚拟机的根文件系统…", .Done = rootDone + fetchTotal, .Total = rootDone + fetchTotal});
  const std::string server = Server.empty() ? std::string(kSelfExe) : Server;
  char self[4096];
  const ssize_t n = ::readlink(server.c_str(), self, sizeof self - 1);
  // readlink adds no terminating NUL, so the string is built from n. The link's target is used
  // only for kSelfExe; any other Server path goes to the script as it stands, symlink or not.
  const std::string serverPath = n > 0 && server == kSelfExe ? std::string(self, size_t(n)) : server;
  if (auto ok = runScript(ctx, *this, {"root", serverPath, out, hiveRootfs(dataDir)}, env); !ok) return ok.error();

  // The table of what was made, as the download's table would have named it.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const char* name : kImageFiles) {
    const std::string path = base::fs::Join(out, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Errorf("the image maker left no {}", name);
    auto digest = fileSHA256(path);
    if (!digest) return digest.error();
    files.push_back({{"name", name}, {"size", int64_t(st.st_size)}, {"sha256", *digest}});
  }
  nlohmann::ordered_json table{{"version", std::string(kGuestVersion)}, {"arch", "x86_64"}, {"made", "here"},
                               {"files", files}};
  // Written last, after each file was found and hashed, so a build that fails earlier leaves no
  // table.
  return base::fs::WriteAtomic(base::fs::Join(out, "image.json"), base::json::Indented(table, "  ") + "\n", 0600);
}

}  // namespace client
