/*
 * Derives the answer keys from an HPKE context and turns an answer into numbered AES-GCM frames
 * and back. Sealer and reader each count frames from 0 and never send the number, so a frame opens
 * only in the position it was sealed for. The flag byte is authenticated as AAD. The reader keeps
 * an unfinished frame between calls, and Finish tells a complete answer from a cut one.
 */
#include "e2e/response.h"

#include "base/crypto/hash.h"
#include "e2e/envelope.h"

namespace e2e {
namespace {

// The base nonce with its last 8 bytes combined with the frame counter.
std::string frameNonce(const std::string& base, uint64_t seq) {
  std::string n = base;
  // The lowest counter byte goes into the last nonce byte: 258 (0x0102) XORs 02 into byte 11 and
  // 01 into byte 10. Distinct counters give distinct nonces, which GCM requires under one key.
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= char((seq >> (8 * i)) & 0xff);
  return n;
}

const std::string kFinalAAD(1, '\x01');
const std::string kMoreAAD(1, '\x00');

}  // namespace

base::Result<ResponseKeys> ResponseKeysFor(const base::crypto::HPKEContext& exporter, int version) {
  auto suite = SuiteFor(version);
  if (!suite) return suite.error();
  auto key = exporter.Export(ResponseKeyContext(version), suite->keySize);
  if (!key) return key.error();
  auto nonce = exporter.Export(ResponseNonceContext(version), base::crypto::kAESGCMNonceSize);
  if (!nonce) return nonce.error();
  auto aead = base::crypto::AESGCM::New(*key);
  // Wiped before the check, so the raw key is cleared whether or not the cipher was made.
  base::crypto::Wipe(*key);
  if (!aead) return aead.error();
  return ResponseKeys{std::move(*aead), std::move(*nonce)};
}

base::Result<std::string> ResponseSealer::Seal(std::string_view chunk, bool final) {
  if (done_) return base::Error("e2e: response already finished");
  if (chunk.size() > kMaxChunk) return base::Error("e2e: chunk too large");
  // The length counts the tag but not the header: "hello" gives 21, in a frame of 26 bytes.
  size_t n = chunk.size() + base::crypto::kAESGCMTagSize;
  std::string frame;
  frame.reserve(kFrameHeaderSize + n);
  frame += char(final ? 1 : 0);
  frame += char((n >> 24) & 0xff);
  frame += char((n >> 16) & 0xff);
  frame += char((n >> 8) & 0xff);
  frame += char(n & 0xff);
  BASE_RETURN_IF_ERROR(k_.aead.Seal(frameNonce(k_.nonce, seq_), final ? kFinalAAD : kMoreAAD, chunk, frame));
  // Marked done only once the frame exists, so a failed seal leaves the answer open rather
  // than claiming an end that was never sent.
  done_ = final;
  ++seq_;
  return frame;
}

base::Result<std::string> ResponseReader::Feed(std::string_view bytes) {
  if (failed_) return base::Error("e2e: the answer is broken");
  if (done_ && !bytes.empty()) {
    failed_ = true;
    return base::Error("e2e: data after the final frame");
  }
  pending_.append(bytes);
  std::string out;
  size_t pos = 0;
  while (pending_.size() - pos >= kFrameHeaderSize) {
    if (done_) {
      failed_ = true;
      return base::Error("e2e: data after the final frame");
    }
    auto flag = uint8_t(pending_[pos]);
    size_t n = 0;
    for (int i = 1; i <= 4; ++i) n = (n << 8) | uint8_t(pending_[pos + i]);
    // Checked before waiting for the body, so an oversized length is refused at once instead of
    // being buffered.
    if (flag > 1 || n > kMaxFrameCiphertext) {
      failed_ = true;
      return base::Error("e2e: bad frame");
    }
    // The header stays in pending_ with the partial body and is parsed again on the next call.
    if (pending_.size() - pos - kFrameHeaderSize < n) break;
    auto pt = k_.aead.Open(frameNonce(k_.nonce, seq_), flag == 1 ? kFinalAAD : kMoreAAD,
                           std::string_view(pending_).substr(pos + kFrameHeaderSize, n));
    // Text from earlier frames of this same call is dropped with the error.
    if (!pt) {
      failed_ = true;
      return base::Error("e2e: a part of the answer failed authentication");
    }
    out += *pt;
    ++seq_;
    pos += kFrameHeaderSize + n;
    done_ = flag == 1;
  }
  pending_.erase(0, pos);
  // The loop needs a whole header to notice trailing data; this catches the 1 to 4 bytes that are
  // too short for one.
  if (done_ && !pending_.empty()) {
    failed_ = true;
    return base::Error("e2e: data after the final frame");
  }
  return out;
}

base::Result<void> ResponseReader::Finish() const {
  if (failed_) return base::Error("e2e: the answer is broken");
  if (!done_ || !pending_.empty()) return base::Error("e2e: the answer was cut short");
  return base::Ok();
}

}  // namespace e2e
