// The records that pass between a node and the controller and that the controller keeps in
// its state file: the node's capability report (Descriptor) with its nested records, the
// Assignment that tells a node what to serve, the Instance a node reports once its engine is
// healthy, and the two small bodies of the node routes.
//
// Each record writes itself in declaration order with ToJSON and reads itself with ReadJSON;
// keys marked "omitted" below are left out when empty (an empty text or list, 0, false, an
// absent record) and every other key is always written.
//
//   garnock::Assignment a{.Model = "llama-8b", .File = "llama-8b.gguf", .Engine = "cuda", .GPU = true};
//   std::string wire = base::json::Canonical(a.ToJSON());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artifact/signed.h"
#include "base/json.h"
#include "base/time.h"
#include "fit/classes.h"
#include "garnock/records/catalog_model.h"

namespace garnock {

// A country code as nodes report it and territory rules compare it: trimmed and upper-cased;
// "UK" becomes "GB".
std::string normCountry(std::string_view country);

// One accelerator as an engine build enumerates it; every key always written.
struct Device {
  std::string ID{};       // "id": backend name and device number, as in CUDA0
  std::string Backend{};  // "backend"
  std::string Name{};     // "name"
  int64_t TotalMB = 0;    // "total_mib"
  int64_t FreeMB = 0;     // "free_mib"
  double TotalGB = 0;     // "total_gib": TotalMB / 1024

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Device&, const Device&) = default;
};

// The benchmark of one engine build; "gpu_info" omitted.
struct BenchResult {
  std::string Backend{};   // "backend": the backends the benchmark reports
  double PromptTokS = 0;   // "pp_tok_s"
  double GenerateTokS = 0;  // "tg_tok_s"
  std::string GPUInfo{};   // "gpu_info", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const BenchResult&, const BenchResult&) = default;
};

// The probe result of one engine build of a node.
struct BackendStatus {
  std::string Engine{};                // "engine": the name from -engine
  std::string Status{};                // "status": "ok" or "fail"
  std::string Reason{};                // "reason", omitted
  std::vector<Device> Devices{};       // "devices", omitted
  std::optional<BenchResult> Bench{};  // "bench", omitted when absent
  std::string Kind{};                  // "kind", omitted: "", "sdcpp" or "comfyui"
  std::vector<std::string> Files{};    // "files", omitted: ComfyUI's model files

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const BackendStatus&, const BackendStatus&) = default;
};

// A measured role of a node.
struct RoleCert {
  std::string Role{};     // "role"
  std::string State{};    // "state": "ok" or "derived"
  std::string Runtime{};  // "runtime"
  std::string Backend{};  // "backend"
  double TokS = 0;        // "tok_s", omitted
  double PromptS = 0;     // "prompt_tok_s", omitted
  base::Time At{};        // "at"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const RoleCert&, const RoleCert&) = default;
};

// Facts about the host; every key after "cpu_threads" omitted.
struct HostFacts {
  int64_t CPUThreads = 0;    // "cpu_threads"
  int64_t MemTotalMiB = 0;   // "mem_total_mib"
  int64_t MemAvailMiB = 0;   // "mem_avail_mib"
  double DiskFreeGiB = 0;    // "disk_free_gib"
  bool KVM = false;          // "kvm"
  std::string Power{};       // "power": "mains" or "battery"
  std::vector<std::string> Isolation{};  // "isolation"
  bool Runsc = false;        // "runsc"
  std::string CgroupCPUMax{};  // "cgroup_cpu_max"
  std::string CgroupMemMax{};  // "cgroup_mem_max"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const HostFacts&, const HostFacts&) = default;
};

// One described engine that the node offers.
struct EngineReport {
  std::string ID{};                  // "id"
  std::string Version{};             // "version"
  std::vector<std::string> Roles{};  // "roles"
  std::string Determinism{};         // "determinism", omitted
  int64_t MaxParallel = 0;           // "max_parallel", omitted
  bool ResumeFast = false;           // "resume_fast", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const EngineReport&, const EngineReport&) = default;
};

// One of the owner's own models as the node reports it.
struct OwnModel {
  std::string Name{};    // "name"
  std::string File{};    // "file": the bare file name
  std::string SHA256{};  // "sha256"
  int64_t Size = 0;      // "size"
  int64_t Ctx = 0;       // "ctx", omitted
  bool Shared = false;   // "shared", omitted
  double Discount = 0;   // "discount", omitted

  // The entry rules, the first that fails as the error. The node runs them on its file and
  // the controller again on every reported entry, so they read nothing but the record.
  base::Result<void> check() const;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const OwnModel&, const OwnModel&) = default;
};

