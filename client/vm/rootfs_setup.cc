/*
 * Installs a Linux root folder beneath a data folder and tells callers how far the work has got.
 * An install builds or downloads a tar archive, unpacks it into a staging folder, checks its
 * release file and swaps the folder into place. The console command does this on its own thread
 * and prints the steps, while the other entry points use a detached thread and a record per data
 * folder. One mutex covers a whole install and another guards the records briefly, so status stays
 * readable meanwhile.
 */
#include "client/vm/rootfs_setup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/cell/paths.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/fs_root.h"
#include "base/log.h"
#include "base/strconv.h"
#include "client/agents/hive_agent.h"
#include "client/vm/guest_image.h"

namespace client {

asset& hiveRootfsAsset() {
  static asset a{.URL = TEMBRA_ROOTFS_URL, .SHA256 = TEMBRA_ROOTFS_SHA256, .Size = TEMBRA_ROOTFS_SIZE};
  return a;
}

rootfsBuild& hiveRootfsBuild() {
  static rootfsBuild b;
  return b;
}

namespace {

inline constexpr const char* kRootfsInstalled = "已安装沙箱用的 Linux 环境。";

base::Error refused(std::string_view name) {
  return base::Errorf("archive entry {} is not allowed", base::Quote(name));
}

base::Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : "archive: unknown error");
}

struct closer {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's clean relative name: "./" prefixes and a trailing "/" of folders dropped;
// absolute names and ".." refused. The archive's own root "." names nothing.
base::Result<std::string> entryName(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // An empty name is a success that makes unpackRootfs skip the entry: "./" ends up here, while
  // "./etc/" goes on as "etc".
  if (name.empty() || name == ".") return std::string();
  auto clean = agent::cleanRelPath(name);
  if (!clean) return refused(name);
  return *clean;
}

std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

base::Result<void> makeParents(const base::fs::Root& root, const std::string& rel) {
  const std::string parent = parentOf(rel);
  if (parent.empty()) return base::Ok();
  return agent::mkdirAllRoot(root, parent, 0755);
}

base::Result<void> writeContent(archive* a, base::fs::File& f) {
  char buf[1 << 16];
  for (;;) {
    const la_ssize_t got = archive_read_data(a, buf, sizeof buf);
    if (got < 0) return archiveError(a);
    if (got == 0) return base::Ok();
    if (auto ok = f.WriteAll(std::string_view(buf, size_t(got))); !ok) return ok.error();
  }
}

// A hard link becomes a copy of the file it names, read through the folder handle.
base::Result<void> copyWithin(const base::fs::Root& root, const std::string& from, const std::string& to,
                              mode_t mode) {
  // The source must already be unpacked; with O_NOFOLLOW a symlink at that name fails the open.
  auto src = root.OpenFile(from, O_RDONLY | O_NOFOLLOW);
  if (!src) return src.error();
  (void)root.Remove(to);
  auto dst = root.Create(to, 0600, true);
  if (!dst) return dst.error();
  char buf[1 << 16];
  for (;;) {
    // A short read marks the end: 150000 bytes arrive as 65536, 65536 and 18928. An exact multiple
    // such as 131072 takes one more read, which returns 0.
    auto n = src->ReadFull(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto ok = dst->WriteAll(std::string_view(buf, *n)); !ok) return ok.error();
    if (*n < sizeof buf) break;
  }
  return dst->Chmod(mode);
}

// A folder, file or read that fails counts as the wrong release. If the 512 bytes hold no newline,
// find returns npos and the whole text is compared.
bool releaseAccepted(const std::string& dir) {
  auto root = base::fs::Root::Open(dir);
  if (!root) return false;
  auto f = root->OpenFile("etc/hive-release", O_RDONLY | O_NOFOLLOW);
  if (!f) return false;
  char buf[512];
  auto n = f->ReadFull(buf, sizeof buf);
  if (!n) return false;
  const std::string_view text(buf, *n);
  return text.substr(0, text.find('\n')).starts_with(kHiveRootfsRelease);
}

// Held for all of HiveInstallRootfs, whatever the data folder. Progress callbacks take
// rootfsSetupMu under it, so code holding rootfsSetupMu must not run an install or the two can
// deadlock.
std::mutex rootfsInstallMu;

}  // namespace

