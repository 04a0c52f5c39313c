// libFuzzer target for the client's GGUF header reader: any bytes must give facts or an
// error, without a crash, undefined behaviour, a large allocation or a loop.
//
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTEMBRA_FUZZ=ON
//   ninja -C build-fuzz client_gguf_fuzz fit_fuzz
//   build-fuzz/client/models/client_gguf_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=64 -max_len=65536 build-fuzz/fit/fuzz-corpus/gguf
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "client/models/gguf.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto info = client::parseGGUF(in);
  if (info) (void)client::ggufFileTypeName(info->FileType);
  return 0;
}
