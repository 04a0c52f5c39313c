/*
 * Turns limits on a run into a cost estimate, and moves files in and out of an agent's workspace.
 * Import writes through a confined folder handle and takes the partial file away on failure.
 * Listing and reading combine two sources, the live workspace and a restored snapshot, and the
 * live copy wins when both hold a path. Snapshot access goes through one helper that owns the
 * temporary folder, so callers must copy out what they need before their callback returns.
 */
#include "client/hive/hive_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/cell/disk.h"
#include "agent/loop/panel.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/fs_root.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_run.h"
#include "client/hive/hive_status.h"

namespace client {
namespace {

// What a workspace path names when it is no plain file that may be read out.
base::Error notAFile() {
  // One answer for several cases in readInside: a folder, a FIFO, a file over the size limit, and
  // any open failure other than a missing file.
  return hiveErrorEn("bad_name", "这不是可以直接取出的文件。", "This is not a file that can be taken out.");
}

// Lexical clean of a slash path, as path cleaning does everywhere: no empty or "."
// elements, ".." eats the element before it, and at the front of a relative path stays.
std::string cleanPath(std::string_view p) {
  // Noted before the loop eats the leading slash, because it decides what ".." does at the front:
  // "/../x" becomes "/x", while "../x" stays "../x".
  const bool abs = !p.empty() && p.front() == '/';
  // The elements are views into the caller's text, which must stay alive until they are joined
  // below. "a/./b/../c/" ends up as a, c and gives "a/c".
  std::vector<std::string_view> out;
  while (!p.empty()) {
    const size_t slash = p.find('/');
    const std::string_view el = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A kept ".." can't be eaten by the next one, so "../../x" keeps both.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += '/';
    s += out[i];
  }
  // Never empty, so a caller may look at the first character without a check.
  return s.empty() ? "." : s;
}

// False also when stat fails, so callers treat a missing workspace as having no live files.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every entry below `rel` that is not a folder, by its slash path. `live` skips links and
// the files the sandbox keeps for itself. An entry that vanished while the walk ran (the
// executor may be writing) is passed over.
base::Result<void> walk(const base::fs::Root& root, const std::string& rel, bool live,
                        std::map<std::string, int64_t>& out) {
  auto names = root.List(rel);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    auto st = root.Lstat(path);
    if (!st) {
      if (st.error().is(base::fs::ErrNotExist)) continue;
      return st.error();
    }
    if (S_ISDIR(st->st_mode)) {
      if (auto ok = walk(root, path, live, out); !ok) return ok;
      continue;
    }
    if (live && (S_ISLNK(st->st_mode) || name.starts_with(".tembra-") || name == ".wsl-ready.json")) continue;
    // Overwrites an entry already in the map. HiveFiles relies on this when it walks the snapshot
    // first and the workspace second.
    out[path] = int64_t(st->st_size);
  }
  return base::Ok();
}

base::Result<void> walkFolder(const std::string& dir, bool live, std::map<std::string, int64_t>& out) {
  auto root = base::fs::Root::Open(dir);
  if (!root) return root.error();
  return walk(*root, "", live, out);
}

// Removes the folder on every way out.
struct removeOnExit {
  std::string path;
  ~removeOnExit() { (void)base::fs::RemoveAll(path); }
};

}  // namespace

nlohmann::ordered_json HiveEstimate::ToJSON() const {
  return {{"max_credits", MaxCredits}, {"max_tokens", MaxTokens}, {"estimated", Estimated}, {"note", Note}};
}

nlohmann::ordered_json HiveFile::ToJSON() const { return {{"path", Path}, {"size", Size}}; }

double hiveTokenCredits(int64_t tokens) {
  // The price becomes a whole number of millionths before it is multiplied, so no binary fraction
  // enters the product.
  const int64_t price = std::llround(hivePrices().at("tokens_per_1k") * 1e6);
  // Whole millionths of a credit per thousand tokens: one division, rounded once.
  const int64_t capped = std::min<int64_t>(std::max<int64_t>(tokens, 0), int64_t(1) << 50);
  // At 0.002 credits per thousand tokens the price is 2000, and 350000 * 2000 / 1e9 gives 0.7.
  return double(capped * price) / 1e9;
}

