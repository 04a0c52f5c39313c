// `garnock simulate`: makes a synthetic request trace, or replays a trace under several
// scaling policies and prints one table per model (or JSON). Offline: no controller, no
// certificate, no network.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/fs.h"
#include "base/json.h"
#include "garnock/cmd/role_commands.h"
#include "garnock/sched/simulate.h"

namespace garnock {
namespace {

// Reads errno at the moment of the call, so call it right after the failed operation, before
// anything else can overwrite the value.
base::Error sysError(const std::string& what) { return base::Error(what + ": " + std::strerror(errno)); }

// Writes one canonical JSON object per line and replaces what the file held. O_TRUNC empties the
// file at open, so a write that fails midway leaves a shortened trace behind, not the earlier one.
base::Result<void> writeTrace(const std::string& path, const std::vector<TraceLine>& lines) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sysError("open " + path);
  std::string buf;
  // Writes out the whole buffer: it resumes at off after a short write and repeats a call that a
  // signal interrupted. An empty buffer skips the loop and succeeds, so the last flush needs no
  // check for an empty trace.
  auto flush = [&]() -> bool {
    for (size_t off = 0; off < buf.size();) {
      const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      off += size_t(n);
    }
    buf.clear();
    return true;
  };
  for (const TraceLine& l : lines) {
    buf += base::json::Canonical(l.ToJSON());
    buf += '\n';
    // Lines are appended whole before the size is tested, so the buffer passes 4096 bytes by less
    // than one line.
    if (buf.size() >= 4096 && !flush()) {
      // The error is built before close, because close may change errno and hide the reason for
      // the failed write.
      auto err = sysError("write " + path);
      ::close(fd);
      return err;
    }
  }
  if (!flush()) {
    auto err = sysError("write " + path);
    ::close(fd);
    return err;
  }
  // Some file systems report a failed write only at close, so the trace counts as written only
  // when this succeeds too.
  if (::close(fd) != 0) return sysError("close " + path);
  return {};
}

// Fractions of a second are dropped, so 1.5 seconds prints as 1s and half a second as 0s.
std::string hms(base::Duration d) {
  // Whole seconds as hours, minutes and seconds: 23h59m0s, 1m0s, 30s.
  int64_t s = d.nanoseconds() / 1'000'000'000;
  const int64_t h = s / 3600, m = s / 60 % 60;
  // Reduced last, since h and m come from the full count: 3725 gives h = 1, m = 62 % 60 = 2 and
  // then s = 5, printed as 1h2m5s.
  s %= 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace

// Runs one of two modes: with -gen it writes a trace and returns, otherwise it replays one. The
// replay's tables are gathered in a string and written to out at the end, after the last point
// where an error can be returned.
base::Result<void> simulateCmd(const std::vector<std::string>& args, std::FILE* out) {
  base::flag::FlagSet fs("simulate", base::flag::ErrorPolicy::kContinueOnError);
  std::ostringstream usage;
  // The flag set writes to a C++ stream while the caller gave a FILE, so its messages are
  // collected here and copied to out after parsing, before a parse error is returned.
  fs.SetOutput(usage);
  // These are references into the flag set: they hold the defaults until Parse has run, and fs
  // must live as long as they are used.
  auto& trace = fs.String("trace", "", "the request trace to replay (the gateway's -trace file)");
  auto& model = fs.String("model", "", "replay only this model (default: every model in the trace)");
  auto& policies = fs.String("policies", "",
                             "JSON file with the policies to compare (default: fixed-floor, fixed-max, default, eager, "
                             "lazy); see the README");
  auto& floor = fs.Int64("floor", 1, "replicas the built-in policies never go below");
  auto& max = fs.Int64("max", 3, "replicas the built-in policies may go up to");
  // The defaults shown in the flag help and the configuration used for the replay both start from
  // this one value, so they can't drift apart.
  const SimConfig def = DefaultSimConfig();
  auto& slots = fs.Int64("slots", def.Slots, "requests one replica runs at once");
  auto& start = fs.Duration("start", def.Start, "how long a new replica takes to start serving");
  auto& patience = fs.Duration("patience", def.Patience, "how long a request waits for a slot before it is turned away");
  auto& slow = fs.Duration("slow", def.Slow, "a wait longer than this counts as slow");
  auto& nodes = fs.Int64("nodes", def.Nodes, "the most replicas that can run (machines able to host the model)");
  auto& events = fs.Bool("events", false, "also list each policy's scaling decisions");
  auto& asJSON = fs.Bool("json", false, "print the results as JSON");
  auto& gen = fs.String("gen", "", "make a synthetic trace instead: steady, diurnal or bursty (written to -o)");
  auto& outPath = fs.String("o", "", "with -gen: the file to write");
  auto& hours = fs.Float64("hours", 24, "with -gen: length of the trace");
  auto& peak = fs.Float64("peak-rps", 0.5, "with -gen: requests per second at the busiest");
  auto& median = fs.Float64("median-secs", 8, "with -gen: median time a request runs");
  auto& seed = fs.Int64("seed", 1, "with -gen: random seed (the same seed makes the same trace)");
  auto& day = fs.String("day", "2026-01-05", "with -gen: the date (UTC), which decides where warm windows fall");
  auto parsed = fs.Parse(args);
  if (!usage.str().empty()) std::fputs(usage.str().c_str(), out);
  if (!parsed) return parsed.error();

  // Generation returns before the replay checks below, so -trace, -policies and the replica limits
  // have no effect together with -gen.
  if (!gen.empty()) {
    if (outPath.empty()) return base::Error("-gen needs -o <file>");
    auto d = base::ParseRFC3339(day + "T00:00:00Z");
    // The length test holds the flag to the ten characters of a plain date, whatever else the
    // parser might accept once the time is appended. The trace then starts at midnight UTC of that
    // day.
    if (day.size() != 10 || !d) {
      return base::Error("-day: \"" + day + "\" is not a date YYYY-MM-DD");
    }
    auto lines = GenTrace(gen, *d, uint64_t(seed), hours, peak, median);
    if (!lines) return lines.error();
    if (auto ok = writeTrace(outPath, *lines); !ok) return ok.error();
    std::fprintf(out, "%zu requests over %.0f hours written to %s\n", lines->size(), hours, outPath.c_str());
    return {};
  }

  if (trace.empty()) return base::Error("need -trace <file> (or -gen to make one)");
  // Equal -floor and -max are allowed, and so is a floor of 0. The check also applies with
  // -policies, although floor and max are then not used.
  if (slots < 1 || nodes < 1 || floor < 0 || floor > max) {
    return base::Error("need -slots >= 1, -nodes >= 1, 0 <= -floor <= -max");
  }
  std::ifstream in(trace, std::ios::binary);
  if (!in) return sysError("open " + trace);
  auto reqs = ReadTrace(in);
  in.close();
  if (!reqs) return reqs.error();

  std::vector<SimPolicy> list;
  // A policy file replaces the built-in policies; the two lists are never mixed.
  if (!policies.empty()) {
    auto text = base::fs::ReadFile(policies);
    if (!text) return text.error();
    // Strict: a misspelt key ("hihg") would otherwise leave its default in place without a
    // word, and the comparison would be of a policy nobody wrote.
    std::vector<policySpec> specs;
    if (auto ok = base::json::DecodeStrict(*text, specs); !ok) return ok.error().wrap(policies);
    for (const policySpec& s : specs) {
      auto p = s.policy();
      if (!p) return p.error();
      list.push_back(std::move(*p));
    }
    // A maximum of 0 is reported but still simulated. The warning goes to stderr so that it
    // doesn't end up inside JSON written to out.
    for (const SimPolicy& p : list) {
      if (p.Max == 0) {
        std::fprintf(stderr,
                     "simulate: warning: policy \"%s\" has max 0 (\"max\" left out?), so it never runs a replica "
                     "and turns every request away\n",
                     p.Name.c_str());
      }
    }
  } else {
    list = BuiltinPolicies(floor, max);
  }

  std::vector<std::string> models;
  // The model name must match in full; an empty -model takes every model.
  for (const auto& [name, r] : *reqs) {
    if (model.empty() || name == model) models.push_back(name);
  }
  if (models.empty()) return base::Error("the trace has no requests for model \"" + model + "\"");

  // Starts from the defaults so that a setting without a flag keeps its default value.
  SimConfig cfg = def;
  cfg.Slots = slots;
  cfg.Start = start;
  cfg.Patience = patience;
  cfg.Slow = slow;
  cfg.Nodes = nodes;

  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  std::string text;
  for (const std::string& name : models) {
    const std::vector<SimRequest>& rs = reqs->at(name);
    std::vector<SimResult> results;
    // Every policy replays the same requests under the same configuration, so the differences
    // between the rows come from the policy alone.
    for (const SimPolicy& p : list) results.push_back(Simulate(rs, p, cfg));
    if (asJSON) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const SimResult& r : results) arr.push_back(r.ToJSON());
      all[name] = arr;
      // With -json the table and the event list below are skipped; what is shown of a result is
      // then up to its ToJSON.
      continue;
    }
    // Adding 30 seconds before cutting to whole minutes rounds to the nearest minute: 23h59m40s
    // becomes 24h0m10s and then 24h0m0s. It needs at least one request, and the requests in time
    // order. A single request gives a span of 0s.
    const base::Duration span = (rs.back().At - rs.front().At + base::kSecond * 30).Truncate(base::kMinute);
    const auto c = rs.front().At.UTC();
    text += fmt::format("{}: {} requests over {} from {:04d}-{:02d}-{:02d} {:02d}:{:02d}; {} slots per replica, up to {} "
                        "replicas, a new one takes {}\n",
                        name, rs.size(), hms(span), c.year, c.month, c.day, c.hour, c.minute, slots, nodes, hms(start));
    // The widths here must stay equal to those of the rows below. The util column is 6 wide here
    // and 5 plus the percent sign there.
    text += fmt::format("  {:<14} {:>9} {:>8} {:>8} {:>8} {:>6} {:>9} {:>9} {:>6} {:>8}\n", "policy", "rejected",
                        "wait p50", "wait p95", "wait p99", "slow", "replica-h", "extra-h", "util", "changes");
    for (const SimResult& r : results) {
      text += fmt::format("  {:<14} {:>9} {:>8} {:>8} {:>8} {:>6} {:>9.1f} {:>9.1f} {:>5.0f}% {:>8}\n", r.Name,
                          r.Rejected, fmtSecs(r.WaitP50), fmtSecs(r.WaitP95), fmtSecs(r.WaitP99), r.Slow,
                          r.ReplicaHours, r.ExtraHours, r.Utilization * 100, r.Changes);
    }
    if (events) {
      for (const SimResult& r : results) {
        text += fmt::format("  {}:\n", r.Name);
        for (const std::string& e : r.Events) text += fmt::format("    {}\n", e);
      }
    }
  }
  // Under -json no table text was collected, so this assignment loses nothing; the models become
  // the keys of one object.
  if (asJSON) text = base::json::Canonical(all) + "\n";
  std::fputs(text.c_str(), out);
  return {};
}

}  // namespace garnock
