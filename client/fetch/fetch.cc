/*
 * Downloads a file from one of several sources and gives it its final name only after its bytes
 * have been checked. GetAny makes sure there is a digest, then calls get for each source in turn
 * and once more for those that were too slow. get has download::Fetch fill a ".part" file, which
 * fileMatches must accept before it is renamed. The attempts share that part file, so a later
 * source can continue what an earlier one left. Failures travel up as wrapped errors, and
 * plainDownload words the last one for the person.
 */
#include "client/fetch/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/default_client.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/fetch/declared.h"
#include "client/fetch/unreachable.h"
#include "download/attempt.h"

namespace client {
namespace {

// Files are hashed in pieces of 1 << 20 = 1,048,576 bytes, so memory use does not grow with the
// file.
constexpr size_t kChunk = 1 << 20;
constexpr base::Duration kProgressEvery = base::kMillisecond * 500;

// Changes only A to Z, whatever the locale, which is enough for hexadecimal digits.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// "models/f.bin" gives "models", "/f.bin" gives "/", and a bare "f.bin" gives ".", so the result
// can be handed to MkdirAll in each case.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Error sysError(std::string_view op, const std::string& path, int errnum) {
  return base::Errorf("{} {}: {}", op, path, base::ErrnoText(errnum));
}

// The person's words for the last failure of a download of `dest` from `source`.
base::Error plainDownload(const base::Error& err, const std::string& source, const std::string& dest, const asset& a) {
  const std::string host = hostWords(source), file = baseName(dest);
  if (err.is(download::ErrTooLong)) {
    return base::Error(
        aroundHost("", host, fmt::format("发来的数据比 {} 应有的 {} 字节还多，不是要的文件，已经停止下载", file, a.Size)),
        err);
  }
  // ErrStillLimited is looked at only inside this branch; it changes the wording from "asked to
  // wait" to "waited once and still refused".
  if (err.is(download::ErrRateLimited)) {
    const std::string line = fmt::format("{} {}", 429, "Too Many Requests");
    return base::Error(
        aroundHost("", host,
                   err.is(download::ErrStillLimited)
                       ? fmt::format("要我们等一会儿再下载 {}（{}），等过一次还是这样；过几分钟再试", file, line)
                       : fmt::format("要我们等一会儿再下载 {}（{}）；过几分钟再试", file, line)),
        err);
  }
  // Must come before the errNotTheFile test: errWrongSize is built on that error, so a short file
  // would otherwise get the sha256 wording.
  if (err.is(errWrongSize)) {
    return base::Error(
        aroundHost("从", host,
                   fmt::format("下载的 {} 大小不对（应为 {} 字节），不是要的文件，已经删掉，可以再试一次", file, a.Size)),
        err);
  }
  if (err.is(errNotTheFile)) {
    return base::Error(
        aroundHost("从", host,
                   fmt::format("下载的 {} 和它的校验值（sha256）对不上，不是要的文件，已经删掉，可以再试一次", file)),
        err);
  }
  return plainly(err, host, onThisComputer(source));
}

}  // namespace

Fetcher NewFetcher() {
  Fetcher f;
  f.Client = std::make_shared<base::http::Client>();
  // Release sites hand their files to a storage host; the digest checks the bytes.
  f.Redirects = kDownloadRedirects;
  return f;
}

std::pair<bool, std::string> fileMatches(const std::string& path, const asset& a) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, "missing"};
  base::crypto::SHA256Stream h;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t length = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything; nothing is lost by reading
      // again.
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return {false, sysError("read", path, e).message()};
    }
    if (n == 0) break;
    h.Write(std::string_view(buf.get(), size_t(n)));
    length += n;
  }
  ::close(fd);
  // The length is compared before the digest, so a file of 5 bytes with Size 6 gives "5 bytes,
  // expected 6" even if the digest is wrong too.
  if (a.Size >= 1 && length != a.Size) return {false, fmt::format("{} bytes, expected {}", length, a.Size)};
  std::string sum = base::HexEncode(h.Sum());
  // An empty digest cannot match, since `sum` always has digits; an asset that was not settled is
  // therefore rejected, not accepted unchecked.
  if (sum == lower(a.SHA256)) return {true, ""};
  return {false, "sha256 " + sum.substr(0, 12) + "\xe2\x80\xa6"};
}

