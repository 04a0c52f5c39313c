// The generation threads of the local engines: measured when a model is first started on
// this machine, kept in "local-speed.json", and measured again between answers when the
// machine's load has made the kept count slow.
#include "client/engines/engine_threads.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace client {
namespace {

// An answer this far below the best at the kept count means the machine has changed under
// the engine (a build, a game, a second model), not that the answer was an odd one.
constexpr double kSlowAnswer = 0.5;
// Each new measurement may restart the engine, so one per model in this long at most.
constexpr base::Duration kRetuneGap = base::kSecond * 60;
// How long a measured engine waits for the answer on it to end before it is swapped.
constexpr base::Duration kSwapWait = base::kSecond * 60;

}  // namespace

void readThreadRecords(const nlohmann::ordered_json& member, std::map<std::string, keptThreads>& into) {
  if (!member.is_object()) return;
  for (const auto& [name, r] : member.items()) {
    if (!r.is_object()) continue;
    auto threads = r.find("threads");
    auto batch = r.find("batch");
    auto tps = r.find("tps");
    auto machine = r.find("machine");
    auto engine = r.find("engine");
    auto count = [&](const nlohmann::ordered_json::const_iterator& it) -> int {
      if (it == r.end() || !it->is_number_integer()) return 0;
      const int64_t n = it->get<int64_t>();
      return n >= 1 && n <= INT_MAX ? int(n) : 0;
    };
    if (count(threads) == 0 || count(batch) == 0 || machine == r.end() || !machine->is_string() ||
        engine == r.end() || !engine->is_string()) {
      continue;
    }
    into[name] = keptThreads{.threads = count(threads),
                             .batch = count(batch),
                             .tps = tps != r.end() && tps->is_number() ? std::max(0.0, tps->get<double>()) : 0,
                             .machine = machine->get<std::string>(),
                             .engine = engine->get<std::string>()};
  }
}

nlohmann::ordered_json threadRecordsJSON(const std::map<std::string, keptThreads>& recs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, r] : recs) {
    out[name] = nlohmann::ordered_json{{"threads", r.threads}, {"batch", r.batch}, {"tps", r.tps},
                                       {"machine", r.machine}, {"engine", r.engine}};
  }
  return base::json::SortedObject(out);
}

llamacpp::Threads LocalRunner::KeptThreads(const std::string& model) {
  std::lock_guard lock(mu_);
  loadSpeedsLocked();
  auto it = threadRecs_.find(model);
  if (it == threadRecs_.end()) return {};
  return {it->second.threads, it->second.batch};
}

llamacpp::Threads LocalRunner::threadsFor(const base::Context& ctx, const std::string& program,
                                          const LocalModel& model, bool embed) {
  const int cores = llamacpp::PhysicalCores();
  // An embedding is prompt work alone.
  if (embed) return llamacpp::Fixed(cores);
  const std::string machine = llamacpp::MachineName();
  {
    std::lock_guard lock(mu_);
    loadSpeedsLocked();
    auto it = threadRecs_.find(model.Name);
    if (it != threadRecs_.end() && it->second.machine == machine && it->second.engine == program) {
      return llamacpp::Measured(it->second.threads, it->second.batch);
    }
  }
  auto best = measureThreads(ctx, program, model);
  return best ? *best : llamacpp::Fixed(cores);
}

