// The text a sleeping task wakes up to, built from the messages that came while it slept:
// each shown once, a person's message never again under a new sequence number (its nonce
// is remembered), a webhook's marked as outside data.
//
//   WakeText w = wakeText(events, st.eventSeq, st.eventNonces);
//   // w.text for the sleep call's result, w.seq and w.nonces for its "tool" entry
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop/sleep_args.h"
#include "agent/task/state.h"

namespace agent {

struct WakeText {
  std::string text;
  int64_t seq = 0;                  // the highest sequence considered
  std::vector<std::string> nonces;  // the nonces seen for the first time
};

WakeText wakeText(const std::vector<WakeMessage>& messages, int64_t after, const std::vector<std::string>& seen);

// Removes the call from the state's pending calls.
void dropPending(state& st, std::string_view callID);

}  // namespace agent
