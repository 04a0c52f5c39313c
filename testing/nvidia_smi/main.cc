// nvidia_smi_standin: answers the forms of nvidia-smi that the node and the client core run,
// for a machine described in a JSON file named by $NVIDIA_SMI_STANDIN (a built-in machine
// of two cards when unset). Tests install it as "nvidia-smi" in a folder on PATH.
//
//   nvidia-smi -L
//   nvidia-smi --query-gpu=<fields> --format=csv,noheader,nounits   (or csv,noheader: with units)
//   nvidia-smi topo -m
//   nvidia-smi pmon -c 1 -s u
//
// The file: {"gpus": [{"name", "uuid", "memory_mib", "memory_free_mib", "compute_cap",
// "driver", "pcie_gen", "pcie_width", "mig": [{"profile", "device", "uuid"}]}],
// "old_driver": true (no compute_cap field, so the first field list fails),
// "fail": true (every call exits 9),
// "topo": a text printed as it stands, or a matrix of link codes (["X", "NV4"], ...),
// "topo_fail": true (exits 1 after printing the topology),
// "pmon": [{"gpu", "pid", "sm", "command"}] (sm a text such as "40" or "-"),
// "pmon_header": false (pmon prints its rows without the two header lines)}.
// When $NVIDIA_SMI_STANDIN_LOG is set, every call appends its arguments as one line there.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"

namespace {

constexpr const char* kDefaultMachine = R"({"gpus": [
  {"name": "NVIDIA GeForce RTX 4090", "uuid": "GPU-1b2c3d4e-0000-1111-2222-333344445555", "memory_mib": 24564,
   "compute_cap": "8.9", "driver": "550.54.15"},
  {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-9f8e7d6c-0000-1111-2222-333344446666", "memory_mib": 81920,
   "compute_cap": "8.0", "driver": "550.54.15",
   "mig": [{"profile": "3g.40gb", "device": 0, "uuid": "MIG-aaaa0000-1111-2222-3333-444455556666"},
           {"profile": "3g.40gb", "device": 1, "uuid": "MIG-bbbb0000-1111-2222-3333-444455556666"}]}
]})";

nlohmann::json machine() {
  const char* path = std::getenv("NVIDIA_SMI_STANDIN");
  if (path == nullptr || *path == 0) return base::json::ParseLoose(kDefaultMachine);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return base::json::ParseLoose(text.str());
}

