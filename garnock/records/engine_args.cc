/*
 * Validates engine arguments against a fixed table that maps each accepted spelling to a number
 * range or a word list. The table is built once, on first use, and is read-only afterwards.
 * checkEngineArgs walks the arguments in pairs, looks up the first of each pair and tests the
 * second against the rule found, stopping at the first problem. Anything absent from the table is
 * refused.
 */
#include "garnock/records/engine_args.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/strconv.h"

namespace garnock {
namespace {

// Every spelling gets its own copy of the rule. A rule with an empty oneOf is read as a number
// range, so a word rule must list at least one word.
std::map<std::string, engineArgSpec> buildLimits() {
  std::map<std::string, engineArgSpec> t;
  auto number = [&](std::initializer_list<const char*> names, int64_t min, int64_t max) {
    for (const char* n : names) t[n] = engineArgSpec{.min = min, .max = max};
  };
  auto words = [&](std::initializer_list<const char*> names, std::vector<std::string> oneOf, bool list) {
    for (const char* n : names) t[n] = engineArgSpec{.oneOf = oneOf, .list = list};
  };
  number({"-b", "--batch-size"}, 32, 65536);
  number({"-ub", "--ubatch-size"}, 32, 16384);
  number({"-cram", "--cache-ram"}, -1, 262144);
  number({"-ctxcp", "--ctx-checkpoints"}, 0, 256);
  number({"--spec-draft-n-max"}, 1, 64);
  number({"--spec-draft-n-min"}, 0, 64);
  number({"--spec-ngram-mod-n-min"}, 1, 256);
  number({"--spec-ngram-mod-n-max"}, 1, 256);
  number({"--spec-ngram-mod-n-match"}, 1, 256);
  number({"--n-cpu-moe", "-ncmoe"}, 0, 999);
  number({"-t", "--threads"}, 1, 1024);
  number({"--reasoning-budget"}, -1, 131072);
  words({"-fa", "--flash-attn"}, {"on", "off", "auto"}, false);
  words({"-ctk", "--cache-type-k", "-ctv", "--cache-type-v"},
        {"f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "iq4_nl", "q5_0", "q5_1"}, false);
  words({"--spec-type"},
        {"none", "draft-simple", "draft-eagle3", "draft-mtp", "draft-dflash", "draft-dspark", "ngram-simple",
         "ngram-map-k", "ngram-map-k4v", "ngram-mod", "ngram-cache"},
        true);
  return t;
}

// A decimal whole number with an optional sign that fits 64 bits.
bool wholeNumber(const std::string& s, int64_t& out) {
  std::string_view v = s;
  // std::from_chars does not accept a leading plus, so one is removed here; a second one is
  // refused on the next line.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v[0] == '+') return false;
  if (v[0] == '-' && (v.size() == 1 || v[1] == '+' || v[1] == '-')) return false;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Parsing stops at the first character that is not a digit, so the end must be compared too:
  // "5x" yields 5 but leaves the x. A number too large for 64 bits sets ec.
  return ec == std::errc() && ptr == v.data() + v.size();
}

bool contains(const std::vector<std::string>& words, std::string_view w) {
  for (const auto& x : words) {
    if (x == w) return true;
  }
  return false;
}

}  // namespace

const std::map<std::string, engineArgSpec>& engineArgLimits() {
  static const std::map<std::string, engineArgSpec> limits = buildLimits();
  return limits;
}

base::Result<void> checkEngineArgs(const std::vector<std::string>& args) {
  if (args.empty()) return base::Ok();
  // An odd count is reported against the last element, even when the missing value belongs earlier
  // in the list.
  if (args.size() % 2 != 0) {
    return base::Errorf("engine_args are pairs of an argument and its value; {} has no value",
                        base::Quote(args.back()));
  }
  const auto& limits = engineArgLimits();
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& arg = args[i];
    const std::string& value = args[i + 1];
    auto it = limits.find(arg);
    if (it == limits.end()) {
      return base::Errorf("engine_args: {} is not an argument that may be set here", base::Quote(arg));
    }
    const engineArgSpec& spec = it->second;
    int64_t n = 0;
    // Parsed before the kind of rule is known, because the next test needs it to tell -1 from an
    // argument name. After a failure n may hold a partial number, so it counts only together with
    // isNumber.
    bool isNumber = wholeNumber(value, n);
    // A negative number is a value; any other text that starts with "-" is an argument where
    // a value belongs.
    if (!value.empty() && value[0] == '-' && (!spec.oneOf.empty() || !isNumber)) {
      return base::Errorf("engine_args: {} needs a value, got {}", arg, base::Quote(value));
    }
    // Compares the exact text, so "-t" twice is refused but "-t" with "--threads" passes.
    if (!seen.insert(arg).second) return base::Errorf("engine_args: {} is given twice", arg);
    if (!spec.oneOf.empty()) {
      const std::string words = fmt::format("{}", fmt::join(spec.oneOf, ", "));
      if (spec.list) {
        size_t start = 0;
        // Runs once more after the last comma, so an empty item is checked as well:
        // "draft-simple," yields "draft-simple" and then "", which is refused.
        for (;;) {
          size_t comma = value.find(',', start);
          std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (!contains(spec.oneOf, item)) {
            return base::Errorf("engine_args: {}: {} is not one of {}", arg, base::Quote(item), words);
          }
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      } else if (!contains(spec.oneOf, value)) {
        return base::Errorf("engine_args: {}: {} is not one of {}", arg, base::Quote(value), words);
      }
      // Word rules leave min and max at 0, so they must not reach the range test below.
      continue;
    }
    if (!isNumber || n < spec.min || n > spec.max) {
      return base::Errorf("engine_args: {}: {} is not a whole number from {} to {}", arg, base::Quote(value),
                          spec.min, spec.max);
    }
  }
  return base::Ok();
}

}  // namespace garnock
