/*
 * Writes and reads the JSON form of a model catalog entry and its nested records, and decides
 * whether an entry may be accepted. Writers and readers come in pairs that must name the same
 * keys, and the order of a writer's lines is the order of the keys in the output.
 * checkCatalogEntry runs its rules in a fixed order and returns at the first failure, handing
 * folder models on to checkBundleEntry; checkStage stands apart and has to be called on its own.
 */
#include "garnock/records/catalog_model.h"

#include "base/json_write.h"
#include "base/strconv.h"
#include "garnock/records/engine_args.h"

namespace garnock {
namespace {

using base::Errorf;
using base::Quote;
using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One ASCII letter or digit, then up to 63 of letters, digits, ".", "_", ":" and "-".
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 64 || !isAlnum(n[0])) return false;
  for (char c : n.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// Exactly 64 lower-case hexadecimal digits.
bool validDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every "%" starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: for "%4" i + 2 equals the size of 2 and the escape is
    // refused, while "%41" passes. The bounds test stands first to keep the reads after it in
    // range.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool hostChar(char c) {
  // The cast is needed because plain char may be signed, and a byte of a UTF-8 sequence would then
  // be negative and miss the test. Such bytes pass, so a non-ASCII host is accepted.
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool userinfoChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The omission rule of catalog entries for a key that is not "always": members that are
// empty, zero, false or absent stay out.
template <typename T>
void opt(ordered_json& o, const char* key, const T& v) {
  PutUnlessEmpty(o, key, v);
}

}  // namespace

// Peels the address apart in steps: scheme, fragment, query, path, user part, port and at last the
// host. The answer does not tell which part was wrong, so checkCatalogEntry quotes the whole
// address in its message.
bool isHTTPSAddress(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(s.substr(0, colon));
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return false;
  for (char& c : scheme) {
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (scheme != "https") return false;
  std::string_view rest = s.substr(colon + 1);
  // The fragment goes first because it may itself hold "?" or "/"; a cut at those before this one
  // would take a mark inside the fragment for the start of a query or path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !validEscapes(rest.substr(slash))) return false;
  // The last "@" ends the user part, so an earlier one stays inside it and is refused there, since
  // userinfoChar does not take "@".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!userinfoChar(c)) return false;
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view hostname;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) return false;
    // The host is kept without its brackets: for "[::1]" close is 4, and the three characters from
    // position 1 give "::1".
    hostname = authority.substr(1, close - 1);
  } else {
    hostname = authority;
    if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      if (!allDigits(authority.substr(c + 1))) return false;
      hostname = authority.substr(0, c);
    }
  }
  for (char c : hostname) {
    if (!hostChar(c)) return false;
  }
  return validEscapes(hostname) && !hostname.empty();
}

// ---- JSON forms ----

ordered_json WarmWindow::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "from", From);
  Put(o, "to", To);
  Put(o, "replicas", Replicas);
  return o;
}

void WarmWindow::ReadJSON(const base::json::Reader& r) {
  r.get("from", From);
  r.get("to", To);
  r.get("replicas", Replicas);
}

ordered_json AuxFile::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "role", Role);
  Put(o, "file", File);
  PutUnlessEmpty(o, "url", URL);
  Put(o, "sha256", SHA256);
  Put(o, "size", Size);
  return o;
}

void AuxFile::ReadJSON(const base::json::Reader& r) {
  r.get("role", Role);
  r.get("file", File);
  r.get("url", URL);
  r.get("sha256", SHA256);
  r.get("size", Size);
}

ordered_json SDParams::ToJSON() const {
  ordered_json o = ordered_json::object();
  opt(o, "cfg", CFG);
  opt(o, "steps", Steps);
  opt(o, "max_side", MaxSide);
  opt(o, "mode", Mode);
  opt(o, "max_seconds", MaxSeconds);
  opt(o, "frames", Frames);
  opt(o, "flow_shift", FlowShift);
  opt(o, "negative", Negative);
  opt(o, "keep_on_gpu", KeepOnGPU);
  opt(o, "flash_attn", FlashAttn);
  return o;
}

