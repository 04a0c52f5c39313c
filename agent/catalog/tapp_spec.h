// The manifest of an app package ("tapp.json"): the app's identity, bilingual texts, its
// page (face), agent side (brain), runtime (body), permissions and commerce terms. Every
// manifest passes ValidateTAppManifest before the app is installed or listed, and the
// install dialog and the `app` command show SummarizePermissions' lines.
//
//   TAppManifest m;
//   if (auto ok = base::json::Decode(text, m); !ok) return ok.error();
//   if (auto ok = ValidateTAppManifest(m); !ok) return ok.error();   // the first rule's text
//   for (const auto& line : SummarizePermissions(m)) print(line);
//
// All three operations are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/catalog/text.h"
#include "base/error.h"

namespace agent {

struct TAppFace {
  std::string Entry;
  std::string Sandbox;
  std::string StateSchema;  // optional
  bool AllowUserRemix = false;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct TAppBrain {
  std::string Mode;
  std::string ModelTier;
  bool RequireTEE = false;            // optional
  bool AlwaysOn = false;              // optional
  std::string Schedule;               // optional
  std::string PromptFile;             // optional
  std::vector<std::string> DAGSteps;  // optional

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct TAppBody {
  std::string VMRuntime;                // optional
  std::vector<std::string> MCPServers;  // optional
  std::string BrowserPolicy;            // optional

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct TAppPermissions {
  std::vector<std::string> LocalFiles;          // optional
  std::vector<std::string> NetworkDomains;      // optional
  std::vector<std::string> RequireApprovalOps;  // optional
  double MaxCreditsPerRun = 0;
  double MaxCreditsPerDay = 0;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct TAppCommerce {
  std::string Pricing;
  double CreatorFeeCredits = 0;  // optional
  int64_t CreatorBPS = 0;        // optional
  bool AutoRefundOnError = false;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct TAppManifest {
  std::string Schema;
  std::string ID;
  std::string Version;
  std::string Publisher;
  std::string Signature;  // optional; carried, not checked here
  Text Name;
  Text Summary;
  std::string Category;
  TAppFace Face;
  TAppBrain Brain;
  TAppBody Body;
  TAppPermissions Permissions;
  TAppCommerce Commerce;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

inline constexpr std::string_view kTAppSchema = "tembra.app/v1";

// The first rule the manifest breaks, as its error; none: the app may be installed.
base::Result<void> ValidateTAppManifest(const TAppManifest& m);
// Whether `domain` may not stand in "network_domains": a wildcard, a port, a path or
// scheme, a local name, or an address of this computer or its private networks.
bool isUnsafeDomain(std::string_view domain);
// The permission lines of the install dialog, three to five.
std::vector<std::string> SummarizePermissions(const TAppManifest& m);

}  // namespace agent
