// metering_load: many streamed requests at once through a metering node, on 127.0.0.1, with
// figures. It starts the stand-in engine and ledger and a metering node, sends -count
// streamed chat requests at once and waits for every receipt at the ledger; then sends
// -count more, kills the node with SIGKILL once half of them are answered, starts it
// again on the same spool and waits for every receipt it had taken. Bounded: each request
// may take -timeout, each wait for the ledger -drain.
//
//   ninja -C build-bench metering_load && build-bench/garnock/node/meterload/metering_load -count 1000
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flag.h"
#include "garnock/node/meterload/load.h"
#include "testing/bench_rig/bench_rig.h"
#include "testing/standin/child.h"

namespace {

using garnock::meterload::Quantile;

void print(const char* phase, const garnock::meterload::Outcome& run) {
  std::printf("%s: %zu answered, %zu failed in %.2f s; per request median %.1f ms, p99 %.1f ms\n", phase,
              run.completed.size(), run.failed.size(), run.seconds, Quantile(run.millis, 0.5),
              Quantile(run.millis, 0.99));
  if (!run.firstError.empty()) std::printf("  first failure: %s\n", run.firstError.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchrig::Install();
  base::flag::FlagSet fs("metering_load", base::flag::ErrorPolicy::kExitOnError);
  auto& count = fs.Int("count", 1000, "requests sent at once in each phase");
  auto& chunks = fs.Int("chunks", 50, "pieces in each streamed answer");
  auto& delay = fs.Duration("delay", base::kMillisecond * 2, "the engine's pause before each piece");
  auto& timeout = fs.Duration("timeout", base::kSecond * 60, "longest time of one request");
  auto& drain = fs.Duration("drain", base::kSecond * 60, "longest wait for the receipts at the ledger");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  const auto dir = std::filesystem::temp_directory_path() / ("metering-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "node.key").string(), spool = (dir / "node.attestations.spool").string();
  auto engine = standin::Start(ENGINE_STANDIN, {"-chunks", std::to_string(chunks), "-delay", delay.String()});
  auto ledger = standin::Start(LEDGER_STANDIN, {"-refuse-repeats"});
  if (!engine || !ledger) {
    std::fprintf(stderr, "metering_load: stand-ins: %s\n",
                 (!engine ? engine.error() : ledger.error()).message().c_str());
    return 1;
  }
  standin::Child node;
  auto startNode = [&]() -> base::Result<void> {
    auto n = standin::Start(METERING_NODE, {"-engine", engine->url, "-ledger", ledger->url, "-key", key});
    if (!n) return n.error();
    node = std::move(*n);
    return base::Ok();
  };
  if (auto r = startNode(); !r) {
    std::fprintf(stderr, "metering_load: node: %s\n", r.error().message().c_str());
    return 1;
  }
  int exitCode = 0;

  garnock::meterload::Options steady{.url = node.url, .prefix = "steady-", .count = int(count), .timeout = timeout};
  auto run = garnock::meterload::RunStreams(steady);
  print("steady", run);
  garnock::meterload::LedgerView view;
  for (int i = 0; i < int(drain.nanoseconds() / 20'000'000); ++i) {
    auto v = garnock::meterload::ReadLedger(ledger->url);
    if (v) view = *v;
    if (v && view.counts.size() >= run.completed.size()) break;
    ::usleep(20'000);
  }
  size_t once = 0;
  for (const auto& id : run.completed) once += view.counts[id] == 1;
  std::printf("steady: %zu of %zu receipts at the ledger exactly once, %ld posts on %ld connections\n", once,
              run.completed.size(), long(view.posts), long(view.connections));
  if (!run.failed.empty() || once != run.completed.size()) exitCode = 1;

  garnock::meterload::Options crash{.url = node.url, .prefix = "crash-", .count = int(count), .timeout = timeout};
  garnock::meterload::Node handle{
      .kill =
          [&] {
            (void)node.process->Kill(SIGKILL);
            (void)node.process->Wait();
          },
      .restart = startNode};
  auto c = garnock::meterload::KillMidway(crash, handle, ledger->url, spool, drain);
  if (!c) {
    std::fprintf(stderr, "metering_load: %s\n", c.error().message().c_str());
    return 1;
  }
  print("killed midway", c->run);
  size_t missing = 0, twice = 0;
  for (const auto& id : c->taken) missing += c->ledger.counts[id] == 0;
  for (const auto& [id, n] : c->ledger.counts) twice += n > 1;
  std::printf("after the restart: %zu receipts taken before the kill, %zu of them missing at the ledger, %zu "
              "recorded twice, %ld repeats refused; %zu answered in the instant before the kill and not taken\n",
              c->taken.size(), missing, twice, long(c->ledger.repeats), c->untaken.size());
  if (missing || twice) exitCode = 1;
  std::filesystem::remove_all(dir);
  return exitCode;
}