void SDParams::ReadJSON(const base::json::Reader& r) {
  r.get("cfg", CFG);
  r.get("steps", Steps);
  r.get("max_side", MaxSide);
  r.get("mode", Mode);
  r.get("max_seconds", MaxSeconds);
  r.get("frames", Frames);
  r.get("flow_shift", FlowShift);
  r.get("negative", Negative);
  r.get("keep_on_gpu", KeepOnGPU);
  r.get("flash_attn", FlashAttn);
}

ordered_json VideoDefaults::ToJSON() const {
  ordered_json o = ordered_json::object();
  opt(o, "fps", FPS);
  opt(o, "steps", Steps);
  opt(o, "size", Size);
  return o;
}

void VideoDefaults::ReadJSON(const base::json::Reader& r) {
  r.get("fps", FPS);
  r.get("steps", Steps);
  r.get("size", Size);
}

// A new field needs a line here and one in ReadJSON under the same key, or its value is lost when
// the entry is written and read again. own deliberately has no line in either.
ordered_json CatalogModel::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "name", Name);
  Put(o, "file", File);
  opt(o, "url", URL);
  opt(o, "mirrors", Mirrors);
  Put(o, "vram_gib", VRAMGiB);
  opt(o, "gpus", GPUs);
  Put(o, "cpu_ok", CPUOK);
  Put(o, "replicas", Replicas);
  opt(o, "nodes", Nodes);
  opt(o, "target", Target);
  opt(o, "max_replicas", MaxReplicas);
  opt(o, "warm_schedule", WarmSchedule);
  opt(o, "class", Class);
  opt(o, "sha256", SHA256);
  opt(o, "size", Size);
  opt(o, "encrypted", Encrypted);
  opt(o, "plain_sha256", PlainSHA256);
  // These bytes need not be valid text, so they travel as base64 and ReadJSON has to use getBytes
  // to match. Bytes 0, 1, 2 become "AAEC".
  base::json::PutBytesUnlessEmpty(o, "wrapped_dek", WrappedDEK);
  opt(o, "split", Split);
  opt(o, "max_split", MaxSplit);
  opt(o, "min_device_gib", MinDeviceGiB);
  opt(o, "manifest", Manifest);
  opt(o, "kind", Kind);
  opt(o, "workflow", Workflow);
  opt(o, "requires", Requires);
  opt(o, "min_vram_gib", MinVRAMGiB);
  opt(o, "aux", Aux);
  opt(o, "sd", SD);
  opt(o, "volunteer_ok", VolunteerOK);
  opt(o, "embed", Embed);
  opt(o, "pooling", Pooling);
  opt(o, "bundle", Bundle);
  opt(o, "serves", Serves);
  opt(o, "quality", Quality);
  opt(o, "level", Level);
  opt(o, "ctx", Ctx);
  opt(o, "parallel", Parallel);
  opt(o, "split_mode", SplitMode);
  opt(o, "engine_args", EngineArgs);
  opt(o, "video", Video);
  opt(o, "license", License);
  opt(o, "license_url", LicenseURL);
  opt(o, "license_checked", LicenseChecked);
  opt(o, "attribution", Attribution);
  opt(o, "excluded_territories", ExcludedTerritories);
  opt(o, "source", Source);
  opt(o, "role", Role);
  opt(o, "runtime", Runtime);
  opt(o, "stage", Stage);
  return o;
}

