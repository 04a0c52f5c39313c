// The writes of the spool crash test, shared by the writer child and the test that checks
// what survives it: a value type for spools and a sequence of operations that depends only
// on its seed, so the test can replay any prefix of what the child did.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "receipt/spool/spool.h"

namespace receipt::spool::testing {

struct Blob {
  std::string text;
  friend bool operator==(const Blob&, const Blob&) = default;
};

struct Op {
  bool set = false;
  std::string key;
  std::string value;  // for a set
};

// Keys from a pool of 300, seven sets in ten, values of 200 to 3000 bytes that name their
// seed and index so that no two writes look alike. About 200 keys stay live, so the file is
// rewritten every thousand or so operations and each rewrite moves a few hundred kilobytes.
class Workload {
 public:
  explicit Workload(uint64_t seed) : seed_(seed), rng_(seed) {}
  Op Next() {
    Op op;
    op.set = std::uniform_int_distribution<int>(0, 9)(rng_) < 7;
    op.key = fmt::format("k{:03}", std::uniform_int_distribution<int>(0, 299)(rng_));
    size_t size = std::uniform_int_distribution<size_t>(200, 3000)(rng_);
    if (op.set) {
      op.value = fmt::format("{}:{}:", seed_, index_);
      op.value.resize(size, char('a' + index_ % 26));
    }
    ++index_;
    return op;
  }

 private:
  uint64_t seed_;
  uint64_t index_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace receipt::spool::testing

namespace receipt::spool {
template <>
struct Codec<testing::Blob> {
  static std::string Encode(const testing::Blob& b) {
    return base::json::Canonical(nlohmann::ordered_json(b.text));
  }
  static bool Decode(const base::json::Reader& r, testing::Blob& out) { return r.read(out.text); }
};
}  // namespace receipt::spool
