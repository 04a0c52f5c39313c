#include "download/attempt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <tuple>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "download/watchdog.h"

namespace download {
namespace {

constexpr size_t kChunk = 1 << 20;

base::Error sysError(std::string_view op, const std::string& path, int errnum) {
  return base::Errorf("{} {}: {}", op, path, base::ErrnoText(errnum));
}

base::Result<void> writeAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    p += w;
    n -= size_t(w);
  }
  return base::Ok();
}

// The "code reason" line of an answer, as errors quote it.
std::string statusLine(int status) {
  std::string_view reason = base::http::StatusText(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The whole file's length that a 206 answer's Content-Range names ("bytes a-b/total"),
// -1 when it names none.
int64_t rangeTotal(std::string_view contentRange) {
  const size_t slash = contentRange.rfind('/');
  if (slash == std::string_view::npos) return -1;
  auto total = base::ParseInt(contentRange.substr(slash + 1));
  return total && *total >= 0 ? *total : -1;
}

base::Result<void> fetchOnce(const base::Context& ctx, const Attempt& a, int64_t& asked);

}  // namespace

int64_t AskedWait(const base::http::Header& h) {
  if (auto n = base::ParseInt(base::TrimSpace(h.Get("Retry-After"))); n && *n >= 0) return *n;
  const std::string limit = h.Get("RateLimit");
  if (size_t t = limit.find("t="); t != std::string::npos) {
    const size_t end = limit.find_first_not_of("0123456789", t + 2);
    if (auto n = base::ParseInt(limit.substr(t + 2, end == std::string::npos ? std::string::npos : end - t - 2)); n && *n >= 0) {
      return *n;
    }
  }
  return -1;
}

base::Result<void> Fetch(const base::Context& ctx, const Attempt& a) {
  int64_t asked = -1;
  auto r = fetchOnce(ctx, a, asked);
  if (r || asked < 0 || a.maxWait <= base::Duration()) return r;
  // The wait is outside both attempts, so the watchdog never counts it as a slow host.
  const int64_t secs = std::min<int64_t>(asked, a.maxWait.nanoseconds() / base::kSecond.nanoseconds());
  if (a.onWait) a.onWait(secs);
  if (a.clock->Sleep(ctx, base::kSecond * secs)) return ctx.Err().value_or(base::Error("cancelled"));
  r = fetchOnce(ctx, a, asked);
  if (!r && r.error().is(ErrRateLimited)) {
    return base::Wrapf(ErrStillLimited, "{}, again after waiting {} s", r.error().message(), secs);
  }
  return r;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

namespace {

// One request and its body; `asked` is set to the wait a 429 names (-1 for none).
base::Result<void> fetchOnce(const base::Context& ctx, const Attempt& a, int64_t& asked) {
  asked = -1;
  int64_t offset = FileSize(a.path);
  int64_t size = a.size;
  if (size > 0 && offset > size) {
    if (auto r = base::fs::Remove(a.path); !r && !r.error().is(base::fs::ErrNotExist)) return r.error();
    offset = 0;
  }

  auto [attempt, cancel] = base::WithCancel(ctx);
  std::optional<Watchdog> dog;
  if (a.minRate > 0 && a.window > base::Duration()) dog.emplace(*a.clock, attempt, cancel, a.minRate, a.window);
  // The watchdog ends with the attempt, whichever way it returns.
  struct stopper {
    base::CancelFunc& cancel;
    ~stopper() { cancel(); }
  };
  // Declared after the watchdog so that it runs first: the watchdog's task must see the
  // attempt end before the watchdog waits for it.
  stopper stop{cancel};
  // A transfer broken off by the watchdog reports why, not the bare cancellation.
  auto slowCause = [&](base::Error err) -> base::Error {
    if (dog && dog->tripped.load() && !ctx.Done()) return TooSlow(a.minRate, a.window);
    return err;
  };

  base::http::ClientRequest req;
  req.url = a.url;
  req.header.Set("User-Agent", a.userAgent);
  req.follow = {.max = a.redirects, .http = a.redirectsToHTTP};
  if (offset > 0) req.header.Set("Range", fmt::format("bytes={}-", offset));
  auto resp = a.client->Do(attempt, std::move(req));
  if (!resp) return slowCause(resp.error());

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  switch (resp->status()) {
    case 200:
      flags |= O_TRUNC;
      offset = 0;
      break;
    case 206:
      flags |= O_APPEND;
      break;
    case 416:
      return base::Ok();
    case 429:
      asked = AskedWait(resp->header());
      return base::Wrapf(ErrRateLimited, "download: {}", statusLine(resp->status()));
    default:
      return base::Errorf("download: {}", statusLine(resp->status()));
  }
  auto length = base::ParseInt(resp->header().Get("Content-Length"));
  if (size > 0) {
    // What the answer says the file comes to, judged before the partial file is touched.
    int64_t end = length && *length >= 0 ? offset + *length : -1;
    if (resp->status() == 206) end = std::max(end, rangeTotal(resp->header().Get("Content-Range")));
    if (end > size) {
      return base::Wrapf(ErrTooLong, "download: the server announces {} bytes, more than the file's {}", end, size);
    }
  } else if (length && *length > 0) {
    size = offset + *length;
  }
  int fd = ::open(a.path.c_str(), flags, 0644);
  if (fd < 0) return sysError("open", a.path, errno);
  if (a.onChunk) a.onChunk(offset, size);

  const int64_t start = offset;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    // Never more than the file still lacks; at its size, one byte more tells a body that
    // runs on from one that ends.
    size_t want = kChunk;
    if (a.size > 0) want = size_t(std::clamp<int64_t>(a.size - offset, 1, int64_t(kChunk)));
    auto n = resp->Read(buf.get(), want);
    if (!n) {
      ::close(fd);
      return slowCause(n.error());
    }
    if (*n == 0) break;
    if (a.size > 0 && offset + int64_t(*n) > a.size) {
      // A host that sends more than the file is not sending the file: none of this
      // attempt's bytes are kept for a resume.
      int rc = ::ftruncate(fd, start);
      (void)rc;
      ::close(fd);
      return base::Wrapf(ErrTooLong, "download: the server sent more than the file's {} bytes", a.size);
    }
    if (auto w = writeAll(fd, a.path, buf.get(), *n); !w) {
      ::close(fd);
      return w.error();
    }
    if (dog) dog->counter.fetch_add(int64_t(*n));
    offset += int64_t(*n);
    if (a.onChunk) a.onChunk(offset, size);
  }
  if (::close(fd) != 0) return sysError("close", a.path, errno);
  return base::Ok();
}

}  // namespace

}  // namespace download
