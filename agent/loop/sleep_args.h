// The sleep tool's arguments as the loop and replay read them, and the messages a wake-up
// delivers.
//
//   auto s = sleepArgs(R"({"seconds": 600})");   // s.duration == 10 min, s.refusal empty
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace agent {

inline constexpr int64_t kMinSleepSeconds = 60;
inline constexpr int64_t kMaxSleepSeconds = 2592000;  // 30 days

struct SleepRequest {
  base::Duration duration{};
  std::string refusal;  // empty: accepted
};

// {"seconds": n}, a fraction allowed, between 60 s and 30 days.
SleepRequest sleepArgs(std::string_view arguments);

// One message delivered with a wake-up.
struct WakeMessage {
  int64_t Seq = 0;
  std::string Text;
  base::Time At;
  std::string From;   // "webhook", or empty for the person
  std::string Nonce;
};

}  // namespace agent
