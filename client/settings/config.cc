/*
 * Turns the client's settings into config.json text and back. Decoding parses the bytes, brings
 * member names to their known spelling, first at the top and then within each section, and reads
 * them through one reader whose status is checked at the end. Encoding writes most members just
 * when they differ from zero, false or empty, and a section when it is set. Small helpers answer
 * whether consent is current, whether sharing is on and whether a model is pinned.
 */
#include "client/settings/config.h"

#include <span>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace client {
namespace {

using nlohmann::ordered_json;

// A setting's name stands in three places: this list, ToJSON and DecodeConfig. A name left out
// here is still read when spelled exactly, but not in another letter case. The section lists below
// work the same way with their own readers and writers.
constexpr std::string_view kConfigKeyList[] = {
    "gateway", "account", "email", "install_id", "node_name", "consent", "autostart",
    "auto_update_off", "local_api", "tor", "ollama_port", "tor_socks", "gpu_split", "hive",
    "own_models", "shared_models", "model_discounts", "autopilot"};
constexpr std::string_view kConsentKeyList[] = {
    "version", "at", "share", "share_vram_gib", "idle_only", "idle_minutes", "max_disk_gib",
    "share_search", "share_cpu", "cpu_threads"};
constexpr std::string_view kHiveKeyList[] = {
    "store", "store_token_file", "store_ca", "holder", "vm_cpus", "vm_memory_mib", "vm_cache_gib",
    "vm_share_idle", "cloud_failover", "sync_folder", "sync_peer_url"};
constexpr std::string_view kAutopilotKeyList[] = {
    "mode", "primary_vault", "extra_vaults", "system_reserve_gib", "system_reserve_pct",
    "idle_unload_minutes", "cold_model_days", "pinned_models", "max_total_disk_gib"};

// Folds ASCII letters alone; other bytes, such as those of accented letters in UTF-8, must be
// equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The object with every member whose name matches a known key apart from letter case
// renamed to that key; of several such members the last one in the file wins, as the
// file's earlier writers decoded it. Other members are kept under their own names and
// ignored by the readers.
ordered_json foldNames(const ordered_json& v, std::span<const std::string_view> keys) {
  // A value that is not an object is passed through unchanged, so that the reader decides what to
  // make of it.
  if (!v.is_object()) return v;
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : v.items()) {
    std::string key = name;
    for (std::string_view k : keys) {
      if (equalFold(k, name)) {
        key = std::string(k);
        break;
      }
    }
    // Assigning to a name already present replaces its value: {"Tor":true,"tor":false} becomes
    // {"tor":false}.
    out[key] = value;
  }
  return out;
}

