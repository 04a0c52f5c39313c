// How busy other programs keep the GPU, for the idle rule of GPU sharing: the use of every
// process that nvidia-smi's process monitor reports, less this client's own processes.
//
//   client::GPUUse u = client::readGPUUse(nodePid, manager.getOwnedRoots());
//   if (u.Known && u.Pct >= 30) ...   // u.Who names the busiest other program
//
// The client's processes are this process, the tree below `root` (the running node agent)
// and the trees below the node agents the sharing manager started. A root of 0 means none.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/gpu/tools.h"

namespace client {

struct GPUUse {
  bool Known = false;       // the monitor printed its header
  bool Attributed = false;  // the use was split by process
  double Pct = 0;           // summed use of the other programs, at most 100
  std::string Who{};        // the busiest other program, "pid N" without a name
};

GPUUse readGPUUse(int root, const std::vector<int>& ownedRoots = {}, const Tools& t = Tools{});

struct PmonReading {
  bool header = false;
  std::map<int, double> use;  // per process, its busiest GPU's SM percent
};
// The output of "nvidia-smi pmon -c 1 -s u".
PmonReading parsePmon(std::string_view text);

struct ProcessTable {
  std::map<int, int> parent;
  std::map<int, std::string> name;
};
// Every process of the proc folder with its parent (from "stat") and name (from "comm").
ProcessTable readProcesses(const std::string& procRoot);

// The root and every process below it; empty for root 0.
std::set<int> descendants(int root, const std::map<int, int>& parent);
// This process, the tree below `root` and the trees below the owned roots.
std::set<int> ourTree(int root, int self, const std::vector<int>& ownedRoots, const std::map<int, int>& parent);
GPUUse usageOf(const std::map<int, double>& use, const std::set<int>& ours, const std::map<int, std::string>& names,
               bool attributed);

}  // namespace client
