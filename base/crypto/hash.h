// Hashes and the secure random source.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base::crypto {

// The 32-byte SHA-256 digest.
std::string SHA256(std::string_view data);

// The 48-byte SHA-384 digest.
std::string SHA384(std::string_view data);

// The 64-byte SHA-512 digest.
std::string SHA512(std::string_view data);

// SHA-256 over bytes that arrive in pieces, for data too long to hold whole.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Write(std::string_view data);
  // The 32-byte digest of everything written; the stream is spent afterwards.
  std::string Sum();

  struct Ctx;

 private:
  std::unique_ptr<Ctx> ctx_;
};

// `n` bytes from the operating system's secure random source. Aborts the process when
// the source fails: nothing safe can go on without randomness.
std::string RandomBytes(size_t n);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites a buffer holding key material so the bytes do not linger in memory.
void Wipe(std::string& secret);

}  // namespace base::crypto
