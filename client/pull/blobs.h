// GGUF files that a program speaking the Ollama protocol brings itself: uploaded as blobs
// named by their SHA-256 into "local-models/blobs", then recorded as a model. The blob
// becomes the model file; nothing is copied.
//
//   client::RemoveStaleUploads(dir);  // once at start
//   auto r = client::PutBlob(dir, "sha256:<64 hex>", req.contentLength(), [&](char* b, size_t n) { return req.Read(b, n); });
//   if (!r && r.error().is(client::ErrNoSpace)) ...  // 507
//   if (auto r = client::Import(runner, "my-model", "sha256:<64 hex>"); !r) ...
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/engines/local_runner.h"

namespace client {

// What PutBlob answers when the blob would leave the disk (nearly) full.
inline const base::Error& ErrNoSpace = base::Sentinel("not enough free disk space for the blob");

// The next piece of a body; 0 at its end.
using blobReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// The blob file of "sha256:<64 hex>" or "sha256-<64 hex>" (lower-case hex only).
std::optional<std::string> blobPath(const std::string& dataDir, std::string_view digest);
bool HasBlob(const std::string& dataDir, std::string_view digest);
// Streams the body into the blob folder, checking it against the digest as it goes.
// `size` is the body's declared length (-1 unknown). The disk keeps a reserve free: a
// length that does not fit beside it is refused before anything is read, and an upload
// that reaches the reserve on the way (or runs out of space) stops. No partial file stays.
base::Result<void> PutBlob(const std::string& dataDir, std::string_view digest, int64_t size, const blobReader& read);
// Removes the partial uploads that a crash left behind, sparing any still being written.
void RemoveStaleUploads(const std::string& dataDir);
// Records the stored GGUF blob as a local model named `name`.
base::Result<void> Import(LocalRunner& runner, std::string_view name, std::string_view digest);

}  // namespace client
