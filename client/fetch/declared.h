// The one rule for the digest a download is checked against: a digest this build pins
// wins; otherwise the digest the source itself declares, read before any byte is fetched;
// a source that declares none is never downloaded.
//
// Two kinds of source declare digests: a model hub (Hugging Face and its mirrors), whose
// resolve address answers a HEAD with "X-Linked-Etag" (and "X-Linked-Size") on its first
// answer, and a GitHub release, whose releases API ("GET /repos/{owner}/{repo}/releases/
// tags/{tag}") gives each asset a "digest" of the form "sha256:<hex>". The asset's address
// and then its mirrors are asked in turn; the first that declares a digest settles it.
//
//   client::Fetcher f = client::NewFetcher();
//   std::vector<client::asset> build = ...;           // digests pinned or empty
//   if (auto ok = f.Settle(ctx, build); !ok) return ok.error();  // before any download
//   // every build[i].SHA256 now holds 64 hexadecimal digits
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

// The releases API that GitHub release downloads are asked about by default.
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";

// The 64 hexadecimal digits of an X-Linked-Etag or ETag value (`"<hex>"`, `W/"<hex>"` or
// bare), in lower case; empty when the value names no SHA-256 (a git object id, say).
std::string linkedDigest(std::string_view etag);

// Whether `s` is 64 hexadecimal digits.
bool isSHA256(std::string_view s);

// The parts of a GitHub release download address ".../{owner}/{repo}/releases/download/
// {tag}/{file}"; `ok` false for any other address.
struct releaseAddress {
  bool ok = false;
  std::string owner, repo, tag, file;
};
releaseAddress parseReleaseAddress(std::string_view url);

struct asset;
// Without asking anyone: whether every asset has a digest pinned or a source of a kind
// that declares one; when not, the refusal naming the first such file and its source.
base::Result<void> canSettle(const std::vector<asset>& assets);

}  // namespace client
