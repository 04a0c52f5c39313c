/*
 * Runs nvidia-smi -L, reads its text line by line into cards with their MIG instances, and formats
 * them for a person to choose from. The listing is nested by order alone: a MIG line belongs to
 * the last card line before it. parseNvidiaL and describeGPUs need no GPU or process, so they can
 * be used on saved text.
 */
#include "garnock/node/probe/gpu_list.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/node/probe/run.h"

namespace garnock {
namespace {

const RE2& cardLine() {
  static const RE2* re = new RE2(R"(^GPU\s+(\d+):\s+(.*?)\s+\(UUID:\s+(GPU-[0-9A-Za-z-]+)\)\s*$)");
  return *re;
}

const RE2& migLine() {
  static const RE2* re = new RE2(R"(^\s+MIG\s+(\S+)\s+Device\s+(\d+):\s+\(UUID:\s+(MIG-[0-9A-Za-z-]+)\)\s*$)");
  return *re;
}

// Needs digits directly before "gb", so "1c.2g.20gb" gives 20 and not the 2 of "2g".
const RE2& profileMemory() {
  static const RE2* re = new RE2(R"((\d+)gb)");
  return *re;
}

}  // namespace

base::Result<std::vector<NvidiaGPU>> listNvidiaGPUs(const base::Context& ctx) {
  // The 20 second limit keeps a hung driver tool from blocking the caller; cancel ends the timeout
  // context as soon as the run returns.
  auto [limited, cancel] = base::WithTimeout(ctx, base::kSecond * 20);
  RunOutput r = run(limited, false, "nvidia-smi", {"-L"});
  cancel();
  if (r.err) return r.err->wrap("nvidia-smi -L");
  return parseNvidiaL(r.output);
}

std::vector<NvidiaGPU> parseNvidiaL(std::string_view text) {
  std::vector<NvidiaGPU> out;
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    re2::StringPiece piece(line.data(), line.size());
    std::string index, name, uuid, profile;
    if (RE2::FullMatch(piece, cardLine(), &index, &name, &uuid)) {
      out.push_back({.Index = base::ParseInt(index).value_or(0), .Name = name, .UUID = uuid});
    } else if (!out.empty() && RE2::FullMatch(piece, migLine(), &profile, &index, &uuid)) {
      std::string gb;
      int64_t mem = RE2::PartialMatch(profile, profileMemory(), &gb) ? base::ParseInt(gb).value_or(0) : 0;
      out.back().MIG.push_back(
          {.Profile = profile, .Index = base::ParseInt(index).value_or(0), .UUID = uuid, .MemGiB = mem});
    }
  }
  return out;
}

std::string describeGPUs(const std::vector<NvidiaGPU>& gpus) {
  if (gpus.empty()) return "no NVIDIA GPU found\n";
  std::string out;
  for (const NvidiaGPU& g : gpus) {
    // A card with MIG instances gets no -devices value of its own; each instance is offered by
    // UUID instead.
    if (g.MIG.empty()) {
      out += fmt::format("GPU {}  {}  -devices {}\n", g.Index, g.Name, g.Index);
      continue;
    }
    out += fmt::format("GPU {}  {}  (MIG on: {} instances; one agent per instance)\n", g.Index, g.Name, g.MIG.size());
    for (const MIGInstance& m : g.MIG) {
      out += fmt::format("  MIG {:<12} {:>3} GB  -devices {}\n", m.Profile, m.MemGiB, m.UUID);
    }
  }
  return out;
}

}  // namespace garnock
