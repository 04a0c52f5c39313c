/*
 * Brings a list of bundle files onto disk. PullBundle refuses unusable names, adds up what is
 * missing, compares that with the free space, settles a digest for each missing file and then
 * downloads them one after another in list order. Each stage ends before the next starts, so a
 * refusal costs no download. The free-space query is a replaceable function shared by the whole
 * process.
 */
#include <sys/stat.h>

#include <map>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strconv.h"
#include "client/bundles/bundles.h"
#include "client/models/human_bytes.h"
#include "client/models/storage.h"
#include "client/pull/endpoints.h"
#include "client/pull/hf_tree.h"
#include "client/pull/hub_digest.h"

namespace client {
namespace {

constexpr int64_t kHeadroom = 1073741824;

// -1 when nothing is there.
int64_t sizeAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

// Gives "a" for "a/b", "" for a bare "a", and "/" for both "/a" and "/"; that last fixed point
// ends the climb in diskFreeAt.
std::string parentPath(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// A bundle file's names come from a table or a remote listing; both are checked before any
// path is built from them or any byte is fetched.
std::optional<base::Error> refused(const bundleFile& f) {
  // Only the last part of File ends up in the disk path, so "vae/x.gguf" passes while "a/.." is
  // refused.
  const std::string name = bundleBaseName(f.File);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || f.Kind.empty() || f.Kind.find('/') != std::string::npos ||
      f.Kind == "." || f.Kind == "..") {
    return base::Errorf("{} 不能当文件名，不下载", base::Quote(f.File));
  }
  return std::nullopt;
}

}  // namespace

std::function<int64_t(const std::string& path)>& diskFreeAt() {
  static std::function<int64_t(const std::string&)> f = [](const std::string& start) {
    std::string p = start;
    while (!p.empty() && !base::fs::Exists(p)) {
      const std::string up = parentPath(p);
      if (up == p) break;
      p = up;
    }
    // A relative path of which nothing exists climbs to "" and is asked as ".".
    return diskFreeOS(p.empty() ? "." : p);
  };
  return f;
}

base::Error fmtNeed(int64_t need, int64_t free) {
  return base::Errorf("磁盘空间不够：还要下载 {}，这里只剩 {}", humanBytes(need), humanBytes(free));
}

base::Result<void> PullBundle(const base::Context& ctx, base::http::Client& http, const Fetcher& fetcher,
                              const std::string& root, const std::vector<bundleFile>& files,
                              const bundleProgress& progress) {
  for (const bundleFile& f : files) {
    if (auto err = refused(f)) return *err;
  }

  int64_t total = 0, need = 0, missingBytes = 0;
  std::vector<const bundleFile*> missing;
  for (const bundleFile& f : files) {
    total += f.Size;
    const std::string dest = bundleDest(root, f);
    if (sizeAt(dest) == f.Size) continue;  // present; its content is checked when it is used
    missing.push_back(&f);
    missingBytes += f.Size;
    // A 5 GB file with a 2 GB part needs 3 GB more. The inner max turns the -1 of an absent part
    // into 0; the outer one keeps an oversized part from lowering the need of other files.
    need += std::max<int64_t>(f.Size - std::max<int64_t>(sizeAt(dest + ".part"), 0), 0);
  }
  if (missing.empty()) return base::Ok();

  // A negative answer means unknown and lets the pull go on, while 0 is a full disk and is
  // refused. The message names the need without the headroom.
  if (const int64_t free = diskFreeAt()(root); free >= 0 && free < need + kHeadroom) return fmtNeed(need, free);

  // Every missing file's digest is settled before the first byte of any of them: a file
  // that cannot be checked stops the bundle before gigabytes of the others are fetched.
  std::map<std::string, base::Result<hfListing>> listings;  // one per repository and call
  std::vector<std::string> digests;
  for (const bundleFile* f : missing) {
    auto known = listings.find(f->Repo);
    if (known == listings.end()) known = listings.emplace(f->Repo, hfTree(ctx, http, f->Repo)).first;
    auto sha = checkedDigest(ctx, http, known->second, {.Repo = f->Repo, .Path = f->File, .SHA256 = f->SHA256, .Size = f->Size});
    if (!sha) return sha.error();
    digests.push_back(std::move(*sha));
  }

  // Files already present count as done: sizes 3000, 2000 and 1000 with the second on disk start
  // at 2000 of 6000.
  int64_t done = total - missingBytes;
  for (size_t i = 0; i < missing.size(); ++i) {
    const bundleFile* f = missing[i];
    const base::Result<hfListing>& listing = listings.at(f->Repo);
    const std::string dest = bundleDest(root, *f);
    if (auto r = base::fs::MkdirAll(parentPath(dest), 0755); !r) return r.error();

    const std::string name = bundleBaseName(f->File);
    Fetcher one = fetcher;
    one.Redirects = kHubRedirects;
    // Reads `done` by reference, so it may be raised only after GetAny returns, or the running
    // file would count twice.
    one.Progress = [&, name](int64_t got, int64_t) {
      if (progress) progress(name, done + got, total);
    };
    if (progress) progress(name, done, total);

    asset a{.SHA256 = digests[i], .Size = f->Size};
    for (const std::string& b : hfBaseOrder(listing ? listing->base : "")) {
      const std::string url = b + "/" + f->Repo + "/resolve/main/" + f->File;
      if (a.URL.empty()) {
        a.URL = url;
      } else {
        a.Mirrors.push_back(url);
      }
    }
    if (auto r = one.GetAny(ctx, dest, a); !r) return base::Wrapf(r.error(), "{}：{}", name, r.error().message());
    done += f->Size;
  }
  return base::Ok();
}

}  // namespace client
