/*
 * Works out how llama.cpp programs are started: their thread counts, their wait and their access,
 * according to what each program's own help text mentions. The option checks go through helpOf,
 * which runs the program with --help and keeps the text in a process-wide map under a mutex, so
 * the argument builders can ask again without starting it again. Thread counts come from two
 * llama-bench runs in a fixed order, generation first, because the prompt run is tried at the
 * count the generation run picked. parseThreadBench reduces the JSON of each run to a Pick, and a
 * failed run ends the measurement with its error.
 */
#include "llamacpp/launch_policy.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cpus.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/strings.h"

namespace llamacpp {
namespace {

// Long enough that a few slow steps on a busy machine do not decide, short enough that a
// large model on the processor is measured in seconds.
constexpr int kGenTokens = 16;
// A benchmark run asks for one kind of work and sets the token count of the other to 0, which is
// how parseThreadBench tells the records apart.
constexpr int kPromptTokens = 64;
constexpr int kRepetitions = 2;
// A count this close to the fastest counts as fast as it.
constexpr double kCloseEnough = 0.97;
constexpr base::Duration kBenchLimit = base::kSecond * 180;
constexpr base::Duration kHelpLimit = base::kSecond * 10;

// "/opt/x/llama-server" gives "/opt/x", "/llama-server" gives "/", and a bare name gives "." for
// the working directory.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// stat follows links, so a link to a program counts. The regular-file test is needed because a
// folder with search permission passes the X_OK check too.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> WaitEnv() { return {"OMP_WAIT_POLICY=passive"}; }

namespace {

// The program's help text, asked once per program file; empty when it cannot be run.
std::string helpOf(const std::string& program) {
  struct stat st {};
  // A path that stat cannot reach is not remembered, so a program that appears there later is
  // asked then.
  if (::stat(program.c_str(), &st) != 0) return "";
  // The same path may hold another build later (an update), so the file's identity counts.
  using key = std::tuple<std::string, dev_t, ino_t, off_t, int64_t>;
  static std::mutex mu;
  static auto* known = new std::map<key, std::string>();  // lives as long as the process
  // The time is folded into nanoseconds (2 s and 5 ns give 2000000005), so two builds of equal
  // size written within one second can still get different keys.
  const key k{program, st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    // The lock covers the lookup and, further down, the store, but not the run between them, so a
    // slow program holds up no question about another. Two threads that miss together both run the
    // program, and the later one overwrites the entry.
    std::lock_guard lock(mu);
    if (auto it = known->find(k); it != known->end()) return it->second;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kHelpLimit);
  // Both output streams are kept, so help printed to standard error is found as well.
  base::proc::Command cmd{.path = program, .args = {"--help"}, .output = base::proc::Output::kCombined};
  cmd.parentDeathSignal = SIGKILL;
  base::proc::RunResult r = base::proc::Run(ctx, cmd);
  cancel();
  std::lock_guard lock(mu);
  (*known)[k] = r.output;
  return r.output;
}

}  // namespace

// A plain substring search over the whole help text, so names of environment variables are found
// as well as options. A program that could not be run has empty help and lists nothing.
bool Lists(const std::string& program, std::string_view option) {
  return helpOf(program).find(option) != std::string::npos;
}

bool TakesPoll(const std::string& program) { return Lists(program, "--poll"); }

std::string NewKey() { return base::HexEncode(base::crypto::RandomBytes(32)); }

std::string ServerPrefix(const std::string& program) {
  return Lists(program, "LLAMA_ARG_API_PREFIX") ? "/engine" : "";
}

base::Result<Access> ServerAccess(const std::string& program, int port) {
  if (!Lists(program, "LLAMA_API_KEY")) return ErrNoAccessKey;
  Access a{.key = NewKey(), .prefix = ServerPrefix(program)};
  a.env = {"LLAMA_API_KEY=" + a.key};
  // The server and Access::base take the prefix from the same value, so the addresses callers
  // build match the server's routes. An empty prefix adds no entry.
  if (!a.prefix.empty()) a.env.push_back("LLAMA_ARG_API_PREFIX=" + a.prefix);
  // By default the server lets every origin read its answers; its own origin serves no
  // page, so no page can.
  if (Lists(program, "--cors-origins")) a.args = {"--cors-origins", fmt::format("http://127.0.0.1:{}", port)};
  return a;
}

std::vector<std::string> ServerArgs(const std::string& program, Threads t) {
  std::vector<std::string> args = {"-t", std::to_string(std::max(1, t.gen)), "-tb",
                                   std::to_string(std::max(1, t.batch))};
  if (TakesPoll(program)) args.insert(args.end(), {"--poll", "0"});
  return args;
}

std::vector<std::string> ThreadArgs(const std::string& program, int n) {
  std::vector<std::string> args = {"-t", std::to_string(std::max(1, n))};
  if (TakesPoll(program)) args.insert(args.end(), {"--poll", "0"});
  return args;
}

int LogicalCPUs() { return base::MachineCores().logical; }

int PhysicalCores() { return base::MachineCores().physical; }

Threads Fixed(int n) { return {std::max(1, n), std::max(1, n)}; }

Threads Measured(int gen, int batch) { return {std::max(1, gen), std::max(1, batch)}; }

std::vector<int> Candidates(int ceiling) {
  ceiling = std::max(1, ceiling);
  std::vector<int> out;
  // The strict comparison keeps the ceiling from being listed twice: 8 gives 1, 2, 4, 8, and 15
  // gives 1, 2, 4, 8, 15.
  for (int n = 1; n < ceiling; n *= 2) out.push_back(n);
  out.push_back(ceiling);
  return out;
}

std::string TrialsText(const std::vector<Trial>& trials) {
  std::vector<std::string> parts;
  for (const auto& t : trials) parts.push_back(fmt::format("{}:{:.1f}", t.threads, t.tps));
  return fmt::format("{}", fmt::join(parts, " "));
}

base::Result<Pick> parseThreadBench(std::string_view json, bool prompt) {
  auto doc = base::json::Parse(json);
  if (!doc) return doc.error().wrap("llama-bench json");
  if (!doc->is_array()) return base::Error("llama-bench json: not a list of results");
  Pick m;
  for (const auto& r : *doc) {
    if (!r.is_object()) continue;
    // A missing or non-numeric field reads as 0, which the filter below turns away for the thread
    // count and the speed.
    auto num = [&](const char* name) -> double {
      auto it = r.find(name);
      return it != r.end() && it->is_number() ? it->get<double>() : 0;
    };
    const double threads = num("n_threads");
    const bool kind = prompt ? num("n_prompt") > 0 && num("n_gen") == 0 : num("n_gen") > 0 && num("n_prompt") == 0;
    // The range is checked before the cast to int, since converting a double outside the range of
    // int is undefined.
    if (!kind || threads < 1 || threads > INT_MAX || !(num("avg_ts") > 0)) continue;
    m.trials.push_back({int(threads), num("avg_ts")});
  }
  if (m.trials.empty()) return base::Errorf("llama-bench measured no {}", prompt ? "prompt" : "generation");
  double fastest = 0;
  for (const Trial& t : m.trials) fastest = std::max(fastest, t.tps);
  // A best of 0 means none chosen yet; the fastest trial passes its own limit, so one is found.
  // With 99 on 1 thread and 100 on 8, the limit is 97 and 1 wins; with 90 on 1 and 180 on 2, it is
  // 174.6 and 2 wins.
  for (const Trial& t : m.trials) {
    if (t.tps >= fastest * kCloseEnough && (m.best == 0 || t.threads < m.best)) m.best = t.threads;
  }
  return m;
}

namespace {

base::Result<Pick> benchRun(const base::Context& ctx, const std::string& bench, const std::string& model,
                            const std::vector<int>& counts, bool prompt, const std::vector<std::string>& extra) {
  std::vector<std::string> list;
  for (int n : counts) list.push_back(std::to_string(n));
  base::proc::Command cmd{.path = bench,
                          .args = {"-m", model, "-p", prompt ? std::to_string(kPromptTokens) : "0", "-n",
                                   prompt ? "0" : std::to_string(kGenTokens), "-r", std::to_string(kRepetitions),
                                   "-t", fmt::format("{}", fmt::join(list, ",")), "-o", "json"},
                          .extraEnv = WaitEnv()};
  if (TakesPoll(bench)) cmd.args.insert(cmd.args.end(), {"--poll", "0"});
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.parentDeathSignal = SIGKILL;
  // The limit covers the whole run over all its counts, not each count, and the caller's context
  // can still end it sooner.
  auto [limited, cancel] = base::WithTimeout(ctx, kBenchLimit);
  base::proc::RunResult r = base::proc::Run(limited, cmd);
  cancel();
  // Checked before parsing, so the partial output of a failed run is not taken for a result.
  if (r.err) return r.err->wrap("llama-bench");
  return parseThreadBench(r.output, prompt);
}

}  // namespace

base::Result<Measurement> MeasureThreads(const base::Context& ctx, const std::string& bench, const std::string& model,
                                         int ceiling, const std::vector<std::string>& extra) {
  ceiling = std::max(1, ceiling);
  auto gen = benchRun(ctx, bench, model, Candidates(ceiling), false, extra);
  if (!gen) return gen.error();
  // A prompt on every core it may take is the quickest on a quiet machine with a model of
  // some size; on a busy machine, or with a very small model, the generation's few threads
  // can read it sooner.
  std::vector<int> counts = {gen->best};
  // Leaves out a duplicate: with a ceiling of 4, a best of 2 tries the prompt at 2 and 4, a best
  // of 4 just at 4.
  if (ceiling != gen->best) counts.push_back(ceiling);
  auto prompt = benchRun(ctx, bench, model, counts, true, extra);
  if (!prompt) return prompt.error();
  return Measurement{.best = {gen->best, prompt->best}, .gen = *gen, .prompt = *prompt};
}

std::string BenchBeside(const std::string& server) {
  if (server.empty()) return "";
  std::string bench = base::fs::Join(folderOf(server), "llama-bench");
  if (executable(bench)) return bench;
  // Reached when the folder of the path as given has no usable bench. With a null buffer realpath
  // allocates its result, so it must be freed, after its last use.
  char* real = ::realpath(server.c_str(), nullptr);
  if (real == nullptr) return "";
  bench = base::fs::Join(folderOf(real), "llama-bench");
  std::free(real);
  return executable(bench) ? bench : "";
}

std::string MachineName() {
  std::string cpu;
  const std::string info = base::fs::ReadFile("/proc/cpuinfo").value_or("");
  if (size_t at = info.find("model name"); at != std::string::npos) {
    const size_t colon = info.find(':', at);
    const size_t end = info.find('\n', at);
    // The colon must come before the line ends, or one from a later line would be taken. Without a
    // final newline `end` is npos, and substr stops at the end of the text.
    if (colon != std::string::npos && colon < end)
      cpu = std::string(base::TrimSpace(info.substr(colon + 1, end - colon - 1)));
  }
  if (cpu.empty()) cpu = "processor";
  const base::Cores cores = base::MachineCores();
  return fmt::format("{}, {} cores, {} logical", cpu, cores.physical, cores.logical);
}

}  // namespace llamacpp
