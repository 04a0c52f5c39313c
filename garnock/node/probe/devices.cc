/*
 * Turns the text that an engine's device listing and benchmark print into records, judges from
 * both whether the engine used its accelerators, and prepares the environment variables that
 * narrow which GPUs are visible. The results of parseListDevices and parseBench meet in verdict,
 * which has benchUsedDevice compare their backend names. On the limiting side, applyDeviceSubset
 * changes this process's own environment, handing UUID text on to applyDeviceUUIDs, while cardEnv
 * only returns a new list of entries. cardEnv reads card numbers as positions in a visible-devices
 * list already present in its input, so an earlier limit carries through.
 */
#include "garnock/node/probe/devices.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/errno_text.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace garnock {
namespace {

// The name is matched lazily up to the closing memory bracket, so brackets inside a name survive:
// "AMD Radeon RX 7900 XTX (RADV NAVI31) (24560 MiB, 24000 MiB free)" keeps its "(RADV NAVI31)".
const RE2& deviceLine() {
  static const RE2* re = new RE2(R"(^\s+([A-Za-z_]+?)(\d+):\s+(.*?)\s+\((\d+) MiB, (\d+) MiB free\)\s*$)");
  return *re;
}

const RE2& uuidItem() {
  static const RE2* re = new RE2(R"(^(GPU|MIG)-[0-9A-Za-z-]+$)");
  return *re;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Blank items vanish: "0, 2,2,,3" gives 0, 2, 2, 3, and " , " gives an empty list, which callers
// have to reject themselves.
std::vector<std::string> items(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(text, ",")) {
    std::string_view t = base::TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

base::Result<void> setEnv(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) return base::Errorf("setenv {}: {}", name, base::ErrnoText(errno));
  return base::Ok();
}

constexpr const char* kVisible[] = {"CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES",
                                    "GGML_VK_VISIBLE_DEVICES"};

}  // namespace

// Lines up to and including the heading are skipped, and later lines that don't fit the pattern
// are passed over without ending the list. Text without the heading gives an empty result.
std::vector<Device> parseListDevices(std::string_view text) {
  std::vector<Device> out;
  bool listing = false;
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!listing) {
      listing = line.starts_with("Available devices:");
      continue;
    }
    std::string backend, index, name, total, free;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), deviceLine(), &backend, &index, &name, &total,
                        &free)) {
      continue;
    }
    Device d{.ID = backend + index, .Backend = backend, .Name = name};
    d.TotalMB = base::ParseInt(total).value_or(0);
    d.FreeMB = base::ParseInt(free).value_or(0);
    d.TotalGB = double(d.TotalMB) / 1024;
    out.push_back(std::move(d));
  }
  return out;
}

