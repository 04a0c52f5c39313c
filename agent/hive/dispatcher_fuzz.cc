// libFuzzer target for what a hive host reads from outside: the dispatcher's answers
// (poll with its tasks, enrolment, peers, children), capability tokens, and the task key
// and bundle a task owner sealed. None may crash, and every task and task key read must
// write itself out and read back to the same bytes.
//
// Input: the first byte picks the reader (its value modulo 7), the rest is its text.
//
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTEMBRA_FUZZ=ON
//   ninja -C build-fuzz dispatcher_fuzz && cp -r agent/hive/fuzz-corpus build-fuzz/hive-corpus
//   build-fuzz/agent/hive/dispatcher_fuzz -max_total_time=600 build-fuzz/hive-corpus

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/hive/bundle.h"
#include "agent/hive/grant.h"
#include "agent/hive/protocol.h"
#include "base/json.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

template <typename T>
void roundTrip(const T& v) {
  const std::string once = base::json::Canonical(v.ToJSON());
  T back;
  if (!base::json::Decode(once, back)) std::abort();
  if (base::json::Canonical(back.ToJSON()) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      agent::pollReply r;
      if (base::json::Decode(text, r)) {
        for (const auto& t : r.Tasks) roundTrip(t);
      }
      break;
    }
    case 1: {
      agent::enrollReply r;
      (void)base::json::Decode(text, r);
      break;
    }
    case 2: {
      agent::peersReply r;
      (void)base::json::Decode(text, r);
      break;
    }
    case 3: {
      agent::childrenReply r;
      (void)base::json::Decode(text, r);
      break;
    }
    case 4:
      (void)agent::DecodeCap(text);
      break;
    case 5: {
      agent::TaskKey k;
      if (base::json::Decode(text, k)) {
        roundTrip(k);
        (void)k.master();
      }
      break;
    }
    case 6: {
      agent::TaskBundle b;
      if (base::json::Decode(text, b)) (void)base::json::Canonical(b.ToJSON());
      break;
    }
  }
  return 0;
}
