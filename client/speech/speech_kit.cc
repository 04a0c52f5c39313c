/*
 * Finds, checks and installs what local speech needs: a runtime library, a helper program and a
 * model folder for the kind. speechLibDir and speechModelDir look at the disk on each call and
 * return an empty string for what is missing; the readiness, refusal and file lookups build on
 * those two. LocalSpeech::Install starts a background thread that fetches the missing parts and
 * ends with speechFiles, which puts the helper beside the library. Status reports on that thread
 * through running_ and status_, both guarded by mu_.
 */
#include "client/speech/speech_kit.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/strconv.h"
#include "client/fetch/declared.h"
#include "client/install/install.h"

namespace client {
namespace {

std::string runningProgramFolder() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, size_t(n));
  return path.substr(0, path.rfind('/'));
}

// The marker the installer writes for an archive: its digest's first 12 hex digits.
std::string markerVersion(const asset& a) { return a.SHA256.substr(0, 12); }

std::string speechDir(const std::string& dataDir) { return base::fs::Join(dataDir, "speech"); }

// The first folder, walking depth-first in lexical order, that holds a non-folder entry
// whose name begins with the library's; unreadable entries are skipped.
std::string folderWithLibrary(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = base::fs::Join(dir, name);
    // lstat does not follow links, so a link to a folder is not descended into and cannot cause a
    // loop; a link named like the library still counts as a hit.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders and files are taken together in name order, so a folder "a" is searched to the
      // bottom before a file "b" beside it is looked at.
      if (std::string found = folderWithLibrary(path); !found.empty()) return found;
      continue;
    }
    if (name.starts_with(kSpeechLibrary)) return dir;
  }
  return "";
}

base::Result<void> writeExecutable(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  bool ok = ::fchmod(fd, base::fs::Masked(0755)) == 0;  // one left from before gets what a new one would
  // write may take fewer bytes than asked for, so off advances by what was taken. An interrupted
  // call is repeated; a result of zero or another error ends the loop.
  for (size_t off = 0; ok && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += size_t(n);
  }
  // close can change errno, so the write's error is saved first.
  const int err = errno;
  if (::close(fd) != 0 && ok) return base::Errorf("close {}: {}", path, std::strerror(errno));
  if (!ok) return base::Errorf("write {}: {}", path, std::strerror(err));
  return base::Ok();
}

// Whether the library at `path` loads with what it needs, remembered per file version:
// the helpers open it the same way, from their own folder.
bool loads(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The lock is held across dlopen, so two threads asking about the same file version load it
  // once.
  static std::mutex mu;
  static std::map<std::string, std::tuple<int64_t, int64_t, bool>> seen;
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::lock_guard lock(mu);
  auto& entry = seen[path];
  // A new entry holds zeros, which match no file but an empty one with time zero, and that is no
  // library. A failed load is remembered like a good one until the time or size changes.
  if (std::get<0>(entry) == mtime && std::get<1>(entry) == int64_t(st.st_size)) return std::get<2>(entry);
  // RTLD_NOW resolves undefined symbols at once, so a missing dependency shows up here rather than
  // at a later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) ::dlclose(handle);
  entry = {mtime, int64_t(st.st_size), handle != nullptr};
  return handle != nullptr;
}

// The folder of the shipped speech servers when the library the build made lies there too.
std::string shippedRuntimeDir() {
  for (const speechKind& k : speechKinds()) {
    const std::string helper = shippedHelper(k.Helper);
    if (helper.empty()) continue;
    const std::string dir = helper.substr(0, helper.rfind('/'));
    if (loads(base::fs::Join(dir, std::string(kSpeechLibrary)))) return dir;
  }
  return "";
}

}  // namespace

// Beside the running program in the installed layout; from the build tree, where the core
// lies in client/, in the build's speech/ folder.
std::function<std::string(const std::string&)> shippedHelper = [](const std::string& helper) {
  const std::string here = runningProgramFolder();
  // With the program in /opt/b/client, the helper is looked for there and then in /opt/b/speech.
  for (const std::string& dir : {here, base::fs::Join(here.substr(0, here.rfind('/')), "speech")}) {
    const std::string path = base::fs::Join(dir, helper);
    if (regular(path)) return path;
  }
  return std::string();
};

const speechKind* findSpeechKind(std::string_view name) {
  for (const speechKind& k : speechKinds()) {
    if (k.Name == name) return &k;
  }
  return nullptr;
}