// dest must not exist yet, or mkdir fails. A failure part-way leaves what was written for the
// caller to remove. Masking modes with 01777 turns 04755 into 0755 and keeps the sticky bit.
base::Result<void> unpackRootfs(const std::string& path, const std::string& dest) {
  if (::mkdir(dest.c_str(), 0755) != 0) return base::Errorf("mkdir {}: {}", dest, std::strerror(errno));
  auto root = base::fs::Root::Open(dest);
  if (!root) return root.error();
  std::unique_ptr<archive, closer> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_zstd(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) return archiveError(a.get());
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return base::Ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get());
    const char* stored = archive_entry_pathname(e);
    auto name = entryName(stored != nullptr ? stored : "");
    if (!name) return name.error();
    if (name->empty()) continue;
    // The sandbox runs nothing with raised rights.
    const mode_t perm = archive_entry_perm(e) & 01777;
    const mode_t type = archive_entry_filetype(e);
    if (auto ok = makeParents(*root, *name); !ok) return ok.error();
    // Tested before the type, because the switch would fill a regular entry from its own data, not
    // from the file the link names.
    if (const char* hard = archive_entry_hardlink(e)) {
      auto from = entryName(hard);
      if (!from) return from.error();
      if (auto ok = copyWithin(*root, *from, *name, perm); !ok) return ok.error();
      continue;
    }
    switch (type) {
      case AE_IFDIR: {
        auto made = root->Mkdir(*name, 0700);
        // makeParents may have made this folder already, so ErrExist is accepted. A file or
        // symlink of that name gives it too, hence the Lstat before the mode is changed.
        if (!made && !made.error().is(base::fs::ErrExist)) return made.error();
        auto st = root->Lstat(*name);
        if (!st) return st.error();
        if (!S_ISDIR(st->st_mode)) return refused(*name);
        if (auto ok = root->Chmod(*name, perm); !ok) return ok.error();
        break;
      }
      case AE_IFREG: {
        (void)root->Remove(*name);
        auto f = root->Create(*name, 0600, true);
        if (!f) return f.error();
        if (auto ok = writeContent(a.get(), *f); !ok) return ok.error();
        if (auto ok = f->Chmod(perm); !ok) return ok.error();
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        (void)root->Remove(*name);
        if (auto ok = root->Symlink(target != nullptr ? target : "", *name); !ok) return ok.error();
        break;
      }
      default:
        break;  // devices, FIFOs and sockets: the sandbox makes its own
    }
  }
}

// Blocks until the root is in place or a step fails. Readiness is checked under the lock, so a
// caller that waited for another install does not repeat it. The target is left alone until
// unpacking and the release check have passed.
base::Result<void> HiveInstallRootfs(const base::Context& ctx, const std::string& dataDir,
                                     const SetupProgress& progress) {
  std::lock_guard lock(rootfsInstallMu);
  if (hiveRootfsReady(dataDir)) return base::Ok();
  const asset a = hiveRootfsAsset();
  const std::string hive = base::fs::Join(dataDir, "hive");
  if (auto ok = base::fs::MkdirAll(hive, 0700); !ok) return base::Errorf("建不了沙箱环境的文件夹：{}", ok.error().message());
  // The name is the same for each install into this folder. cleanup is declared after the lock and
  // so runs before its release, which keeps it from deleting the next install's archive.
  const std::string archive = base::fs::Join(hive, "rootfs.tar");
  const std::string target = hiveRootfs(dataDir);
  const std::string staging = fmt::format("{}.new-{}", target, base::HexEncode(base::crypto::RandomBytes(6)));
  // The archive is spent once tried: a refused one would only be refused again.
  struct removeStaging {
    std::string path, archive;
    ~removeStaging() {
      (void)base::fs::RemoveAll(path);
      (void)base::fs::Remove(archive);
    }
  } cleanup{staging, archive};
  // A step that counts no bytes (unpacking, say) shows the figures reached so far, not a
  // bar back at nothing.
  SetupStep last;
  // After a download ends at 50000000 of 50000000, the unpacking step arrives with Total 0 and is
  // passed on with those two figures. last is captured by reference, so report must not outlive
  // this call.
  const SetupProgress report = [&](const SetupStep& s) {
    if (s.Total > 0) last = s;
    if (progress) progress(SetupStep{.Text = s.Text, .Done = s.Total > 0 ? s.Done : last.Done,
                                     .Total = s.Total > 0 ? s.Total : last.Total});
  };
  if (a.URL.empty()) {
    if (auto made = hiveRootfsBuild().Run(ctx, archive, report); !made) return made.error();
  } else {
    // A named archive with no digest would be installed unchecked.
    if (a.SHA256.empty() || a.Size <= 0) return base::Error("这个版本的沙箱 Linux 环境下载地址缺少校验值（SHA-256 和大小）。");
    Fetcher fetcher = guestFetcher() ? guestFetcher()() : NewFetcher();
    // Figures are decimal megabytes: 12340000 of 56000000 bytes reads 12.3 / 56.0 MB. The text
    // must begin with a prefix setupCountKind knows, or the reports would not be thinned out.
    fetcher.Progress = [&report](int64_t got, int64_t total) {
      report(SetupStep{.Text = fmt::format("下载中 {:.1f} / {:.1f} MB", double(got) / 1e6, double(total) / 1e6),
                       .Done = got,
                       .Total = total});
    };
    if (auto got = fetcher.GetAny(ctx, archive, a); !got) {
      if (ctx.Done()) return *ctx.Err();
      return base::Errorf("下载沙箱用的 Linux 环境失败，请检查网络后再试：{}", got.error().message());
    }
    fetcher.Progress(a.Size, a.Size);  // the fetcher's last report may be short of the end
  }
  report(SetupStep{.Text = "正在解开沙箱用的 Linux 环境…"});
  if (auto ok = unpackRootfs(archive, staging); !ok) {
    return base::Errorf("解开沙箱用的 Linux 环境失败：{}", ok.error().message());
  }
  if (!releaseAccepted(staging)) {
    return base::Errorf("做好的沙箱 Linux 环境不是这个版本要的：它的 etc/hive-release 不以 {} 开头。",
                        base::Quote(kHiveRootfsRelease));
  }
  if (auto ok = swapInFolder(staging, target); !ok) {
    return base::Errorf("把做好的沙箱 Linux 环境放到 {} 失败：{}", target, ok.error().message());
  }
  return base::Ok();
}

