// The kinds of untrusted outside data a task has read, as bits that are only ever added:
// the taint guard stops calls that could carry such data out until a person approves.
//
//   TaintMask m = kTaintWeb | kTaintMCP;
//   m.String()   // "web,mcp"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

struct TaintMask {
  uint32_t bits = 0;

  bool has(TaintMask o) const { return (bits & o.bits) != 0; }
  TaintMask& operator|=(TaintMask o) {
    bits |= o.bits;
    return *this;
  }
  friend TaintMask operator|(TaintMask a, TaintMask b) { return {a.bits | b.bits}; }
  friend bool operator==(TaintMask, TaintMask) = default;
  // The names of the set bits in the order web, webhook, mcp, external.
  std::vector<std::string> Strings() const;
  // Strings joined by ","; empty for no bits.
  std::string String() const;
};

inline constexpr TaintMask kTaintWeb{1};       // a fetch read from the web
inline constexpr TaintMask kTaintWebhook{2};   // a wake-up brought messages without a nonce
inline constexpr TaintMask kTaintMCP{4};       // an MCP call reached its server
inline constexpr TaintMask kTaintExternal{8};  // set by no tool here; treated like web

}  // namespace agent
