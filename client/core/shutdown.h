// The order in which a serving client stops: GPU sharing first (it stops its node
// agents), then the local engines, the MLX engine, the speech recognition, speech
// synthesis and picture helpers, the virtual machines, and last the page server, which
// lets open requests finish for up to 5 seconds. Steps whose part is not in this build
// are left empty and skipped.
#pragma once

#include <functional>

#include "base/time.h"

namespace client {

inline constexpr base::Duration kServerGrace = base::kSecond * 5;

struct ShutdownSteps {
  std::function<void()> sharing{};
  std::function<void()> engines{};
  std::function<void()> mlx{};
  std::function<void()> speechRecognition{};
  std::function<void()> speechSynthesis{};
  std::function<void()> pictures{};
  std::function<void()> virtualMachines{};
  std::function<void()> pageServer{};
};

// Runs the steps in the order above on the calling thread.
void Shutdown(const ShutdownSteps& steps);

}  // namespace client