// Needs a digest in `a`: without one neither the early return nor the final check can succeed. The
// context's end and the watchdog act inside download::Fetch.
base::Result<void> Fetcher::get(const base::Context& ctx, const std::string& dest, bool watch, const asset& a) {
  if (fileMatches(dest, a).first) return base::Ok();

  auto u = base::http::ParseURL(a.URL);
  if (!u) return u.error();
  if (u->scheme != "https" && !(AllowTCP && u->scheme == "http")) {
    return base::Errorf("download address {} is not https", base::Quote(a.URL));
  }
  if (auto r = base::fs::MkdirAll(parentOf(dest), 0755); !r) return r.error();

  const std::string part = dest + ".part";
  // Starting at the current time means the first report, too, waits for the interval to pass.
  base::Time lastProgress = Clock->Now();
  // The callbacks set below capture this function's locals by reference, so `at` must not be used
  // after get returns.
  download::Attempt at{.url = a.URL,
                       .path = part,
                       .size = a.Size,
                       .userAgent = "duvra-client",
                       .client = Client ? Client.get() : &base::http::DefaultClient(),
                       .redirects = Redirects,
                       .redirectsToHTTP = AllowTCP,
                       .minRate = watch && Window > base::Duration() ? MinRate : 0,
                       .window = Window,
                       .clock = Clock,
                       .onChunk = nullptr};
  at.onWait = [&](int64_t secs) {
    base::log::Info("download: the host asked us to wait", {{"from", a.URL}, {"seconds", secs}});
    if (Notice) Notice(aroundHost("", hostWords(a.URL), fmt::format("让我们等 {} 秒再下载，正在等", secs)));
  };
  if (Progress) {
    // The first call comes with the answer's head, before any byte: not progress yet.
    at.onChunk = [&, head = true](int64_t got, int64_t total) mutable {
      if (std::exchange(head, false)) return;
      base::Time now = Clock->Now();
      // Strictly greater: with a clock that stands still, or at exactly 500 ms, nothing is
      // reported.
      if (now - lastProgress > kProgressEvery) {
        lastProgress = now;
        Progress(got, total);
      }
    };
  }
  // Returns without touching the part file, so the next attempt or source can resume from it.
  if (auto r = download::Fetch(ctx, at); !r) return r.error();

  // Hashes the whole part and not just the new bytes, because its beginning may come from an
  // earlier run or another source.
  auto [ok, why] = fileMatches(part, a);
  if (!ok) {
    // Worked out before the part is removed, as its size can't be read afterwards.
    const bool sized = a.Size >= 1 && download::FileSize(part) != a.Size;
    (void)base::fs::Remove(part);
    return base::Error(fmt::format("the download of {} is not the expected file ({})", baseName(dest), why),
                       sized ? errWrongSize : errNotTheFile);
  }
  // The part lies in the same directory as `dest`, so the rename replaces the name in one step and
  // a reader doesn't see a half-written file there.
  if (std::rename(part.c_str(), dest.c_str()) != 0) {
    return base::Errorf("rename {} {}: {}", part, dest, base::ErrnoText(errno));
  }
  return base::Ok();
}

base::Result<void> Fetcher::GetAny(const base::Context& ctx, const std::string& dest, const asset& given) {
  // A copy, because Settle writes the declared digest into it.
  asset a = given;
  // The digest a file was checked against when its source declared it is kept beside the
  // file, so a file already fetched needs no second answer from its source.
  const std::string kept = dest + ".sha256";
  if (!isSHA256(a.SHA256)) {
    asset known = a;
    const std::string text = base::fs::ReadFile(kept).value_or("");
    known.SHA256 = std::string(base::TrimSpace(text));
    // Both conditions are needed: the digest is kept before the download starts, so it can exist
    // while the file is absent or incomplete. In that case the source is asked again.
    if (isSHA256(known.SHA256) && fileMatches(dest, known).first) return base::Ok();
    if (auto ok = Settle(ctx, a); !ok) return ok;
    if (auto ok = base::fs::MkdirAll(parentOf(dest), 0755); !ok) return ok.error();
    if (auto ok = base::fs::WriteAtomic(kept, a.SHA256); !ok) return ok.error();
  }
  std::vector<std::string> sources{a.URL};
  sources.insert(sources.end(), a.Mirrors.begin(), a.Mirrors.end());
  // Mirrors stay empty because get handles a single address; digest and size are the same for
  // every source.
  auto from = [&](const std::string& src) { return asset{.URL = src, .SHA256 = a.SHA256, .Size = a.Size, .Mirrors = {}}; };

  // Set by the time it is read at the end: `sources` holds at least a.URL, and each attempt that
  // doesn't return success or the context's error stores its failure here.
  std::optional<base::Error> last;
  std::string lastSource;
  std::vector<std::string> slow;
  for (const auto& src : sources) {
    // Checked before each source, so a cancelled download does not move on to a mirror.
    if (auto err = ctx.Err()) return *err;
    auto r = get(ctx, dest, true, from(src));
    if (r) return base::Ok();
    if (r.error().is(errTooSlow)) slow.push_back(src);
    base::log::Warn("download failed, trying the next source", {{"from", src}, {"err", r.error().message()}});
    last = r.error();
    lastSource = src;
  }
  // With sources A (too slow) and B (404), A is asked again here without the speed floor and
  // continues the part file. A slow transfer is better than none once the others have failed.
  for (const auto& src : slow) {
    auto r = get(ctx, dest, false, from(src));
    if (r) return base::Ok();
    last = r.error();
    lastSource = src;
    if (ctx.Done()) break;
  }
  // The log above keeps the transport's own words; the caller gets the person's.
  return plainDownload(*last, lastSource, dest, a);
}

}  // namespace client