// The node's capability report.
struct Descriptor {
  std::string Node{};                     // "node": the node name
  std::string OS{};                       // "os"
  std::string Arch{};                     // "arch"
  base::Time Probed{};                    // "probed"
  std::string RefModel{};                 // "reference_model"
  std::vector<BackendStatus> Backends{};  // "backends"
  std::string Machine{};                  // "machine", omitted: 16 hex characters
  std::string Country{};                  // "country", omitted
  std::string Class{};                    // "class", omitted
  std::vector<fit::HWFacts> Facts{};      // "facts", omitted
  std::vector<RoleCert> Roles{};          // "roles", omitted
  std::vector<EngineReport> Engines{};    // "engines", omitted
  std::optional<HostFacts> Host{};        // "host", omitted when absent
  std::vector<OwnModel> OwnModels{};      // "own_models", omitted
  bool OwnOnly = false;                   // "own_only", omitted
  // "tunnel", omitted: host:port where other machines reach this node's pipeline tunnel
  // listener; empty when none can (no mutual TLS, or behind a relay without one given).
  std::string Tunnel{};

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// One worker of a pipeline as its head sees it; no key omitted.
struct RPCPeer {
  std::string NodeID{};  // "node_id"
  std::string Addr{};    // "addr"
  int64_t Epoch = 0;     // "epoch"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const RPCPeer&, const RPCPeer&) = default;
};

// What a node is told to serve. "max_class", "manifest" and "ledger" are filled only into
// the copy that a poll returns; the stored record leaves them empty.
struct Assignment {
  std::string Model{};                   // "model"
  std::string File{};                    // "file"
  std::string URL{};                     // "url", omitted
  std::vector<std::string> Mirrors{};    // "mirrors", omitted
  std::string Engine{};                  // "engine"
  bool GPU = false;                      // "gpu"
  std::vector<std::string> Cards{};      // "cards", omitted
  bool Embed = false;                    // "embed", omitted
  std::string Pooling{};                 // "pooling", omitted
  bool Bundle = false;                   // "bundle", omitted
  std::string MaxClass{};                // "max_class", omitted
  std::optional<artifact::Signed> Manifest{};  // "manifest", omitted when absent
  std::string Role{};                    // "role", omitted: "head", "rpc" or empty
  std::vector<std::string> Workers{};    // "workers", omitted
  std::vector<RPCPeer> RPC{};            // "rpc", omitted
  std::string Head{};                    // "head", omitted
  std::string Device{};                  // "device", omitted
  std::vector<int64_t> TensorSplit{};    // "tensor_split", omitted
  bool RPCCache = false;                 // "rpc_cache", omitted
  std::string Kind{};                    // "kind", omitted
  std::string Runtime{};                 // "runtime", omitted
  base::json::Raw Workflow{};            // "workflow", omitted: passed on unchanged
  std::vector<AuxFile> Aux{};            // "aux", omitted
  std::optional<SDParams> SD{};          // "sd", omitted when absent
  std::string Ledger{};                  // "ledger", omitted
  int64_t Ctx = 0;                       // "ctx", omitted
  int64_t Parallel = 0;                  // "parallel", omitted
  std::string SplitMode{};               // "split_mode", omitted
  std::vector<std::string> EngineArgs{};  // "engine_args", omitted
  std::optional<VideoDefaults> Video{};  // "video", omitted when absent
  bool Own = false;                      // "own", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// The node's measurement of its model on its engine.
struct ModelBench {
  double PrefillTokS = 0;  // "prefill_tok_s"
  double DecodeTokS = 0;   // "decode_tok_s"
  int64_t Slots = 0;       // "slots", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const ModelBench&, const ModelBench&) = default;
};

// What a node reports once its engine is healthy.
struct Instance {
  std::string Model{};     // "model": must equal the node's assignment
  std::string Endpoint{};  // "endpoint"
  std::string Engine{};    // "engine"
  bool GPU = false;        // "gpu"
  std::string Relay{};     // "relay", omitted
  std::string Role{};      // "role", omitted
  int64_t Epoch = 0;       // "epoch", omitted: a worker's tensor-server start, Unix ns
  std::optional<ModelBench> Bench{};  // "bench", omitted when absent
  bool Search = false;     // "search", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Instance&, const Instance&) = default;
};

// The value the controller keeps per running engine: the report and when it came.
struct instanceState {
  Instance instance{};
  base::Time seen{};  // not written to JSON
};

// The failure report carried in a node's signed envelope.
struct FailureReport {
  std::string Model{};   // "model"
  std::string Reason{};  // "reason"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The answer to a registration.
struct RegisterAnswer {
  std::string NodeID{};  // "node_id"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace garnock
