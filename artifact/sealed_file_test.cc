/*
 * Checks the sealed format against fixed bytes, then round trips, damage, stream errors and a
 * large model. Most files go through openFile, which runs both Decrypt and DecryptCopy and
 * requires the same plaintext or the same error message from each. In-memory readers and writers
 * stand at the stream ends, so a test can inject failures or measure piece sizes. Plaintext comes
 * from a pattern computed from the byte's position, which lets the large test generate its model
 * without holding it.
 */
#include "artifact/sealed_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "artifact/sealed_copy.h"
#include "artifact/sealed_file_internal.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"

namespace artifact {
namespace {

constexpr size_t kChunk = kSealChunkSize;

// The bytes 00 to 1f, the key under which the fixed sealed strings below were made; changing it
// breaks them.
std::string testKey() {
  std::string k(32, '\0');
  for (size_t i = 0; i < k.size(); i++) k[i] = char(i);
  return k;
}

// Deterministic, non-repeating-looking bytes: byte i of the stream.
char patternByte(uint64_t i) { return char((i * 2654435761u) >> 13); }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = patternByte(i);
  return s;
}

Reader stringReader(const std::string& s) {
  // The position is shared, so copies of the reader continue one stream instead of each starting
  // over. The string itself is held by reference and must outlive the reader; a temporary lasts
  // only through the call it is passed to.
  auto off = std::make_shared<size_t>(0);
  return [&s, off](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, s.size() - *off);
    std::copy_n(s.data() + *off, k, buf);
    *off += k;
    return k;
  };
}

Writer stringWriter(std::string& out) {
  return [&out](std::string_view p) -> base::Result<void> {
    out.append(p);
    return base::Ok();
  };
}

// Seals `plain` into a file of the folder with the real writer.
std::string sealToFile(const base::fs::TempDir& dir, const std::string& name, const std::string& plain,
                       const std::string& key) {
  const std::string path = dir.Path(name);
  // The last argument asks for exclusive creation, so each name can be sealed only once per
  // folder.
  auto f = File::Create(path, 0644, true);
  EXPECT_TRUE(f) << f.error().message();
  auto r = Encrypt(f->writer(), stringReader(plain), key);
  EXPECT_TRUE(r) << r.error().message();
  // Closing is checked too, since a late write error would leave a file the later steps misread.
  EXPECT_TRUE(f->Close());
  return path;
}

base::Result<std::string> decryptFile(const std::string& path, const std::string& key) {
  auto f = File::Open(path);
  if (!f) return f.error();
  std::string out;
  if (auto r = Decrypt(stringWriter(out), f->reader(), key); !r) return r.error();
  return out;
}

// The copy DecryptCopy makes beside the file, after its digests are checked against the
// sealed file's and the copy's own.
base::Result<std::string> copyFile(const std::string& path, const std::string& key) {
  const std::string out = path + ".copy";
  auto c = DecryptCopy(path, out, key);
  if (!c) return c.error();
  // Both digests are recomputed from the files on disk, independently of the streaming hashes
  // inside DecryptCopy.
  auto sealed = HashFile(path);
  auto plain = base::fs::ReadFile(out);
  EXPECT_TRUE(sealed && plain);
  EXPECT_EQ(c->sealed.sha256, sealed->sha256);
  EXPECT_EQ(c->sealed.size, sealed->size);
  EXPECT_EQ(c->plainSHA256, base::HexEncode(base::crypto::SHA256(*plain)));
  (void)base::fs::Remove(out);
  return *plain;
}

// Both readers of a sealed file, which must agree on every file: the same plaintext, or
// the same error.
base::Result<std::string> openFile(const std::string& path, const std::string& key) {
  auto streamed = decryptFile(path, key);
  auto copied = copyFile(path, key);
  EXPECT_EQ(bool(streamed), bool(copied));
  if (streamed && copied) {
    // Compared as a bool so that a mismatch does not print megabytes of plaintext.
    EXPECT_TRUE(*streamed == *copied);
  } else if (!streamed && !copied) {
    EXPECT_EQ(streamed.error().message(), copied.error().message());
  }
  return streamed;
}

