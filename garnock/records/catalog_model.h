// One entry of the controller's model catalog and the checks it must pass on its own.
//
// The catalog is a JSON array of these entries (the catalog file and the catalog routes);
// placement, scaling, splits, routing, trust and the ledger read them, and placement copies
// the download and engine fields into each node's Assignment. A few keys ("name", "file",
// "vram_gib", "cpu_ok", "replicas", and inside nested records the ones marked below) are
// always written; every other key is left out when empty, zero, false or absent.
//
//   std::vector<garnock::CatalogModel> catalog;
//   if (auto r = base::json::Decode(fileBytes, catalog); !r) ...;
//   for (const auto& m : catalog) {
//     if (auto ok = garnock::checkCatalogEntry(m); !ok) return ok.error();  // "m: ..."
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artifact/signed.h"
#include "base/error.h"
#include "base/json.h"

namespace garnock {

// Minimum replica counts by time of day (UTC); every key always written.
struct WarmWindow {
  std::string From{};    // "from": "HH:MM"
  std::string To{};      // "to": "HH:MM"
  int64_t Replicas = 0;  // "replicas"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const WarmWindow&, const WarmWindow&) = default;
};

// A further file of a picture or video model; only "url" is left out when empty.
struct AuxFile {
  std::string Role{};    // "role": what the file is to the engine
  std::string File{};    // "file": the name nodes keep it under
  std::string URL{};     // "url": https download address
  std::string SHA256{};  // "sha256"
  int64_t Size = 0;      // "size", bytes

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const AuxFile&, const AuxFile&) = default;
};

// Picture and video engine settings; every key left out when empty.
struct SDParams {
  double CFG = 0;           // "cfg"
  int64_t Steps = 0;        // "steps"
  int64_t MaxSide = 0;      // "max_side", pixels
  std::string Mode{};       // "mode": "image" or "video"
  int64_t MaxSeconds = 0;   // "max_seconds"
  std::string Frames{};     // "frames"
  double FlowShift = 0;     // "flow_shift"
  std::string Negative{};   // "negative"
  bool KeepOnGPU = false;   // "keep_on_gpu"
  bool FlashAttn = false;   // "flash_attn"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const SDParams&, const SDParams&) = default;
};

// Defaults of a ComfyUI video model; every key left out when empty.
struct VideoDefaults {
  int64_t FPS = 0;     // "fps"
  int64_t Steps = 0;   // "steps"
  std::string Size{};  // "size"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const VideoDefaults&, const VideoDefaults&) = default;
};

struct CatalogModel {
  // True only on the entry made on the fly for an owner's own model; never serialised.
  bool own = false;
  std::string Name{};                 // "name", always
  std::string File{};                 // "file", always
  std::string URL{};                  // "url"
  std::vector<std::string> Mirrors{};  // "mirrors"
  double VRAMGiB = 0;                 // "vram_gib", always
  int64_t GPUs = 0;                   // "gpus"
  bool CPUOK = false;                 // "cpu_ok", always
  int64_t Replicas = 0;               // "replicas", always
  std::vector<std::string> Nodes{};   // "nodes": the only nodes placement may use
  double Target = 0;                  // "target": availability target in [0, 1)
  int64_t MaxReplicas = 0;            // "max_replicas"
  std::vector<WarmWindow> WarmSchedule{};  // "warm_schedule"
  std::string Class{};                // "class": data class; empty means "public"
  std::string SHA256{};               // "sha256"
  int64_t Size = 0;                   // "size"
  bool Encrypted = false;             // "encrypted"
  std::string PlainSHA256{};          // "plain_sha256"
  std::string WrappedDEK{};           // "wrapped_dek": bytes, base64 in JSON
  int64_t Split = 0;                  // "split"
  int64_t MaxSplit = 0;               // "max_split"
  int64_t MinDeviceGiB = 0;           // "min_device_gib"
  std::optional<artifact::Signed> Manifest{};  // "manifest"
  std::string Kind{};                 // "kind": "", "sdcpp" or "comfyui"
  base::json::Raw Workflow{};         // "workflow": kept byte for byte
  std::vector<std::string> Requires{};  // "requires"
  double MinVRAMGiB = 0;              // "min_vram_gib"
  std::vector<AuxFile> Aux{};         // "aux"
  std::optional<SDParams> SD{};       // "sd"
  bool VolunteerOK = false;           // "volunteer_ok"
  bool Embed = false;                 // "embed"
  std::string Pooling{};              // "pooling"
  bool Bundle = false;                // "bundle": a folder model
  std::vector<std::string> Serves{};  // "serves": alias names
  int64_t Quality = 0;                // "quality"
  std::string Level{};                // "level": "", "L1", "L2" or "L3"
  int64_t Ctx = 0;                    // "ctx"
  int64_t Parallel = 0;               // "parallel"
  std::string SplitMode{};            // "split_mode": "", "layer", "row" or "tensor"
  std::vector<std::string> EngineArgs{};  // "engine_args": argument, value, ...
  std::optional<VideoDefaults> Video{};   // "video"
  std::string License{};              // "license"
  std::string LicenseURL{};           // "license_url"
  std::string LicenseChecked{};       // "license_checked"
  std::string Attribution{};          // "attribution"
  std::vector<std::string> ExcludedTerritories{};  // "excluded_territories"
  std::string Source{};               // "source"
  std::string Role{};                 // "role"
  std::string Runtime{};              // "runtime"
  std::string Stage{};                // "stage": "" or "eval"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const CatalogModel&, const CatalogModel&) = default;

  // What the model serves: Role when set, else derived from Embed, Kind, SD and Video.
  std::string RoleName() const;
};

// The rules one entry must pass before the catalog administration accepts it; the first
// failure is returned.
base::Result<void> checkCatalogEntry(const CatalogModel& m);
// The extra rules of a folder model (Bundle); called by checkCatalogEntry.
base::Result<void> checkBundleEntry(const CatalogModel& m);
// The rules of the evaluation stage; run for every entry of a whole catalog.
base::Result<void> checkStage(const CatalogModel& m);

// The address rule of catalog entries: parses as a URL whose scheme is https (in any letter
// case) and whose host is not empty.
bool isHTTPSAddress(std::string_view address);

}  // namespace garnock
