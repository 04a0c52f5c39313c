/*
 * Calls the shutdown steps one by one; each must return before the next begins.
 */
#include "client/core/shutdown.h"

namespace client {

void Shutdown(const ShutdownSteps& s) {
  for (const std::function<void()>* step : {&s.sharing, &s.engines, &s.mlx, &s.speechRecognition,
                                            &s.speechSynthesis, &s.pictures, &s.virtualMachines, &s.pageServer}) {
    // Calling an empty std::function would throw.
    if (*step) (*step)();
  }
}

}  // namespace client