// Bytes written by an independent AES-GCM (Node's crypto) from the key 00..1f and the nonce
// prefix 01..07: an empty model with the standard chunk size, and "hello world" in chunks
// of 4 bytes (4, 4, 3).
const char kEmptySealed[] = "534d463100400000010203040506079a7f70a1c4b220e74c989bb2cd387ea1";
// 74 bytes in all: a 15-byte header, then chunks of 20, 20 and 19 bytes, each with its 16-byte
// tag.
const char kHelloSealed[] =
    "534d463100000004010203040506077e3eadc1bd5c00f45465e7e77e6a0ea9b0057e1e2d3a956c5868ec2593aee0a8ca36badab3b378"
    "24a8c20ebed9b46fe7e3319c9474b6e48a1cb48b";

TEST(SealedFile, MatchesAnIndependentWriterByteForByte) {
  const std::string prefix = *base::HexDecode("01020304050607");
  struct tc {
    std::string plain;
    uint32_t chunk;
    const char* sealed;
  };
  for (const tc& t : {tc{"", kSealChunkSize, kEmptySealed}, tc{"hello world", 4, kHelloSealed}}) {
    SCOPED_TRACE(t.plain);
    std::string out;
    // The fixed prefix makes the output repeatable; Encrypt draws a random one and could not be
    // compared with known bytes.
    ASSERT_TRUE(encryptWith(stringWriter(out), stringReader(t.plain), testKey(), prefix, t.chunk));
    EXPECT_EQ(base::HexEncode(out), t.sealed);
    // Another writer's chunk size opens too.
    const std::string sealed = *base::HexDecode(t.sealed);
    std::string back;
    ASSERT_TRUE(Decrypt(stringWriter(back), stringReader(sealed), testKey()));
    EXPECT_EQ(back, t.plain);
    // Chunks of 4 bytes go round the copy's ring many times.
    base::fs::TempDir dir;
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("m.smf"), sealed));
    auto copied = copyFile(dir.Path("m.smf"), testKey());
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, t.plain);
  }
  // The 15-byte header plus the tag of one empty chunk; two hexadecimal digits make a byte.
  EXPECT_EQ(std::string(kEmptySealed).size() / 2, 31u);
}

TEST(SealedFile, ChunkLayoutOnDiskAndRoundTrip) {
  base::fs::TempDir dir;
  const std::string key = NewDEK();
  struct tc {
    size_t plain;
    size_t onDisk;
  };
  const tc cases[] = {
      {0, 15 + 16},
      {1, 15 + 1 + 16},
      {kChunk, 15 + kChunk + 16},                   // one full chunk, marked last
      {kChunk + 1, 15 + (kChunk + 16) + (1 + 16)},  // a full chunk, then a last one of 17 bytes
      {2 * kChunk + 3, 15 + 2 * (kChunk + 16) + (3 + 16)},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.plain);
    const std::string plain = pattern(t.plain);
    const std::string path = sealToFile(dir, "m" + std::to_string(t.plain) + ".smf", plain, key);
    auto sealed = base::fs::ReadFile(path);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), t.onDisk);
    // The explicit length 8 is needed because the size field contains zero bytes, which would end
    // a plain C string early.
    EXPECT_EQ(sealed->substr(0, 8), std::string("SMF1\x00\x40\x00\x00", 8));
    auto back = openFile(path, key);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == plain);
  }
}