// Empty means an ordinary step. The view returned points into a literal, so it stays valid after
// text is gone.
std::string_view setupCountKind(std::string_view text) {
  for (std::string_view kind : {"已下载", "已解包", "下载中"}) {
    if (text.starts_with(kind)) return kind;
  }
  return {};
}

// Holds back counts that come within a second of the last output. After a count printed at 0.0 s,
// those at 0.4 and 0.8 are held, the second replacing the first, and a plain step at 0.9 prints
// the 0.8 count and then itself. Copies of the returned function share one unlocked state, and out
// must outlive them.
SetupProgress SetupPrinter(std::ostream& out) {
  struct state {
    std::chrono::steady_clock::time_point last{};
    std::string pending;
  };
  auto st = std::make_shared<state>();
  return [&out, st](const SetupStep& s) {
    // Counts and byte figures change many times a second; the steps between them do not.
    const bool counting = !setupCountKind(s.Text).empty();
    const auto now = std::chrono::steady_clock::now();
    // The last count of one kind is shown before a count of another kind replaces it.
    if (counting && !st->pending.empty() && setupCountKind(st->pending) != setupCountKind(s.Text)) {
      out << st->pending << "\n";
      st->pending.clear();
    }
    if (counting && now - st->last < std::chrono::seconds(1)) {
      st->pending = s.Text;
      return;
    }
    if (!counting && !st->pending.empty()) out << st->pending << "\n";
    st->pending.clear();
    st->last = now;
    out << s.Text << "\n" << std::flush;
  };
}

int HiveSetupCommand(Store& store, const std::vector<std::string>&, std::ostream& out, std::ostream& err) {
  auto done = HiveInstallRootfs(base::Background(), store.Dir(), SetupPrinter(out));
  if (!done) {
    err << done.error().message() << "\n";
    return 1;
  }
  out << kRootfsInstalled << "\n";
  return 0;
}

// Zero figures and empty messages are left out; state, size, lines and waiting are written each
// time.
nlohmann::ordered_json HiveRootfsState::ToJSON() const {
  nlohmann::ordered_json j;
  j["state"] = State;
  j["size"] = HIVE_ROOTFS_SIZE;
  j["lines"] = Lines;
  if (Done != 0) j["done"] = Done;
  if (Total != 0) j["total"] = Total;
  if (!Message.empty()) j["message"] = Message;
  if (!MessageEn.empty()) j["message_en"] = MessageEn;
  j["waiting"] = Waiting;
  return j;
}

