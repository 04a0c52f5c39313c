// The client's settings record as "config.json" in the data folder holds it, and the rules
// that other parts of the client derive from it.
//
// The file is one object written with two-space indentation, its keys in the order of the
// fields below; "gateway" and "autostart" are always written, every other key only when it
// is not empty, false or zero, and the sections only when present. Reading ignores unknown
// members and matches member names without regard to letter case.
//
//   auto cfg = client::DecodeConfig(bytes);   // "config.json is damaged: ..." on bad JSON
//   if (client::sharing(*cfg)) ...
//   std::string file = client::EncodeConfig(*cfg);
//
// The store (store.h) owns the file; everything else reads copies of the record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace client {

// The consent version that the current pages ask for; an older record is not current.
inline constexpr int kConsentVersion = 2;

// The user's agreement to lend this computer to the network.
struct Consent {
  int Version = 0;
  base::Time At{};
  bool Share = false;
  double ShareVRAMGiB = 0;
  bool IdleOnly = false;
  int IdleMinutes = 0;
  double MaxDiskGiB = 0;
  bool ShareSearch = false;
  bool ShareCPU = false;
  int CPUThreads = 0;

  friend bool operator==(const Consent&, const Consent&) = default;
};

// The proposal the pages offer before the user has agreed to anything.
Consent DefaultConsent();

// Agent settings; every member is written only when set.
struct HiveConfig {
  std::string Store{};  // base address of an HTTP agent store; empty: the local folder store
  std::string StoreTokenFile{};
  std::string StoreCA{};
  std::string Holder{};
  int VMCPUs = 0;
  int VMMemoryMiB = 0;
  int VMCacheGiB = 0;
  bool VMShareIdle = false;  // lend the local VM to the hive when idle
  bool CloudFailover = false;
  std::string SyncFolder{};
  std::string SyncPeerURL{};

  friend bool operator==(const HiveConfig&, const HiveConfig&) = default;
};

// Storage and care settings; every member is written only when set.
struct AutopilotConfig {
  std::string Mode{};
  std::string PrimaryVault{};
  std::vector<std::string> ExtraVaults{};
  double SystemReserveGiB = 0;
  double SystemReservePct = 0;
  int IdleUnloadMinutes = 0;
  int ColdModelDays = 0;
  std::vector<std::string> PinnedModels{};
  double MaxTotalDiskGiB = 0;

  // Clean-up never removes a pinned model; names match trimmed and without regard to case.
  bool IsPinned(std::string_view name) const;

  friend bool operator==(const AutopilotConfig&, const AutopilotConfig&) = default;
};

struct Config {
  std::string Gateway{};  // platform gateway base address, without a trailing "/" once loaded
  std::string Account{};
  std::string Email{};
  std::string InstallID{};
  std::string NodeName{};
  std::optional<client::Consent> Consent{};
  bool Autostart = false;  // kept in the file; whether the client starts at sign-in is read from the system
  bool AutoUpdateOff = false;
  bool LocalAPI = false;
  bool Tor = false;
  bool OllamaPort = false;
  std::string TorSocks{};
  std::string GPUSplit{};
  std::optional<HiveConfig> Hive{};
  std::vector<std::string> OwnModels{};
  std::vector<std::string> SharedModels{};
  std::map<std::string, double> ModelDiscounts{};
  std::optional<AutopilotConfig> Autopilot{};

  friend bool operator==(const Config&, const Config&) = default;
};

// A consent record is present and of the current version.
bool consentCurrent(const Config& cfg);
// The current consent says share.
bool sharing(const Config& cfg);
// Updates may be installed without asking.
bool autoUpdate(const Config& cfg);

nlohmann::ordered_json ToJSON(const Config& cfg);
// The consent as "config.json" and the pages hold it.
nlohmann::ordered_json ToJSON(const Consent& c);
// The autopilot section as "config.json" and the autopilot routes hold it.
nlohmann::ordered_json ToJSON(const AutopilotConfig& a);
// Reads an autopilot section from a request body, member names matched without regard to
// letter case; a member of the wrong type fails it.
base::Result<AutopilotConfig> DecodeAutopilotConfig(const nlohmann::ordered_json& v);
// The bytes of "config.json".
std::string EncodeConfig(const Config& cfg);
// Reads the bytes of "config.json"; bad JSON or a member of the wrong type gives
// "config.json is damaged: " and the reason.
base::Result<Config> DecodeConfig(std::string_view bytes);

}  // namespace client