TEST(SealedFile, EveryDamageReadsAsCorrupt) {
  base::fs::TempDir dir;
  const std::string key = NewDEK();
  // Three chunks: two full ones and a last one of 5 bytes.
  const std::string plain = pattern(2 * kChunk + 5);
  const std::string path = sealToFile(dir, "m.smf", plain, key);
  const std::string good = *base::fs::ReadFile(path);
  // Offsets where the chunks start: 15, 4194335 and 8388655. The last chunk takes 21 bytes, 5 of
  // text and 16 of tag.
  const size_t c0 = kSealedHeaderSize, c1 = c0 + kChunk + 16, c2 = c1 + kChunk + 16;

  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] ^= 0x01;
    return s;
  };
  // Overwrites bytes 4 to 7, the big-endian size field, and leaves the chunks as they were.
  auto withChunkSize = [&](uint32_t n) {
    std::string s = good;
    for (int i = 0; i < 4; i++) s[size_t(4 + i)] = char(n >> (24 - 8 * i));
    return s;
  };
  struct tc {
    const char* what;
    std::string bytes;
    std::string key;
  };
  const std::string other = NewDEK();
  // Each case breaks a different binding. Cut at c2, the second chunk is opened as the last
  // although it was sealed as not last. Swapped or repeated chunks meet the wrong index in their
  // nonce. Half the chunk size is still an accepted value, but it moves the chunk borders and
  // alters the additional data. Offset 10 lies within the nonce prefix, bytes 8 to 14.
  const tc cases[] = {
      {"a damaged first chunk", flip(c0 + 100), key},
      {"a damaged last chunk", flip(good.size() - 1), key},
      {"a changed magic", flip(0), key},
      {"a changed nonce prefix", flip(10), key},
      {"a changed chunk size", withChunkSize(kChunk / 2), key},
      {"chunk size 0", withChunkSize(0), key},
      {"chunk size above 64 MiB", withChunkSize(kMaxChunkSize + 1), key},
      {"cut at a chunk border", good.substr(0, c2), key},
      {"cut inside the last chunk", good.substr(0, good.size() - 1), key},
      {"one byte appended", good + "x", key},
      {"full chunks swapped", good.substr(0, c0) + good.substr(c1, c2 - c1) + good.substr(c0, c1 - c0) + good.substr(c2),
       key},
      {"a full chunk repeated", good.substr(0, c1) + good.substr(c0), key},
      {"only the header", good.substr(0, kSealedHeaderSize), key},
      {"a short header", good.substr(0, kSealedHeaderSize - 1), key},
      {"an empty file", "", key},
      {"another key", good, other},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string p = dir.Path("bad.smf");
    // Every case reuses one path; DecryptCopy empties its output on opening, so a partial copy
    // from the case before does not matter.
    ASSERT_TRUE(base::fs::WriteAtomic(p, t.bytes));
    auto back = openFile(p, t.key);
    ASSERT_FALSE(back);
    EXPECT_TRUE(back.error().is(ErrCorrupt)) << back.error().message();
    EXPECT_EQ(back.error().message(), "encrypted weights corrupt, truncated or tampered with");
  }
  // The undamaged file still opens, so the failures above come from the damage and not from the
  // file or key.
  auto ok = openFile(path, key);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok == plain);
}

