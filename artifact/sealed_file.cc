/*
 * Seals a stream into authenticated chunks and opens it again, holding two chunk buffers whatever
 * the input's length. Both directions build the cipher first, then handle the header, then loop
 * with one piece read ahead, since the last chunk's nonce differs from the others. The header is
 * authenticated with every chunk, and chunkNonce ties each chunk to its position, so both loops
 * must derive nonces identically.
 */
#include "artifact/sealed_file.h"

#include <limits>
#include <utility>

#include "artifact/sealed_file_internal.h"
#include "base/crypto/hash.h"

namespace artifact {
namespace {

void putBE32(std::string& s, uint32_t v) {
  // Most significant byte first: 4 MiB, 0x00400000, becomes 00 40 00 00.
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xff));
}

}  // namespace

uint32_t be32(std::string_view s) {
  uint32_t v = 0;
  // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended into the higher
  // bits.
  for (size_t i = 0; i < 4; i++) v = (v << 8) | uint8_t(s[i]);
  return v;
}

std::string chunkNonce(std::string_view prefix, uint32_t index, bool last) {
  std::string nonce(prefix);
  putBE32(nonce, index);
  nonce.push_back(last ? '\x01' : '\x00');
  return nonce;
}

base::Result<void> encryptWith(const Writer& out, const Reader& in, std::string_view dek, std::string_view prefix,
                               uint32_t chunkSize) {
  // The cipher first: a bad key must not leave a header behind.
  auto aead = NewCipher(dek);
  if (!aead) return aead.error();
  std::string header(kSealedMagic);
  putBE32(header, chunkSize);
  header.append(prefix);
  if (auto r = out(header); !r) return r;

  // One piece read ahead tells whether the current one is the last without knowing the
  // input's length.
  std::string cur(chunkSize, '\0'), next(chunkSize, '\0'), sealed;
  sealed.reserve(size_t(chunkSize) + kTagSize);
  auto curLen = ReadFull(in, cur.data(), cur.size());
  if (!curLen) return curLen.error();
  // With "hello world" and 4-byte chunks the pieces are 4, 4 and 3 bytes; the read after the third
  // returns 0, which marks index 2 as last. Empty input still seals one empty chunk, so the end is
  // always authenticated.
  for (uint32_t i = 0;; i++) {
    auto nextLen = ReadFull(in, next.data(), next.size());
    if (!nextLen) return nextLen.error();
    const bool last = *nextLen == 0;
    sealed.clear();
    auto r = aead->Seal(chunkNonce(prefix, i, last), header, std::string_view(cur.data(), *curLen), sealed);
    if (!r) return r;
    if (r = out(sealed); !r) return r;
    if (last) return base::Ok();
    // Another round would wrap the index to 0 and repeat a nonce under the same key.
    if (i == std::numeric_limits<uint32_t>::max()) return base::Error("file too large");
    // The old piece's buffer becomes the target of the next read, so nothing is copied.
    std::swap(cur, next);
    curLen = nextLen;
  }
}

base::Result<void> Encrypt(const Writer& out, const Reader& in, std::string_view dek) {
  return encryptWith(out, in, dek, base::crypto::RandomBytes(kPrefixSize), kSealChunkSize);
}

base::Result<void> Decrypt(const Writer& out, const Reader& in, std::string_view dek) {
  auto aead = NewCipher(dek);
  if (!aead) return aead.error();
  std::string header(kSealedHeaderSize, '\0');
  auto got = ReadFull(in, header.data(), header.size());
  // A failed read here also counts as corrupt, unlike read errors after the first chunk.
  if (!got || *got != kSealedHeaderSize || std::string_view(header).substr(0, 4) != kSealedMagic) return ErrCorrupt;
  const uint32_t chunkSize = be32(std::string_view(header).substr(4, 4));
  if (chunkSize == 0 || chunkSize > kMaxChunkSize) return ErrCorrupt;
  const std::string_view prefix = std::string_view(header).substr(8, kPrefixSize);

  std::string cur(size_t(chunkSize) + kTagSize, '\0'), next(size_t(chunkSize) + kTagSize, '\0');
  auto curLen = ReadFull(in, cur.data(), cur.size());
  // Even an empty model has a 16-byte chunk, so nothing after the header means the file was cut.
  if (!curLen || *curLen == 0) return ErrCorrupt;
  for (uint32_t i = 0;; i++) {
    auto nextLen = ReadFull(in, next.data(), next.size());
    // Returns before the current chunk is opened, so that chunk never reaches the writer.
    if (!nextLen) return nextLen.error();
    const bool last = *nextLen == 0;
    auto plain = aead->Open(chunkNonce(prefix, i, last), header, std::string_view(cur.data(), *curLen));
    if (!plain) return ErrCorrupt;
    if (auto r = out(*plain); !r) return r;
    if (last) return base::Ok();
    // The index cannot wrap: a writer stops before it would, so a longer file is forged.
    if (i == std::numeric_limits<uint32_t>::max()) return ErrCorrupt;
    std::swap(cur, next);
    curLen = nextLen;
  }
}

}  // namespace artifact
