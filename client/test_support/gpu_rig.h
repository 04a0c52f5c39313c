// A computer for the GPU code's tests: the nvidia-smi stand-in with a machine file, a root
// folder shaped like /sys/class/drm and /usr/share/misc, and a proc folder with meminfo,
// stat and a process tree. Everything is real files and a real child program.
//
//   client::testing::GPURig rig(NVIDIA_SMI_STANDIN);
//   rig.Machine(R"({"gpus": [{"name": "NVIDIA GeForce RTX 3090", "memory_mib": 24576}]})");
//   rig.Card(0, "8086", "46a6");
//   auto gpus = client::detectGPUs(rig.tools);
#pragma once

#include <stdlib.h>

#include <string>

#include "base/fs.h"
#include "client/gpu/tools.h"

namespace client::testing {

class GPURig {
 public:
  explicit GPURig(std::string standin) {
    tools.nvidiaSMI = std::move(standin);
    tools.root = tmp.Path("root");
    tools.proc = tmp.Path("proc");
    ::setenv("NVIDIA_SMI_STANDIN_LOG", tmp.Path("calls").c_str(), 1);
    Machine(R"({"gpus": []})");
  }
  ~GPURig() {
    ::unsetenv("NVIDIA_SMI_STANDIN");
    ::unsetenv("NVIDIA_SMI_STANDIN_LOG");
  }

  // The machine the stand-in describes.
  void Machine(const std::string& json) {
    write(tmp.Path("machine.json"), json);
    ::setenv("NVIDIA_SMI_STANDIN", tmp.Path("machine.json").c_str(), 1);
  }
  // nvidia-smi is not installed.
  void NoSMI() { tools.nvidiaSMI = tmp.Path("nowhere/nvidia-smi"); }

  // card<N> with its PCI IDs and, when not 0, the memory its driver reports; each card
  // also gets a connector entry beside it, as the kernel lists them.
  void Card(int n, const std::string& vendor, const std::string& device, long long vramBytes = 0) {
    const std::string card = tools.root + "/sys/class/drm/card" + std::to_string(n);
    write(card + "/device/vendor", "0x" + vendor + "\n");
    write(card + "/device/device", "0x" + device + "\n");
    if (vramBytes) write(card + "/device/mem_info_vram_total", std::to_string(vramBytes) + "\n");
    write(card + "-HDMI-A-1/status", "connected\n");
  }
  void PCIIDs(const std::string& text) { write(tools.root + "/usr/share/misc/pci.ids", text); }

  void Meminfo(long long totalKiB, long long availableKiB) {
    write(tools.proc + "/meminfo", "MemTotal:       " + std::to_string(totalKiB) + " kB\nMemFree:          12345 kB\n" +
                                       "MemAvailable:   " + std::to_string(availableKiB) + " kB\n");
  }
  void Process(int pid, int ppid, const std::string& name) {
    const std::string dir = tools.proc + "/" + std::to_string(pid);
    write(dir + "/stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560\n");
    write(dir + "/comm", name + "\n");
  }

  // How many times the stand-in ran.
  int Calls() const {
    auto log = base::fs::ReadFile(tmp.Path("calls"));
    int n = 0;
    for (char c : log.value_or("")) n += c == '\n';
    return n;
  }

  base::fs::TempDir tmp;
  Tools tools;

 private:
  static void write(const std::string& path, const std::string& data) {
    (void)base::fs::MkdirAll(path.substr(0, path.rfind('/')));
    (void)base::fs::WriteAtomic(path, data);
  }
};

}  // namespace client::testing