TEST(SealedFile, KeyLengthAndStreamErrors) {
  std::string out;
  auto r = Encrypt(stringWriter(out), stringReader("x"), std::string(31, 'k'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "key must be 32 bytes");
  // The key is checked before the header is written, so a bad one leaves no output at all.
  EXPECT_TRUE(out.empty());
  // The input is the hexadecimal text, not decoded, which makes no difference: the key is rejected
  // before anything is read.
  r = Decrypt(stringWriter(out), stringReader(std::string(kEmptySealed)), std::string(33, 'k'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "key must be 32 bytes");

  const std::string key = NewDEK();
  const base::Error broken("disk on fire");
  Reader failing = [&](char*, size_t) -> base::Result<size_t> { return broken; };
  // The header goes out before the first read fails, so out is left holding 15 bytes; it is
  // cleared before its next check.
  r = Encrypt(stringWriter(out), failing, key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(broken));

  // Opening: a write error comes back as it is, and so does a read error once the first
  // chunk is in.
  std::string sealed;
  // One byte over a chunk gives two chunks, so the stream does not end after the first.
  ASSERT_TRUE(Encrypt(stringWriter(sealed), stringReader(pattern(kChunk + 1)), key));
  Writer refusing = [&](std::string_view) -> base::Result<void> { return broken; };
  r = Decrypt(refusing, stringReader(sealed), key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(broken));

  size_t served = 0;
  // Serves exactly the header and the first chunk, then fails, so the error strikes the read ahead
  // that decides whether that chunk is the last.
  Reader cutOff = [&](char* buf, size_t n) -> base::Result<size_t> {
    if (served >= kSealedHeaderSize + kChunk + 16) return broken;
    size_t k = std::min(n, kSealedHeaderSize + kChunk + 16 - served);
    std::copy_n(sealed.data() + served, k, buf);
    served += k;
    return k;
  };
  out.clear();
  r = Decrypt(stringWriter(out), cutOff, key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(broken));
  // The first chunk arrived whole but was never opened: its nonce depends on the read that failed.
  EXPECT_TRUE(out.empty());
}

// A model of 96 MiB and a bit is generated, sealed to disk and opened again with only chunk
// buffers in flight: the writers never get more than one chunk at a time.
TEST(SealedFile, LargeModelStreamsChunkByChunk) {
  base::fs::TempDir dir;
  const std::string key = NewDEK();
  // 100675641 bytes: 24 full chunks and a last one of 12345.
  const uint64_t total = 24 * uint64_t(kChunk) + 12345;
  uint64_t produced = 0;
  base::crypto::SHA256Stream plainSum;
  size_t largestRead = 0;
  Reader generator = [&](char* buf, size_t n) -> base::Result<size_t> {
    largestRead = std::max(largestRead, n);
    size_t k = size_t(std::min<uint64_t>(n, total - produced));
    for (size_t i = 0; i < k; i++) buf[i] = patternByte(produced + i);
    // Hashed while being generated, because the whole plaintext is never in memory to hash
    // afterwards.
    plainSum.Write(std::string_view(buf, k));
    produced += k;
    return k;
  };
  const std::string path = dir.Path("big.smf");
  {
    auto f = File::Create(path, 0644, true);
    ASSERT_TRUE(f);
    Writer w = f->writer();
    size_t largestWrite = 0;
    ASSERT_TRUE(Encrypt(
        [&](std::string_view p) {
          largestWrite = std::max(largestWrite, p.size());
          return w(p);
        },
        generator, key));
    ASSERT_TRUE(f->Close());
    // A chunk and its tag is the largest write allowed; a bigger one would mean that chunks were
    // being gathered up.
    EXPECT_LE(largestWrite, kChunk + 16);
  }
  EXPECT_LE(largestRead, kChunk);
  const std::string want = plainSum.Sum();

  auto in = File::Open(path);
  ASSERT_TRUE(in);
  base::crypto::SHA256Stream back;
  uint64_t got = 0;
  size_t largestPiece = 0;
  auto r = Decrypt(
      [&](std::string_view p) -> base::Result<void> {
        largestPiece = std::max(largestPiece, p.size());
        back.Write(p);
        got += p.size();
        return base::Ok();
      },
      in->reader(), key);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, total);
  // Equality, not just a bound: full chunks must come out whole, one per write.
  EXPECT_EQ(largestPiece, size_t(kChunk));
  EXPECT_EQ(back.Sum(), want);

  // With 4 MiB chunks DecryptCopy's ring has 5 pieces (25165824 / 4194320, rounded down), so the
  // 25 chunks go round it five times and every piece is reused.
  auto copy = DecryptCopy(path, dir.Path("big.gguf"), key);
  ASSERT_TRUE(copy) << copy.error().message();
  // Sum gives raw bytes while SealedCopy holds hexadecimal, hence the encoding.
  EXPECT_EQ(copy->plainSHA256, base::HexEncode(want));
  EXPECT_EQ(copy->sealed.sha256, HashFile(path)->sha256);
}

TEST(SealedFile, CreateExclusiveLeavesAnExistingFileAlone) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("m.smf");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "first", 0644));
  auto f = File::Create(path, 0644, true);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(base::fs::ErrExist));
  // Checking the error alone would miss a Create that emptied the file before refusing.
  EXPECT_EQ(*base::fs::ReadFile(path), "first");
}

}  // namespace
}  // namespace artifact