base::Result<HiveEstimate> HiveEstimateFor(const HiveStart& req) {
  if (auto task = hiveTaskText(req.Template, req.Task); !task) return task.error();
  int64_t tokens = req.MaxTokens;
  if (req.MaxCredits > 0) {
    const int64_t t = hiveCreditTokens(req.MaxCredits);
    // The tighter limit wins: with 500000 tokens asked for and credits that buy 350000, the
    // estimate uses 350000. A token limit of zero or less counts as not set.
    if (tokens <= 0 || tokens > t) tokens = t;
  }
  // With no limit from either side the estimate assumes 200000 tokens.
  if (tokens <= 0) tokens = 200000;
  return HiveEstimate{.MaxCredits = hiveTokenCredits(tokens),
                      .MaxTokens = tokens,
                      .Estimated = true,
                      .Note = "最多花这么多；做完通常花得少。到了上限就停，没做完的部分会列出来。"};
}

base::Error workspacePathRefused() { return hiveErrorEn("bad_id", "文件路径不合法。", "Invalid file path."); }

base::Error refusedWhenLinked(const base::Error& err) {
  return err.is(base::fs::ErrEscapes) || err.is(base::fs::ErrLink) ? workspacePathRefused() : err;
}

base::Result<void> validFileName(std::string_view name) {
  // The length is in bytes, so a name in Chinese characters reaches it sooner. Backslash and colon
  // are refused along with the slash.
  const bool ok = !name.empty() && name != "." && name != ".." && name.size() <= kHiveFileNameMax &&
                  name.find_first_of("/\\:") == std::string_view::npos;
  if (!ok) {
    return hiveErrorEn("bad_name", "文件名不对（只能是一个文件名，不能带文件夹）。",
                       "Invalid file name (one file name only, without folders).");
  }
  return base::Ok();
}

base::Result<void> HiveImport(const base::Context& ctx, Store& store, std::string_view id, std::string_view name,
                              base::http::BodyReader& body, int64_t limit) {
  if (auto ok = validFileName(name); !ok) return ok;
  auto st = HiveGet(ctx, store, id);
  if (!st) return st.error();
  if (st->State != "new") return hiveError("not_new", "文件要在任务开始之前放进去；任务开始以后再加文件还没有开放。");
  const std::string ws = base::fs::Join(hiveAgentDir(store.Dir(), id), "workspace");
  if (auto ok = base::fs::MkdirAll(ws, 0700); !ok) return ok;
  // Through the workspace's confined handle, so that a link at "input" or at the name
  // leads nowhere else.
  auto root = base::fs::Root::Open(ws);
  if (!root) return root.error();
  // An existing "input" is fine, since an earlier import may have made it.
  if (auto made = root->Mkdir("input", 0700); !made && !made.error().is(base::fs::ErrExist)) {
    return refusedWhenLinked(made.error());
  }
  const std::string rel = "input/" + std::string(name);
  auto created = root->Create(rel, 0600, false);
  if (!created) return refusedWhenLinked(created.error());
  base::fs::File f = std::move(*created);
  const std::string path = base::fs::Join(ws, rel);

  std::optional<base::Error> copyErr;
  int64_t copied = 0;
  std::string buf(64 << 10, '\0');
  while (copied <= limit) {
    // Allows one byte past the limit, which is how an oversized body shows itself. With a limit of
    // 10, a body of 10 bytes passes and the 11th byte makes it too big.
    const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit + 1 - copied));
    auto n = body.Read(buf.data(), want);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = f.WriteAll(std::string_view(buf.data(), *n)); !w) {
      copyErr = w.error();
      break;
    }
    copied += int64_t(*n);
  }
  std::optional<base::Error> closeErr;
  // Closed by hand because a write error may surface only here. release() gives up the descriptor
  // first, so the destructor does not close it a second time.
  if (::close(f.release()) != 0) closeErr = base::Errorf("close {}: {}", path, base::ErrnoText(errno));

  // The first cause is reported: a copy error, then the size, then the close.
  std::optional<base::Error> failed = copyErr;
  if (!failed && copied > limit) failed = hiveError("too_big", "文件太大了。");
  if (!failed) failed = closeErr;
  if (failed) {
    (void)root->Remove(rel);
    return *failed;
  }
  return base::Ok();
}

