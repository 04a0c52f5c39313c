// libFuzzer target for what a resumed task reads from its journal: entries of any kind
// and body replayed onto the run state, and the saved state of a journal snapshot. Both
// must never crash, and every state they give must save and read back to itself.
//
// Input: a first byte 'S' makes the rest one saved state; otherwise the input is entries
// separated by NUL bytes, each its kind, a line feed and its JSON body.
//
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTEMBRA_FUZZ=ON
//   ninja -C build-fuzz replay_fuzz && cp -r agent/loop/fuzz-corpus build-fuzz/replay-corpus
//   build-fuzz/agent/loop/replay_fuzz -max_total_time=600 build-fuzz/replay-corpus

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/loop/result.h"
#include "base/json.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

void roundTrip(const agent::state& st) {
  const std::string once = base::json::Canonical(st.saved());
  agent::state back;
  if (!base::json::Decode(once, back)) std::abort();
  if (base::json::Canonical(back.saved()) != once) std::abort();
  (void)agent::resultOf(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.starts_with('S')) {
    agent::state st;
    if (base::json::Decode(in.substr(1), st)) roundTrip(st);
    return 0;
  }
  std::vector<agent::Entry> entries;
  uint64_t seq = 0;
  while (!in.empty()) {
    const size_t end = std::min(in.find('\0'), in.size());
    std::string_view rec = in.substr(0, end);
    in.remove_prefix(std::min(end + 1, in.size()));
    const size_t nl = rec.find('\n');
    agent::Entry e;
    e.Seq = ++seq;
    e.At = base::Time::Unix(1800000000 + int64_t(seq));
    e.Kind = std::string(rec.substr(0, nl));
    if (nl != std::string_view::npos) {
      auto body = base::json::Raw::From(std::string(rec.substr(nl + 1)));
      if (body) e.Body = *body;
    }
    entries.push_back(std::move(e));
  }
  agent::state st;
  if (agent::replayOnto(st, entries)) roundTrip(st);
  return 0;
}
