/*
 * Clears away an earlier install, but only when the program path given lies directly in that
 * install's folder. removeOldInstall first polls oldClientRunning until no old program runs from
 * there, then drops the menu entry and hands the folder to removeOldFiles. The order matters: a
 * timeout returns before anything is deleted. Paths go through normalPath before they are
 * compared, so spelling differences do not hide a match.
 */
#include "client/update/old_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/context.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "client/update/app_system.h"
#include "client/update/update_startup.h"

namespace client {
namespace {

constexpr base::Duration kOldClientWait = base::kSecond * 60;
constexpr base::Duration kOldClientPoll = base::kSecond;
constexpr int kRemoveTries = 5;
constexpr base::Duration kRemovePause = base::kSecond * 2;

bool oldProgramName(const std::string& name) {
  // The length test keeps a file called just ".old", while "duvra.old" matches.
  return name == "duvra" || name == "garnock" || name == "uninstall" || (name.size() > 4 && name.ends_with(".old"));
}

std::string lastName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file that may still be held a moment by a process that just ended is tried again.
base::Result<void> removeWithRetries(const std::string& path, const base::Clock& clock) {
  // Four pauses lie between the five tries, so a file that stays stuck costs about 8 seconds
  // before its error is returned.
  for (int attempt = 1;; ++attempt) {
    // A file already gone counts as removed, so a repeated run succeeds.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
    base::Error err = base::Errorf("remove {}: {}", path, base::ErrnoText(errno));
    if (attempt == kRemoveTries) return err;
    (void)clock.Sleep(base::Background(), kRemovePause);
  }
}

// `path` without ".", "..", doubled or trailing slashes.
std::string normalPath(const std::string& path) {
  // Purely textual, with symbolic links left unresolved: "/a/./b//c/.." becomes "/a/b/" and the
  // loop then cuts it to "/a/b". A lone "/" stays.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string oldAppDir() { return base::fs::Join(base::fs::Join(dataHome(), "Duvra"), "app"); }

bool oldClientRunning(const std::string& folder) {
  const std::string want = normalPath(folder);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    // Processes are the all-digit names in /proc; entries such as "self" and "meminfo" are passed
    // over.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[4096];
    // Another user's processes do not answer; they are not this user's old client.
    ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    // readlink writes no terminating zero, so the length it returned bounds the string.
    std::string exe(buf, size_t(n));
    // The program of a running client may have been removed or replaced under it.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    const std::string name = lastName(exe);
    if ((name == "duvra" || name == "garnock") && normalPath(parentFolder(exe)) == want) return true;
  }
  return false;
}

base::Result<void> removeOldFiles(const std::string& folder, const base::Clock& clock) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return base::Ok();
  if (ec) return base::Errorf("list {}: {}", folder, ec.message());
  // Names are gathered before the first removal, because whether a running directory listing
  // notices deletions is unspecified.
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Errorf("list {}: {}", folder, ec.message());
    names.push_back(it->path().filename().string());
  }
  for (const std::string& name : names) {
    const std::string path = base::fs::Join(folder, name);
    struct stat st;
    // lstat does not follow links, so a link to a folder is removed as a link, while a real folder
    // with a matching name stays.
    if (!oldProgramName(name) || (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
    // The first file that cannot be removed ends the run and leaves the folders in place.
    if (auto ok = removeWithRetries(path, clock); !ok) return ok;
  }
  (void)::rmdir(folder.c_str());
  (void)::rmdir(parentFolder(normalPath(folder)).c_str());
  return base::Ok();
}

base::Result<void> removeOldInstall(const std::string& program, const base::Clock& clock) {
  const std::string old = normalPath(oldAppDir());
  if (normalPath(parentFolder(normalPath(program))) != old) return base::Ok();
  const base::Time deadline = clock.Now() + kOldClientWait;
  while (oldClientRunning(old)) {
    // The deadline is tested only after a look found the client alive, so a client that ends
    // during the last pause still counts as ended.
    if (!clock.Now().Before(deadline)) return base::Error("the old client is still running");
    (void)clock.Sleep(base::Background(), kOldClientPoll);
  }
  (void)::unlink(base::fs::Join(base::fs::Join(dataHome(), "applications"), "Duvra.desktop").c_str());
  return removeOldFiles(old, clock);
}

}  // namespace client