namespace {

// The set-up of each data folder: the lines and bytes so far, the last failure, and what
// waits for the root.
struct rootfsRecord {
  bool installing = false;
  std::vector<std::string> lines;
  int64_t done = 0, total = 0;
  std::optional<base::Error> lastErr;
  // The name to show and the callback to run. Entries survive a failed install and stay for the
  // next one.
  std::vector<std::pair<std::string, std::function<void()>>> waiting;
};

std::mutex rootfsSetupMu;
std::map<std::string, rootfsRecord>& rootfsRecords() {
  static std::map<std::string, rootfsRecord> m;
  return m;
}

// A page shows the end of a long set-up; its first steps are long past.
constexpr size_t kShownLines = 40;

// The caller holds rootfsSetupMu. Two download texts in a row leave one line, the newer; other
// texts add a line, and the 41st pushes out the oldest.
void addLineLocked(rootfsRecord& rec, const SetupStep& s) {
  const std::string_view kind = setupCountKind(s.Text);
  if (!kind.empty() && !rec.lines.empty() && setupCountKind(rec.lines.back()) == kind) {
    rec.lines.back() = s.Text;
  } else {
    rec.lines.push_back(s.Text);
    if (rec.lines.size() > kShownLines) rec.lines.erase(rec.lines.begin());
  }
  rec.done = s.Done;
  rec.total = s.Total;
}

// The caller holds rootfsSetupMu. installing is tested first because the root can be ready on disk
// while waiting callbacks still run. Readiness then outranks an old error, since the root may have
// been installed another way.
HiveRootfsState rootfsStateLocked(const rootfsRecord& rec, const std::string& dataDir) {
  HiveRootfsState st{.Lines = rec.lines, .Done = rec.done, .Total = rec.total};
  for (const auto& w : rec.waiting) st.Waiting.push_back(w.first);
  if (rec.installing) {
    st.State = "installing";
  } else if (hiveRootfsReady(dataDir)) {
    st = HiveRootfsState{.State = "ready"};
  } else if (rec.lastErr) {
    st.State = "failed";
    st.Message = rec.lastErr->message();
    st.MessageEn = "Setting up the sandbox's Linux environment failed.";
  } else {
    st = HiveRootfsState{.State = "missing", .Waiting = st.Waiting};
  }
  return st;
}

// The task of one set-up: the install, then whatever waited for it, until nothing does.
void runRootfsSetup(const std::string& dataDir) {
  // This callback runs with rootfsInstallMu held. dataDir refers to the copy std::thread made,
  // which lives as long as this call.
  auto result = HiveInstallRootfs(base::Background(), dataDir, [&dataDir](const SetupStep& s) {
    std::lock_guard lock(rootfsSetupMu);
    addLineLocked(rootfsRecords()[dataDir], s);
  });
  // Callbacks run without the lock, so they may call HiveRootfsSetupStart themselves. If B is
  // queued while A runs, the next pass takes B and the one after finds nothing and ends. The empty
  // check and the clearing of installing share one locked section, so no callback is queued to a
  // thread about to stop.
  for (;;) {
    std::vector<std::pair<std::string, std::function<void()>>> then;
    {
      std::lock_guard lock(rootfsSetupMu);
      rootfsRecord& rec = rootfsRecords()[dataDir];
      if (!result) {
        base::log::Warn("the sandbox's root set-up failed", {{"err", result.error()}});
        rec.lastErr = result.error();
        rec.installing = false;
        return;
      }
      if (rec.waiting.empty()) {
        rec.lastErr.reset();
        rec.installing = false;
        return;
      }
      then.swap(rec.waiting);
    }
    // What waited is started before the record says "ready", so a page that sees it
    // ready finds the Bots it asked for.
    for (auto& [name, fn] : then) fn();
  }
}

}  // namespace

// Asking about a new folder creates an empty record, which reads as ready or missing according to
// hiveRootfsReady.
HiveRootfsState HiveRootfsSetupStatus(const std::string& dataDir) {
  std::lock_guard lock(rootfsSetupMu);
  return rootfsStateLocked(rootfsRecords()[dataDir], dataDir);
}

// Does not wait for the install. With the root ready and no set-up running, then is called on the
// caller's thread; otherwise it is queued for a running or new set-up.
HiveRootfsState HiveRootfsSetupStart(const std::string& dataDir, std::string waiting, std::function<void()> then) {
  std::unique_lock lock(rootfsSetupMu);
  rootfsRecord& rec = rootfsRecords()[dataDir];
  if (!rec.installing && hiveRootfsReady(dataDir)) {
    // The mutex is not recursive, and HiveRootfsSetupStatus locks it again, as the callback may.
    lock.unlock();
    if (then) then();
    return HiveRootfsSetupStatus(dataDir);
  }
  if (then) rec.waiting.emplace_back(std::move(waiting), std::move(then));
  if (!rec.installing) {
    // Set under the lock before the thread starts, so a second caller joins this run. waiting is
    // not cleared, which keeps callbacks left by a failed run.
    rec.installing = true;
    rec.lastErr.reset();
    rec.lines.clear();
    rec.done = rec.total = 0;
    std::thread(runRootfsSetup, dataDir).detach();  // the core's; a page that goes away leaves it running
  }
  return rootfsStateLocked(rec, dataDir);
}

}  // namespace client
