#include "artifact/sealed_copy.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "artifact/data_key.h"
#include "artifact/file_stream.h"
#include "artifact/sealed_file.h"
#include "artifact/sealed_file_internal.h"
#include "base/crypto/aes_gcm.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"

namespace artifact {
namespace {

// The pieces in flight hold about this many sealed bytes (and as many plaintext bytes).
constexpr size_t kWindowBytes = 24 << 20;
// One opener keeps up with a digest (AES-GCM runs at about twice SHA-256's rate) and a
// second covers for one the scheduler holds back. Four only added threads that queued for
// the processors: on a busy machine a 1 GiB open took a quarter longer with four than two.
constexpr unsigned kMostOpeners = 2;

struct piece {
  std::string sealed;  // the chunk as read, its tag included; sized once
  std::string plain;   // its plaintext; sized once
  size_t len = 0;
  bool last = false;
  uint64_t openedAs = 0;  // one more than the index of the chunk whose plaintext this holds
};

base::Result<void> writeAt(int fd, const std::string& path, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write {}: {}", path, base::ErrnoText(errno));
    }
    data.remove_prefix(size_t(n));
    at += n;
  }
  return base::Ok();
}

// Blocks taken for the whole copy up front spare each write the filesystem's allocation
// (on ext4, 1 GiB went from 0.4-1.9 s to 0.3-0.4 s on a busy machine) and fail a full disk
// before any decrypting. Where the filesystem cannot, the writes allocate as they go; true
// when the blocks are taken, and the copy is then already `size` bytes long.
base::Result<bool> reserve(int fd, const std::string& path, off_t size) {
  if (size <= 0) return false;
  if (::fallocate(fd, 0, 0, size) == 0) return true;
  if (errno == ENOSPC || errno == EDQUOT) return base::Errorf("write {}: {}", path, base::ErrnoText(errno));
  return false;
}

