/*
 * Turns a map of engine names and locations into one Descriptor. The form of each location picks
 * the probe: a web address goes to ComfyUI, the "sdcpp:" prefix to the picture engine and anything
 * else to a llama.cpp build folder, which is benchmarked with the reference model. Picture engines
 * are settled after the others because they borrow their devices from a working llama.cpp backend.
 * The hardware class and the roles are then derived from the finished backend list, so that order
 * must stay.
 */
#include "garnock/node/probe/probe.h"

#include <unistd.h>

#include "base/cpus.h"
#include "garnock/node/probe/devices.h"
#include "garnock/node/probe/engine_probes.h"
#include "garnock/node/probe/host_facts.h"
#include "garnock/node/probe/machine_id.h"
#include "garnock/node/probe/role_certs.h"
#include "garnock/node/probe/run.h"
#include "llamacpp/launch_policy.h"

namespace garnock {
namespace {

std::string hostName() {
  char buf[256] = {};
  // The last byte is kept out of the call because gethostname need not terminate a name that it
  // cuts short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Trailing slashes are dropped first, so "/models/ref/" gives "ref"; a lone "/" stays as it is.
std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
}

// The result is never empty: "/models/ref.gguf" gives "/models", "/ref.gguf" gives "/" and a bare
// "ref.gguf" gives ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

BackendStatus probeLlama(const base::Context& ctx, const std::string& name, const std::string& dir,
                         const std::string& refModel) {
  // The engine's name alone decides this: a name such as "cpu-x" benchmarks with "-ngl 0", and
  // verdict gets false as its last argument.
  const bool cpuOnly = name.starts_with("cpu");
  RunOutput listing = run(ctx, true, exe(dir, "llama-cli"), {"--list-devices"});
  if (listing.err) {
    return BackendStatus{.Engine = name, .Status = "fail", .Reason = "list-devices: " + listing.err->message()};
  }
  std::vector<Device> devices = parseListDevices(listing.output);
  const std::string benchProgram = exe(dir, "llama-bench");
  std::vector<std::string> benchArgs = {"-m", refModel, "-ngl", cpuOnly ? "0" : "99", "-p", "512", "-n", "128",
                                        "-r", "2", "-o", "json"};
  // The machine's rates: prompt and generation on its physical cores, waiting passively.
  for (std::string& a : llamacpp::ThreadArgs(benchProgram, llamacpp::PhysicalCores()))
    benchArgs.push_back(std::move(a));
  // Only standard output is taken here, unlike for the device listing, because log lines on
  // standard error would break the JSON that parseBench reads.
  RunOutput bench = run(ctx, false, benchProgram, benchArgs, llamacpp::WaitEnv());
  // Holds a failed run or an unreadable answer alike; in both cases result stays empty and verdict
  // gets a null pointer.
  std::optional<base::Error> benchErr = bench.err;
  std::optional<BenchResult> result;
  if (!benchErr) {
    auto parsed = parseBench(bench.output);
    if (parsed) {
      result = *parsed;
    } else {
      benchErr = parsed.error();
    }
  }
  return verdict(name, devices, result ? &*result : nullptr, benchErr, !cpuOnly);
}

}  // namespace

std::string platformOS() { return "linux"; }

std::string platformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Descriptor probeAll(const base::Context& ctx, const std::string& name, const std::map<std::string, std::string>& engines,
                    const std::string& refModel) {
  Descriptor d;
  d.Node = name.empty() ? hostName() : name;
  d.Probed = base::SystemClock().Now();
  d.RefModel = lastElement(refModel);
  d.Machine = machineID();
  d.OS = platformOS();
  d.Arch = platformArch();

  // Held back because the map is ordered by name, so a picture engine can come before the build
  // whose devices it needs.
  std::vector<BackendStatus> pictures;
  for (const auto& [engine, location] : engines) {
    if (location.starts_with("http://") || location.starts_with("https://")) {
      d.Backends.push_back(probeComfy(ctx, engine, location));
    } else if (location.starts_with("sdcpp:")) {
      pictures.push_back(probeSD(engine, location.substr(6)));
    } else {
      d.Backends.push_back(probeLlama(ctx, engine, location, refModel));
    }
  }
  // A picture engine runs on the GPUs that a verified llama.cpp build has shown to work.
  for (BackendStatus& sd : pictures) {
    if (sd.Status == "ok") {
      const BackendStatus* donor = nullptr;
      for (const BackendStatus& b : d.Backends) {
        // An empty Kind marks a llama.cpp result. Picture engines already appended carry "sdcpp"
        // and so can't become donors themselves.
        if (b.Kind.empty() && b.Status == "ok" && !b.Devices.empty()) {
          donor = &b;
          break;
        }
      }
      if (donor != nullptr) {
        sd.Devices = donor->Devices;
      } else {
        sd.Status = "fail";
        sd.Reason = "no verified GPU backend on this machine to run it on";
      }
    }
    // Appending may move the vector's elements and leave donor dangling, so the devices are copied
    // before this and donor is looked up anew for each engine.
    d.Backends.push_back(std::move(sd));
  }

  auto [cls, facts] = classOf(d.Backends, readNvidia);
  d.Class = cls;
  d.Facts = facts;
  d.Roles = certifyRoles(d.Backends, d.Probed);
  HostFacts host{.CPUThreads = int64_t(base::UsableCPUs())};
  readHostOS(host, folderOf(refModel));
  d.Host = host;
  return d;
}

}  // namespace garnock
