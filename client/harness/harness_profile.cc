/*
 * Reads harness profiles from JSON, chooses one for a model and applies it to a chat request or to
 * the LoRA start arguments. Parsing goes through readProfile, which turns one JSON object into a
 * profile or an error; pickProfile then searches the local, registry and built-in lists through
 * pickIn. applyProfile edits a parsed copy of the request and falls back to the original text
 * whenever nothing changed or encoding fails. The shared state is registryProfiles, which may be
 * unset, and the built-in table, which is built once.
 */
#include "client/harness/harness_profile.h"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace client {
namespace {

using ojson = nlohmann::ordered_json;

bool equalFoldASCII(const std::string& a, const std::string& b) { return lowerASCII(a) == lowerASCII(b); }

// Members in order of their names at every level and every number a double, the form a
// generic decode and encode gives.
ojson generic(const ojson& v) {
  // ordered_json keeps members in the order they are inserted, so inserting sorted keys gives
  // sorted output: {"b":1,"a":2} comes out with "a" first.
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    ojson out = ojson::object();
    for (const auto& k : keys) out[k] = generic(v.at(k));
    return out;
  }
  if (v.is_array()) {
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(generic(e));
    return out;
  }
  // Integers beyond 2^53 can lose their last digits here.
  if (v.is_number()) return v.get<double>();
  return v;
}

// Reads members into fields that already hold their defaults. An absent or null member leaves the
// field as it was; a wrong type clears ok, which is never set again, so the caller can read a
// whole run of members and check once at the end.
struct profileReader {
  bool ok = true;
  template <typename T>
  void get(const ojson& o, const char* key, T& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    try {
      // A fractional number read into an int64_t field is cut, not refused: 2.7 becomes 2.
      out = it->get<T>();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  template <typename T>
  void get(const ojson& o, const char* key, std::optional<T>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_number()) {
      ok = false;
      return;
    }
    out = it->get<double>();
  }
};

base::Result<HarnessProfile> readProfile(const ojson& o) {
  if (!o.is_object()) return base::Error("a profile is not an object");
  HarnessProfile p;
  profileReader r;
  r.get(o, "match", p.Match);
  r.get(o, "sha256", p.SHA256);
  r.get(o, "temperature", p.Temperature);
  r.get(o, "top_p", p.TopP);
  r.get(o, "top_k", p.TopK);
  r.get(o, "min_p", p.MinP);
  r.get(o, "thinking", p.Thinking);
  r.get(o, "system_append", p.SystemAppend);
  r.get(o, "lora", p.LoRA);
  r.get(o, "lora_scale", p.LoRAScale);
  r.get(o, "off", p.Off);
  if (auto n = o.find("notes"); n != o.end() && !n->is_null()) {
    if (!n->is_object()) return base::Error("notes is not an object");
    r.get(*n, "loop", p.Notes.Loop);
    r.get(*n, "edit_bytes", p.Notes.EditBytes);
    r.get(*n, "same_file", p.Notes.SameFile);
    r.get(*n, "off", p.Notes.Off);
    r.get(*n, "no_run_note", p.Notes.NoRunNote);
  }
  // Score stays unset unless the member is present; once it is, members missing inside it stay 0
  // or empty.
  if (auto s = o.find("score"); s != o.end() && !s->is_null()) {
    if (!s->is_object()) return base::Error("score is not an object");
    HarnessScore sc;
    r.get(*s, "suite", sc.Suite);
    r.get(*s, "train", sc.Train);
    r.get(*s, "held", sc.Held);
    r.get(*s, "base_train", sc.BaseTrain);
    r.get(*s, "base_held", sc.BaseHeld);
    p.Score = sc;
  }
  // The one check for the reads above, nested notes and score included, so p must not be returned
  // before it.
  if (!r.ok) return base::Error("a profile member has the wrong type");
  return p;
}

int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  while (!s.empty()) {
    // Stepping at least one byte guarantees that the loop ends. A three-byte Chinese character
    // counts as one.
    s.remove_prefix(size_t(std::max(1, base::DecodeRune(s).size)));
    ++n;
  }
  return n;
}

