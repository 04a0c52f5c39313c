/*
 * Reads engine descriptions and accepts or refuses them by a fixed list of rules. ParseEngineSpecs
 * decodes the file, passes the records through Check one by one and collects them by ID; the first
 * failure ends the parse, and its message starts with "engine specs". Check stops at the first
 * broken rule, so the order of its tests decides which message a caller sees. Placeholders are
 * only recognised here, not replaced.
 */
#include "fit/engine_spec.h"

#include <algorithm>
#include <optional>

#include "base/strconv.h"

namespace fit {
namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool idChar(char c) { return lowerOrDigit(c) || c == '.' || c == '_' || c == '-'; }

// Capitals and digits are left out, so "{PORT}" is plain text and not an unknown placeholder.
bool placeholderChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 64 || !lowerOrDigit(id[0])) return false;
  return std::all_of(id.begin(), id.end(), idChar);
}

// A bare program name: no folder part, no drive prefix, not a folder reference.
bool bareProgramName(std::string_view exe) {
  if (exe.empty() || exe == "." || exe == "..") return false;
  if (exe.find('/') != std::string_view::npos || exe.find('\\') != std::string_view::npos) return false;
  // On Windows "C:server" is a path relative to the current folder of drive C, although it holds
  // no slash.
  bool drive = exe.size() >= 2 && exe[1] == ':' &&
               ((exe[0] >= 'a' && exe[0] <= 'z') || (exe[0] >= 'A' && exe[0] <= 'Z'));
  return !drive;
}

// Gives the leftmost unknown one. The returned view points into text, which must outlive it.
std::optional<std::string_view> unknownPlaceholder(std::string_view text) {
  for (std::string_view p : placeholdersOf(text)) {
    if (!knownPlaceholder(p)) return p;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& engineRoles() {
  static const std::vector<std::string_view> roles = {"chat", "embedding", "image", "video", "asr", "tts"};
  return roles;
}

bool knownPlaceholder(std::string_view braced) {
  return braced == "{host}" || braced == "{port}" || braced == "{model}" || braced == "{ctx}" ||
         braced == "{parallel}";
}

std::vector<std::string_view> placeholdersOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && placeholderChar(text[j])) ++j;
    // At least one name character and a closing brace are needed, so "{}" and "{port" are passed
    // over as text.
    if (j > i + 1 && j < text.size() && text[j] == '}') {
      out.push_back(text.substr(i, j + 1 - i));
      i = j + 1;
    } else {
      // Moves on by one character only, so a placeholder inside a failed one is still found:
      // "{a{port}" yields "{port}".
      ++i;
    }
  }
  return out;
}

void EngineSpec::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("version", Version);
  r.get("roles", Roles);
  r.get("exe", Exe);
  r.get("args", Args);
  r.get("env", Env);
  r.get("health_path", HealthPath);
  r.get("max_parallel", MaxParallel);
  r.get("resume_fast", ResumeFast);
  r.get("determinism", Determinism);
  r.get("egress", Egress);
  r.get("license", License);
}

base::Result<void> Check(EngineSpec s) {
  const std::string& id = s.ID;
  if (!validID(id)) {
    // The id is quoted here because it may hold anything; later messages print it bare, since it
    // has passed validID by then.
    return base::Errorf("engine id {}: lower-case letters, digits, . _ - only", base::Quote(id));
  }
  if (s.Version.empty()) return base::Errorf("engine {}: no pinned version", id);
  if (s.Roles.empty()) return base::Errorf("engine {}: no roles", id);
  if (!bareProgramName(s.Exe)) {
    return base::Errorf("engine {}: exe {} must be a program name inside the engine folder", id,
                        base::Quote(s.Exe));
  }
  if (s.Egress) {
    return base::Errorf("engine {}: an engine that reaches out to the network by itself is not accepted", id);
  }
  if (!s.HealthPath.empty() && s.HealthPath[0] != '/') {
    return base::Errorf("engine {}: health_path {} must start with /", id, base::Quote(s.HealthPath));
  }
  if (s.MaxParallel < 0 || s.MaxParallel > 256) {
    return base::Errorf("engine {}: max_parallel {} out of range", id, s.MaxParallel);
  }
  for (const std::string& role : s.Roles) {
    const auto& known = engineRoles();
    if (std::find(known.begin(), known.end(), role) == known.end()) {
      return base::Errorf("engine {}: {} is not a role", id, base::Quote(role));
    }
  }
  const std::string& d = s.Determinism;
  if (!d.empty() && d != "none" && d != "exact" && d != "seeded") {
    return base::Errorf("engine {}: determinism {} is not exact, seeded or none", id, base::Quote(d));
  }
  bool usesPort = false;
  for (const std::string& arg : s.Args) {
    if (auto p = unknownPlaceholder(arg)) return base::Errorf("engine {}: unknown placeholder {}", id, *p);
    // A substring test: an argument that contains "::" anywhere is refused, "::1" included.
    if (arg.find("0.0.0.0") != std::string::npos || arg.find("::") != std::string::npos) {
      return base::Errorf("engine {}: argument {} listens beyond this machine", id, base::Quote(arg));
    }
    for (std::string_view p : placeholdersOf(arg)) usesPort = usesPort || p == "{port}";
  }
  // The doubled braces are format escapes and print as {port}. Only Args count; a {port} in Env
  // does not satisfy this rule.
  if (!usesPort) return base::Errorf("engine {}: the arguments never use {{port}}", id);
  for (const std::string& entry : s.Env) {
    // Only the sign itself is required, so "=x" passes.
    if (entry.find('=') == std::string::npos) {
      return base::Errorf("engine {}: environment entry {} is not NAME=value", id, base::Quote(entry));
    }
    if (auto p = unknownPlaceholder(entry)) return base::Errorf("engine {}: unknown placeholder {}", id, *p);
  }
  return base::Ok();
}

namespace {

struct specsFile {
  std::vector<EngineSpec> engines;
  void ReadJSON(const base::json::Reader& r) { r.get("engines", engines); }
};

}  // namespace

base::Result<std::map<std::string, EngineSpec>> ParseEngineSpecs(std::string_view bytes) {
  specsFile file;
  if (auto ok = base::json::Decode(bytes, file); !ok) return ok.error().wrap("engine specs");
  std::map<std::string, EngineSpec> out;
  for (EngineSpec& s : file.engines) {
    if (auto ok = Check(s); !ok) return ok.error().wrap("engine specs");
    // Check has already run, so a record that is both broken and repeated is reported as broken.
    if (out.contains(s.ID)) return base::Errorf("engine specs: duplicate engine {}", base::Quote(s.ID));
    // The key is copied out before the record is moved, so it does not depend on the order in
    // which the map builds key and value.
    std::string id = s.ID;
    out.emplace(std::move(id), std::move(s));
  }
  return out;
}

}  // namespace fit
