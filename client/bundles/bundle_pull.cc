#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strconv.h"
#include "client/bundles/bundles.h"
#include "client/models/human_bytes.h"
#include "client/models/storage.h"
#include "client/pull/endpoints.h"
#include "client/pull/hf_tree.h"

namespace client {
namespace {

constexpr int64_t kHeadroom = 1073741824;

// -1 when nothing is there.
int64_t sizeAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

std::string parentPath(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// A bundle file's names come from a table or a remote listing; both are checked before any
// path is built from them or any byte is fetched.
std::optional<base::Error> refused(const bundleFile& f) {
  const std::string name = bundleBaseName(f.File);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || f.Kind.empty() || f.Kind.find('/') != std::string::npos ||
      f.Kind == "." || f.Kind == "..") {
    return base::Errorf("{} 不能当文件名，不下载", base::Quote(f.File));
  }
  if (f.SHA256.empty()) return base::Errorf("{} 没有给出 sha256，没法校验，不下载", f.File);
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
    need += std::max<int64_t>(f.Size - std::max<int64_t>(sizeAt(dest + ".part"), 0), 0);
  }
  if (missing.empty()) return base::Ok();

  if (const int64_t free = diskFreeAt()(root); free >= 0 && free < need + kHeadroom) return fmtNeed(need, free);

  int64_t done = total - missingBytes;
  std::map<std::string, std::string> answered;  // repository → the base whose listing answered
  const std::vector<std::string> bases = endpointsForPulls().hfBases;
  for (const bundleFile* f : missing) {
    auto known = answered.find(f->Repo);
    if (known == answered.end()) {
      auto listing = hfTree(ctx, http, f->Repo);
      known = answered.emplace(f->Repo, listing ? listing->base : "").first;
    }
    const std::string dest = bundleDest(root, *f);
    if (auto r = base::fs::MkdirAll(parentPath(dest), 0755); !r) return r.error();

    const std::string name = bundleBaseName(f->File);
    Fetcher one = fetcher;
    one.Progress = [&, name](int64_t got, int64_t) {
      if (progress) progress(name, done + got, total);
    };
    if (progress) progress(name, done, total);

    std::vector<std::string> sources;
    if (!known->second.empty()) sources.push_back(known->second);
    for (const std::string& b : bases) {
      if (b != known->second) sources.push_back(b);
    }
    asset a{.SHA256 = f->SHA256, .Size = f->Size};
    for (const std::string& b : sources) {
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
