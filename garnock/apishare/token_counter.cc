/*
 * Estimates an answer's tokens as its pieces pass. Write searches a bounded tail for the last
 * total and stores it apart, so it outlives the tail; tokens() prefers it to the byte count. One
 * mutex guards both.
 */
#include "garnock/apishare/token_counter.h"

#include <charconv>

namespace garnock {
namespace {

constexpr size_t kTail = 4096;
constexpr std::string_view kTotalKey = "\"total_tokens\"";

}  // namespace

size_t tokenCounter::Write(std::string_view piece) {
  std::lock_guard lock(mu_);
  n_ += int64_t(piece.size());
  if (piece.size() >= kTail) {
    tail_.assign(piece.substr(piece.size() - kTail));
  } else {
    tail_.append(piece);
    if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
  }
  // Read again on every write, so a figure cut between two writes is read whole later.
  const size_t at = tail_.rfind(kTotalKey);
  if (at == std::string::npos) return piece.size();
  size_t i = at + kTotalKey.size();
  while (i < tail_.size() && (tail_[i] == ':' || tail_[i] == ' ' || tail_[i] == '\t')) ++i;
  size_t end = i;
  while (end < tail_.size() && tail_[end] >= '0' && tail_[end] <= '9') ++end;
  int64_t value = 0;
  // Without digits, as in "total_tokens": null, an earlier total stays.
  if (end > i) {
    auto [ptr, ec] = std::from_chars(tail_.data() + i, tail_.data() + end, value);
    if (ec == std::errc()) total_ = value;
  }
  return piece.size();
}

int64_t tokenCounter::tokens() const {
  std::lock_guard lock(mu_);
  // A total of 0 counts as none.
  return total_ > 0 ? total_ : n_ / 4;
}

}  // namespace garnock