// The put overloads leave out empty and zero values to keep the file short. Pass text as
// std::string: a bare string literal would choose the bool overload and write true.
void put(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void put(ordered_json& o, const char* key, bool v) {
  if (v) o[key] = true;
}
// Zero alone is left out; a negative number is written.
void put(ordered_json& o, const char* key, int v) {
  if (v != 0) o[key] = v;
}
void put(ordered_json& o, const char* key, double v) {
  if (v != 0) o[key] = v;
}
void put(ordered_json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

// The first seven members are written whatever they hold, so a refusal stands in the file as
// "share": false and not as a missing name.
ordered_json consentJSON(const Consent& c) {
  ordered_json o;
  o["version"] = c.Version;
  o["at"] = c.At;
  o["share"] = c.Share;
  o["share_vram_gib"] = c.ShareVRAMGiB;
  o["idle_only"] = c.IdleOnly;
  o["idle_minutes"] = c.IdleMinutes;
  o["max_disk_gib"] = c.MaxDiskGiB;
  put(o, "share_search", c.ShareSearch);
  put(o, "share_cpu", c.ShareCPU);
  put(o, "cpu_threads", c.CPUThreads);
  return o;
}

ordered_json hiveJSON(const HiveConfig& h) {
  // Starts as an empty object because put may add nothing. A default-constructed value would then
  // be written as null, and a section that is set but empty would not come back as set.
  ordered_json o = ordered_json::object();
  put(o, "store", h.Store);
  put(o, "store_token_file", h.StoreTokenFile);
  put(o, "store_ca", h.StoreCA);
  put(o, "holder", h.Holder);
  put(o, "vm_cpus", h.VMCPUs);
  put(o, "vm_memory_mib", h.VMMemoryMiB);
  put(o, "vm_cache_gib", h.VMCacheGiB);
  put(o, "vm_share_idle", h.VMShareIdle);
  put(o, "cloud_failover", h.CloudFailover);
  put(o, "sync_folder", h.SyncFolder);
  put(o, "sync_peer_url", h.SyncPeerURL);
  return o;
}

ordered_json autopilotJSON(const AutopilotConfig& a) {
  // An object from the start for the same reason as in hiveJSON: settings that are all at zero
  // must still give {}.
  ordered_json o = ordered_json::object();
  put(o, "mode", a.Mode);
  put(o, "primary_vault", a.PrimaryVault);
  put(o, "extra_vaults", a.ExtraVaults);
  put(o, "system_reserve_gib", a.SystemReserveGiB);
  put(o, "system_reserve_pct", a.SystemReservePct);
  put(o, "idle_unload_minutes", a.IdleUnloadMinutes);
  put(o, "cold_model_days", a.ColdModelDays);
  put(o, "pinned_models", a.PinnedModels);
  put(o, "max_total_disk_gib", a.MaxTotalDiskGiB);
  return o;
}

// Like the other section readers, this returns no error itself; the decoders ask the shared
// reader's status after the last read.
void readConsent(const base::json::Reader& r, Consent& c) {
  r.get("version", c.Version);
  r.get("at", c.At);
  r.get("share", c.Share);
  r.get("share_vram_gib", c.ShareVRAMGiB);
  r.get("idle_only", c.IdleOnly);
  r.get("idle_minutes", c.IdleMinutes);
  r.get("max_disk_gib", c.MaxDiskGiB);
  r.get("share_search", c.ShareSearch);
  r.get("share_cpu", c.ShareCPU);
  r.get("cpu_threads", c.CPUThreads);
}

void readHive(const base::json::Reader& r, HiveConfig& h) {
  r.get("store", h.Store);
  r.get("store_token_file", h.StoreTokenFile);
  r.get("store_ca", h.StoreCA);
  r.get("holder", h.Holder);
  r.get("vm_cpus", h.VMCPUs);
  r.get("vm_memory_mib", h.VMMemoryMiB);
  r.get("vm_cache_gib", h.VMCacheGiB);
  r.get("vm_share_idle", h.VMShareIdle);
  r.get("cloud_failover", h.CloudFailover);
  r.get("sync_folder", h.SyncFolder);
  r.get("sync_peer_url", h.SyncPeerURL);
}

void readAutopilot(const base::json::Reader& r, AutopilotConfig& a) {
  r.get("mode", a.Mode);
  r.get("primary_vault", a.PrimaryVault);
  r.get("extra_vaults", a.ExtraVaults);
  r.get("system_reserve_gib", a.SystemReserveGiB);
  r.get("system_reserve_pct", a.SystemReservePct);
  r.get("idle_unload_minutes", a.IdleUnloadMinutes);
  r.get("cold_model_days", a.ColdModelDays);
  r.get("pinned_models", a.PinnedModels);
  r.get("max_total_disk_gib", a.MaxTotalDiskGiB);
}

// Reads one section into `out` when the member is an object; a present member of another
// kind fails the reader.
template <typename T>
void readSection(const base::json::Reader& r, std::string_view key, std::optional<T>& out,
                 void (*read)(const base::json::Reader&, T&)) {
  base::json::Reader m = r.member(key);
  // A missing section leaves out untouched, so an unset option stays unset and ToJSON omits it
  // again.
  if (!m.present() || !m.isObject()) return;
  // Starts from the value already in out, if there is one, and from a fresh T otherwise.
  T v = out.value_or(T{});
  read(m, v);
  out = std::move(v);
}

}  // namespace

// These values count as sharing at once when placed in a Config: the version is the current one
// and Share is true. The limits are 5 idle minutes and 20 GiB of disk.
Consent DefaultConsent() {
  return Consent{.Version = kConsentVersion,
                 .At = base::Time(),
                 .Share = true,
                 .ShareVRAMGiB = 0,
                 .IdleOnly = true,
                 .IdleMinutes = 5,
                 .MaxDiskGiB = 20,
                 .ShareSearch = false,
                 .ShareCPU = false,
                 .CPUThreads = 0};
}

// Surrounding blanks and ASCII letter case are ignored on both sides, so " Llama3 " in the list
// pins "llama3". The match is on the whole name, not on a prefix.
bool AutopilotConfig::IsPinned(std::string_view name) const {
  const std::string_view want = base::TrimSpace(name);
  for (const std::string& m : PinnedModels) {
    if (equalFold(base::TrimSpace(m), want)) return true;
  }
  return false;
}

// Requires the exact version, so changing kConsentVersion makes each consent stored under another
// number lapse, and sharing() turns false until a current one is stored.
bool consentCurrent(const Config& cfg) { return cfg.Consent && cfg.Consent->Version == kConsentVersion; }

bool sharing(const Config& cfg) { return consentCurrent(cfg) && cfg.Consent->Share; }

// The setting is kept negated, so the file mentions it just when updates are turned off.
bool autoUpdate(const Config& cfg) { return !cfg.AutoUpdateOff; }

ordered_json ToJSON(const Config& cfg) {
  ordered_json o;
  // The gateway is written even when empty, as autostart is when false; neither goes through put.
  o["gateway"] = cfg.Gateway;
  put(o, "account", cfg.Account);
  put(o, "email", cfg.Email);
  put(o, "install_id", cfg.InstallID);
  put(o, "node_name", cfg.NodeName);
  if (cfg.Consent) o["consent"] = consentJSON(*cfg.Consent);
  o["autostart"] = cfg.Autostart;
  put(o, "auto_update_off", cfg.AutoUpdateOff);
  put(o, "local_api", cfg.LocalAPI);
  put(o, "tor", cfg.Tor);
  put(o, "ollama_port", cfg.OllamaPort);
  put(o, "tor_socks", cfg.TorSocks);
  put(o, "gpu_split", cfg.GPUSplit);
  if (cfg.Hive) o["hive"] = hiveJSON(*cfg.Hive);
  put(o, "own_models", cfg.OwnModels);
  put(o, "shared_models", cfg.SharedModels);
  if (!cfg.ModelDiscounts.empty()) o["model_discounts"] = base::json::SortedObject(cfg.ModelDiscounts);
  if (cfg.Autopilot) o["autopilot"] = autopilotJSON(*cfg.Autopilot);
  return o;
}

ordered_json ToJSON(const Consent& c) { return consentJSON(c); }

ordered_json ToJSON(const AutopilotConfig& a) { return autopilotJSON(a); }

// Decodes autopilot settings that arrive on their own, with the same name folding and reader as
// the section in config.json. One member that fails the reader refuses the whole value.
base::Result<AutopilotConfig> DecodeAutopilotConfig(const ordered_json& v) {
  if (!v.is_object()) return base::Error("the autopilot settings are not an object");
  const ordered_json doc = foldNames(v, kAutopilotKeyList);
  AutopilotConfig a;
  base::json::Reader r(doc);
  readAutopilot(r, a);
  if (auto st = r.status(); !st) return st.error();
  return a;
}

std::string EncodeConfig(const Config& cfg) { return base::json::Indented(ToJSON(cfg), "  "); }

base::Result<Config> DecodeConfig(std::string_view bytes) {
  // Gives syntax errors and members of the wrong kind the same opening words, with the cause after
  // them.
  auto damaged = [](const base::Error& e) {
    return base::Wrapf(e, "config.json is damaged: {}", e.message());
  };
  auto parsed = base::json::Parse(bytes);
  if (!parsed) return damaged(parsed.error());
  // The top level is folded first because the loop below finds sections by exact name: "Hive" has
  // to become "hive" before its own members can be folded.
  ordered_json doc = foldNames(*parsed, kConfigKeyList);
  if (doc.is_object()) {
    for (auto [key, names] : {std::pair{"consent", std::span<const std::string_view>(kConsentKeyList)},
                              std::pair{"hive", std::span<const std::string_view>(kHiveKeyList)},
                              std::pair{"autopilot", std::span<const std::string_view>(kAutopilotKeyList)}}) {
      if (auto it = doc.find(key); it != doc.end()) *it = foldNames(*it, names);
    }
  }
  Config cfg;
  base::json::Reader r(doc);
  if (r.present() && r.isObject()) {
    r.get("gateway", cfg.Gateway);
    r.get("account", cfg.Account);
    r.get("email", cfg.Email);
    r.get("install_id", cfg.InstallID);
    r.get("node_name", cfg.NodeName);
    readSection(r, "consent", cfg.Consent, readConsent);
    r.get("autostart", cfg.Autostart);
    r.get("auto_update_off", cfg.AutoUpdateOff);
    r.get("local_api", cfg.LocalAPI);
    r.get("tor", cfg.Tor);
    r.get("ollama_port", cfg.OllamaPort);
    r.get("tor_socks", cfg.TorSocks);
    r.get("gpu_split", cfg.GPUSplit);
    readSection(r, "hive", cfg.Hive, readHive);
    r.get("own_models", cfg.OwnModels);
    r.get("shared_models", cfg.SharedModels);
    r.get("model_discounts", cfg.ModelDiscounts);
    readSection(r, "autopilot", cfg.Autopilot, readAutopilot);
  }
  // Checked once after all reads, so a configuration filled in part is not returned when a member
  // fails.
  if (auto st = r.status(); !st) return damaged(st.error());
  return cfg;
}

}  // namespace client
