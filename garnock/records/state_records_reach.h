// The controller's records of how nodes and gateways reach it: the published front
// addresses and the registered relays (memory only).
#pragma once

#include <string>

#include "base/time.h"

namespace garnock {

// One published front address.
struct Front {
  std::string Addr{};  // host:port
  std::string Site{};  // optional site name
  friend bool operator==(const Front&, const Front&) = default;
};

// A registered relay: its address and its last registration.
struct relayEntry {
  std::string Addr{};
  base::Time Seen{};
};

}  // namespace garnock
