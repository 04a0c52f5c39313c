// Test and benchmark support: file contents that neither compress nor repeat, so every
// chunk of them is a blob of its own; and what the real runsc needs to run here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"

namespace agent::cell_testing {

inline std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

// What the real runsc answered to the smallest sandbox it can run, or nothing when it ran:
// inside some containers it has not the rights it needs.
inline std::optional<std::string> runscTrouble() {
  static const std::optional<std::string> trouble = []() -> std::optional<std::string> {
    auto path = base::proc::LookPath("runsc");
    if (!path) return "runsc is not installed";
    base::proc::Command cmd{.path = *path,
                            .args = {"--rootless", "--network=none", "do", "true"},
                            .output = base::proc::Output::kCombined};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 120);
    auto r = base::proc::Run(ctx, cmd);
    cancel();
    if (r.ok()) return std::nullopt;
    return "runsc cannot run here: `runsc --rootless --network=none do true` failed (" + r.err->message() +
           "): " + std::string(base::TrimSpace(r.output));
  }();
  return trouble;
}

// A root folder for a sandbox: Debian's static busybox as bin/busybox with links for the
// applets the tests use, and the mount points already there, since runsc would otherwise
// make them in the read-only root on the host.
inline void makeBusyboxRoot(const std::string& root) {
  for (const char* d : {"bin", "proc", "dev", "tmp", "workspace", "run/tembra-agent"}) {
    (void)base::fs::MkdirAll(root + "/" + d, 0755);
  }
  std::error_code ec;
  std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox", ec);
  for (const char* applet : {"sh", "echo", "cat", "sleep", "dd", "head", "pwd", "true", "ls", "test", "["}) {
    std::filesystem::create_symlink("busybox", root + "/bin/" + applet, ec);
  }
}

}  // namespace agent::cell_testing