void logCall(const std::vector<std::string>& args) {
  const char* path = std::getenv("NVIDIA_SMI_STANDIN_LOG");
  if (path == nullptr || *path == 0) return;
  std::ofstream out(path, std::ios::app);
  for (size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
  out << "\n";
}

bool knownField(const nlohmann::json& m, const std::string& f) {
  for (const char* k : {"index", "name", "memory.total", "memory.free", "driver_version", "uuid",
                        "pcie.link.gen.current", "pcie.link.width.current"}) {
    if (f == k) return true;
  }
  return f == "compute_cap" && !m.value("old_driver", false);
}

std::string field(const nlohmann::json& gpu, int index, const std::string& name, bool units) {
  const std::string mib = units ? " MiB" : "";
  if (name == "index") return std::to_string(index);
  if (name == "name") return gpu.value("name", "");
  if (name == "memory.total") return std::to_string(gpu.value("memory_mib", 0)) + mib;
  if (name == "memory.free") return std::to_string(gpu.value("memory_free_mib", gpu.value("memory_mib", 0))) + mib;
  if (name == "compute_cap") return gpu.value("compute_cap", "");
  if (name == "driver_version") return gpu.value("driver", "");
  if (name == "uuid") return gpu.value("uuid", "");
  if (name == "pcie.link.gen.current") return std::to_string(gpu.value("pcie_gen", 4));
  if (name == "pcie.link.width.current") return std::to_string(gpu.value("pcie_width", 16));
  return "";
}

// The matrix as nvidia-smi lays it out: a header, one row per GPU with CPU affinity columns
// after the links, and the legend.
void printTopo(const nlohmann::json& m) {
  const nlohmann::json& t = m.contains("topo") ? m["topo"] : nlohmann::json();
  if (t.is_string()) {
    std::fputs(t.get<std::string>().c_str(), stdout);
    return;
  }
  size_t n = t.is_array() ? t.size() : m["gpus"].size();
  std::printf("\t");
  for (size_t i = 0; i < n; ++i) std::printf("GPU%zu\t", i);
  std::printf("CPU Affinity\tNUMA Affinity\tGPU NUMA ID\n");
  for (size_t i = 0; i < n; ++i) {
    std::printf("GPU%zu\t", i);
    for (size_t j = 0; j < n; ++j) {
      std::string code = t.is_array() ? t[i][j].get<std::string>() : (i == j ? "X" : "SYS");
      std::printf(" %s \t", code.c_str());
    }
    std::printf("0-15\t0\t\tN/A\n");
  }
  std::printf("\nLegend:\n\n  X    = Self\n  SYS  = Connection traversing PCIe as well as the SMP interconnect\n"
              "  NV#  = Connection traversing a bonded set of # NVLinks\n");
}

void printPmon(const nlohmann::json& m) {
  if (m.value("pmon_header", true)) {
    std::printf("# gpu         pid   type     sm    mem    enc    dec    jpg    ofa    command \n");
    std::printf("# Idx           #    C/G      %%      %%      %%      %%      %%      %%    name \n");
  }
  const nlohmann::json rows = m.value("pmon", nlohmann::json::array());
  for (size_t g = 0; g < m["gpus"].size(); ++g) {
    bool any = false;
    for (const auto& r : rows) {
      if (r.value("gpu", 0) != int(g)) continue;
      any = true;
      std::printf("  %3zu %10d     C  %5s      0      -      -      -      -    %s \n", g, r.value("pid", 0),
                  r.value("sm", "-").c_str(), r.value("command", "").c_str());
    }
    if (!any) std::printf("  %3zu          -     -      -      -      -      -      -      -    -              \n", g);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  logCall(args);
  nlohmann::json m = machine();
  if (m.value("fail", false)) {
    std::fprintf(stderr, "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n");
    return 9;
  }
  if (args.size() == 1 && args[0] == "-L") {
    int i = 0;
    for (const auto& g : m["gpus"]) {
      std::printf("GPU %d: %s (UUID: %s)\n", i++, g.value("name", "").c_str(), g.value("uuid", "").c_str());
      if (!g.contains("mig")) continue;
      for (const auto& mig : g["mig"]) {
        std::printf("  MIG %-11s Device %2d: (UUID: %s)\n", mig.value("profile", "").c_str(), mig.value("device", 0),
                    mig.value("uuid", "").c_str());
      }
    }
    return 0;
  }
  if (args == std::vector<std::string>{"topo", "-m"}) {
    printTopo(m);
    return m.value("topo_fail", false) ? 1 : 0;
  }
  if (args == std::vector<std::string>{"pmon", "-c", "1", "-s", "u"}) {
    printPmon(m);
    return 0;
  }
  if (args.size() == 2 && args[0].starts_with("--query-gpu=") &&
      (args[1] == "--format=csv,noheader,nounits" || args[1] == "--format=csv,noheader")) {
    const bool units = args[1] == "--format=csv,noheader";
    std::vector<std::string> fields;
    std::stringstream list(args[0].substr(12));
    for (std::string f; std::getline(list, f, ',');) fields.push_back(f);
    for (const std::string& f : fields) {
      if (!knownField(m, f)) {
        std::printf("Field \"%s\" is not a valid field to query.\n\n", f.c_str());
        return 2;
      }
    }
    int index = 0;
    for (const auto& g : m["gpus"]) {
      std::string line;
      for (size_t i = 0; i < fields.size(); ++i) line += (i ? ", " : "") + field(g, index, fields[i], units);
      std::printf("%s\n", line.c_str());
      ++index;
    }
    return 0;
  }
  std::fprintf(stderr, "nvidia_smi_standin: unsupported arguments\n");
  return 2;
}
