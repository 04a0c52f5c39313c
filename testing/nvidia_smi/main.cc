// nvidia_smi_standin: answers the two forms of nvidia-smi that the node uses, for a machine
// described in a JSON file named by $NVIDIA_SMI_STANDIN (a built-in machine of two cards
// when unset). Tests install it as "nvidia-smi" in a folder on PATH.
//
//   nvidia-smi -L
//   nvidia-smi --query-gpu=name,memory.total,compute_cap,driver_version --format=csv,noheader,nounits
//
// The file: {"gpus": [{"name", "uuid", "memory_mib", "compute_cap", "driver",
// "mig": [{"profile", "device", "uuid"}]}], "old_driver": true (no compute_cap field),
// "fail": true (every call exits 9)}.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  if (path == nullptr || *path == 0) return nlohmann::json::parse(kDefaultMachine);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::string field(const nlohmann::json& gpu, const std::string& name) {
  if (name == "name") return gpu.value("name", "");
  if (name == "memory.total") return std::to_string(gpu.value("memory_mib", 0));
  if (name == "compute_cap") return gpu.value("compute_cap", "");
  if (name == "driver_version") return gpu.value("driver", "");
  if (name == "uuid") return gpu.value("uuid", "");
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json m = machine();
  if (m.value("fail", false)) {
    std::fprintf(stderr, "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n");
    return 9;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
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
  if (args.size() == 2 && args[0].starts_with("--query-gpu=") && args[1] == "--format=csv,noheader,nounits") {
    std::vector<std::string> fields;
    std::stringstream list(args[0].substr(12));
    for (std::string f; std::getline(list, f, ',');) fields.push_back(f);
    for (const std::string& f : fields) {
      bool known = f == "name" || f == "memory.total" || f == "driver_version" || f == "uuid" ||
                   (f == "compute_cap" && !m.value("old_driver", false));
      if (!known) {
        std::printf("Field \"%s\" is not a valid field to query.\n\n", f.c_str());
        return 2;
      }
    }
    for (const auto& g : m["gpus"]) {
      std::string line;
      for (size_t i = 0; i < fields.size(); ++i) line += (i ? ", " : "") + field(g, fields[i]);
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "nvidia_smi_standin: unsupported arguments\n");
  return 2;
}
