/*
 * Works out a GPU's vendor, compute capability and form factor from its stated facts, and turns to
 * words in its name where a fact is empty. The tables below are matched against lower-cased text,
 * either as whole tokens or as substrings, and the first match decides, so the order of the checks
 * is part of the result. ToJSON and ReadJSON share one set of keys and must change together.
 */
#include "fit/classes.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "fit/json_fields.h"
#include "fit/speed.h"
#include "fit/text.h"

namespace fit {

namespace {

// Compared with whole name tokens, not as substrings, so "a100" does not match "A1000"; this is
// also why "l40" and "l40s" each need an entry.
const std::vector<std::string_view> kDatacenterTokens = {
    "p4",   "t4",   "a2",   "l4",    "m40",   "p40",   "k80",   "l40",    "a10",
    "a30",  "a40",  "l40s", "p100",  "v100",  "h100",  "h200",  "b100",   "b200",
    "a100", "a10g", "mi210", "mi250", "gb200", "gh200", "mi300a", "mi300x", "instinct",
};
const std::vector<std::string_view> kWorkstationPieces = {
    "rtx pro", "rtx a", "quadro", "rtx 6000 ada", "rtx 5000 ada", "rtx 4000", "radeon pro",
    "firepro",
};
const std::vector<std::string_view> kMobilePieces = {"laptop", "mobile", "max-q"};

const std::vector<std::string_view> kNvidiaPieces = {"nvidia", "geforce", "rtx",
                                                     "gtx",    "quadro",  "tesla"};
const std::vector<std::string_view> kAMDPieces = {"amd", "radeon", "instinct"};
// The trailing space in "arc " keeps words such as "searchlight" from counting as Intel.
const std::vector<std::string_view> kIntelPieces = {"intel", "arc "};
// AMD processors whose graphics share system memory.
const std::vector<std::string_view> kAMDUnifiedPieces = {"8060s", "8050s", "8040s"};

bool decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars would accept a leading minus, but the digit loop has already refused it; what can
  // still fail here is a value too large for int64_t.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int64_t parseCC(std::string_view cc) {
  cc = trimSpace(cc);
  size_t dot = cc.find('.');
  if (dot == std::string_view::npos) return 0;
  int64_t major, minor;
  if (!decimal(cc.substr(0, dot), major) || !decimal(cc.substr(dot + 1), minor)) return 0;
  if (major <= 0) return 0;
  int64_t num;
  // The minor part is added as a number, not as a digit: "8.10" gives 8 × 10 + 10 = 90, the same
  // as "9.0". Overflow gives 0, like unreadable text.
  if (__builtin_mul_overflow(major, 10, &num) || __builtin_add_overflow(num, minor, &num)) {
    return 0;
  }
  return num;
}

int64_t HWFacts::CCNum() const {
  if (int64_t cc = parseCC(CC); cc != 0) return cc;
  if (Vendor.empty() || Vendor == "nvidia") return ccFromName(Name);
  return 0;
}

// Earlier checks win: a MIG slice of an H100 is "mig" although its name holds a datacenter token,
// and a laptop card whose name contains "rtx a" is "workstation", not "mobile".
std::string HWFacts::FormOf() const {
  if (!Form.empty()) return Form;
  if (MIG) return "mig";
  if (Vendor == "cpu") return "cpu";
  std::string lower = lowerASCII(Name);
  for (std::string_view token : nameTokens(lower)) {
    for (std::string_view dc : kDatacenterTokens) {
      if (token == dc) return "datacenter";
    }
  }
  if (containsAny(lower, kWorkstationPieces)) return "workstation";
  if (containsAny(lower, kMobilePieces)) return "mobile";
  return "consumer";
}

std::string vendorOfName(std::string_view lowerName) {
  if (containsAny(lowerName, kNvidiaPieces)) return "nvidia";
  if (containsAny(lowerName, kAMDPieces)) return "amd";
  if (containsAny(lowerName, kIntelPieces)) return "intel";
  if (lowerName.find("apple") != std::string_view::npos) return "apple";
  return "other";
}

HWFacts normalized(HWFacts f) {
  std::string lower = lowerASCII(f.Name);
  // The vendor must be filled in first, because both unified checks read it. They can set the flag
  // but not clear it, so a true value passed in stays true.
  if (f.Vendor.empty()) f.Vendor = vendorOfName(lower);
  if (f.Vendor == "apple") f.Unified = true;
  if (f.Vendor == "amd" && containsAny(lower, kAMDUnifiedPieces)) f.Unified = true;
  return f;
}

nlohmann::ordered_json ToJSON(const HWFacts& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("vendor", f.Vendor);
  text("name", f.Name);
  text("cc", f.CC);
  text("gfx", f.GFX);
  number("driver", f.Driver);
  flag("unified", f.Unified);
  flag("mig", f.MIG);
  text("form", f.Form);
  number("total_b", f.TotalB);
  return j;
}

nlohmann::ordered_json HWFacts::ToJSON() const { return fit::ToJSON(*this); }

void HWFacts::ReadJSON(const base::json::Reader& r) {
  r.get("vendor", Vendor);
  r.get("name", Name);
  r.get("cc", CC);
  r.get("gfx", GFX);
  r.get("driver", Driver);
  r.get("unified", Unified);
  r.get("mig", MIG);
  r.get("form", Form);
  r.get("total_b", TotalB);
}

}  // namespace fit