base::Result<void> withSnapshot(const base::Context& ctx, Store& store, std::string_view id,
                                const std::function<base::Result<void>(const std::string& dir)>& fn) {
  auto sess = hiveOpen(ctx, store, id);
  if (!sess) return sess.error();
  auto sum = agent::Summarize(ctx, *sess->journal);
  if (!sum) return sum.error();
  // No snapshot is a success, so callers see it only as their callback never having run.
  if (sum->Snapshot.empty()) return base::Ok();

  std::string tmpl = base::fs::Join(sess->dir, "export-XXXXXX");
  // Replaces the X's in tmpl in place, so from here on tmpl is the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Errorf("mkdtemp {}: {}", tmpl, base::ErrnoText(errno));
  // Declared before the disk and the restore, so a failure in either still removes the folder, and
  // the disk object is destroyed before its folder goes.
  removeOnExit cleanup{tmpl};
  auto disk = agent::NewDisk(sess->store, sess->keys, tmpl);
  if (!disk) return disk.error();
  if (auto ok = (*disk)->Restore(ctx, sum->Snapshot); !ok) return ok;
  return fn(tmpl);
}

base::Result<std::vector<HiveFile>> HiveFiles(const base::Context& ctx, Store& store, std::string_view id) {
  std::map<std::string, int64_t> found;
  // Snapshot first, so that a file changed since then is listed with its live size.
  auto snap = withSnapshot(ctx, store, id, [&](const std::string& dir) { return walkFolder(dir, false, found); });
  if (!snap) return snap.error();
  const std::string ws = base::fs::Join(hiveAgentDir(store.Dir(), id), "workspace");
  if (isFolder(ws)) {
    if (auto ok = walkFolder(ws, true, found); !ok) return ok.error();
  }
  std::vector<HiveFile> out;
  for (const auto& [path, size] : found) out.push_back({path, size});
  // The map is already in byte order; results come first.
  std::stable_partition(out.begin(), out.end(), [](const HiveFile& f) { return f.Path.starts_with("output/"); });
  return out;
}

base::Result<std::optional<std::string>> readInside(const std::string& dir, std::string_view rel) {
  auto root = base::fs::Root::Open(dir);
  if (!root) return root.error();
  // Non-blocking, so a FIFO opens at once and is then refused as not a regular file.
  auto f = root->OpenFile(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) {
    if (f.error().is(base::fs::ErrNotExist)) return std::optional<std::string>();
    return notAFile();
  }
  auto st = f->Stat();
  if (!st) return st.error();
  // Checked on the opened descriptor rather than the path, so the answer is about the very file
  // that is read next.
  if (!S_ISREG(st->st_mode) || st->st_size > kHiveFileLimit) return notAFile();
  std::string data;
  std::string buf(256 << 10, '\0');
  // The size is checked again while reading, because a live file can grow after the stat. A file
  // of exactly 32 MiB fills 128 buffers, then one empty read ends the loop.
  while (int64_t(data.size()) <= kHiveFileLimit) {
    auto n = f->ReadFull(buf.data(), buf.size());
    if (!n) return n.error();
    data.append(buf.data(), *n);
    if (*n < buf.size()) break;
  }
  if (int64_t(data.size()) > kHiveFileLimit) return notAFile();
  return std::optional<std::string>(std::move(data));
}

base::Result<std::string> HiveReadFile(const base::Context& ctx, Store& store, std::string_view id,
                                       std::string_view path) {
  // Checked first, because the id becomes part of a folder path below.
  if (auto ok = validID(id); !ok) return ok.error();
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string rel = cleanPath(slashed);
  // Cleaning has moved any climb to the front, so looking there is enough: "a/../../b" arrives as
  // "../b" and is refused.
  if (rel == "." || rel.front() == '/' || rel == ".." || rel.starts_with("../")) {
    return hiveError("bad_name", "文件名不对。");
  }
  const std::string ws = base::fs::Join(hiveAgentDir(store.Dir(), id), "workspace");
  if (isFolder(ws)) {
    auto got = readInside(ws, rel);
    // Only a file that is absent falls through to the snapshot. A live entry that is refused ends
    // the call, so an older copy never stands in for it.
    if (!got) return got.error();
    if (*got) return std::move(**got);
  }
  std::optional<std::string> fromSnapshot;
  auto ok = withSnapshot(ctx, store, id, [&](const std::string& dir) -> base::Result<void> {
    auto got = readInside(dir, rel);
    if (!got) return got.error();
    // Moved out of the callback because the restored folder is gone once withSnapshot returns.
    fromSnapshot = std::move(*got);
    return base::Ok();
  });
  if (!ok) return ok.error();
  if (fromSnapshot) return std::move(*fromSnapshot);
  return hiveErrorEn("not_found", fmt::format("没有这个文件：{}", path), fmt::format("No such file: {}", path));
}

}  // namespace client
