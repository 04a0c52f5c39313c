// Whether the service's LAN host name (LANHostName) may be handed to programs on this
// computer: only while it resolves here to loopback addresses and nothing else. A check
// is kept for an hour; `Usable` answers at once from the last one and starts a new one in
// the background when it has gone stale.
//
//   auto lan = std::make_shared<client::LanName>();
//   (void)lan->Usable();                                    // the first check starts
//   if (lan->Usable()) ...                                  // the last check's answer
//
// A tool's settings writer checks synchronously instead:
//
//   auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 3);
//   lan.Check(ctx);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace client {

class LanName : public std::enable_shared_from_this<LanName> {
 public:
  using LookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& host)>;

  // Name resolution; unset: the system resolver.
  LookupFunc Lookup;
  // The clock the age of a check is measured on; null: the system clock.
  const base::Clock* clock = nullptr;
  // Called after each check has been recorded, with its result.
  std::function<void(bool)> Checked;
  // While it says so the name is not looked up at all and not usable: a client whose
  // gateway is on this computer asks no resolver outside it.
  std::function<bool()> Quiet;

  // Resolves the name under `ctx` and records the result and the time.
  bool Check(const base::Context& ctx);
  // The last check's result (false while `Quiet`); a check older than an hour (or none
  // yet) starts one in the background, with its own 5-second limit, unless one is running. Never waits. A
  // `LanName` made with make_shared keeps itself alive for its background check.
  bool Usable();

 private:
  base::Time now() const;

  std::mutex mu_;
  bool ok_ = false;
  base::Time at_;
  bool checking_ = false;
};

// The system resolver's addresses of `host`, given up when `ctx` ends first.
base::Result<std::vector<std::string>> systemLookup(const base::Context& ctx, const std::string& host);

// Whether every address is a loopback one (127.0.0.0/8 or ::1), and there is at least one.
bool allLoopback(const std::vector<std::string>& addresses);

}  // namespace client
