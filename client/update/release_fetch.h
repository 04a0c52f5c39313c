// Reading a signed release manifest from its address, as both of the core's updaters do:
// a body of at most 1 MiB that must decode and verify against the release keys.
//
//   auto rel = client::fetchRelease(*client, ctx, url, pubs, "update manifest");
//   // "update manifest: 404 Not Found", "update manifest: unreadable", or a key's error
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/fetch/fetch.h"
#include "client/update/release.h"

namespace client {

// `what` names the document in the messages of an answer other than 200 ("<what>: 404
// Not Found") and of a body that does not decode, a longer one included ("<what>:
// unreadable"). Transport and verification errors come back as they are.
base::Result<Release> fetchRelease(base::http::Client& client, const base::Context& ctx, const std::string& url,
                                   const std::vector<std::string>& pubs, std::string_view what);

// Where an updater finds its manifest: `path` on the first site, replaced by `url` when
// given, then `path` on each further site.
struct ManifestSources {
  std::string URL;
  std::vector<std::string> Mirrors;
};
ManifestSources manifestSources(const std::vector<std::string>& sites, std::string_view path, const std::string& url);

// Runs `checkOne` on `url` (when set) and then on each mirror until one succeeds; the last
// error when none does.
base::Result<void> firstSource(const std::string& url, const std::vector<std::string>& mirrors,
                               const std::function<base::Result<void>(const std::string&)>& checkOne);

// Downloads one file of a release into `folder` under its name, from its address, its own
// mirrors and the release's mirror bases, checked against its digest and size. A file of
// a release is a program on this system: it gets its execute bits once it matched.
base::Result<void> fetchReleaseFile(Fetcher& fetch, const base::Context& ctx, const std::string& folder,
                                    const ReleaseFile& f, const std::vector<std::string>& releaseMirrors);

}  // namespace client
