// For tests of what runs in the local VM: a launcher that starts the guest server
// stand-in (testing/guest_standin) straight on 127.0.0.1, with the image contract's command
// line and ready file but no VM, so a manager's tables and the share worker's tasks run
// against a real guest server in milliseconds.
//
//   auto launches = std::make_shared<client::StandinLaunches>();
//   mgr->Launch = client::standinLauncher(GUEST_STANDIN, data + "/hive/agents", launches);
//   ... launches->count(), launches->last()->Token, launches->closed() ...
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_loose.h"
#include "base/proc.h"
#include "client/vm/guest_image.h"
#include "client/vm/hive_vm.h"
#include "client/vm/qemu_vm.h"

namespace client {

// A guest server stand-in playing a booted VM.
class StandinVM : public VMInstance {
 public:
  base::Duration BootDuration() const override { return boot; }
  std::shared_ptr<agent::VMCell> Cell(const std::string& bot) const override {
    return std::make_shared<agent::VMCell>(Client, bot, "workspace");
  }
  base::Result<void> Close() override {
    std::lock_guard lock(mu);
    if (closed || !proc) return base::Ok();
    closed = true;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 2);
    (void)Client->Shutdown(ctx);
    cancel();
    (void)proc->Wait();
    closes++;
    return base::Ok();
  }
  base::Result<void> Health(const base::Context& ctx) const override {
    auto h = Client->Health(ctx);
    if (!h) return h.error();
    return base::Ok();
  }
  std::string Version() const override { return std::string(kGuestVersion); }

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  std::shared_ptr<agent::GuestClient> Client;
  std::string Token;
  base::Duration boot{};
  std::unique_ptr<base::proc::Process> proc;
  std::mutex mu;
  bool closed = false;
  std::atomic<int> closes{0};
};

// Every VM a standinLauncher started, in order.
struct StandinLaunches {
  std::mutex mu;
  std::vector<std::shared_ptr<StandinVM>> vms;
  // Held while a launch starts, so a test can keep one "starting".
  std::function<void()> beforeStart;

  int count() {
    std::lock_guard lock(mu);
    return int(vms.size());
  }
  std::shared_ptr<StandinVM> last() {
    std::lock_guard lock(mu);
    return vms.empty() ? nullptr : vms.back();
  }
};

// Starts the stand-in as the image's init would, waits for its ready file in `botsDir`
// (up to 30 s) and its first health answer.
inline base::Result<std::shared_ptr<StandinVM>> startStandinVM(const base::Context& ctx, const std::string& program,
                                                                const std::string& botsDir) {
  if (auto ok = base::fs::MkdirAll(botsDir, 0700); !ok) return ok.error();
  const std::string ready = base::fs::Join(botsDir, kReadyFile);
  (void)base::fs::Remove(ready);
  auto vm = std::make_shared<StandinVM>();
  vm->Token = base::HexEncode(base::crypto::RandomBytes(32));
  const base::Time start = base::SystemClock().Now();
  auto proc = base::proc::Start({.path = program,
                                 .args = {"guest-serve", "-listen", "tcp:127.0.0.1:0", "-bots-dir", botsDir,
                                          "-state-dir", base::fs::Join(botsDir, ".state"), "-runsc", "runsc",
                                          "-token-env", "TEMBRA_GUEST_TOKEN", "-ready-file", ready},
                                 // A guest has a PATH of its own, whatever the test set here.
                                 .extraEnv = {"TEMBRA_GUEST_TOKEN=" + vm->Token, "PATH=/usr/bin:/bin"},
                                 .output = base::proc::Output::kNull});
  if (!proc) return proc.error();
  vm->proc = std::move(*proc);
  for (const base::Time deadline = start + base::kSecond * 30;;) {
    if (auto text = base::fs::ReadFile(ready)) {
      auto doc = base::json::ParseLoose(*text);
      if (doc.is_object() && doc.value("addr", "") != "") {
        (void)base::fs::Remove(ready);
        vm->Client = std::make_shared<agent::GuestClient>(
            agent::GuestClient{.BaseURL = doc.value("addr", ""), .Token = vm->Token});
        if (auto ok = vm->Health(ctx); !ok) return ok.error();
        vm->boot = base::SystemClock().Now() - start;
        return vm;
      }
    }
    if (base::SystemClock().Now() > deadline) return base::Error("the guest stand-in wrote no ready file");
    if (ctx.Wait(base::kMillisecond * 10)) return *ctx.Err();
  }
}

inline VMLauncher standinLauncher(std::string program, std::string botsDir, std::shared_ptr<StandinLaunches> log) {
  return [program, botsDir, log](const base::Context& ctx) -> base::Result<std::shared_ptr<VMInstance>> {
    if (log && log->beforeStart) log->beforeStart();
    auto vm = startStandinVM(ctx, program, botsDir);
    if (!vm) return vm.error();
    if (log) {
      std::lock_guard lock(log->mu);
      log->vms.push_back(*vm);
    }
    return std::shared_ptr<VMInstance>(*vm);
  };
}

}  // namespace client