void CatalogModel::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("file", File);
  r.get("url", URL);
  r.get("mirrors", Mirrors);
  r.get("vram_gib", VRAMGiB);
  r.get("gpus", GPUs);
  r.get("cpu_ok", CPUOK);
  r.get("replicas", Replicas);
  r.get("nodes", Nodes);
  r.get("target", Target);
  r.get("max_replicas", MaxReplicas);
  r.get("warm_schedule", WarmSchedule);
  r.get("class", Class);
  r.get("sha256", SHA256);
  r.get("size", Size);
  r.get("encrypted", Encrypted);
  r.get("plain_sha256", PlainSHA256);
  r.getBytes("wrapped_dek", WrappedDEK);
  r.get("split", Split);
  r.get("max_split", MaxSplit);
  r.get("min_device_gib", MinDeviceGiB);
  r.get("manifest", Manifest);
  r.get("kind", Kind);
  // A null workflow is no workflow, like every other null member.
  if (r.member("workflow").present()) r.get("workflow", Workflow);
  r.get("requires", Requires);
  r.get("min_vram_gib", MinVRAMGiB);
  r.get("aux", Aux);
  r.get("sd", SD);
  r.get("volunteer_ok", VolunteerOK);
  r.get("embed", Embed);
  r.get("pooling", Pooling);
  r.get("bundle", Bundle);
  r.get("serves", Serves);
  r.get("quality", Quality);
  r.get("level", Level);
  r.get("ctx", Ctx);
  r.get("parallel", Parallel);
  r.get("split_mode", SplitMode);
  r.get("engine_args", EngineArgs);
  r.get("video", Video);
  r.get("license", License);
  r.get("license_url", LicenseURL);
  r.get("license_checked", LicenseChecked);
  r.get("attribution", Attribution);
  r.get("excluded_territories", ExcludedTerritories);
  r.get("source", Source);
  r.get("role", Role);
  r.get("runtime", Runtime);
  r.get("stage", Stage);
}

// The order of the tests is the precedence: a written Role wins as it stands, then Embed beats
// Kind, so an sdcpp entry with Embed set is "embedding". A Kind not named here, the empty one
// included, falls through to "chat".
std::string CatalogModel::RoleName() const {
  if (!Role.empty()) return Role;
  if (Embed) return "embedding";
  // SD may be absent, so it is tested before Mode is read. The match is exact: "Video" gives
  // "image".
  if (Kind == "sdcpp") return SD && SD->Mode == "video" ? "video" : "image";
  if (Kind == "comfyui") return Video ? "video" : "image";
  return "chat";
}

// ---- Checks ----

base::Result<void> checkCatalogEntry(const CatalogModel& m) {
  // The name comes first because later messages print it bare as their prefix; this one quotes it,
  // since a refused name may hold blanks or line breaks.
  if (!validName(m.Name)) {
    return Errorf("model name {}: letters, digits and . _ : - only, up to 64", Quote(m.Name));
  }
  // The range is written as a negation so that a NaN, for which both comparisons are false, is
  // refused too. The limits are inclusive: 1024 GiB and 64 replicas pass.
  if (!(m.VRAMGiB >= 0 && m.VRAMGiB <= 1024) || m.Replicas < 0 || m.Replicas > 64 || m.MaxReplicas < 0 ||
      m.MaxReplicas > 64) {
    return Errorf("{}: vram_gib, replicas or max_replicas out of range", m.Name);
  }
  if (auto r = checkEngineArgs(m.EngineArgs); !r) {
    return base::Wrapf(r.error(), "{}: {}", m.Name, r.error().message());
  }
  if (!m.SplitMode.empty() && m.SplitMode != "row" && m.SplitMode != "layer" && m.SplitMode != "tensor") {
    return Errorf("{}: split_mode is layer, row or tensor (or empty for the engine's default), not {}", m.Name,
                  Quote(m.SplitMode));
  }
  // A comfyui entry may come without file, digest and size. The match is exact, so "ComfyUI" still
  // needs them.
  if (m.Kind != "comfyui") {
    // Two dots are refused anywhere in the text, not just as a path part, so "a..b.gguf" fails; a
    // slash as in "models/llama.gguf" is fine.
    if (m.File.empty() || m.File.find("..") != std::string::npos) {
      return Errorf("{}: file is the name the nodes keep the weights under (no ..)", m.Name);
    }
    if (!validDigest(m.SHA256) || m.Size <= 0) {
      return Errorf("{}: sha256 (64 hex digits) and size are needed: a node checks the file against them", m.Name);
    }
  }
  constexpr size_t kMaxMirrors = 8;
  if (m.Mirrors.size() > kMaxMirrors) return Errorf("{}: at most {} mirrors", m.Name, kMaxMirrors);
  if (!m.Mirrors.empty() && m.URL.empty()) return Errorf("{}: mirrors without a url", m.Name);
  for (const auto& mirror : m.Mirrors) {
    if (mirror.empty()) return Errorf("{}: an empty mirror", m.Name);
  }
  // The pointers lead into m, which outlives this call. Their order decides which bad address is
  // named first: url, then mirrors, then aux files. An aux file without an address is skipped.
  std::vector<const std::string*> addresses;
  if (!m.URL.empty()) addresses.push_back(&m.URL);
  for (const auto& mirror : m.Mirrors) addresses.push_back(&mirror);
  for (const auto& aux : m.Aux) {
    if (!aux.URL.empty()) addresses.push_back(&aux.URL);
  }
  for (const std::string* a : addresses) {
    if (!isHTTPSAddress(*a)) return Errorf("{}: {} is not an https address", m.Name, Quote(*a));
  }
  if (m.Bundle) BASE_RETURN_IF_ERROR(checkBundleEntry(m));
  for (const auto& aux : m.Aux) {
    if (!validDigest(aux.SHA256) || aux.Size <= 0) {
      return Errorf("{}: aux file {} needs sha256 and size", m.Name, aux.File);
    }
  }
  return base::Ok();
}

