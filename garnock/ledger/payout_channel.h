// A way of paying out credits. Every channel this build opens is a manual one: an operator
// pays by hand and records the payment's reference with the "paid" decision.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {

class PayoutChannel {
 public:
  virtual ~PayoutChannel() = default;

  // What carrying out an approved payout gave.
  struct Executed {
    std::string ref;
    bool paidNow = false;  // paid at once: the payout is finished with `ref`
  };
  virtual base::Result<Executed> Execute(const Payout& p) = 0;
  virtual std::string Name() const = 0;
  // Whether the destination can be paid through this channel.
  virtual base::Result<void> Validate(std::string_view destination) const = 0;
};

class manualChannel : public PayoutChannel {
 public:
  explicit manualChannel(std::string name) : name_(std::move(name)) {}
  base::Result<Executed> Execute(const Payout&) override { return Executed{}; }
  std::string Name() const override { return name_; }
  // One line of 1 to 200 bytes once trimmed.
  base::Result<void> Validate(std::string_view destination) const override;

 private:
  std::string name_;
};

}  // namespace garnock