const asset* speechRuntime() {
  for (const auto& [key, a] : speechRuntimes()) {
    if (key == kSpeechPlatform) return &a;
  }
  return nullptr;
}

// A link does not count as regular, since lstat looks at the link itself.
bool regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Goes through a temporary file in the same folder. rename swaps it in as one step, so a reader
// never sees half a file, and a helper that is running keeps its old file, where opening that file
// for writing would fail.
base::Result<void> copyIfChanged(const std::string& src, const std::string& dst) {
  auto bytes = base::fs::ReadFile(src);
  if (!bytes) return bytes.error();
  // Equal contents end it here, which also covers src and dst being the same file, as when the
  // library lies in the shipped folder.
  if (auto old = base::fs::ReadFile(dst); old && *old == *bytes) return base::Ok();
  const std::string tmp = dst + ".new";
  if (auto r = writeExecutable(tmp, *bytes); !r) return r.error();
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return base::Errorf("rename {}: {}", tmp, std::strerror(errno));
  return base::Ok();
}

std::string speechLibDir(const std::string& dataDir) {
  // A runtime in the data folder, installed or placed by hand, comes first.
  const std::string placed = folderWithLibrary(base::fs::Join(speechDir(dataDir), "runtime"));
  // The search goes by a name prefix, but this load needs the exact library name; a folder that
  // fails it gives way to the shipped one.
  if (!placed.empty() && loads(base::fs::Join(placed, std::string(kSpeechLibrary)))) return placed;
  return shippedRuntimeDir();
}

std::string speechModelDir(const std::string& dataDir, const speechKind& kind) {
  const std::string dir = base::fs::Join(base::fs::Join(speechDir(dataDir), kind.Name), kind.Folder);
  struct stat st {};
  // Whatever entry bears the name kind.Check marks the model as present, a link or folder
  // included; its contents are not looked at.
  return ::lstat(base::fs::Join(dir, kind.Check).c_str(), &st) == 0 ? dir : "";
}

std::string speechMissing(const std::string& dataDir, const speechKind& kind) {
  std::vector<std::string> missing;
  if (speechLibDir(dataDir).empty()) {
    missing.push_back(fmt::format("语音运行库（{}，放在 {}）", kSpeechLibrary, base::fs::Join(speechDir(dataDir), "runtime")));
  }
  if (speechModelDir(dataDir, kind).empty()) {
    const std::string folder = base::fs::Join(base::fs::Join(speechDir(dataDir), kind.Name), kind.Folder);
    missing.push_back(fmt::format("{}（{} 里要有 {}）", kind.What, folder, kind.Check));
  }
  return fmt::format("本机还没有装{}：在客户端“本机模型”页点“装到本机”，或者 POST /api/speech/install {{\"kind\":\"{}\"}}（README 的“Speech kit”一节）",
                     fmt::join(missing, "和"), kind.Name);
}

// An empty result means no objection. Parts already on disk are left out of what canSettle is
// asked about.
std::string speechRefusal(const std::string& dataDir, const speechKind& kind) {
  std::vector<asset> fetched;
  if (const asset* runtime = speechRuntime(); runtime != nullptr && speechLibDir(dataDir).empty()) {
    fetched.push_back(*runtime);
  }
  if (speechModelDir(dataDir, kind).empty()) fetched.push_back(kind.Model);
  if (auto ok = canSettle(fetched); !ok) {
    return fmt::format("没法装到本机：{}。可以照 README 的“Speech kit”一节把文件放好", ok.error().message());
  }
  return "";
}

// Returns the helper's path and the model folder for a launch. The helper opens the library from
// its own folder, so it must lie beside it, and this call may therefore write into the library's
// folder.
base::Result<std::pair<std::string, std::string>> speechFiles(const std::string& dataDir, const speechKind& kind) {
  const std::string lib = speechLibDir(dataDir);
  const std::string model = speechModelDir(dataDir, kind);
  if (lib.empty() || model.empty()) return base::Error(speechMissing(dataDir, kind));
  const std::string target = base::fs::Join(lib, kind.Helper);
  // An updated core replaces an older placed helper at the next launch.
  if (const std::string shipped = shippedHelper(kind.Helper); !shipped.empty()) {
    if (auto r = copyIfChanged(shipped, target); !r) return r.error();
  }
  if (!regular(target)) return base::Errorf("这个版本没有带 {}", kind.Helper);
  return std::pair{target, model};
}