// Does not repeat what checkCatalogEntry has tested before the call: an empty File or a missing
// digest passes when this is called alone.
base::Result<void> checkBundleEntry(const CatalogModel& m) {
  if (!m.Kind.empty() || m.Embed) {
    return Errorf("{}: a folder model is a plain chat model, not kind {}", m.Name, Quote(m.Kind));
  }
  if (m.Runtime.empty() || m.Runtime == "llama.cpp") {
    return Errorf("{}: a folder model needs a runtime that names a described engine (llama.cpp loads one file)",
                  m.Name);
  }
  // Separators and the colon would make the name a path, "." and ".." name other folders, and
  // ".bundle-complete" is reserved. "models/x" is fine for a single file but fails here.
  if (m.File.find_first_of("/\\:") != std::string::npos || m.File == "." || m.File == ".." ||
      m.File == ".bundle-complete") {
    return Errorf("{}: a folder model's file is the folder's plain name, not a path", m.Name);
  }
  if (m.URL.empty()) return Errorf("{}: a folder model needs the address of its index (url)", m.Name);
  if (m.Encrypted || !m.Aux.empty() || m.Split > 1 || m.MaxSplit > 1) {
    return Errorf("{}: a folder model is not encrypted, split or given aux files", m.Name);
  }
  return base::Ok();
}

base::Result<void> checkStage(const CatalogModel& m) {
  // A live entry leaves at once, so the limits below do not touch it: 5 replicas with an empty
  // Stage pass.
  if (m.Stage.empty()) return base::Ok();
  if (m.Stage != "eval") {
    return Errorf("model {}: stage {} is not eval (or empty for a live model)", m.Name, Quote(m.Stage));
  }
  if (!m.Serves.empty() || m.Quality > 0) {
    return Errorf("model {}: a model under evaluation has no serves aliases or quality; set them when it goes live",
                  m.Name);
  }
  // Each count is tested on its own, and 0 passes as well as 1. A warm schedule is refused even
  // when its windows ask for a single replica.
  if (m.Replicas > 1 || m.MaxReplicas > 1 || !m.WarmSchedule.empty()) {
    return Errorf("model {}: a model under evaluation runs at most one replica, with no warm schedule", m.Name);
  }
  return base::Ok();
}

}  // namespace garnock