// The copy's pages are read in ahead of the writer in steps of this size, by two threads
// taking spans in turn.
constexpr off_t kPopulateStep = 1 << 20;
constexpr off_t kPopulateSpan = 8 << 20;
constexpr unsigned kPopulators = 2;

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<SealedCopy> DecryptCopy(const std::string& sealedPath, const std::string& outPath, std::string_view dek) {
  // The key first: a bad one leaves no copy behind.
  if (auto aead = NewCipher(dek); !aead) return aead.error();
  auto in = File::Open(sealedPath);
  if (!in) return in.error();
  const Reader read = in->reader();
  fdCloser out{::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return base::Errorf("open {}: {}", outPath, base::ErrnoText(errno));

  base::crypto::SHA256Stream sealedHash, plainHash;
  SealedCopy result;
  std::string header(kSealedHeaderSize, '\0');
  auto got = ReadFull(read, header.data(), header.size());
  if (!got || *got != kSealedHeaderSize || std::string_view(header).substr(0, 4) != kSealedMagic) return ErrCorrupt;
  sealedHash.Write(header);
  result.sealed.size = int64_t(header.size());
  const uint32_t chunkSize = be32(std::string_view(header).substr(4, 4));
  if (chunkSize == 0 || chunkSize > kMaxChunkSize) return ErrCorrupt;
  const std::string_view prefix = std::string_view(header).substr(8, kPrefixSize);
  const size_t record = size_t(chunkSize) + kTagSize;
  // The size is only a reservation's: the copy is what the reads find, and is cut to that
  // length at the end.
  off_t reserved = 0;
  if (struct stat st {}; ::stat(sealedPath.c_str(), &st) == 0 && st.st_size > off_t(kSealedHeaderSize)) {
    const uint64_t body = uint64_t(st.st_size) - kSealedHeaderSize;
    const uint64_t tags = (body + record - 1) / record * kTagSize;
    const off_t size = off_t(body - std::min(body, tags));
    auto r = reserve(out.fd, outPath, size);
    if (!r) return r.error();
    if (*r) reserved = size;
  }

  // Chunk i lives in ring[i % ring.size()] from its read until both digests and the copy
  // have it; the reader, the sealed digest's thread, the openers, and the plaintext
  // digest's thread beside the writer go through the ring in turn.
  std::vector<piece> ring(std::clamp<size_t>(kWindowBytes / record, 3, 8));
  for (auto& p : ring) {
    p.sealed.resize(record);
    p.plain.resize(chunkSize);
  }
  // One lock; each kind of waiter has its own signal, so a step wakes only those it lets on.
  std::mutex mu;
  std::condition_variable pieceRead, pieceOpened, pieceDone;
  uint64_t published = 0;  // chunks read, whose last flag is known
  uint64_t taken = 0;      // chunks an opener has taken
  uint64_t hashed = 0;     // chunks in the sealed digest
  uint64_t digested = 0;   // chunks in the plaintext digest
  uint64_t written = 0;    // chunks in the copy
  off_t plainBytes = 0;    // the writer's
  std::atomic<bool> stop = false;
  bool readAll = false;
  std::optional<base::Error> failed;
  const auto fail = [&](base::Error e) {
    std::lock_guard lock(mu);
    if (!failed) failed = std::move(e);
    stop = true;
    pieceRead.notify_all();
    pieceOpened.notify_all();
    pieceDone.notify_all();
  };

  // Writes to one file take its inode's lock, so the copy has one writer of its own, in
  // order, and the openers never wait on it.
  const auto opener = [&](base::crypto::AESGCM aead) {
    for (;;) {
      uint64_t i;
      {
        std::unique_lock lock(mu);
        pieceRead.wait(lock, [&] { return failed || taken < published || readAll; });
        if (failed || taken == published) return;
        i = taken++;
      }
      piece& p = ring[i % ring.size()];
      const std::string_view sealed(p.sealed.data(), p.len);
      if (!aead.OpenInto(chunkNonce(prefix, uint32_t(i), p.last), header, sealed, p.plain.data())) {
        return fail(ErrCorrupt);
      }
      std::lock_guard lock(mu);
      p.openedAs = i + 1;
      pieceOpened.notify_all();
    }
  };
  // Waits until chunk i's plaintext is in its piece; false when the copy stops first.
  const auto awaitOpened = [&](uint64_t i) {
    const piece& p = ring[i % ring.size()];
    std::unique_lock lock(mu);
    pieceOpened.wait(lock, [&] {
      return failed || (i < published && p.openedAs == i + 1) || (readAll && i == published);
    });
    return !failed && i < published;
  };
  const auto digester = [&] {
    for (uint64_t i = 0; awaitOpened(i); i++) {
      const piece& p = ring[i % ring.size()];
      plainHash.Write(std::string_view(p.plain.data(), p.len - kTagSize));
      std::lock_guard lock(mu);
      digested = i + 1;
      pieceDone.notify_one();
    }
  };
  const auto writer = [&] {
    for (uint64_t i = 0; awaitOpened(i); i++) {
      const piece& p = ring[i % ring.size()];
      const std::string_view plain(p.plain.data(), p.len - kTagSize);
      if (auto w = writeAt(out.fd, outPath, plain, off_t(i * chunkSize)); !w) return fail(w.error());
      plainBytes = off_t(i * chunkSize + plain.size());
      std::lock_guard lock(mu);
      written = i + 1;
      pieceDone.notify_one();
    }
  };

  const auto sealedDigester = [&] {
    for (uint64_t i = 0;; i++) {
      piece& p = ring[i % ring.size()];
      {
        std::unique_lock lock(mu);
        pieceRead.wait(lock, [&] { return failed || i < published || readAll; });
        if (failed || i == published) return;
      }
      sealedHash.Write(std::string_view(p.sealed.data(), p.len));
      std::lock_guard lock(mu);
      result.sealed.size += int64_t(p.len);
      hashed = i + 1;
      pieceDone.notify_one();
    }
  };

  // Each page of the copy's cache that a write takes costs the one writer, under the file's
  // lock, more than copying into it (on a virtual machine that takes free memory back, the
  // writer of a 1 GiB copy was busier than either digest). Reading the taken blocks, which
  // read as zeros, ahead of it puts the pages in place on threads of their own, and the
  // writer only copies. A read is a hint: one that fails leaves the pages to the writer.
  const auto populator = [&](unsigned t) {
    // Their pages are wanted only before the writer gets there, and the open takes as long
    // as the two digests take: on a busy machine, these threads at the default weight took
    // processor time from the digests (a 1 GiB open went from 1.36-2.24 to 1.37-1.77 times
    // the decryption when they give way).
    (void)::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
    std::vector<char> scratch(static_cast<size_t>(kPopulateStep));
    for (off_t span = off_t(t) * kPopulateSpan; span < reserved; span += off_t(kPopulators) * kPopulateSpan) {
      const off_t end = std::min(reserved, span + kPopulateSpan);
      for (off_t at = span; at < end; at += kPopulateStep) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (::pread(out.fd, scratch.data(), size_t(std::min(kPopulateStep, end - at)), at) <= 0) return;
      }
    }
  };

  std::vector<std::thread> threads;
  if (reserved > 0) {
    for (unsigned t = 0; t < kPopulators; t++) threads.emplace_back(populator, t);
  }
  const unsigned openers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMostOpeners);
  for (unsigned t = 0; t < openers; t++) {
    auto aead = NewCipher(dek);
    if (!aead) {
      fail(aead.error());
      break;
    }
    threads.emplace_back(opener, std::move(*aead));
  }
  threads.emplace_back(digester);
  threads.emplace_back(writer);
  threads.emplace_back(sealedDigester);

  // One piece read ahead tells whether the current one is the last, as Decrypt reads.
  auto first = ReadFull(read, ring[0].sealed.data(), record);
  if (!first || *first == 0) {
    fail(ErrCorrupt);
  } else {
    size_t curLen = *first;
    for (uint64_t i = 0;; i++) {
      const uint64_t next = i + 1;
      {
        std::unique_lock lock(mu);
        pieceDone.wait(lock, [&] { return failed || next - std::min({hashed, digested, written}) < ring.size(); });
        if (failed) break;
      }
      auto nextLen = ReadFull(read, ring[next % ring.size()].sealed.data(), record);
      if (!nextLen) {
        fail(nextLen.error());
        break;
      }
      piece& cur = ring[i % ring.size()];
      {
        std::lock_guard lock(mu);
        cur.len = curLen;
        cur.last = *nextLen == 0;
        published = next;
        if (cur.last) readAll = true;
        pieceRead.notify_all();
      }
      if (*nextLen == 0) break;
      // The index cannot wrap: a writer stops before it would, so a longer file is forged.
      if (i == std::numeric_limits<uint32_t>::max()) {
        fail(ErrCorrupt);
        break;
      }
      curLen = *nextLen;
    }
  }
  for (auto& t : threads) t.join();
  if (failed) return *failed;
  if (reserved > 0 && reserved != plainBytes && ::ftruncate(out.fd, plainBytes) != 0) {
    return base::Errorf("write {}: {}", outPath, base::ErrnoText(errno));
  }
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return base::Errorf("close {}: {}", outPath, base::ErrnoText(errno));
  result.sealed.sha256 = base::HexEncode(sealedHash.Sum());
  result.plainSHA256 = base::HexEncode(plainHash.Sum());
  return result;
}

}  // namespace artifact
