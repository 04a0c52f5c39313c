// The plaintext copy of a sealed model file, made in one read of the sealed file: each
// piece read is hashed as it arrives and handed to a few threads that open its chunk,
// while one thread hashes the plaintext in order and another writes it into the copy,
// whose blocks are taken up front and whose pages two more threads read in ahead of the
// writer. The chunks authenticate apart (see sealed_file.h), so only the two digests and
// the writer need the pieces in order.
//
//   auto c = artifact::DecryptCopy(sealedPath, copyPath, dek);
//   if (!c) ...                                   // the copy is incomplete: remove it
//   if (c->sealed.sha256 != m.SHA256 || c->plainSHA256 != m.PlainSHA256) ...
//
// The copy is owner-only from its first byte and is not flushed to disk: it is a private,
// short-lived file that the reader takes from the page cache and deletes.
#pragma once

#include <string>
#include <string_view>

#include "artifact/manifest.h"
#include "base/error.h"

namespace artifact {

struct SealedCopy {
  FileDigest sealed;        // of the sealed file, every byte read
  std::string plainSHA256;  // lower-case hexadecimal, of the copy's bytes
};

// Decrypts the sealed file at `sealedPath` into `outPath` (created 0600, emptied when it
// exists). Errors as Decrypt's: ErrCorrupt for anything that does not authenticate.
base::Result<SealedCopy> DecryptCopy(const std::string& sealedPath, const std::string& outPath, std::string_view dek);

}  // namespace artifact
