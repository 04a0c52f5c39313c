// The processor gate of idle-only sharing.
#include <fmt/format.h>

#include "client/sharing/contrib.h"

namespace client {

std::pair<bool, double> Manager::cpuUse() {
  const base::Time now = clock->Now();
  // An unknown reading is kept for UseEvery too, so a failed read is not repeated at once.
  if (!cpuAt.IsZero() && now - cpuAt < UseEvery) return {cpuRead.Known, cpuRead.Pct};
  cpuRead = CPUUse();
  cpuAt = now;
  return {cpuRead.Known, cpuRead.Pct};
}

std::pair<bool, std::string> Manager::allowedCPU(const Config& cfg) {
  if (!cfg.Consent || !cfg.Consent->IdleOnly || child) return {true, ""};
  auto [known, pct] = cpuUse();
  if (!known) return {false, "这台电脑的处理器占用暂时读不到；在设置里选择“随时共享”后才会共享"};
  if (pct >= 30) {
    // Drops the stretch, so the next reading below 30 starts counting from zero.
    freeSince = base::Time();
    return {false, fmt::format("处理器正在被你的程序使用（约 {:.0f}%），空闲后才共享", pct)};
  }
  const base::Time now = clock->Now();
  if (freeSince.IsZero()) freeSince = now;
  // Exactly IdleMinutes is enough: with 10, a stretch begun at 12:00 passes at 12:10.
  if (now - freeSince < base::kMinute * cfg.Consent->IdleMinutes) {
    return {false, fmt::format("处理器空闲满 {} 分钟后才共享", cfg.Consent->IdleMinutes)};
  }
  return {true, ""};
}

}  // namespace client
