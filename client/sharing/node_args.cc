// What the core tells a node: its command line, its name, the engine descriptions file;
// and what a node asks of the core: the installs in the request folder.
#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/install/install.h"
#include "client/registry/registry.h"
#include "client/sharing/contrib.h"

#ifndef GARNOCK_FRONTS
#define GARNOCK_FRONTS "192.0.2.1:443,192.0.2.2:443,192.0.2.3:443"
#endif

namespace client {
namespace {

constexpr std::string_view kNeedSD = "need-sdcpp";
// The engine's id follows the prefix: need-engine-x asks for x.
constexpr std::string_view kNeedEngine = "need-engine-";

// The described engine as the registry holds it, keys left out as the record marks them.
nlohmann::ordered_json engineSpecJSON(const fit::EngineSpec& s) {
  // The ordered type keeps keys as inserted, so equal records give equal text.
  nlohmann::ordered_json j{{"id", s.ID}, {"version", s.Version}, {"roles", s.Roles}, {"exe", s.Exe}, {"args", s.Args}};
  if (!s.Env.empty()) j["env"] = s.Env;
  if (!s.HealthPath.empty()) j["health_path"] = s.HealthPath;
  if (s.MaxParallel != 0) j["max_parallel"] = s.MaxParallel;
  if (s.ResumeFast) j["resume_fast"] = true;
  if (!s.Determinism.empty()) j["determinism"] = s.Determinism;
  if (s.Egress) j["egress"] = true;
  if (!s.License.empty()) j["license"] = s.License;
  return j;
}

// Clears the flag when the task that set it returns.
struct installSlot {
  std::atomic<bool>& flag;
  bool held;
  // exchange returns the earlier value, so just the task that found the flag clear holds the slot.
  // A task that came second must not clear it on leaving, or a third could start beside the first.
  // Both install methods use the same flag.
  explicit installSlot(std::atomic<bool>& f) : flag(f), held(!f.exchange(true)) {}
  ~installSlot() {
    if (held) flag = false;
  }
};

}  // namespace

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes it repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// {2, 3} gives "2,3", and an empty list gives "", for which nodeArgsFor leaves the flag out.
std::string devicesArg(const std::vector<int>& devices) {
  std::string out;
  for (int d : devices) out += (out.empty() ? "" : ",") + std::to_string(d);
  return out;
}

std::string trimSpace(std::string_view s) {
  const std::string_view ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  // Text of nothing but white space has no first character to keep, and going on would pass npos
  // to substr.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Gives the shortest digits that read back as the same double, never with an exponent. A finite
// double needs at most some 340 characters in this form, so the buffer suffices.
std::string plainNumber(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string frontsSeedFor(const std::string& controllerURL) {
  auto u = base::http::ParseURL(controllerURL);
  if (!u || u->scheme != "https") return "";
  const std::string host = u->hostname();
  // A host with a colon in it is an IPv6 address and needs brackets to be told from its port. The
  // port is filled in when the URL has none, since the list entries carry theirs.
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + u->portOrDefault();
  const std::string fronts = GARNOCK_FRONTS;
  for (std::string_view f : base::Split(fronts, ",")) {
    if (f == authority) return fronts;
  }
  return "";
}

std::string nodeNameFor(const std::string& hostName) {
  std::string out;
  int kept = 0;
  for (char raw : hostName) {
    // Lowers ASCII letters alone, whatever the locale; bytes of other characters are dropped
    // below.
    const char c = (raw >= 'A' && raw <= 'Z') ? char(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      ++kept;
    } else if (c == '-' && !out.empty() && out.back() != '-') {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Dashes do not count: "a-b" keeps two and is hashed. The hash covers the host name as given, so
  // names that reduce to the same letters still differ.
  if (kept >= 3) return out;
  return "pc-" + base::HexEncode(base::crypto::SHA256(hostName)).substr(0, 6);
}

std::string Manager::nodeName(const Config& cfg) const {
  if (!cfg.NodeName.empty()) return cfg.NodeName;
  // Without a hook the host name is empty, which gives a hashed name.
  return nodeNameFor(HostName ? HostName() : "");
}

// Also writes files: the engine descriptions and own models are stored on the way, and their flags
// are added just when a path comes back. The order of arguments is fixed, and the tests compare it
// whole.
std::vector<std::string> Manager::nodeArgsFor(const prepared& p, int port, const agentSpec& spec, const Config& cfg) {
  std::string name = nodeName(cfg);
  if (spec.Total >= 2) name += "-gpu" + std::to_string(spec.Index);
  std::vector<std::string> a = {"serve",
                                "-controller", p.controller,
                                "-ca", p.ca,
                                "-relay", "auto",
                                "-key", spec.keyFile(dir_),
                                "-name", name,
                                "-port", std::to_string(port),
                                "-model-dir", base::fs::Join(dir_, "models"),
                                "-engine", p.engine + "=" + p.engineDir,
                                "-ref-model", p.refModel};
  if (std::string seed = frontsSeedFor(p.controller); !seed.empty()) a.insert(a.end(), {"-fronts-seed", seed});
  const std::string token = spec.tokenFile(dir_);
  const std::string requests = base::fs::Join(dir_, "requests");
  // A node for own models alone returns early, so it gets no devices, described engines, install
  // requests or consent limits.
  if (spec.Index == 0 && ownOnly(cfg)) {
    if (std::string own = writeOwnModels(cfg); !own.empty()) a.insert(a.end(), {"-own-models", own});
    a.push_back("-own-only");
    if (base::fs::Exists(token)) a.insert(a.end(), {"-join-token", "@" + token});
    return a;
  }
  if (!p.sdDir.empty()) a.insert(a.end(), {"-engine", "sd=sdcpp:" + p.sdDir, "-install-requests", requests});
  if (std::string specs = writeEngineSpecs(); !specs.empty()) {
    a.insert(a.end(), {"-engine-specs", specs, "-engine-root", base::fs::Join(dir_, "engines")});
    // The picture engine has already added this flag when sdDir is set; this keeps it from
    // appearing twice.
    if (p.sdDir.empty()) a.insert(a.end(), {"-install-requests", requests});
  }
  if (!spec.Devices.empty()) a.insert(a.end(), {"-devices", devicesArg(spec.Devices)});
  // Own models go to the first node alone, so a split machine does not offer them once per card.
  if (spec.Index == 0) {
    if (std::string own = writeOwnModels(cfg); !own.empty()) a.insert(a.end(), {"-own-models", own});
  }
  // The file's presence decides, so whoever starts the node must write a needed token before this
  // call.
  if (base::fs::Exists(token)) a.insert(a.end(), {"-join-token", "@" + token});
  if (cfg.Consent) {
    const Consent& c = *cfg.Consent;
    if (p.engine == "cpu" && c.CPUThreads > 0) a.insert(a.end(), {"-cpu-threads", std::to_string(c.CPUThreads)});
    // Zero means no limit was set, and the flag is left out.
    if (c.ShareVRAMGiB > 0) a.insert(a.end(), {"-share-vram-gib", plainNumber(c.ShareVRAMGiB)});
    if (c.ShareSearch) a.push_back("-search");
    if (c.MaxDiskGiB > 0) a.insert(a.end(), {"-max-model-disk-gib", plainNumber(c.MaxDiskGiB)});
  }
  return a;
}

// Returns "" when there is no registry, no described engine or the write fails; the caller then
// omits the flags and the node starts without described engines.
std::string Manager::writeEngineSpecs() {
  if (!Registry) return "";
  auto reg = Registry->current();
  if (!reg || reg->Engines.empty()) return "";
  nlohmann::ordered_json engines = nlohmann::ordered_json::array();
  for (const auto& [id, spec] : reg->Engines) engines.push_back(engineSpecJSON(spec));
  const std::string path = base::fs::Join(dir_, "engine-specs.json");
  if (!base::fs::WriteAtomic(path, nlohmann::ordered_json{{"engines", engines}}.dump(), 0644)) return "";
  return path;
}

void Manager::installRequested(const base::Context& ctx) {
  const std::string dir = base::fs::Join(dir_, "requests");
  const std::string request = base::fs::Join(dir, kNeedSD);
  if (!base::fs::Exists(request)) return;
  installSlot slot(installing_);
  if (!slot.held) return;
  std::optional<prepared> p;
  {
    // Copies the preparation under the lock, so the install itself, which can take long, does not
    // hold up the manager.
    std::lock_guard lock(mu_);
    p = prep;
  }
  // No picture engine was prepared, so the request stays unanswered rather than being marked as
  // failed.
  if (!p || p->sdDir.empty()) return;
  base::log::Info("installing stable-diffusion.cpp, which an assigned model needs");
  Fetcher f = fetcher;
  // Works on a copy, so switching off progress reports leaves the manager's own fetcher as it was.
  f.Progress = nullptr;
  auto ok = ensureRuntime(ctx, f, Registry.get(), dir_, "sdcpp", nullptr, p->engine);
  // A cancelled install is no answer: the request stays and can be taken up again later.
  if (ctx.Done()) return;
  // The reason is written before the request is removed, so the request does not vanish ahead of
  // its answer.
  if (!ok) {
    base::log::Warn("installing stable-diffusion.cpp failed", {{"err", ok.error()}});
    (void)base::fs::WriteAtomic(base::fs::Join(dir, "failed-sdcpp"), ok.error().message(), 0644);
  }
  (void)base::fs::Remove(request);
}

void Manager::installDescribed(const base::Context& ctx) {
  const std::string dir = base::fs::Join(dir_, "requests");
  if (!Registry) return;
  const std::vector<std::string> names = listNames(dir);
  auto reg = Registry->current();
  if (!reg) return;
  std::vector<fit::EngineSpec> wanted;
  for (const std::string& name : names) {
    // Leaves need-sdcpp to installRequested, as that name lacks this prefix.
    if (!name.starts_with(kNeedEngine)) continue;
    const std::string id = name.substr(kNeedEngine.size());
    for (const auto& [key, spec] : reg->Engines) {
      // An id the registry does not list adds nothing here, so its request stays for a later
      // registry.
      if (spec.ID == id) wanted.push_back(spec);
    }
  }
  if (wanted.empty()) return;
  installSlot slot(installing_);
  if (!slot.held) return;
  std::optional<prepared> p;
  {
    std::lock_guard lock(mu_);
    p = prep;
  }
  if (!p) return;
  Fetcher f = fetcher;
  f.Progress = nullptr;
  // A failed engine gets its note and the loop goes on to the next; cancelling leaves the current
  // request and those after it in place.
  for (const fit::EngineSpec& spec : wanted) {
    base::log::Info("installing an engine an assigned model needs", {{"engine", spec.ID}, {"version", spec.Version}});
    auto ok = ensureDescribed(ctx, f, Registry.get(), dir_, p->engine, nullptr, spec);
    if (ctx.Done()) return;
    if (!ok) {
      base::log::Warn("installing an engine failed", {{"engine", spec.ID}, {"err", ok.error()}});
      (void)base::fs::WriteAtomic(base::fs::Join(dir, "failed-engine-" + spec.ID), ok.error().message(), 0644);
    }
    (void)base::fs::Remove(base::fs::Join(dir, std::string(kNeedEngine) + spec.ID));
  }
}

}  // namespace client
