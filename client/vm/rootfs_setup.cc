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
#include <memory>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "agent/cell/paths.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/fs_root.h"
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
  auto src = root.OpenFile(from, O_RDONLY | O_NOFOLLOW);
  if (!src) return src.error();
  (void)root.Remove(to);
  auto dst = root.Create(to, 0600, true);
  if (!dst) return dst.error();
  char buf[1 << 16];
  for (;;) {
    auto n = src->ReadFull(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto ok = dst->WriteAll(std::string_view(buf, *n)); !ok) return ok.error();
    if (*n < sizeof buf) break;
  }
  return dst->Chmod(mode);
}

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

std::mutex rootfsInstallMu;

}  // namespace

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
    if (const char* hard = archive_entry_hardlink(e)) {
      auto from = entryName(hard);
      if (!from) return from.error();
      if (auto ok = copyWithin(*root, *from, *name, perm); !ok) return ok.error();
      continue;
    }
    switch (type) {
      case AE_IFDIR: {
        auto made = root->Mkdir(*name, 0700);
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

base::Result<void> HiveInstallRootfs(const base::Context& ctx, const std::string& dataDir,
                                     const SetupProgress& progress) {
  std::lock_guard lock(rootfsInstallMu);
  if (hiveRootfsReady(dataDir)) return base::Ok();
  const asset a = hiveRootfsAsset();
  const std::string hive = base::fs::Join(dataDir, "hive");
  if (auto ok = base::fs::MkdirAll(hive, 0700); !ok) return ok.error();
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
    fetcher.Progress = [&report](int64_t got, int64_t total) {
      report(SetupStep{.Text = fmt::format("下载中 {:.1f} / {:.1f} MB", double(got) / 1e6, double(total) / 1e6),
                       .Done = got,
                       .Total = total});
    };
    if (auto got = fetcher.GetAny(ctx, archive, a); !got) return got.error().wrap("downloading the sandbox's Linux");
    fetcher.Progress(a.Size, a.Size);  // the fetcher's last report may be short of the end
  }
  report(SetupStep{.Text = "正在解开沙箱用的 Linux 环境…"});
  if (auto ok = unpackRootfs(archive, staging); !ok) return ok.error();
  if (!releaseAccepted(staging)) {
    return base::Errorf("the archive's etc/hive-release does not begin with {}", base::Quote(kHiveRootfsRelease));
  }
  return swapInFolder(staging, target);
}

SetupProgress SetupPrinter(std::ostream& out) {
  struct state {
    std::chrono::steady_clock::time_point last{};
    std::string pending;
  };
  auto st = std::make_shared<state>();
  return [&out, st](const SetupStep& s) {
    // Counts and byte figures change many times a second; the steps between them do not.
    const bool counting = s.Text.starts_with("已下载") || s.Text.starts_with("已解包") || s.Text.starts_with("下载中");
    const auto now = std::chrono::steady_clock::now();
    // The last count of one kind is shown before a count of another kind replaces it.
    const size_t kind = std::string_view("已下载").size();
    if (counting && !st->pending.empty() && st->pending.compare(0, kind, s.Text, 0, kind) != 0) {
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

}  // namespace client
