// The SHA-256 that a download from Hugging Face is checked against. A file this build
// pins (a library row or bundle file with its digest) keeps its own digest; a file it
// does not pin takes the digest the hub itself declares for it: the LFS object id of its
// entry in the repository listing, or, when the listing did not answer or lacks the file,
// the X-Linked-Etag (and X-Linked-Size) of a HEAD of its resolve address on each base in
// turn. Either way a hub that declares another digest or size than the pinned one is
// refused before any byte is fetched, and a file the hub declares no digest for is never
// downloaded.
//
//   auto tree = client::hfTree(ctx, http, row.Repo);
//   auto sha = client::checkedDigest(ctx, http, tree, {.Repo = row.Repo, .Path = row.File,
//                                                      .SHA256 = row.SHA256, .Size = row.Size});
//   if (!sha) return sha.error();  // ErrUnknownModel when a second try cannot help
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/fetch/declared.h"
#include "client/pull/hf_tree.h"

namespace client {

// One file of a repository as this build knows it.
struct hubFile {
  std::string Repo;    // owner/name
  std::string Path;    // inside the repository
  std::string SHA256;  // pinned digest; empty when this build has none
  int64_t Size = 0;    // exact bytes; 0 or less: not compared
};

// The digest to check the download of `f` against, in lower case. `listing` is the
// repository's listing as hfTree answered it (an error when no base answered).
base::Result<std::string> checkedDigest(const base::Context& ctx, base::http::Client& http,
                                        const base::Result<hfListing>& listing, const hubFile& f,
                                        const hubNotice& notice = nullptr);

}  // namespace client
