/*
 * Reduces a list of nodes to counts per trust class and writes each result as one JSON line. A
 * round fetches a view, sums it, serializes the sample, appends or prints it, then sleeps. A
 * failed fetch takes the same writing path as a good one, while a failed append ends the loop. No
 * sample is carried into the next round, and the target file is worked out afresh from each
 * sample's time.
 */
#include "garnock/cmd/presence_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

namespace garnock {
namespace {

constexpr int64_t kDaySeconds = 86400;

// Several nodes can report the same machine. Pinned nodes hold separate devices, so theirs are
// added up; unpinned ones may list the same devices, so just the largest count is kept. The larger
// of the two stands: pinned 1 + 1 gives 2, an unpinned 4 beside a pinned 1 gives 4.
struct mach {
  int64_t pinned = 0;
  int64_t most = 0;
  std::string vendor;
  bool unified = false;
};

struct classWork {
  std::set<std::string> owners, owners24;
  std::map<std::string, mach> machines;
};

std::string monthOf(base::Time t) {
  const base::Time::Civil c = t.UTC();
  return fmt::format("{:04}-{:02}", c.year, c.month);
}

}  // namespace

PresenceSample summarizePresence(base::Time at, const std::vector<PresenceRow>& rows, base::Duration window) {
  PresenceSample s;
  s.At = at;
  const int64_t w = window.nanoseconds() / base::kSecond.nanoseconds();
  s.WindowS = w;
  std::map<std::string, classWork> work;
  for (const PresenceRow& row : rows) {
    const std::string cls = row.Trust.empty() ? "unknown" : row.Trust;
    // Creates the class entry even if the row is skipped below, so a class of stale nodes shows up
    // with zero counts.
    PresenceClass& counts = s.Classes[cls];
    classWork& cw = work[cls];
    // Must come before the window and held checks: owners of quarantined or recently silent nodes
    // still count for the day. A negative SeenS means no contact and is left out.
    if (row.SeenS >= 0 && row.SeenS <= kDaySeconds && !row.Owner.empty()) cw.owners24.insert(row.Owner);
    if (row.SeenS < 0 || row.SeenS > w) continue;
    if (row.Quarantined || row.Revoked) {
      counts.Held++;
      continue;
    }
    counts.Nodes++;
    if (!row.Owner.empty()) cw.owners.insert(row.Owner);
    mach& m = cw.machines[row.Machine];
    if (row.Pinned) m.pinned += row.GPUs;
    m.most = std::max(m.most, row.GPUs);
    // The first vendor named in row order stands for the whole machine.
    if (m.vendor.empty()) m.vendor = row.Vendor;
    m.unified = m.unified || row.Unified;
  }
  for (auto& [cls, counts] : s.Classes) {
    const classWork& cw = work[cls];
    counts.Owners = int64_t(cw.owners.size());
    counts.Owners24 = int64_t(cw.owners24.size());
    counts.Machines = int64_t(cw.machines.size());
    for (const auto& [id, m] : cw.machines) {
      const int64_t g = std::max(m.pinned, m.most);
      // Unified memory, Apple and CPU machines are one unit however many devices they list.
      counts.HWNodes += m.unified || m.vendor == "apple" || m.vendor == "cpu" || g == 0 ? 1 : g;
      counts.GPUs += g;
      if (g > 0) counts.ByVendor[m.vendor] += g;
      if (m.unified) counts.Unified++;
    }
  }
  return s;
}

base::Result<void> appendLine(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string buf(line);
  buf.push_back('\n');
  // One write per line, so samplers sharing a file never interleave inside a line.
  const ssize_t n = ::write(fd, buf.data(), buf.size());
  // Saved at once, because close may overwrite errno before the message is built.
  const int writeErr = errno;
  const int closed = ::close(fd);
  const int closeErr = errno;
  if (n < 0) return base::Error(fmt::format("write {}: {}", path, std::strerror(writeErr)));
  if (size_t(n) != buf.size()) return base::Error(fmt::format("write {}: short write", path));
  if (closed != 0) return base::Error(fmt::format("close {}: {}", path, std::strerror(closeErr)));
  return base::Ok();
}

base::Result<void> presenceLog(const base::Context& ctx, const presenceFetch& fetch, const std::string& folder,
                               base::Duration every, base::Duration window, const base::Clock& clock) {
  for (;;) {
    PresenceView view;
    PresenceSample sample;
    if (auto got = fetch(ctx, view); !got) {
      sample.At = clock.Now();
      // Set by hand, since summarizePresence, which otherwise fills it, is skipped on this branch.
      sample.WindowS = window.nanoseconds() / base::kSecond.nanoseconds();
      sample.Error = got.error().message();
      base::log::Warn("presence", {{"err", got.error()}});
    } else {
      sample = summarizePresence(view.At, view.Nodes, window);
    }
    const std::string line = base::json::Canonical(sample.ToJSON());
    if (!folder.empty()) {
      const std::string path = base::fs::Join(folder, "presence-" + monthOf(sample.At) + ".jsonl");
      if (auto ok = appendLine(path, line); !ok) return ok;
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    // A zero or negative interval means one sample, and success even if its fetch failed: the
    // error is in the line.
    if (every <= base::Duration()) return base::Ok();
    if (clock.Sleep(ctx, every)) return base::Ok();
  }
}

}  // namespace garnock
