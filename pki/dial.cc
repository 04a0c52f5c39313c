/*
 * Keeps one replaceable dial function for the process and falls back to plain TCP when none is
 * set.
 */
#include "pki/dial.h"

#include <atomic>
#include <memory>

namespace pki {
namespace {

std::atomic<std::shared_ptr<const DialFunc>>& hook() {
  static std::atomic<std::shared_ptr<const DialFunc>> h;
  return h;
}

}  // namespace

void SetDial(DialFunc f) {
  hook().store(f ? std::make_shared<const DialFunc>(std::move(f)) : nullptr);
}

base::Result<int> dial(const base::Context& ctx, std::string_view network, std::string_view address) {
  // The loaded pointer keeps the function alive during the call, even if SetDial replaces it
  // meanwhile.
  if (auto f = hook().load()) return (*f)(ctx, network, address);
  if (network != "tcp") return base::Errorf("dial {} {}: unsupported network", network, address);
  return base::http::DialTCP(ctx, address, base::kSecond * 30, base::kSecond * 30);
}

}  // namespace pki
