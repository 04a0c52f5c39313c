/*
 * Finds the SHA-256 of a download that has none recorded, by asking the places it can be fetched
 * from. canSettle judges by the addresses alone, without the network, whether there is anyone to
 * ask. Settle then goes through the main address and the mirrors in order, asking the releases API
 * for release addresses and sending a HEAD for "/resolve/" ones. The first digest found is stored
 * in the asset; when none turns up, the error tells a source that gave no digest from one that
 * could not be reached.
 */
#include "client/fetch/declared.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/default_client.h"
#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strconv.h"
#include "client/fetch/fetch.h"
#include "client/fetch/unreachable.h"

namespace client {
namespace {

// One limit for all the sources of an asset together, not for each of them.
constexpr base::Duration kAskLimit = base::kSecond * 20;
constexpr int64_t kReleaseAnswerLimit = 8 << 20;

std::string lowerHex(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char.
  for (char& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

bool isDigest(std::string_view s) { return isSHA256(s); }

std::string undeclared(const std::string& file, const std::string& source) {
  return fmt::format("{}：这个版本没有记下它的 sha256，{}也没有给出，没法校验，不下载", file, source);
}

bool declaringSource(const std::string& url);

// The query is cut off first, since a slash in it would be taken for the last one:
// "/a/b.gguf?from=x/y" gives "b.gguf". Without a slash, rfind's npos plus one wraps to 0 and the
// whole text is the name.
std::string fileOf(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  return path.substr(path.rfind('/') + 1);
}

// What one source says of a file.
struct declared {
  // Unreachable is the default, so the failure paths below need to fill in only `why`.
  enum { kDigest, kNone, kUnreachable } what = kUnreachable;
  std::string sha256;
  int64_t size = -1;  // -1: not said
  std::string why;    // kUnreachable: the failure in the person's words
};

// Empty parts are dropped, so "/a//b/" gives "a" and "b"; parseReleaseAddress can then count
// without regard to doubled or trailing slashes.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

bool isSHA256(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

// Takes off the weak mark and the quotes, then accepts only 64 hex digits. An ETag of another
// form, such as a 40-digit one, gives an empty string, which fromResolve reads as no digest.
std::string linkedDigest(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return isDigest(etag) ? lowerHex(etag) : "";
}

releaseAddress parseReleaseAddress(std::string_view url) {
  auto u = base::http::ParseURL(url);
  if (!u) return {};
  const std::vector<std::string> parts = splitPath(u->path);
  // A download proxy's mirror carries the whole address in its path, so the parts are
  // counted from the end.
  if (parts.size() < 6) return {};
  // A plain release path has exactly six parts, with "releases" at index 2. Behind a proxy that
  // adds a scheme and a host part there are eight and it sits at index 4, which is n - 4 both
  // times.
  const size_t n = parts.size();
  if (parts[n - 4] != "releases" || parts[n - 3] != "download") return {};
  return releaseAddress{.ok = true, .owner = parts[n - 6], .repo = parts[n - 5], .tag = parts[n - 2], .file = parts[n - 1]};
}

namespace {

// Has to accept the same addresses as the two branches in Settle; otherwise canSettle would
// promise a question that Settle does not ask, or refuse one it could.
bool declaringSource(const std::string& url) {
  return parseReleaseAddress(url).ok || url.find("/resolve/") != std::string::npos;
}

}  // namespace

// Passing means only that some source can be asked, not that it will have a digest. The first
// asset without such a source is the one reported, and an empty list passes.
base::Result<void> canSettle(const std::vector<asset>& assets) {
  for (const asset& a : assets) {
    if (isSHA256(a.SHA256) || declaringSource(a.URL) ||
        std::any_of(a.Mirrors.begin(), a.Mirrors.end(), declaringSource)) {
      continue;
    }
    return base::Error(undeclared(fileOf(a.URL), hostWords(a.URL)));
  }
  return base::Ok();
}

namespace {

// The release's asset of that name, from the releases API.
declared fromRelease(const base::Context& ctx, base::http::Client& http, const std::string& api,
                     const releaseAddress& rel) {
  const std::string url = fmt::format("{}/repos/{}/{}/releases/tags/{}", api, rel.owner, rel.repo, rel.tag);
  base::http::ClientRequest req{.method = "GET", .url = url};
  req.header.Set("Accept", "application/vnd.github+json");
  req.header.Set("User-Agent", "duvra-client");
  auto resp = http.Do(ctx, req);
  if (!resp) return declared{.why = plainly(resp.error(), hostWords(url)).message()};
  const int status = resp->status();
  // A 404 is an answer, namely that nothing is declared; other statuses except 200 count as
  // unreachable and carry their status text.
  if (status == 404) return declared{.what = declared::kNone};
  if (status != 200) return declared{.why = fmt::format("{} {}", status, base::http::StatusText(status))};
  auto body = resp->ReadAll(kReleaseAnswerLimit);
  if (!body) return declared{.why = plainly(body.error(), hostWords(url)).message()};
  auto doc = base::json::Parse(*body);
  if (!doc || !doc->is_object()) return declared{.why = "releases API answered no JSON object"};
  const auto assets = doc->find("assets");
  if (assets == doc->end() || !assets->is_array()) return declared{.what = declared::kNone};
  for (const auto& a : *assets) {
    // The null default makes an asset without a name compare unequal instead of throwing.
    if (!a.is_object() || a.value("name", nlohmann::ordered_json()) != rel.file) continue;
    // Starts as "none declared", so an asset without a usable digest is still an answer, and its
    // size is read either way.
    declared out{.what = declared::kNone};
    if (auto d = a.find("digest"); d != a.end() && d->is_string()) {
      const std::string text = d->get<std::string>();
      // Seven is the length of "sha256:"; digests of other kinds are passed over.
      if (text.starts_with("sha256:") && isDigest(std::string_view(text).substr(7))) {
        out = declared{.what = declared::kDigest, .sha256 = lowerHex(text.substr(7))};
      }
    }
    if (auto s = a.find("size"); s != a.end() && s->is_number_integer()) out.size = s->get<int64_t>();
    return out;
  }
  return declared{.what = declared::kNone};
}

// A HEAD of a hub's resolve address; the headers are read off the first answer, since the
// storage an LFS file is redirected to no longer names the digest.
declared fromResolve(const base::Context& ctx, base::http::Client& http, const std::string& url) {
  auto resp = http.Do(ctx, {.method = "HEAD", .url = url});
  if (!resp) return declared{.why = plainly(resp.error(), hostWords(url)).message()};
  const int status = resp->status();
  // 401 and 404 go on to the "none declared" result below, while a 503, say, is reported as
  // unreachable.
  if (status >= 400 && status != 401 && status != 404) {
    return declared{.why = fmt::format("{} {}", status, base::http::StatusText(status))};
  }
  // Redirects are included, because the headers wanted here come with the redirect itself.
  const std::string sha = status < 400 ? linkedDigest(resp->header().Get("X-Linked-Etag")) : "";
  if (sha.empty()) return declared{.what = declared::kNone};
  declared out{.what = declared::kDigest, .sha256 = sha};
  // A missing, unreadable or negative size stays at -1, and the comparison in Settle is then
  // skipped.
  if (auto n = base::ParseInt(resp->header().Get("X-Linked-Size")); n && *n >= 0) out.size = *n;
  return out;
}

}  // namespace

// The asset is changed only on success. One that already has a valid digest returns at once,
// without any request.
base::Result<void> Fetcher::Settle(const base::Context& ctx, asset& a) {
  if (isDigest(a.SHA256)) return base::Ok();
  const std::string file = fileOf(a.URL);
  base::http::Client& http = Client ? *Client : base::http::DefaultClient();
  const std::string api = GitHubAPI.empty() ? std::string(kGitHubAPI) : GitHubAPI;
  std::vector<std::string> sources{a.URL};
  sources.insert(sources.end(), a.Mirrors.begin(), a.Mirrors.end());

  auto [limited, cancel] = base::WithTimeout(ctx, kAskLimit);
  // Each keeps the first source of its kind: `silent` answered without a digest, `unreachable`
  // failed, and `why` belongs to the latter.
  std::string silent, unreachable, why;
  for (const std::string& src : sources) {
    // Looks at the caller's context, not the limited one, so running out of the 20 seconds is not
    // mistaken for a cancel by the caller.
    if (ctx.Err()) break;
    declared d;
    std::string who;
    if (const releaseAddress rel = parseReleaseAddress(src); rel.ok) {
      who = hostWords(api) + " 的发布信息";
      d = fromRelease(limited, http, api, rel);
    } else if (src.find("/resolve/") != std::string::npos) {
      who = hostWords(src);
      d = fromResolve(limited, http, src);
    } else {
      continue;  // a plain file host declares nothing
    }
    if (d.what == declared::kDigest) {
      cancel();
      // Compared only when both sizes are known. With 1000 bytes recorded and 1200 declared the
      // file is refused, and no further source is tried.
      if (d.size >= 0 && a.Size > 0 && d.size != a.Size) {
        return base::Errorf("{}：{}给出的大小（{} 字节）和这个版本记下的（{} 字节）不一样，不下载", file, who, d.size,
                            a.Size);
      }
      a.SHA256 = d.sha256;
      return base::Ok();
    }
    if (d.what == declared::kNone) {
      if (silent.empty()) silent = who;
    } else if (unreachable.empty()) {
      unreachable = who;
      why = d.why;
    }
  }
  cancel();
  // A cancel by the caller goes before any message about the sources, whose failures may merely
  // follow from it.
  if (auto err = ctx.Err()) return *err;
  // Chosen only when no source answered. If the main address declares nothing and a mirror fails,
  // the message below names the one that answered.
  if (!unreachable.empty() && silent.empty()) {
    return base::Errorf("拿不到 {} 的 sha256（{}没有回答），没法校验，不下载：{}", file, unreachable, why);
  }
  return base::Error(undeclared(file, silent.empty() ? hostWords(a.URL) : silent));
}

// Stops at the first failure. Assets settled before it keep their digests, so a repeated call does
// not ask for them again.
base::Result<void> Fetcher::Settle(const base::Context& ctx, std::vector<asset>& assets) {
  for (asset& a : assets) {
    if (auto ok = Settle(ctx, a); !ok) return ok;
  }
  return base::Ok();
}

}  // namespace client