// The name pass and digest pass of one list; null when nothing fits.
const HarnessProfile* pickIn(const std::vector<HarnessProfile>& list, const LocalModel& model) {
  // A model without a digest skips this pass; otherwise an empty string in a profile's digests
  // would match it.
  if (!model.SHA256.empty()) {
    for (const auto& p : list) {
      for (const auto& d : p.SHA256) {
        if (equalFoldASCII(d, model.SHA256)) return &p;
      }
    }
  }
  const std::string name = lowerASCII(model.Name);
  const HarnessProfile* best = nullptr;
  size_t bestLen = 0;
  for (const auto& p : list) {
    for (const auto& m : p.Match) {
      // The longest fragment wins, and on equal length the earlier one: for "qwen3-coder-30b",
      // "qwen3-coder" (11 bytes) beats "qwen3" (5) wherever it stands in the list. An empty
      // fragment is skipped because it would be found in any name.
      if (m.empty() || m.size() <= bestLen) continue;
      if (name.find(lowerASCII(m)) == std::string::npos) continue;
      best = &p;
      bestLen = m.size();
    }
  }
  return best;
}

}  // namespace

std::function<std::vector<HarnessProfile>()> registryProfiles;

void to_json(ojson& j, const HarnessProfile& p) {
  j = ojson::object();
  if (!p.Match.empty()) j["match"] = p.Match;
  if (!p.SHA256.empty()) j["sha256"] = p.SHA256;
  // Tests presence, not value, so a temperature of 0 is written and read back as 0.
  if (p.Temperature) j["temperature"] = *p.Temperature;
  if (p.TopP) j["top_p"] = *p.TopP;
  if (p.TopK) j["top_k"] = *p.TopK;
  if (p.MinP) j["min_p"] = *p.MinP;
  if (!p.Thinking.empty()) j["thinking"] = p.Thinking;
  if (!p.SystemAppend.empty()) j["system_append"] = p.SystemAppend;
  ojson notes = ojson::object();
  if (p.Notes.Loop != 0) notes["loop"] = p.Notes.Loop;
  if (p.Notes.EditBytes != 0) notes["edit_bytes"] = p.Notes.EditBytes;
  if (p.Notes.SameFile != 0) notes["same_file"] = p.Notes.SameFile;
  if (p.Notes.Off) notes["off"] = true;
  if (p.Notes.NoRunNote) notes["no_run_note"] = true;
  // Written even when empty, unlike the other members.
  j["notes"] = notes;
  if (!p.LoRA.empty()) j["lora"] = p.LoRA;
  if (p.LoRAScale != 0) j["lora_scale"] = p.LoRAScale;
  if (p.Off) j["off"] = true;
  if (p.Score) {
    j["score"] = {{"suite", p.Score->Suite}, {"train", p.Score->Train}, {"held", p.Score->Held},
                  {"base_train", p.Score->BaseTrain}, {"base_held", p.Score->BaseHeld}};
  }
}

