/*
 * Builds the nvidia-smi query and reads the answer back. The same field list must go to SMIArgs
 * and ParseNvidiaSMI, since the output has no header and values are matched to fields by position
 * alone. Values that cannot be read leave their fact unset, so one bad column does not cost the
 * whole GPU.
 */
#include "fit/inventory.h"

#include <charconv>
#include <cmath>

#include "fit/machine.h"
#include "fit/text.h"

namespace fit {

namespace {

// Keeps empty parts, so "a,,b" gives three and an empty input gives one; the column count in
// ParseNvidiaSMI relies on this.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A MiB count as the tool prints it, in bytes; 0 when it is not a positive decimal number.
int64_t mibBytes(std::string_view v) {
  double mib = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mib,
                                   std::chars_format::fixed | std::chars_format::scientific);
  // The end check refuses trailing text such as a unit. from_chars also accepts "inf" and "nan",
  // hence the finiteness test.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(mib) || !(mib > 0)) {
    return 0;
  }
  return truncToInt64(mib * static_cast<double>(kMiB));
}

// The major version of a driver version such as 551.86; 0 when there is none.
int64_t driverMajor(std::string_view v) {
  v = v.substr(0, v.find('.'));
  int64_t major = 0;
  // from_chars would accept a minus sign, so the first character must be a digit; the empty check
  // has to come before front().
  if (v.empty() || v.front() < '0' || v.front() > '9') return 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc() || end != v.data() + v.size() || major <= 0) return 0;
  return major;
}

}  // namespace

std::span<const SMIFields> InventoryQueries() {
  // Static, because the returned span points into this array after the call.
  static const SMIFields kQueries[] = {
      {"name", "memory.total", "compute_cap", "driver_version"},
      {"name", "memory.total", "driver_version"},
      {"name", "memory.total"},
  };
  return kQueries;
}

std::vector<std::string> SMIArgs(std::span<const std::string_view> fields) {
  std::string query = "--query-gpu=";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) query += ',';
    query += fields[i];
  }
  return {query, "--format=csv,noheader,nounits"};
}

std::vector<HWFacts> ParseNvidiaSMI(std::string_view output,
                                    std::span<const std::string_view> fields) {
  std::vector<HWFacts> gpus;
  for (std::string_view line : split(output, '\n')) {
    line = trimSpace(line);
    if (line.empty()) continue;
    std::vector<std::string_view> values = split(line, ',');
    // Also drops a line whose name contains a comma, as its columns could no longer be told apart.
    if (values.size() != fields.size()) continue;
    HWFacts f{.Vendor = "nvidia"};
    for (size_t i = 0; i < values.size(); ++i) {
      std::string_view v = trimSpace(values[i]);
      // "[N/A]", "[Not Supported]" and the like mark a missing value.
      if (!v.empty() && v.front() == '[') continue;
      std::string_view field = fields[i];
      if (field == "name") {
        f.Name = v;
      } else if (field == "compute_cap") {
        if (parseCC(v) > 0) f.CC = v;
      } else if (field == "memory.total") {
        if (int64_t b = mibBytes(v); b > 0) f.TotalB = b;
      } else if (field == "driver_version") {
        if (int64_t d = driverMajor(v); d > 0) f.Driver = d;
      }
    }
    if (!f.Name.empty()) gpus.push_back(std::move(f));
  }
  return gpus;
}

}  // namespace fit
