// The system doctor: a one-shot look at what breaks a local AI client or betrays unwanted
// software on this computer (a hosts file that blocks security sites or redirects popular
// ones, start-up entries that hide PowerShell or run from temporary folders, browser
// extensions that take over the search engine, local proxy variables that point at
// nothing, slow name servers, a nearly full system volume), scored 0 to 100. It changes
// nothing. The resource governor beside it turns a few host signals into advice.
//
//   client::DoctorReport r = client::RunFullDoctor(dataDir);
//   client::GovernorDecision d = client::EvaluateResourceGovernor(signals, cfg);
//
// On Linux the start-up entries are the XDG autostart desktop entries and the extensions
// those of the Chromium browsers' profiles under the user's configuration folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "client/settings/config.h"

namespace client {

struct DoctorFinding {
  std::string ID{};
  std::string Category{};
  std::string Severity{};
  std::string Title{};
  std::string Detail{};
  std::string Target{};
  std::string FixAction{};
  bool RequiresApproval = false;

  nlohmann::ordered_json ToJSON() const;
};

struct EndpointLatency {
  std::string Name{};
  std::string Address{};
  bool Reachable = false;
  int64_t LatencyMS = -1;

  nlohmann::ordered_json ToJSON() const;
};

struct NetworkHealthReport {
  std::vector<EndpointLatency> DNSProbes{};
  std::vector<EndpointLatency> MirrorProbes{};
  std::string BestDNS{};
  std::string BestMirror{};
  std::vector<DoctorFinding> ProxyFindings{};

  nlohmann::ordered_json ToJSON() const;
};

struct DoctorReport {
  base::Time GeneratedAt{};
  int64_t HealthScore = 100;
  int64_t StartupCount = 0;
  int64_t ExtensionCount = 0;
  NetworkHealthReport Network{};
  std::vector<DoctorFinding> Findings{};

  nlohmann::ordered_json ToJSON() const;
};

struct StartupEntry {
  std::string Name{};
  std::string Command{};
  std::string Source{};  // "user-autostart" or "system-autostart"
  bool Signed = false;   // a guess by folder, not a signature check
};

struct BrowserExtension {
  std::string Browser{};  // "Chrome", "Edge" or "Brave"
  std::string ID{};
  std::string Name{};
  bool FromWebStore = false;
  bool ForcePolicy = false;
  std::vector<std::string> Permissions{};
  bool HijacksSearch = false;
};

struct GovernorSignals {
  bool ForegroundGPUApp = false;
  base::Duration LocalIdle{};
  bool OnBattery = false;
  int BatteryPct = -1;  // -1: not measured
  bool InferenceActive = false;
  double FreeRAMPct = 0;     // 0: not measured
  double SystemFreeGiB = 0;  // 0: not measured
};

struct GovernorDecision {
  bool UnloadLocalModels = false;
  bool PauseGPUSharing = false;
  bool PauseDownloads = false;
  int64_t DownloadLimitMBs = 0;
  bool ReduceKVCtx = false;
  bool DiskEmergencyAlert = false;
  std::vector<std::string> Reasons{};

  nlohmann::ordered_json ToJSON() const;
};

// Opens a TCP connection to "host:port" within the time-out and closes it; true when it
// opened.
using TCPDialer = std::function<bool(const std::string& address, base::Duration timeout)>;
// The value of an environment variable, or nothing.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

bool dialTCP(const std::string& address, base::Duration timeout);
std::optional<std::string> processEnv(const std::string& name);

// One endpoint the network probe measures.
struct probeEndpoint {
  std::string name;
  std::string address;  // host:port
};

// Where the doctor looks; every member has the computer's own default.
struct doctorSources {
  std::string hostsFile = "/etc/hosts";
  std::vector<probeEndpoint> nameServers;  // empty: the built-in three
  std::vector<probeEndpoint> platformHosts;  // empty: the built-in three
  TCPDialer dial;    // dialTCP when unset
  EnvLookup env;     // processEnv when unset
  std::optional<std::vector<StartupEntry>> startup;        // unset: ScanOSStartupEntries
  std::optional<std::vector<BrowserExtension>> extensions;  // unset: ScanBrowserExtensions
  bool probeVolumes = true;
};

DoctorReport RunFullDoctor(const std::string& dataDir);
DoctorReport runDoctorWith(const doctorSources& src);
// The score of a list of findings: 100, less 25 a critical, 15 a high, 5 a warn; never below 0.
int64_t healthScore(const std::vector<DoctorFinding>& findings);

NetworkHealthReport ProbeNetworkHealth();
NetworkHealthReport probeNetworkWith(const std::vector<probeEndpoint>& nameServers,
                                     const std::vector<probeEndpoint>& platformHosts, const TCPDialer& dial,
                                     const EnvLookup& env);

std::vector<DoctorFinding> AuditHostsFile(const std::string& text);
std::vector<DoctorFinding> AuditStartupEntries(const std::vector<StartupEntry>& entries);
std::vector<DoctorFinding> AuditBrowserExtensions(const std::vector<BrowserExtension>& exts);
// A time-out of 0 or less means 400 ms; `dial` is dialTCP when unset.
std::vector<DoctorFinding> AuditProxyEnv(const EnvLookup& lookup, base::Duration timeout, const TCPDialer& dial = {});

std::vector<StartupEntry> ScanOSStartupEntries();
// The desktop entries of the user's ("user-autostart") and the system's ("system-autostart")
// autostart folders.
std::vector<StartupEntry> scanAutostartDirs(const std::string& userDir, const std::string& systemDir);
std::vector<BrowserExtension> ScanBrowserExtensions();
// The extensions of the three browsers' default profiles under `configDir`.
std::vector<BrowserExtension> scanExtensionsIn(const std::string& configDir);

GovernorDecision EvaluateResourceGovernor(const GovernorSignals& s, const AutopilotConfig& settings);

}  // namespace client
