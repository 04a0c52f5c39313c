// The one store behind everything an agent task keeps: immutable blobs addressed by the
// SHA-256 of their bytes, and small named heads that move only by compare-and-swap on a
// version number.
//
// Callers seal what they put (see keyring.h); a store sees ciphertext only. A blob always
// comes back exactly as stored (every read checks its digest), and two writers can never
// both move one head from the same version: the loser gets ErrHeadMoved.
//
//   auto id = store.PutBlob(ctx, sealed);
//   auto head = store.GetHead(ctx, "agent.journal");          // version 0: never written
//   auto v = store.CASHead(ctx, "agent.journal", head->Version, data);
//   if (!v && v.error().is(agent::ErrHeadMoved)) ... someone else moved it ...
//
// Deleting is optional: a store that can delete also implements BlobDeleter, which callers
// find with dynamic_cast.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace agent {

inline const base::Error& ErrNotFound = base::Sentinel("not found");
inline const base::Error& ErrHeadMoved = base::Sentinel("the head has moved");
inline const base::Error& ErrKeepsEveryBlob = base::Sentinel("the store keeps every blob");

// The state of one named head. Version 0 means never written; the first successful
// compare-and-swap makes version 1.
struct Head {
  uint64_t Version = 0;
  std::string Data;  // the caller's sealed record; "data" is left out of JSON when empty

  // {"version":N,"data":"<base64>"}
  std::string JSON() const;
};

// Reads a head written by Head::JSON (or by the hive's blob store).
base::Result<Head> ParseHead(std::string_view text);

class Store {
 public:
  virtual ~Store() = default;

  // Replaces the head by version prev + 1 with `data` when its version is `prev` (0 creates
  // a head never written); otherwise ErrHeadMoved and nothing changes.
  virtual base::Result<uint64_t> CASHead(const base::Context& ctx, std::string_view name, uint64_t prev,
                                         std::string_view data) = 0;
  // The bytes whose digest is `id`; ErrNotFound when there is no such blob.
  virtual base::Result<std::string> GetBlob(const base::Context& ctx, std::string_view id) = 0;
  // A head never written is version 0 with no data, and no error.
  virtual base::Result<Head> GetHead(const base::Context& ctx, std::string_view name) = 0;
  // Whether the blob exists; absence is no error.
  virtual base::Result<bool> HasBlob(const base::Context& ctx, std::string_view id) = 0;
  // Stores the bytes under their blob ID and returns it; content already there succeeds.
  virtual base::Result<std::string> PutBlob(const base::Context& ctx, std::string_view data) = 0;
};

// The optional second interface of a store that can delete blobs.
class BlobDeleter {
 public:
  virtual ~BlobDeleter() = default;
  // ErrNotFound when absent; ErrKeepsEveryBlob when the store never deletes.
  virtual base::Result<void> DeleteBlob(const base::Context& ctx, std::string_view id) = 0;
};

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string BlobID(std::string_view data);

// Whether `id` is 64 lower-case hexadecimal digits.
bool ValidBlobID(std::string_view id);
// Whether `name` is 1 to 128 of [A-Za-z0-9._-], the first a letter or digit.
bool ValidHeadName(std::string_view name);

// "bad blob id %q" and "bad head name %q".
base::Error BadBlobID(std::string_view id);
base::Error BadHeadName(std::string_view name);

}  // namespace agent