// Asks for the same parts as speechFiles but copies nothing, so it can say yes before the helper
// is in place; a copy that fails shows up in speechFiles.
bool speechReady(const std::string& dataDir, const speechKind& kind) {
  const std::string lib = speechLibDir(dataDir);
  if (lib.empty() || speechModelDir(dataDir, kind).empty()) return false;
  return !shippedHelper(kind.Helper).empty() || regular(base::fs::Join(lib, kind.Helper));
}

// Ok means that an install is under way, not that it worked. The outcome shows in Status: two
// empty strings after success, a message after failure. The object must be owned by a shared_ptr,
// since shared_from_this throws otherwise.
base::Result<void> LocalSpeech::Install(std::string_view name) {
  const speechKind* kind = findSpeechKind(name);
  if (kind == nullptr) return base::Errorf("unknown speech feature {}", base::Quote(name));
  const asset* runtime = speechRuntime();
  if (runtime == nullptr) return base::Error("这台电脑的系统还不支持本机语音");
  // Without a helper the speechFiles call that ends the install would fail, so this is settled
  // before a download starts.
  if (shippedHelper(kind->Helper).empty()) {
    const std::string lib = speechLibDir(Dir);
    if (lib.empty() || !regular(base::fs::Join(lib, kind->Helper))) {
      return base::Errorf("这个版本没有带 {}", kind->Helper);
    }
  }
  {
    std::lock_guard lock(mu_);
    // One install at a time: a call made while another runs, for whichever kind, starts nothing.
    // Test and set share one lock, so two calls cannot both get past.
    if (!running_.empty()) return base::Ok();
    running_ = kind->Name;
    status_ = "准备下载" + kind->What;
  }
  // Not tied to the request and never cancelled; it holds what it uses.
  std::thread([self = shared_from_this(), k = *kind, rt = *runtime] {
    auto r = self->install(base::Background(), k, rt);
    std::lock_guard lock(self->mu_);
    // Both fields change under one lock, so Status sees either the running install or its outcome,
    // not a mix.
    self->running_.clear();
    self->status_.clear();
    if (!r) {
      self->status_ = k.What + "没装上：" + r.error().message() + "（再点一次会接着下载）";
      base::log::Warn("speech install", {{"kind", k.Name}, {"err", r.error()}});
    }
  }).detach();
  return base::Ok();
}

std::pair<std::string, std::string> LocalSpeech::Status() {
  std::lock_guard lock(mu_);
  return {running_, status_};
}

Fetcher LocalSpeech::fetcher() const { return MakeFetcher ? MakeFetcher() : NewFetcher(); }

// Must be called without mu_ held, because the progress callback takes it for each text.
base::Result<void> LocalSpeech::install(const base::Context& ctx, const speechKind& kind, const asset& runtime) {
  const statusFunc progress = [this](const std::string& text) {
    std::lock_guard lock(mu_);
    status_ = text;
  };
  // A runtime that ships or is there already is used as it is, so the second kind reuses it.
  if (speechLibDir(Dir).empty()) {
    Fetcher f = fetcher();
    // The parameter is const, so Settle works on this copy, and the marker and the install below
    // use the settled copy.
    asset rt = runtime;
    if (auto ok = f.Settle(ctx, rt); !ok) return ok.error();
    if (auto r = installBuildAs(ctx, f, Dir, base::fs::Join(speechDir(Dir), "runtime"), markerVersion(rt), "语音运行库",
                                {rt}, progress);
        !r) {
      return r.error();
    }
    // Unpacked files may still fail to load on this computer; the check makes that an install
    // error now instead of a surprise at the first launch.
    if (speechLibDir(Dir).empty()) return base::Errorf("装好的语音运行库 {} 载入不了", kSpeechLibrary);
  }
  if (speechModelDir(Dir, kind).empty()) {
    Fetcher g = fetcher();
    asset model = kind.Model;
    if (auto ok = g.Settle(ctx, model); !ok) return ok.error();
    if (auto r = installBuildAs(ctx, g, Dir, base::fs::Join(speechDir(Dir), kind.Name), markerVersion(model), kind.What,
                                {model}, progress);
        !r) {
      return r.error();
    }
  }
  // Called for its effects: it places the helper and confirms that library, helper and model are
  // all found. The paths are not needed here.
  auto files = speechFiles(Dir, kind);
  if (!files) return files.error();
  return base::Ok();
}

}  // namespace client
