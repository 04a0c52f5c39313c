/*
 * Fetches a release manifest over HTTP and then the files it names. manifestSources works out the
 * addresses, firstSource walks such a list until one attempt succeeds, and fetchRelease turns one
 * address into a verified Release. fetchReleaseFile downloads a single file through the Fetcher,
 * with the release's mirror bases already expanded for that file's name.
 */
#include "client/update/release_fetch.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "client/fetch/unreachable.h"

namespace client {

base::Result<Release> fetchRelease(base::http::Client& client, const base::Context& ctx, const std::string& url,
                                   const std::vector<std::string>& pubs, std::string_view what) {
  constexpr size_t kLimit = 1 << 20;
  auto resp = client.Get(ctx, url);
  if (!resp) return plainly(resp.error(), "更新服务器");
  if (resp->status() != 200) {
    return base::Errorf("{}: {} {}", what, resp->status(), base::http::StatusText(resp->status()));
  }
  // One byte more than the limit is read, so that a longer body never decodes.
  std::string body;
  if (auto ok = resp->ReadUpTo(body, kLimit + 1); !ok) return ok.error();
  SignedRelease doc;
  // The length is tested first, so a body of 1,048,577 bytes is refused without being parsed.
  if (body.size() > kLimit || !base::json::Decode(body, doc)) return base::Errorf("{}: unreadable", what);
  return VerifyReleaseAny(pubs, doc.Release, doc.Signature);
}

ManifestSources manifestSources(const std::vector<std::string>& sites, std::string_view path, const std::string& url) {
  ManifestSources out;
  if (!sites.empty()) out.URL = sites[0] + std::string(path);
  // For sites A, B and C and no url, URL is A's address and the mirrors are B's and C's. A given
  // url takes A's place, and A is then not tried at all.
  for (size_t i = 1; i < sites.size(); i++) out.Mirrors.push_back(sites[i] + std::string(path));
  if (!url.empty()) out.URL = url;
  return out;
}

base::Result<void> firstSource(const std::string& url, const std::vector<std::string>& mirrors,
                               const std::function<base::Result<void>(const std::string&)>& checkOne) {
  std::vector<std::string> sources;
  if (!url.empty()) sources.push_back(url);
  sources.insert(sources.end(), mirrors.begin(), mirrors.end());
  base::Result<void> last = base::Ok();
  for (const std::string& src : sources) {
    // Each failure replaces the one before, so earlier errors are lost once a later source has
    // been tried.
    last = checkOne(src);
    if (last) return last;
  }
  return last;
}

base::Result<void> fetchReleaseFile(Fetcher& fetch, const base::Context& ctx, const std::string& folder,
                                    const ReleaseFile& f, const std::vector<std::string>& releaseMirrors) {
  const std::string dest = base::fs::Join(folder, f.Name);
  asset a{.URL = f.URL, .SHA256 = f.SHA256, .Size = f.Size, .Mirrors = expandFileMirrors(f.Mirrors, releaseMirrors, f.Name)};
  if (auto ok = fetch.GetAny(ctx, dest, a); !ok) return ok.error();
  // The mode is set only after GetAny succeeded, so a failed download returns before its file
  // could become executable.
  if (::chmod(dest.c_str(), 0755) != 0) return base::Errorf("chmod {}: {}", dest, base::ErrnoText(errno));
  return base::Ok();
}

}  // namespace client
