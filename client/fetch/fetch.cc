#include "client/fetch/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <tuple>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/default_client.h"
#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/strconv.h"
#include "client/fetch/fetch_watchdog.h"

namespace client {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr base::Duration kProgressEvery = base::kMillisecond * 500;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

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

}  // namespace

Fetcher NewFetcher() {
  Fetcher f;
  f.Client = std::make_shared<base::http::Client>();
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
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {false, sysError("read", path, e).message()};
    }
    if (n == 0) break;
    h.Write(std::string_view(buf.get(), size_t(n)));
    length += n;
  }
  ::close(fd);
  if (a.Size >= 1 && length != a.Size) return {false, fmt::format("{} bytes, expected {}", length, a.Size)};
  std::string sum = base::HexEncode(h.Sum());
  if (sum == lower(a.SHA256)) return {true, ""};
  return {false, "sha256 " + sum.substr(0, 12) + "\xe2\x80\xa6"};
}

base::Result<void> Fetcher::get(const base::Context& ctx, const std::string& dest, bool watch, const asset& a) {
  if (fileMatches(dest, a).first) return base::Ok();

  base::Context attempt = ctx;
  std::optional<speedWatchdog> dog;
  base::CancelFunc cancel;
  if (watch && MinRate > 0 && Window > base::Duration()) {
    std::tie(attempt, cancel) = base::WithCancel(ctx);
    dog.emplace(*Clock, attempt, cancel, MinRate, Window);
  }
  auto once = [&]() -> base::Result<void> {
    auto u = base::http::ParseURL(a.URL);
    if (!u) return u.error();
    if (u->scheme != "https" && !(AllowTCP && u->scheme == "http")) {
      return base::Errorf("download address {} is not https", base::Quote(a.URL));
    }
    if (auto r = base::fs::MkdirAll(parentOf(dest), 0755); !r) return r.error();

    const std::string part = dest + ".part";
    int64_t offset = 0;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) offset = st.st_size;
    if (a.Size > 0 && offset > a.Size) {
      if (auto r = base::fs::Remove(part); !r && !r.error().is(base::fs::ErrNotExist)) return r.error();
      offset = 0;
    }

    base::http::ClientRequest req;
    req.url = a.URL;
    req.header.Set("User-Agent", "duvra-client");
    if (offset > 0) req.header.Set("Range", fmt::format("bytes={}-", offset));
    base::http::Client& http = Client ? *Client : base::http::DefaultClient();
    auto resp = http.Do(attempt, std::move(req));
    if (!resp) return resp.error();

    if (resp->status() != 416) {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
      if (resp->status() == 200) {
        flags |= O_TRUNC;
        offset = 0;
      } else if (resp->status() == 206) {
        flags |= O_APPEND;
      } else {
        return base::Errorf("download: {}", statusLine(resp->status()));
      }
      int fd = ::open(part.c_str(), flags, 0644);
      if (fd < 0) return sysError("open", part, errno);

      std::unique_ptr<char[]> buf(new char[kChunk]);
      int64_t total = offset;
      base::Time lastProgress = Clock->Now();
      for (;;) {
        auto n = resp->Read(buf.get(), kChunk);
        if (!n) {
          ::close(fd);
          return n.error();
        }
        if (*n == 0) break;
        if (auto w = writeAll(fd, part, buf.get(), *n); !w) {
          ::close(fd);
          return w.error();
        }
        if (dog) dog->counter.fetch_add(int64_t(*n));
        total += int64_t(*n);
        if (Progress) {
          base::Time now = Clock->Now();
          if (now - lastProgress > kProgressEvery) {
            lastProgress = now;
            Progress(total, a.Size);
          }
        }
      }
      if (::close(fd) != 0) return sysError("close", part, errno);
    }

    auto [ok, why] = fileMatches(part, a);
    if (!ok) {
      (void)base::fs::Remove(part);
      return base::Errorf("the download of {} is not the expected file ({})", baseName(dest), why);
    }
    if (std::rename(part.c_str(), dest.c_str()) != 0) {
      return base::Errorf("rename {} {}: {}", part, dest, base::ErrnoText(errno));
    }
    return base::Ok();
  };
  base::Result<void> result = once();
  if (dog) {
    cancel();
    bool tripped = dog->tripped.load();
    dog.reset();
    if (tripped && !ctx.Done()) {
      return base::Wrapf(errTooSlow, "{}: under {} KB/s for {}", errTooSlow.message(), MinRate / 1024,
                         Window.String());
    }
  }
  return result;
}

base::Result<void> Fetcher::GetAny(const base::Context& ctx, const std::string& dest, const asset& a) {
  std::vector<std::string> sources{a.URL};
  sources.insert(sources.end(), a.Mirrors.begin(), a.Mirrors.end());
  auto from = [&](const std::string& src) { return asset{.URL = src, .SHA256 = a.SHA256, .Size = a.Size, .Mirrors = {}}; };

  std::optional<base::Error> last;
  std::vector<std::string> slow;
  for (const auto& src : sources) {
    if (auto err = ctx.Err()) return *err;
    auto r = get(ctx, dest, true, from(src));
    if (r) return base::Ok();
    if (r.error().is(errTooSlow)) slow.push_back(src);
    base::log::Warn("download failed, trying the next source", {{"from", src}, {"err", r.error().message()}});
    last = r.error();
  }
  for (const auto& src : slow) {
    auto r = get(ctx, dest, false, from(src));
    if (r) return base::Ok();
    last = r.error();
    if (ctx.Done()) break;
  }
  return *last;
}

}  // namespace client