// A rate is taken from a record that exercised one phase alone: n_prompt 512 with n_gen 0 sets
// PromptTokS, n_prompt 0 with n_gen 128 sets GenerateTokS. A record with both counts sets neither.
// Backend and GPUInfo end up as the last record has them.
base::Result<BenchResult> parseBench(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return parsed.error().wrap("llama-bench json");
  const nlohmann::ordered_json& records = *parsed;
  try {
    // Thrown rather than returned so that the catch below gives it the same prefix as a field of
    // the wrong type, for which value() throws.
    if (!records.is_array()) throw nlohmann::json::type_error::create(302, "not an array of results", nullptr);
    BenchResult r;
    if (records.empty()) return base::Error("llama-bench produced no results");
    for (const auto& rec : records) {
      auto backends = rec.value("backends", std::string());
      auto gpuInfo = rec.value("gpu_info", std::string());
      int64_t nPrompt = rec.value("n_prompt", int64_t(0));
      int64_t nGen = rec.value("n_gen", int64_t(0));
      double avg = rec.value("avg_ts", 0.0);
      r.Backend = backends;
      r.GPUInfo = std::string(base::TrimSpace(gpuInfo));
      if (nPrompt > 0 && nGen == 0) r.PromptTokS = avg;
      if (nGen > 0 && nPrompt == 0) r.GenerateTokS = avg;
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("llama-bench json: {}", e.what());
  }
}

// The order of the checks picks the reason: a GPU build without devices fails as such even if the
// benchmark failed too or gave a result. A given benchmark is stored whatever the outcome, so a
// failed status still shows its figures.
BackendStatus verdict(const std::string& engine, const std::vector<Device>& devices, const BenchResult* bench,
                      const std::optional<base::Error>& benchErr, bool gpuBuild) {
  BackendStatus st{.Engine = engine, .Devices = devices};
  if (bench != nullptr) st.Bench = *bench;
  if (gpuBuild && devices.empty()) {
    st.Status = "fail";
    st.Reason = "engine enumerated no accelerator device";
  } else if (benchErr) {
    st.Status = "fail";
    st.Reason = "benchmark failed: " + benchErr->message();
  } else if (bench != nullptr) {
    if (gpuBuild && !benchUsedDevice(bench->Backend, devices)) {
      st.Status = "fail";
      st.Reason = "benchmark ran on " + base::Quote(bench->Backend) +
                  ", not on the enumerated device(s): silent fallback";
    } else {
      st.Status = "ok";
    }
  } else {
    st.Status = "fail";
    st.Reason = "no benchmark result";
  }
  return st;
}

// One match is enough: "BLAS, cuda" passes for a CUDA device, because its second item matches once
// trimmed and lowercased.
bool benchUsedDevice(std::string_view backends, const std::vector<Device>& devices) {
  for (std::string_view part : base::Split(backends, ",")) {
    std::string item = lower(base::TrimSpace(part));
    for (const Device& d : devices) {
      if (equalFold(item, d.Backend)) return true;
      // AMD's stack goes by both names, so a benchmark on "ROCm" counts as using a device listed
      // under "HIP".
      if (item == "rocm" && equalFold(d.Backend, "hip")) return true;
    }
  }
  return false;
}

base::Result<std::vector<int>> deviceList(std::string_view text) {
  std::vector<int> out;
  for (const std::string& item : items(text)) {
    auto n = base::ParseInt(item);
    // The range check comes before the narrowing to int below, so no large value can wrap into a
    // valid number.
    if (!n || *n < 0 || *n > 63) {
      return base::Errorf("-devices: {} is not a device number (use e.g. 0,1,3)", base::Quote(item));
    }
    if (std::find(out.begin(), out.end(), int(*n)) == out.end()) out.push_back(int(*n));
  }
  if (out.empty()) return base::Error("-devices: no device given");
  return out;
}

base::Result<void> applyDeviceSubset(std::string_view text) {
  // Either prefix anywhere sends the whole text down the UUID path, so "GPU-abc,3" is refused
  // there because of its "3".
  if (text.find("GPU-") != std::string_view::npos || text.find("MIG-") != std::string_view::npos) {
    return applyDeviceUUIDs(text);
  }
  auto numbers = deviceList(text);
  if (!numbers) return numbers.error();
  std::vector<std::string> parts;
  for (int n : *numbers) parts.push_back(std::to_string(n));
  const std::string value = joined(parts);
  // CUDA's default order puts the fastest card first; bus order makes the numbers agree with those
  // of nvidia-smi.
  BASE_RETURN_IF_ERROR(setEnv("CUDA_DEVICE_ORDER", "PCI_BUS_ID"));
  for (const char* name : kVisible) BASE_RETURN_IF_ERROR(setEnv(name, value));
  return base::Ok();
}

base::Result<void> applyDeviceUUIDs(std::string_view text) {
  std::vector<std::string> uuids = items(text);
  bool mig = false;
  // Every item is checked before a variable is set, so a refused list leaves the environment as it
  // was.
  for (const std::string& u : uuids) {
    if (!RE2::FullMatch(u, uuidItem())) {
      return base::Errorf("-devices: {} is not a GPU-/MIG- UUID (numbers and UUIDs cannot be mixed)", base::Quote(u));
    }
    mig = mig || u.starts_with("MIG-");
  }
  if (uuids.empty()) return base::Error("-devices: no device given");
  if (mig && uuids.size() >= 2) {
    return base::Error(
        "-devices: a MIG instance cannot be combined with other devices (CUDA uses one instance per process; run one "
        "agent per instance)");
  }
  BASE_RETURN_IF_ERROR(setEnv("CUDA_DEVICE_ORDER", "PCI_BUS_ID"));
  // Unlike the numeric path, this leaves the other names in kVisible at whatever value they had.
  return setEnv("CUDA_VISIBLE_DEVICES", joined(uuids));
}

// An empty card list means no limit, and the entries come back unchanged. Otherwise the overridden
// names are dropped from their places and appended once each at the end, and the other entries
// keep their order.
std::vector<std::string> cardEnv(const std::vector<std::string>& env, const std::vector<std::string>& cards) {
  if (cards.empty()) return env;
  std::map<std::string, std::string> vars;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    vars[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  std::vector<std::pair<std::string, std::string>> overrides = {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}};
  for (const char* name : kVisible) {
    // The untranslated cards are the fallback, used when the variable is unset or empty or when a
    // card doesn't fit its list.
    std::string value = joined(cards);
    auto it = vars.find(name);
    if (it != vars.end() && !it->second.empty()) {
      std::vector<std::string_view> visible = base::Split(it->second, ",");
      std::vector<std::string> translated;
      bool ok = true;
      for (const std::string& card : cards) {
        auto n = base::ParseInt(card);
        // One unusable card abandons the translation for this variable as a whole: cards 0 and 5
        // against "2,3" give "0,5", not a mix of translated and raw numbers.
        if (!n || *n < 0 || *n >= int64_t(visible.size())) {
          ok = false;
          break;
        }
        // Card 1 against "2, 3" picks the second item and becomes "3"; trimming removes the space
        // after the comma. Items are copied as text, so UUIDs in the list work as well.
        translated.emplace_back(base::TrimSpace(visible[size_t(*n)]));
      }
      if (ok) value = joined(translated);
    }
    overrides.emplace_back(name, value);
  }
  std::vector<std::string> out;
  for (const std::string& e : env) {
    std::string name = e.substr(0, e.find('='));
    bool overridden = false;
    for (const auto& [o, v] : overrides) overridden = overridden || o == name;
    if (!overridden) out.push_back(e);
  }
  for (const auto& [o, v] : overrides) out.push_back(o + "=" + v);
  return out;
}

}  // namespace garnock
