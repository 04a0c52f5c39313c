/*
 * Swaps each interrupt's disposition for an ignore and, from the old one the same call hands back,
 * records which signals stood at their default.
 */
#include "client/launcher/interrupts.h"

#include <initializer_list>

namespace client::launcher {

sigset_t IgnoreInterrupts() {
  sigset_t wereDefault;
  sigemptyset(&wereDefault);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGQUIT}) {
    struct sigaction before {};
    if (sigaction(sig, &ignore, &before) == 0 && before.sa_handler == SIG_DFL) sigaddset(&wereDefault, sig);
  }
  return wereDefault;
}

}  // namespace client::launcher
