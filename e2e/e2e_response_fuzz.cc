// libFuzzer target for the sealed answer's frames, read with a fixed key so that what lies
// past the seal is reached. Any bytes, fed in pieces, give plaintext or an error, never a
// crash. An input that begins with 'S' is a piece size, a byte that picks where the
// stream is cut or changed (0: nowhere) and chunks separated by NUL bytes: sealed in
// order with a final frame, the stream reads back to the chunks whole; cut or changed, it
// fails, in Feed or at Finish, and what it gave before is a prefix of the plaintext.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto/aes_gcm.h"
#include "e2e/response.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

e2e::ResponseKeys keys() {
  return e2e::ResponseKeys{*base::crypto::AESGCM::New(std::string(32, 'k')), std::string(12, 'n')};
}

// What the reader gives for `stream` read `piece` bytes at a time, and whether it finished.
bool readAll(std::string_view stream, size_t piece, std::string& text) {
  e2e::ResponseReader r(keys());
  for (size_t at = 0; at < stream.size(); at += piece) {
    auto got = r.Feed(stream.substr(at, piece));
    if (!got) return false;
    text += *got;
  }
  return bool(r.Finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() >= 3 && in[0] == 'S') {
    const size_t piece = size_t(data[1] % 64) + 1;
    const size_t change = data[2];
    e2e::ResponseSealer sealer(keys());
    std::string stream, plain;
    std::string_view rest = in.substr(3);
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\0'), rest.size());
      auto frame = sealer.Seal(rest.substr(0, end), false);
      if (!frame) std::abort();
      stream += *frame;
      plain += rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    auto last = sealer.Seal("", true);
    if (!last) std::abort();
    stream += *last;
    if (sealer.Seal("x", false)) std::abort();
    if (change != 0) {
      const size_t at = change * 7 % stream.size();
      if (change % 2) {
        stream.resize(at);
      } else {
        stream[at] ^= char(1 + change / 2);
      }
    }
    std::string text;
    const bool ok = readAll(stream, piece, text);
    if (ok != (change == 0)) std::abort();
    if (!plain.starts_with(text) || (ok && text != plain)) std::abort();
    return 0;
  }
  const size_t piece = size > 0 ? size_t(data[0] % 64) + 1 : 1;
  std::string text;
  (void)readAll(in, piece, text);
  return 0;
}