base::Result<std::vector<HarnessProfile>> parseProfiles(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return doc.error();
  if (!doc->is_array()) return base::Error("not a list of profiles");
  std::vector<HarnessProfile> out;
  for (const auto& e : *doc) {
    auto p = readProfile(e);
    // One bad entry refuses the whole list, so a single mistake in harness-local.json leaves the
    // user with no local profiles.
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

base::Result<HarnessProfile> profileFromJSON(const ojson& entry) { return readProfile(entry); }

std::vector<HarnessProfile> localProfiles(const std::string& dataDir) {
  auto text = base::fs::ReadFile(base::fs::Join(dataDir, "harness-local.json"));
  if (!text) return {};
  auto list = parseProfiles(*text);
  return list ? *list : std::vector<HarnessProfile>{};
}

const std::vector<HarnessProfile>& builtinProfiles() {
  // Built on first use and never freed, so references to it stay valid even while the program
  // shuts down.
  static const auto* table = new std::vector<HarnessProfile>{
      {.Match = {"qwen3"}, .Temperature = 0.6, .TopP = 0.95, .TopK = 20, .MinP = 0},
      {.Match = {"deepseek"}, .Temperature = 0.6, .TopP = 0.95},
      {.Match = {"glm-4", "glm4", "glm-5"}, .Temperature = 0.6, .TopP = 0.95},
      {.Match = {"gpt-oss"}, .Temperature = 1, .TopP = 1},
  };
  return *table;
}

base::Result<void> checkSigned(const HarnessProfile& p) {
  if (p.Match.empty() && p.SHA256.empty()) return base::Error("no match");
  struct range {
    const char* key;
    const std::optional<double>& v;
    double lo, hi;
  } ranges[] = {{"temperature", p.Temperature, 0, 1.5}, {"top_p", p.TopP, 0.05, 1},
                {"top_k", p.TopK, 0, 200}, {"min_p", p.MinP, 0, 1}};
  for (const auto& r : ranges) {
    // Written as a negated "inside" test so that NaN, for which every comparison is false, is
    // refused too. Both ends are allowed: top_p 0.05 passes and 0.04 does not.
    if (r.v && !(*r.v >= r.lo && *r.v <= r.hi)) {
      return base::Errorf("{} {} out of [{}, {}]", r.key, base::FormatFloat(*r.v), base::FormatFloat(r.lo),
                          base::FormatFloat(r.hi));
    }
  }
  if (!p.Thinking.empty() && p.Thinking != "off") return base::Errorf("thinking {}", base::Quote(p.Thinking));
  // Counts code points rather than bytes, so 1500 Chinese characters still pass.
  if (codePoints(p.SystemAppend) > 1500) return base::Error("system_append longer than 1500");
  if (!p.LoRA.empty()) return base::Error("lora is only for harness-local.json");
  if (p.Score) {
    for (double v : {p.Score->Train, p.Score->Held, p.Score->BaseTrain, p.Score->BaseHeld}) {
      if (!(v >= 0 && v <= 1)) return base::Errorf("score {} out of [0, 1]", base::FormatFloat(v));
    }
  }
  return {};
}

HarnessProfile pickProfile(const std::vector<HarnessProfile>& local, const LocalModel& model) {
  if (const auto* p = pickIn(local, model)) return *p;
  if (registryProfiles) {
    // Held in a local because pickIn returns a pointer into it; the profile is copied out before
    // the list goes away.
    const auto registry = registryProfiles();
    if (const auto* p = pickIn(registry, model)) return *p;
  }
  if (const auto* p = pickIn(builtinProfiles(), model)) return *p;
  return {};
}

bool hasTools(const ojson& body) {
  auto it = body.find("tools");
  // "[]" and "{}" are 2 bytes long, so an empty tools member counts as none.
  return it != body.end() && base::json::Canonical(*it).size() >= 3;
}

std::optional<std::string> encodeHarnessBody(const ojson& body) {
  try {
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    ojson out = ojson::object();
    // Just "messages" is rebuilt at every depth; the other members are passed on as they are, and
    // this step sorts only their top-level names.
    for (const auto& k : keys) out[k] = k == "messages" ? generic(body.at(k)) : body.at(k);
    return base::json::Canonical(out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string applyProfile(const std::string& body, const HarnessProfile& p) {
  if (p.Off) return body;
  // Edits are made on this parsed copy; body stays untouched so that it can be returned byte for
  // byte.
  ojson b = base::json::ParseLooseOrdered(body);
  if (!b.is_object() || !hasTools(b)) return body;
  bool changed = false;
  const std::pair<const char*, const std::optional<double>&> sampling[] = {
      {"temperature", p.Temperature}, {"top_p", p.TopP}, {"top_k", p.TopK}, {"min_p", p.MinP}};
  for (const auto& [key, v] : sampling) {
    // A value the request already carries wins over the profile's.
    if (v && !b.contains(key)) {
      b[key] = *v;
      changed = true;
    }
  }
  if (p.Thinking == "off" && !b.contains("chat_template_kwargs")) {
    b["chat_template_kwargs"] = {{"enable_thinking", false}};
    changed = true;
  }
  if (!p.SystemAppend.empty()) {
    auto m = b.find("messages");
    // If even one message is not an object, the list is left alone and no text is added.
    const bool objects = m != b.end() && m->is_array() && !m->empty() &&
                         std::all_of(m->begin(), m->end(), [](const ojson& x) { return x.is_object(); });
    if (objects) {
      ojson& first = (*m)[0];
      const bool system = first.contains("role") && first["role"] == "system";
      // Text is appended after a blank line to an existing system message. A system message whose
      // content is not a string, such as a list of parts, keeps its content, and no second system
      // message is added.
      if (system && first.contains("content") && first["content"].is_string()) {
        first["content"] = first["content"].get<std::string>() + "\n\n" + p.SystemAppend;
      } else if (!system) {
        // The insertion can move the elements, so `first` must not be used after it.
        m->insert(m->begin(), ojson{{"role", "system"}, {"content", p.SystemAppend}});
      }
      changed = true;  // the messages are encoded again either way
    }
  }
  if (!changed) return body;
  return encodeHarnessBody(b).value_or(body);
}

std::vector<std::string> loraArgs(const std::string& dataDir, const HarnessProfile& p) {
  if (p.LoRA.empty() || p.Off) return {};
  const std::string path = p.LoRA.starts_with('/') ? p.LoRA : base::fs::Join(base::fs::Join(dataDir, "models"), p.LoRA);
  struct stat st {};
  // A missing file or a folder gives no arguments at all, so the model is started without the
  // adapter.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  // A scale of 0 or below becomes 1, while 0.5 is passed on as it is.
  return {"--lora-scaled", path, base::FormatFloat(p.LoRAScale > 0 ? p.LoRAScale : 1)};
}

}  // namespace client
