#include <fcntl.h>
#include <unistd.h>

#include "agent/sync/botsync_internal.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"

namespace agent::botsync_internal {
namespace {

struct Walker {
  const base::fs::Root& root;
  bool strict;
  const WalkVisit& visit;

  // The error to end the walk with, or none to go on without the entry.
  std::optional<base::Error> fail(const base::Error& err) const {
    if (!strict || err.is(base::fs::ErrNotExist)) return std::nullopt;
    return err;
  }

  std::optional<base::Error> folder(const std::string& rel) const {
    auto names = root.List(rel);
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      if (auto err = entry(path)) return err;
    }
    return std::nullopt;
  }

  std::optional<base::Error> entry(const std::string& path) const {
    auto st = root.Lstat(path);
    if (!st) return fail(st.error());
    if (S_ISDIR(st->st_mode)) return folder(path);
    if (!S_ISREG(st->st_mode)) return std::nullopt;  // links, FIFOs, sockets, devices
    // O_NONBLOCK: should a FIFO take the file's place after the check, opening it must not
    // wait for a writer; the descriptor's own status then shows what was opened.
    auto f = root.OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!f) {
      auto again = root.Lstat(path);
      if (!again || !S_ISREG(again->st_mode)) return std::nullopt;  // gone, or no longer a file
      return fail(f.error());
    }
    auto fst = f->Stat();
    if (!fst) return fail(fst.error());
    if (!S_ISREG(fst->st_mode)) return std::nullopt;
    if (auto ok = visit(path, *f, *fst); !ok) return fail(ok.error());
    return std::nullopt;
  }
};

}  // namespace

base::Result<std::string> readBlocks(base::fs::File& f, std::string& buf, const BlockFunc& block) {
  if (::lseek(f.fd(), 0, SEEK_SET) != 0) return base::Errorf("seek: {}", base::ErrnoText(errno));
  base::crypto::SHA256Stream sum;
  buf.resize(kSyncBlockSize);
  for (;;) {
    auto n = f.ReadFull(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    sum.Write(piece);
    if (block) BASE_RETURN_IF_ERROR(block(piece));
    if (*n < buf.size()) break;
  }
  return base::HexEncode(sum.Sum());
}

base::Result<void> walkWorkspace(const base::fs::Root& root, bool strict, const WalkVisit& visit) {
  Walker w{root, strict, visit};
  if (auto err = w.folder("")) return *err;
  return base::Ok();
}

std::map<std::string, std::string> hashWorkspace(const base::fs::Root& root) {
  std::map<std::string, std::string> out;
  std::string buf;
  (void)walkWorkspace(root, false, [&](const std::string& rel, base::fs::File& f, const struct stat&) -> base::Result<void> {
    auto hash = readBlocks(f, buf, nullptr);
    if (!hash) return hash.error();
    out[rel] = std::move(*hash);
    return base::Ok();
  });
  return out;
}

}  // namespace agent::botsync_internal
