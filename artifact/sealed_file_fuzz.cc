// libFuzzer target for the sealed model file: any bytes, opened with a fixed data key,
// give plaintext or an error without a crash. An input that begins with 'S' is a chunk
// size byte, a byte that picks where the file is cut or changed (0: nowhere) and the
// plaintext: sealed in chunks of that size it opens to the plaintext, and cut or changed
// anywhere it does not open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "artifact/file_stream.h"
#include "artifact/sealed_file.h"
#include "artifact/sealed_file_internal.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

const std::string kDEK(32, 'd');

artifact::Reader from(std::string_view bytes, size_t piece) {
  auto at = std::make_shared<size_t>(0);
  return [bytes, piece, at](char* buf, size_t n) -> base::Result<size_t> {
    n = std::min({n, piece, bytes.size() - *at});
    std::copy_n(bytes.data() + *at, n, buf);
    *at += n;
    return n;
  };
}

base::Result<std::string> open(std::string_view sealed, size_t piece) {
  std::string out;
  auto ok = artifact::Decrypt(
      [&](std::string_view p) -> base::Result<void> {
        out += p;
        return base::Ok();
      },
      from(sealed, piece), kDEK);
  if (!ok) return ok.error();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() >= 3 && in[0] == 'S') {
    const uint32_t chunk = uint32_t(data[1] % 64) + 1;
    const size_t change = data[2];
    std::string_view plain = in.substr(3);
    std::string sealed;
    auto ok = artifact::encryptWith(
        [&](std::string_view p) -> base::Result<void> {
          sealed += p;
          return base::Ok();
        },
        from(plain, plain.size() + 1), kDEK, std::string(7, 'p'), chunk);
    if (!ok) std::abort();
    if (change != 0) {
      const size_t at = change * 13 % sealed.size();
      if (change % 2) {
        sealed.resize(at);
      } else {
        sealed[at] ^= char(1 + change / 2);
      }
    }
    auto back = open(sealed, size_t(change % 17) + 1);
    if (change == 0 ? !back || *back != plain : bool(back)) std::abort();
    return 0;
  }
  const size_t piece = size > 0 ? size_t(data[0] % 64) + 1 : 1;
  (void)open(in, piece);
  return 0;
}
