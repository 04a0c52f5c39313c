// libFuzzer target for snapshot manifests as Restore reads them from a store: the manifest
// decoder with an encode round trip, and the path tests on every path it yields and on the
// raw input.
//
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTEMBRA_FUZZ=ON
//   ninja -C build-fuzz manifest_fuzz && cp -r agent/cell/fuzz-corpus build-fuzz/manifest-corpus
//   build-fuzz/agent/cell/manifest_fuzz -max_total_time=600 build-fuzz/manifest-corpus

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/cell/disk.h"
#include "agent/cell/paths.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

// A path that passes safeRel is its own clean form.
void checkPath(std::string_view p) {
  if (!agent::safeRel(p) || p == ".") return;
  auto clean = agent::cleanRelPath(p);
  if (!clean || *clean != p) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkPath(in);
  auto m = agent::decodeManifest(in);
  if (!m) return 0;
  for (const agent::fileRec& f : m->files) checkPath(f.Path);
  std::string once = m->Encode();
  auto back = agent::decodeManifest(once);
  if (!back || back->Encode() != once) std::abort();
  return 0;
}
