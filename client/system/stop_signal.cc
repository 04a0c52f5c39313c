/*
 * Ties SIGINT and SIGTERM to one cancel function, which Stop also calls, so the context ends
 * either way.
 */
#include "client/system/stop_signal.h"

#include <signal.h>

#include <tuple>

namespace client {

StopSignal::StopSignal() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  watch_ = std::make_unique<base::SignalWatch>(std::vector<int>{SIGINT, SIGTERM}, [this](int) { cancel_(); });
}

StopSignal::~StopSignal() { Stop(); }

void StopSignal::Stop() {
  // The destructor comes here too, after any explicit call.
  if (stopped_) return;
  stopped_ = true;
  watch_->Stop();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  cancel_();
}

}  // namespace client
