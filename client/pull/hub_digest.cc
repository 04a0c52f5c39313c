#include "client/pull/hub_digest.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/http/handler.h"
#include "base/strconv.h"
#include "client/fetch/unreachable.h"
#include "client/pull/hub_answer.h"
#include "client/pull/pull_plan.h"

namespace client {
namespace {

constexpr base::Duration kHeadLimit = base::kSecond * 20;

std::string lowerHex(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

// What the hub says of one file.
struct declared {
  enum { kDigest, kNone, kNoFile, kUnreachable } what = kUnreachable;
  std::string sha256;
  int64_t size = -1;  // -1: not said
  std::string why;    // kUnreachable: the last base's failure
  std::optional<base::Error> refused{};  // the hub named why it refused (gated, rate limited)
};

// From the listing, when it holds the file: a file without an LFS object id is one the
// hub keeps in git and declares no digest for.
std::optional<declared> fromListing(const base::Result<hfListing>& listing, const std::string& path) {
  if (!listing) return std::nullopt;
  for (const hfFile& f : listing->files) {
    if (f.Path != path) continue;
    if (f.SHA256.empty()) return declared{.what = declared::kNone};
    return declared{.what = declared::kDigest, .sha256 = f.SHA256, .size = f.Size};
  }
  return std::nullopt;
}

// From a HEAD of the file's resolve address. The headers are read off the first answer
// that carries the linked ones: for an LFS file the hub answers with a redirect to its
// storage, whose own answer no longer names the digest, so that redirect is never
// followed; a renamed repository's redirect on the hub itself is.
declared fromResolve(const base::Context& ctx, base::http::Client& http, const std::vector<std::string>& bases,
                     const hubFile& f, const hubNotice& notice) {
  base::Time deadline = base::SystemClock().Now() + kHeadLimit;
  declared out;
  for (const std::string& b : bases) {
    auto reply = askHub(ctx, http, {.method = "HEAD", .url = b + "/" + f.Repo + "/resolve/main/" + f.Path},
                        {.stopAtHeader = "X-Linked-Etag", .notice = notice, .deadline = &deadline});
    if (!reply) {
      out.why = plainly(reply.error(), "Hugging Face").message();
      continue;
    }
    if (auto refused = hubRefusal(*reply, f.Repo)) {
      out = declared{.what = declared::kUnreachable, .refused = refused};
      if (refused->is(ErrGated)) break;
      continue;
    }
    const base::http::ClientResponse* resp = &reply->resp;
    const int status = resp->status();
    if (status >= 400 && status != 401 && status != 404) {
      out.why = fmt::format("{} {}", status, base::http::StatusText(status));
      continue;
    }
    if (status >= 400) {
      out = declared{.what = declared::kNoFile};
    } else if (const std::string sha = linkedDigest(resp->header().Get("X-Linked-Etag")); sha.empty()) {
      out = declared{.what = declared::kNone};
    } else {
      out = declared{.what = declared::kDigest, .sha256 = sha};
      if (auto n = base::ParseInt(resp->header().Get("X-Linked-Size")); n && *n >= 0) out.size = *n;
    }
    break;
  }
  return out;
}

}  // namespace

base::Result<std::string> checkedDigest(const base::Context& ctx, base::http::Client& http,
                                        const base::Result<hfListing>& listing, const hubFile& f,
                                        const hubNotice& notice) {
  const std::string& name = f.Path;
  declared d;
  if (auto got = fromListing(listing, f.Path)) {
    d = *got;
  } else {
    d = fromResolve(ctx, http, hfBaseOrder(listing ? listing->base : ""), f, notice);
  }
  const std::string pinned = lowerHex(f.SHA256);
  if (d.what == declared::kDigest) {
    if (!pinned.empty() && d.sha256 != pinned) {
      return base::Error(fmt::format("{}：Hugging Face 给出的 sha256（{}…）和这个版本记下的（{}…）不一样，不下载", name,
                                     d.sha256.substr(0, 12), pinned.substr(0, 12)),
                         ErrUnknownModel);
    }
    if (d.size >= 0 && f.Size > 0 && d.size != f.Size) {
      return base::Error(fmt::format("{}：Hugging Face 给出的大小（{} 字节）和这个版本记下的（{} 字节）不一样，不下载", name,
                                     d.size, f.Size),
                         ErrUnknownModel);
    }
    return d.sha256;
  }
  // Only a digest the hub declares can stand against a pinned one; whatever else it
  // says, or its silence, leaves the pinned digest to check the download.
  if (!pinned.empty()) return pinned;
  switch (d.what) {
    case declared::kNone:
      return base::Error(fmt::format("{} 没有给出 sha256，没法校验，不下载", name), ErrUnknownModel);
    case declared::kNoFile:
      return base::Error(fmt::format("{} 里没有 {}", f.Repo, f.Path), ErrUnknownModel);
    default:
      if (d.refused) return *d.refused;
      return base::Errorf("拿不到 {} 的 sha256（Hugging Face 和镜像都没回答），没法校验，不下载：{}", name, d.why);
  }
}

}  // namespace client
