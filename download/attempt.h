// One download attempt: the bytes of one address go into a partial file, resuming where
// an earlier attempt (from this or another address) left off.
//
//   download::Attempt a{.url = url, .path = dest + ".part", .size = size,
//                       .userAgent = "tamsel-node", .client = &client};
//   a.minRate = 32768;                  // with a watchdog over 20 s windows
//   a.onChunk = [&](int64_t got, int64_t total) { progress(got, total); };
//   auto r = download::Fetch(ctx, a);   // r.error().is(download::ErrTooSlow) when too slow
//
// The offset is the partial file's size; a partial file longer than a known size is
// deleted first. A 200 answer rewrites the file from byte 0 (the server ignored the
// range), 206 appends, and 416 means the file is already complete; checking the result is
// the caller's job. Any other status gives "download: <status line>", a redirect too
// unless the attempt follows it.
//
// A 429 that says how long to wait (Retry-After, or the reset "t=" of RateLimit) is waited
// out once, at most `maxWait`, and the same address asked again: a host that is busy for
// a minute is not a reason to go to another host. A 429 that names no wait, or comes
// again after the wait (ErrStillLimited), wraps ErrRateLimited.
//
// A known size bounds the attempt: an answer whose Content-Length or Content-Range total
// makes the file longer is refused before a byte is written (the partial file as it was),
// and a body that runs past the size is refused once the size is reached, the bytes of
// this attempt taken off again; both wrap ErrTooLong. So the partial file never grows
// past the size, whatever the host sends. A caller that knows the size passes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace base::http {
class Client;
class Header;
}

namespace download {

// The host sends, or says it will send, more than the file's known size.
inline const base::Error& ErrTooLong = base::Sentinel("the server sends more than the file's size");
// The host answers 429: it asks us to wait before we ask again.
inline const base::Error& ErrRateLimited = base::Sentinel("the host asked us to wait");
// ... and asked it again after we had waited as long as it said.
inline const base::Error& ErrStillLimited = base::Sentinel("the host still asked us to wait", ErrRateLimited);

struct Attempt {
  std::string url;
  // The partial file, created with mode 0644; its folder must exist.
  std::string path;
  // Bytes of the whole file, the bound of the attempt; 0: unknown, then taken from
  // Content-Length for progress only.
  int64_t size = 0;
  std::string userAgent;
  base::http::Client* client = nullptr;
  // Redirects the request follows (to https, or also to http when `redirectsToHTTP`),
  // its Range with it; 0: a redirect is a failed attempt like any other status.
  int redirects = 0;
  bool redirectsToHTTP = false;
  // The watchdog's floor in bytes per second over each window; 0 or less: no watchdog.
  int64_t minRate = 0;
  base::Duration window = base::kSecond * 20;
  const base::Clock* clock = &base::SystemClock();
  // Bytes of the file so far and its size (0 when unknown): once the answer's head has
  // come, then after every chunk written.
  std::function<void(int64_t got, int64_t total)> onChunk;
  // The longest wait a 429 is given before the address is asked again; 0: none.
  base::Duration maxWait = base::kSecond * 60;
  // Called with the seconds about to be waited for a 429, before the wait.
  std::function<void(int64_t seconds)> onWait;
};

// Seconds a 429's header asks for: Retry-After in seconds, else the reset ("t=") of the
// RateLimit header; -1 when it names neither.
int64_t AskedWait(const base::http::Header& h);

// The size of the file at `path`, 0 when it does not exist.
int64_t FileSize(const std::string& path);

base::Result<void> Fetch(const base::Context& ctx, const Attempt& a);

}  // namespace download
