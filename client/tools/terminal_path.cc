/*
 * Keeps a symbolic link in the user's command folder that points to this install's launcher.
 * cliTerminalPath checks its argument, finds the launcher's folder and hands both to setTermPath,
 * which inspects the link before it changes anything. The outcome tells a change from a state that
 * was already right, and both end with code 0; failures give 1 and wrong usage 2.
 */
#include "client/tools/terminal_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "client/settings/self_path.h"

namespace client {
namespace {

std::string linkTarget(const std::string& path) {
  char buf[4096];
  // readlink adds no terminating zero, so the length has to come from its result. A failure gives
  // an empty string, which matches no target.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

base::Error errnoError(const std::string& what, int err) { return base::Error(what + ": " + base::ErrnoText(err)); }

}  // namespace

base::Result<TermPathChange> setTermPath(bool add, const std::string& binDir, const std::string& home) {
  TermPathChange out{.folder = binDir};
  if (home.empty()) return base::Error("找不到你的主文件夹（没有设置 HOME）");
  const std::string dir = base::fs::Join(base::fs::Join(home, ".local"), "bin");
  const std::string link = base::fs::Join(dir, "tembra");
  const std::string target = base::fs::Join(binDir, "tembra");
  struct stat st{};
  // lstat looks at the link itself, so a link whose target is gone still counts as existing.
  const bool exists = ::lstat(link.c_str(), &st) == 0;
  const bool isLink = exists && S_ISLNK(st.st_mode);
  const bool ours = isLink && linkTarget(link) == target;
  if (!add) {
    if (!ours) return out;
    if (::unlink(link.c_str()) != 0) return errnoError("remove " + link, errno);
    out.changed = true;
    return out;
  }
  if (ours) return out;
  if (exists && !isLink) return base::Error(link + " 已经有了，而且不是指向 Tembra 的链接，没有动它");
  if (auto made = base::fs::MkdirAll(dir, 0755); !made) return made.error();
  // A new link under a passing name renamed over the old one: the name is never missing.
  const std::string temp = link + ".tmp-" + base::HexEncode(base::crypto::RandomBytes(4));
  if (::symlink(target.c_str(), temp.c_str()) != 0) return errnoError("link " + link, errno);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // Saved first, because the unlink that clears up may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return errnoError("link " + link, err);
  }
  out.changed = true;
  return out;
}

int cliTerminalPath(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || (args[0] != "add" && args[0] != "remove")) {
    err << "用法：tembra terminal-path add|remove\n";
    return 2;
  }
  const char* home = std::getenv("HOME");
  auto binDir = launcherDir();
  // Without HOME an empty string is passed, which setTermPath turns into an error.
  auto changed = binDir ? setTermPath(args[0] == "add", *binDir, home != nullptr ? home : "")
                        : base::Result<TermPathChange>(binDir.error());
  if (!changed) {
    err << "没能改终端的 PATH：" << changed.error().message() << "\n";
    return 1;
  }
  const std::string& folder = changed->folder;
  if (args[0] == "add") {
    out << (changed->changed ? "已把 " + folder + " 加进终端的 PATH。\n" : "终端的 PATH 里已经有 " + folder + "，没有改动。\n");
  } else {
    out << (changed->changed ? "已把 " + folder + " 从终端的 PATH 拿掉。\n" : "终端的 PATH 里本来就没有 " + folder + "，没有改动。\n");
  }
  return 0;
}

}  // namespace client