base::Result<llamacpp::Threads> LocalRunner::measureThreads(const base::Context& ctx, const std::string& program,
                                                            const LocalModel& model) {
  const std::string bench = llamacpp::BenchBeside(program);
  // A server placed by hand without its tools runs on the physical cores.
  if (bench.empty()) return base::Error("no llama-bench beside the engine");
  const std::string machine = llamacpp::MachineName();
  auto m = llamacpp::MeasureThreads(ctx, bench, model.File, llamacpp::PhysicalCores());
  if (!m) {
    base::log::Warn("local engine threads not measured", {{"model", model.Name}, {"err", m.error()}});
    return m.error();
  }
  base::log::Info("local engine threads measured", {{"model", model.Name},
                                                    {"threads", m->best.gen},
                                                    {"batch", m->best.batch},
                                                    {"generation", llamacpp::TrialsText(m->gen.trials)},
                                                    {"prompt", llamacpp::TrialsText(m->prompt.trials)}});
  std::pair<std::string, uint64_t> file;
  {
    std::lock_guard lock(mu_);
    loadSpeedsLocked();
    threadRecs_[model.Name] =
        keptThreads{.threads = m->best.gen, .batch = m->best.batch, .tps = 0, .machine = machine, .engine = program};
    file = speedFileLocked();
  }
  writeSpeedFile(file.first, file.second);
  return m->best;
}

bool LocalRunner::answeredAt(const localProc& p, double tps) {
  if (!(tps > 0) || p.threads <= 0 || p.embed) return false;
  std::lock_guard lock(mu_);
  loadSpeedsLocked();
  auto it = threadRecs_.find(p.model);
  if (it == threadRecs_.end() || it->second.threads != p.threads || it->second.batch != p.batch) return false;
  keptThreads& r = it->second;
  if (r.tps > 0 && tps < r.tps * kSlowAnswer) {
    auto last = retuned_.find(p.model);
    return last == retuned_.end() || Clock->Now() - last->second >= kRetuneGap;
  }
  // Written to the file with the speed that the same answer records next.
  r.tps = std::max(r.tps, tps);
  return false;
}

void LocalRunner::retune(std::shared_ptr<localProc> p) {
  std::lock_guard lock(tuneMu_);
  if (tuning_ || life_.first.Done()) return;
  if (tuner_.joinable()) tuner_.join();  // ended: tuning_ is cleared as its last step
  tuning_ = true;
  try {
    tuner_ = std::thread([this, p = std::move(p)] {
      retuneNow(p);
      std::lock_guard done(tuneMu_);
      tuning_ = false;
    });
  } catch (const std::system_error& e) {
    tuning_ = false;
    base::log::Error("local engine threads", {{"err", e.what()}});
  }
}

void LocalRunner::retuneNow(const std::shared_ptr<localProc>& p) {
  const base::Context& life = life_.first;
  auto idle = [&] {
    std::lock_guard lock(mu_);
    return !exited(*p) && p->active == 0 && std::find(procs_.begin(), procs_.end(), p) != procs_.end();
  };
  if (life.Done() || !idle()) return;
  auto program = findServer(life);
  auto model = Lookup(p->model);
  if (!program || !model) return;
  {
    std::lock_guard lock(mu_);
    retuned_[p->model] = Clock->Now();
  }
  // Measured while answers go on at the old count: on a busy machine the measurement takes
  // seconds, which a person's next answer should not wait out.
  auto best = measureThreads(life, *program, *model);
  if (!best || *best == llamacpp::Threads{p->threads, p->batch} || life.Done()) return;
  // The answers already on the engine end first; then holding the start lock keeps new
  // requests off it while it is swapped. One that slips in between keeps the old engine.
  waitIdle(life, *p, kSwapWait);
  std::lock_guard starting(start_);
  if (life.Done() || !idle()) return;
  base::Duration keepAlive;
  bool keepSet = false;
  {
    std::lock_guard lock(mu_);
    std::erase(procs_, p);
    keepAlive = p->keepAlive;
    keepSet = p->keepSet;
  }
  base::log::Info("local engine restarts with other threads",
                  {{"model", p->model}, {"threads", best->gen}, {"batch", best->batch}, {"was", p->threads},
                   {"was_batch", p->batch}});
  stopProc(*p);
  auto started = launch(life, p->embed, p->ctx, *model);
  if (!started) {
    base::log::Warn("local engine restart", {{"model", p->model}, {"err", started.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  (*started)->used = Clock->Now();
  (*started)->keepAlive = keepAlive;
  (*started)->keepSet = keepSet;
  procs_.push_back(*started);
}

}  // namespace client
