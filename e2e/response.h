// The sealed answer of an end-to-end request: a stream of frames, each a flag byte (1 for
// the final frame), a 4-byte big-endian ciphertext length and the AES-GCM ciphertext of one
// chunk with its tag, under keys that sender and node export from the same HPKE context.
//
// The node seals:
//   auto frame = opened->sealer.Seal(piece, false);   // write, flush; repeat
//   auto last = opened->sealer.Seal("", true);        // exactly one final frame, last
// A reader of the stream (the sender) feeds what arrives and finishes at the end:
//   e2e::ResponseReader reader(std::move(*keys));
//   auto text = reader.Feed(bytes);                   // plaintext of the whole frames so far
//   auto ok = reader.Finish();                        // fails unless the final frame came
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/aes_gcm.h"
#include "base/crypto/hpke.h"
#include "base/error.h"

namespace e2e {

// The largest chunk of one frame, and so the largest ciphertext length: 4 MiB (+ 16).
inline constexpr size_t kMaxChunk = 4194304;
inline constexpr size_t kMaxFrameCiphertext = kMaxChunk + base::crypto::kAESGCMTagSize;
inline constexpr size_t kFrameHeaderSize = 5;

struct ResponseKeys {
  base::crypto::AESGCM aead;
  std::string nonce;  // the 12-byte base nonce
};

// The answer's keys exported from the request's HPKE context (either side's): the key of
// the version's length and the 12-byte base nonce, each under its exporter context.
base::Result<ResponseKeys> ResponseKeysFor(const base::crypto::HPKEContext& exporter, int version);

// Seals one answer; belongs to the one task that writes it.
class ResponseSealer {
 public:
  explicit ResponseSealer(ResponseKeys keys) : k_(std::move(keys)) {}

  // The frame of `chunk`. Fails with "e2e: response already finished" once the final frame
  // is sealed, and with "e2e: chunk too large" above 4 MiB, which leaves the sealer as it
  // was.
  base::Result<std::string> Seal(std::string_view chunk, bool final);

 private:
  ResponseKeys k_;
  uint64_t seq_ = 0;
  bool done_ = false;
};

// Reads a sealed answer in whatever pieces it arrives, the mirror of ResponseSealer.
class ResponseReader {
 public:
  explicit ResponseReader(ResponseKeys keys) : k_(std::move(keys)) {}

  // The plaintext of every frame that `bytes` completes. Fails on a flag above 1, a length
  // above 4 MiB + 16, a frame that does not authenticate, and bytes after the final frame;
  // after a failure the reader stays failed.
  base::Result<std::string> Feed(std::string_view bytes);
  // Fails unless the final frame has come and nothing is left over.
  base::Result<void> Finish() const;

 private:
  ResponseKeys k_;
  std::string pending_;
  uint64_t seq_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace e2e
