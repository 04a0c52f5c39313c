// The sealed model file: model weights encrypted under their data key in authenticated
// chunks, so a node can stream hundreds of gigabytes through two chunk buffers.
//
// Layout (integers big-endian): "SMF1", the plaintext chunk size (4 bytes; the writer puts
// 4 MiB), a 7-byte random nonce prefix, then the chunks back to back. Each chunk is the
// AES-256-GCM output (ciphertext and 16-byte tag) of one piece of plaintext; all but the
// last hold exactly a chunk size, the last holds the rest (nothing only for an empty
// model). A chunk's nonce is the prefix, its 4-byte index and a byte that is 1 for the
// last chunk; the whole 15-byte header is every chunk's additional data. A file cut at a
// chunk border, extended, with chunks moved or repeated, with a changed header or opened
// with another key therefore fails as ErrCorrupt.
//
//   auto in = artifact::File::Open(sealedPath);
//   base::crypto::SHA256Stream h;
//   auto r = artifact::Decrypt([&](std::string_view p) { h.Write(p); return out.writer()(p); },
//                              in->reader(), dek);
//
// Decrypt writes each chunk as soon as it opens, so on an error the writer has already had
// the chunks before the bad one: discard the output on any error.
#pragma once

#include <cstdint>
#include <string_view>

#include "artifact/data_key.h"
#include "artifact/file_stream.h"
#include "base/error.h"

namespace artifact {

inline constexpr std::string_view kSealedMagic = "SMF1";
inline constexpr size_t kSealedHeaderSize = 15;
inline constexpr uint32_t kSealChunkSize = 4 * 1024 * 1024;   // what Encrypt writes
inline constexpr uint32_t kMaxChunkSize = 64 * 1024 * 1024;  // the most Decrypt accepts

// Writes the sealed form of everything `in` yields under the 32-byte `dek`.
base::Result<void> Encrypt(const Writer& out, const Reader& in, std::string_view dek);

// Writes the plaintext of the sealed stream `in`. Any chunk size from 1 byte to 64 MiB
// opens. ErrCorrupt for anything that does not authenticate; read errors after the first
// chunk and write errors are returned as they are.
base::Result<void> Decrypt(const Writer& out, const Reader& in, std::string_view dek);

}  // namespace artifact
