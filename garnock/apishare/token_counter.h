// Counts the tokens of one upstream answer while it streams through, keeping only the
// last 4,096 bytes: the answer's own "total_tokens" figure when one has gone by (the last
// one wins, also when it was split across writes), else one token for every 4 bytes.
//
//   tokenCounter counter;
//   counter.Write(piece);            // for each piece on its way to the gateway
//   int64_t n = counter.tokens();
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace garnock {

class tokenCounter {
 public:
  // Accepts the whole piece, always.
  size_t Write(std::string_view piece);
  int64_t tokens() const;

 private:
  mutable std::mutex mu_;
  int64_t n_ = 0;      // bytes seen
  int64_t total_ = 0;  // the last "total_tokens" read; 0 when none
  std::string tail_;   // the last at most kTail bytes seen
};

}  // namespace garnock
