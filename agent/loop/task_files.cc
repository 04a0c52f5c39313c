/*
 * Gathers files from a folder under a byte budget and writes single files into one, working
 * through a base::fs::Root handle. Collecting a folder is a recursive walk that carries one
 * running total and skips what it can't read, while collecting a single path turns such failures
 * into errors. Sizes are checked twice, from the listing before opening and from the bytes read,
 * because a file may change in between. Paths given to collectPath pass through cleanPath first,
 * so results carry one spelling.
 */
#include "agent/loop/task_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/cell/paths.h"
#include "base/fs.h"

namespace agent {

namespace {

constexpr int64_t kMiB = 1 << 20;

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return fmt::format("{}/{}", dir, name);
}

base::Error leftOut(int64_t budget) {
  return base::Errorf("some result files were left out: more than {} MB", budget / kMiB);
}

// At most `cap` bytes of the file, read in pieces so a small file costs little.
base::Result<std::string> readUpTo(base::fs::File& f, int64_t cap) {
  // With a cap of 100,000 the pieces are 65,536 and then 34,464 bytes, so the result never exceeds
  // the cap.
  std::string data;
  while (int64_t(data.size()) < cap) {
    const size_t at = data.size();
    const size_t want = size_t(std::min<int64_t>(cap - int64_t(at), 1 << 16));
    data.resize(at + want);
    auto n = f.ReadFull(data.data() + at, want);
    if (!n) return n.error();
    // Drops the zero bytes the resize added beyond what was read; a short read then means the end
    // of the file.
    data.resize(at + *n);
    if (*n < want) break;
  }
  return data;
}

// `total` and `out` are shared by the whole recursion, so the budget covers the tree and not each
// folder.
void collectWalk(const base::fs::Root& root, const std::string& dir, bool top, int64_t budget, int64_t& total,
          Collected& out) {
  auto names = root.List(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = joinRel(dir, name);
    auto st = root.Lstat(path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      if (top && name == "input") continue;  // the task's inputs are not handed back
      collectWalk(root, path, false, budget, total, out);
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    // Goes on instead of stopping, since a later, smaller file may fit: with 15 of 20 MiB used, a
    // 6 MiB file is left out but a 4 MiB one is still taken.
    if (total + st->st_size > budget) {
      out.error = leftOut(budget);
      continue;
    }
    auto f = root.OpenFile(path, O_RDONLY | O_NOFOLLOW);
    if (!f) continue;
    // Checked again on the open handle, as the name may have come to mean something else since the
    // Lstat.
    auto fst = f->Stat();
    if (!fst || !S_ISREG(fst->st_mode)) continue;
    // One byte past what is left tells a file that grew since the listing.
    auto data = readUpTo(*f, budget - total + 1);
    if (!data) continue;
    if (int64_t(data->size()) > budget - total) {
      out.error = leftOut(budget);
      continue;
    }
    total += int64_t(data->size());
    out.files.push_back({path, std::move(*data)});
  }
}

}  // namespace

Collected collectFrom(const base::fs::Root& root, std::string_view start, int64_t budget) {
  Collected out;
  int64_t total = 0;
  // "." becomes "", which also marks the walk as top-level; starting at "output" instead, a folder
  // "output/input" is collected.
  const std::string dir = start == "." ? std::string() : std::string(start);
  collectWalk(root, dir, dir.empty(), budget, total, out);
  return out;
}

base::Result<std::vector<TaskFile>> collectPath(const std::string& folder, std::string_view given, int64_t limit) {
  auto root = base::fs::Root::Open(folder);
  if (!root) return root.error();
  // Files are named by their clean paths, however the caller wrote the way to them.
  const std::string rel = cleanPath(given);
  const std::string path = rel == "." ? std::string() : rel;
  auto st = root->Lstat(path);
  if (!st) {
    if (st.error().is(base::fs::ErrNotExist)) {
      return base::Errorf("{}: no such file or folder in the working directory", rel);
    }
    return st.error();
  }
  if (S_ISDIR(st->st_mode)) {
    Collected c = collectFrom(*root, path, limit);
    // All or nothing here: one file left out fails the whole call, where collectFrom would return
    // the rest.
    if (c.error) return *c.error;
    return std::move(c.files);
  }
  if (!S_ISREG(st->st_mode)) return base::Errorf("{} is not a plain file", rel);
  if (st->st_size > limit) return base::Errorf("{} is larger than {} MB", rel, limit / kMiB);
  auto f = root->OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!f) return f.error();
  // The extra byte tells a file of exactly `limit` bytes, which is accepted, from one that grew
  // past it after the Lstat.
  auto data = readUpTo(*f, limit + 1);
  if (!data) return data.error();
  if (int64_t(data->size()) > limit) return base::Errorf("{} is larger than {} MB", rel, limit / kMiB);
  return std::vector<TaskFile>{{path, std::move(*data)}};
}

base::Result<void> writeNested(const std::string& folder, std::string_view rel, std::string_view data) {
  auto root = base::fs::Root::Open(folder);
  if (!root) return root.error();
  const size_t slash = rel.rfind('/');
  if (slash != std::string_view::npos) BASE_RETURN_IF_ERROR(mkdirAllRoot(*root, rel.substr(0, slash), 0755));
  // Clears the name before creating, so a folder or link standing there is removed rather than
  // written into.
  BASE_RETURN_IF_ERROR(root->RemoveAll(rel));
  auto f = root->Create(rel, 0644, true);
  if (!f) return f.error();
  return f->WriteAll(data);
}

// Keeps a stack of elements that ".." pops: "a/./b//../c" gives "a/c". Purely textual, so links
// are not considered.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." with nothing to pop is kept in a relative path, so "../../a" stays as it is, and
      // dropped in a rooted one, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace agent
