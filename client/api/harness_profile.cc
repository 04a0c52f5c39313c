/*
 * Reads a harness profile and its optional score from JSON, and checks the limits a signed profile
 * must keep. The ReadJSON methods test no ranges themselves, so checkSigned has to run after them.
 * It changes nothing and returns the first broken rule as an error.
 */
#include "client/api/harness_profile.h"

#include <fmt/format.h>

#include "base/strconv.h"

namespace client {

void HarnessScore::ReadJSON(const base::json::Reader& r) {
  r.get("suite", Suite);
  r.get("train", Train);
  r.get("held", Held);
  r.get("base_train", BaseTrain);
  r.get("base_held", BaseHeld);
}

void HarnessProfile::ReadJSON(const base::json::Reader& r) {
  r.get("match", Match);
  r.get("sha256", SHA256);
  r.get("temperature", Temperature);
  r.get("top_p", TopP);
  r.get("top_k", TopK);
  r.get("min_p", MinP);
  r.get("thinking", Thinking);
  r.get("system_append", SystemAppend);
  r.get("lora", LoRA);
  r.get("lora_scale", LoRAScale);
  r.get("off", Off);
  r.get("score", Score);
}

namespace {

// fmt's shortest round-trip form, which "{}" gives for a double.
std::string num(double v) { return fmt::format("{}", v); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, two bytes but
// one code point.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

base::Result<void> HarnessProfile::checkSigned() const {
  if (Match.empty() && SHA256.empty()) return base::Error("no match");
  struct range {
    const char* key;
    const std::optional<double>& v;
    double lo, hi;
  } ranges[] = {{"temperature", Temperature, 0, 1.5}, {"top_p", TopP, 0.05, 1}, {"top_k", TopK, 0, 200},
                {"min_p", MinP, 0, 1}};
  for (const range& r : ranges) {
    // An unset value passes, and both bounds are allowed: temperature 1.5 passes, 1.6 gives
    // "temperature 1.6 out of [0, 1.5]".
    if (r.v && (*r.v < r.lo || *r.v > r.hi)) {
      return base::Errorf("{} {} out of [{}, {}]", r.key, num(*r.v), num(r.lo), num(r.hi));
    }
  }
  if (!Thinking.empty() && Thinking != "off") return base::Errorf("thinking {}", base::Quote(Thinking));
  if (codePoints(SystemAppend) > 1500) return base::Error("system_append longer than 1500");
  if (!LoRA.empty()) return base::Error("lora is only for harness-local.json");
  // A profile without a score is accepted; one with a score needs all four figures within 0 to 1.
  if (Score) {
    for (double v : {Score->Train, Score->Held, Score->BaseTrain, Score->BaseHeld}) {
      if (v < 0 || v > 1) return base::Errorf("score {} out of [0, 1]", num(v));
    }
  }
  return base::Ok();
}

}  // namespace client
