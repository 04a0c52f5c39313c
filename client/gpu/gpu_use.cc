/*
 * Measures how much of the GPU other programs use. readGPUUse() takes one sample from nvidia-smi's
 * process monitor, reads the process tree from the proc folder, gathers the client's own PIDs from
 * it and sums what is left. A failed run or a missing header gives a result with Known false,
 * whereas a header without processes is a known use of 0. The tree is read after the sample, so a
 * process that ended in between has no parent or name there.
 */
#include "client/gpu/gpu_use.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace client {
namespace {

constexpr base::Duration kPmonLimit = base::kSecond * 20;

// Splits at runs of blanks, tabs and carriage returns, so CRLF output leaves nothing on the last
// field. The views point into `line`, whose text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts positive numbers only, which rejects "-" in the monitor's output and folder names such
// as "self". `pid` is unchanged on failure.
bool pidOf(std::string_view s, int& pid) {
  auto n = base::ParseInt(s, 32);
  if (!n || *n <= 0) return false;
  pid = int(*n);
  return true;
}

}  // namespace

PmonReading parsePmon(std::string_view text) {
  PmonReading r;
  // The first header line names the columns; the second gives their units.
  int pidCol = -1, smCol = -1;
  for (std::string_view line : base::Split(text, "\n")) {
    std::vector<std::string_view> f = fields(line);
    if (f.empty()) continue;
    if (f[0].starts_with("#")) {
      // Data rows have no "#", so it must go before columns are counted. "# gpu pid type sm" puts
      // pid at 1 and sm at 3, matching "0 14835 C 45".
      if (f[0] == "#") f.erase(f.begin());
      else f[0].remove_prefix(1);
      auto pid = std::find(f.begin(), f.end(), "pid");
      auto sm = std::find(f.begin(), f.end(), "sm");
      // The units line has neither name, so it leaves the columns as they are.
      if (pid != f.end() && sm != f.end()) {
        r.header = true;
        pidCol = int(pid - f.begin());
        smCol = int(sm - f.begin());
      }
      continue;
    }
    if (pidCol < 0 || int(f.size()) <= std::max(pidCol, smCol)) continue;
    int pid;
    if (!pidOf(f[size_t(pidCol)], pid)) continue;  // "-": a GPU without processes
    double sm = 0;
    if (f[size_t(smCol)] != "-") {
      auto v = base::ParseFloat(f[size_t(smCol)]);
      // Written as a negation so that NaN is rejected along with negative values.
      if (!v || !(*v >= 0)) continue;
      sm = *v;
    }
    // A process on several GPUs counts with its busiest.
    double& kept = r.use[pid];
    kept = std::max(kept, sm);
  }
  return r;
}

ProcessTable readProcesses(const std::string& procRoot) {
  ProcessTable t;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    int pid = 0;
    if (!pidOf(it->path().filename().string(), pid)) continue;
    const std::string dir = it->path().string();
    auto stat = base::fs::ReadFile(base::fs::Join(dir, "stat"));
    if (!stat) continue;  // the process ended meanwhile
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ")"
    // ends it.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string_view> rest = fields(std::string_view(*stat).substr(close + 1));
    int ppid = 0;
    // After the name come the state and the parent: "7 (a) b (c) S 1" leaves "S" and "1". pidOf()
    // would not do here, since the first process has parent 0.
    if (rest.size() < 2 || !base::ParseInt(rest[1], 32)) continue;
    ppid = int(*base::ParseInt(rest[1], 32));
    t.parent[pid] = ppid;
    if (auto comm = base::fs::ReadFile(base::fs::Join(dir, "comm"))) t.name[pid] = base::TrimSpace(*comm);
  }
  return t;
}

std::set<int> descendants(int root, const std::map<int, int>& parent) {
  std::set<int> out;
  if (root <= 0) return out;
  std::map<int, std::vector<int>> children;
  for (const auto& [pid, ppid] : parent) children[ppid].push_back(pid);
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    // A PID already collected is not expanded again, so the walk ends even if the table holds a
    // loop.
    if (!out.insert(p).second) continue;
    if (auto c = children.find(p); c != children.end()) todo.insert(todo.end(), c->second.begin(), c->second.end());
  }
  return out;
}

std::set<int> ourTree(int root, int self, const std::vector<int>& ownedRoots, const std::map<int, int>& parent) {
  std::set<int> ours = descendants(root, parent);
  for (int owned : ownedRoots) ours.merge(descendants(owned, parent));
  // This process alone: the engines it starts are the user's own work on the GPU.
  ours.insert(self);
  return ours;
}

GPUUse usageOf(const std::map<int, double>& use, const std::set<int>& ours, const std::map<int, std::string>& names,
               bool attributed) {
  GPUUse u{.Known = true, .Attributed = attributed};
  int busiest = 0;
  double most = 0;
  for (const auto& [pid, pct] : use) {
    if (ours.contains(pid)) continue;
    u.Pct += pct;
    // Strictly greater: on a tie the lowest PID stays, and a use of 0 names nobody.
    if (pct > most) {
      most = pct;
      busiest = pid;
    }
  }
  // Several GPUs can sum past 100: 70 and 50 give 100.
  u.Pct = std::min(u.Pct, 100.0);
  if (busiest != 0) {
    auto n = names.find(busiest);
    u.Who = n != names.end() && !n->second.empty() ? n->second : "pid " + std::to_string(busiest);
  }
  return u;
}

GPUUse readGPUUse(int root, const std::vector<int>& ownedRoots, const Tools& t) {
  ToolOutput o = runSMI(t, {"pmon", "-c", "1", "-s", "u"}, kPmonLimit);
  if (!o.ok()) return {};
  PmonReading r = parsePmon(o.out);
  if (!r.header) return {};
  ProcessTable procs = readProcesses(t.proc);
  return usageOf(r.use, ourTree(root, int(::getpid()), ownedRoots, procs.parent), procs.name, true);
}

}  // namespace client
