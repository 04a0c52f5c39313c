// The artefact fetcher: downloads one pinned file (an engine archive, a speech or picture
// kit, a reference model, a guest image, an update) to a path on this computer.
//
// A file only ever appears under its final name once its size and SHA-256 match. The bytes
// go to the destination plus ".part" first, which survives a failed attempt so that the
// next one resumes with a range request. A speed watchdog gives up on a source that
// delivers less than `MinRate` bytes per second over a `Window`; the sources are the
// primary address and then the mirrors in order, and those that were too slow are tried
// once more at the end without the watchdog. A source that answers 429 with a wait is
// waited out once (at most a minute, told through `Notice`) and asked again before the
// next source is tried.
//
//   client::Fetcher f = client::NewFetcher();
//   f.Progress = [&](int64_t got, int64_t total) { status(got, total); };
//   auto r = f.GetAny(ctx, dir + "/llama.zip",
//                     {.URL = url, .SHA256 = digest, .Size = size, .Mirrors = {mirror}});
//
// A Fetcher serves one download at a time (its fields are read without locking); callers
// that download in parallel make one each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "download/watchdog.h"

namespace base::http {
class Client;
}

namespace client {

// The watchdog's error wraps it; a slow source is recognised by finding it in the chain.
inline const base::Error& errTooSlow = download::ErrTooSlow;

// A fetched file that is not the asset: its length differs (errWrongSize) or its digest.
inline const base::Error& errNotTheFile = base::Sentinel("the download is not the expected file");
inline const base::Error& errWrongSize = base::Sentinel("the download has another size", errNotTheFile);

// One downloadable file.
struct asset {
  std::string URL;
  // 64 hexadecimal characters, compared without regard to case.
  std::string SHA256;
  // Bytes; 0 or less: the length is not compared.
  int64_t Size = 0;
  // Full alternative addresses of the same file, in order of preference.
  std::vector<std::string> Mirrors{};
};

// Redirects the program's downloads follow (NewFetcher).
inline constexpr int kDownloadRedirects = 5;

class Fetcher {
 public:
  // Used for every request; without an overall time-out, the context bounds a download.
  // Unset: the program's shared client.
  std::shared_ptr<base::http::Client> Client;
  // Accepts "http" addresses besides "https".
  bool AllowTCP = false;
  // Redirects one download follows (a host that hands the bytes to its storage host),
  // under the same rule for "http" as the addresses themselves; 0: a redirect fails the
  // source. The file is still checked against the digest the caller gave, whatever
  // host the bytes came from.
  int Redirects = 0;
  // Bytes of the current file so far (a resumed part included) and its expected size;
  // called at most every 500 ms while data arrives.
  std::function<void(int64_t got, int64_t total)> Progress;
  // A line for the person while a download waits because its host asked (a 429).
  std::function<void(const std::string& line)> Notice;
  // The watchdog's floor in bytes per second, and the span it is measured over; the
  // watchdog is off when either is 0 or less.
  int64_t MinRate = 32768;
  base::Duration Window = base::kSecond * 20;
  // The clock of the watchdog's windows and of the progress interval.
  const base::Clock* Clock = &base::SystemClock();
  // The releases API asked for the digest of a GitHub release download; empty: kGitHubAPI.
  std::string GitHubAPI;

  // Gives every asset without a digest the one its source declares (declared.h), asking
  // before any byte is fetched; refuses, naming the file and the source, when no source
  // declares one, or declares another size than the asset's. A pinned digest is kept.
  base::Result<void> Settle(const base::Context& ctx, asset& a);
  base::Result<void> Settle(const base::Context& ctx, std::vector<asset>& assets);

  // Makes `dest` hold the file that `a` describes, fetched from its URL or a mirror; an
  // asset without a digest is settled first.
  // Success when the file is already there; the context's error when it ends between
  // sources; otherwise the last source's failure in the person's words (a host that
  // sends more than the file, a file that came out other than the asset, a redirect not
  // followed, a host not reached), which wrap the failure itself.
  base::Result<void> GetAny(const base::Context& ctx, const std::string& dest, const asset& a);

  // One attempt from the single source `a.URL`, under the watchdog when `watch` is true.
  base::Result<void> get(const base::Context& ctx, const std::string& dest, bool watch, const asset& a);
};

// A Fetcher with a new HTTP client, MinRate 32768, Window 20 s, no Progress.
Fetcher NewFetcher();

// Whether the file at `path` is the one `a` describes, and when not, why: "missing",
// "N bytes, expected M", "sha256 " with the first 12 digits of the file's digest and "…",
// or a read error's text.
std::pair<bool, std::string> fileMatches(const std::string& path, const asset& a);

}  // namespace client
