/*
 * Turns the records into JSON and back, and normalises country codes. Each ToJSON fills an
 * insertion-ordered object, so the sequence of its Put calls is the sequence of keys in the
 * output, and the matching ReadJSON fetches the same keys into the same members. Put writes its
 * key whatever the value, while PutUnlessEmpty drops the key of an empty one. A new member needs a
 * line in both methods under one spelling, or it is lost on a round trip. Nested records and lists
 * of them go through the same calls.
 */
#include "garnock/records/records.h"

#include "base/json_write.h"
#include "base/strings.h"

namespace garnock {

// Trims first, then upper-cases, then maps the one alias: " uk " becomes "uk", then "UK", then
// "GB". Nothing is validated, so "Germany" comes back as "GERMANY" and blank input as an empty
// string.
std::string normCountry(std::string_view country) {
  std::string s(base::TrimSpace(country));
  for (char& c : s) {
    // Only ASCII a to z change, whatever the locale: 'k' is 107, and 107 - 97 + 65 gives 75, which
    // is 'K'. Bytes of multi-byte UTF-8 characters lie outside the range and pass through.
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  // Has to follow the loop, since the comparison is exact and would miss "uk" or "Uk".
  return s == "UK" ? "GB" : s;
}
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// A default-constructed ordered_json is null, not {}, so each record starts from an explicit
// object. The ordered type matters too: plain nlohmann::json would sort the keys and change the
// bytes.
ordered_json object() { return ordered_json::object(); }

}  // namespace

ordered_json Device::ToJSON() const {
  ordered_json o = object();
  Put(o, "id", ID);
  Put(o, "backend", Backend);
  Put(o, "name", Name);
  // The member name says MB, but the unit on the wire is MiB.
  Put(o, "total_mib", TotalMB);
  Put(o, "free_mib", FreeMB);
  // Written as stored and not worked out from TotalMB, so whoever fills the record sets both:
  // 24564 MiB goes with 23.98828125 GiB.
  Put(o, "total_gib", TotalGB);
  return o;
}

// Members are looked up by key, so incoming JSON need not follow the order that ToJSON writes.
void Device::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("backend", Backend);
  r.get("name", Name);
  r.get("total_mib", TotalMB);
  r.get("free_mib", FreeMB);
  r.get("total_gib", TotalGB);
}

ordered_json BenchResult::ToJSON() const {
  ordered_json o = object();
  Put(o, "backend", Backend);
  Put(o, "pp_tok_s", PromptTokS);
  Put(o, "tg_tok_s", GenerateTokS);
  PutUnlessEmpty(o, "gpu_info", GPUInfo);
  return o;
}

void BenchResult::ReadJSON(const base::json::Reader& r) {
  r.get("backend", Backend);
  r.get("pp_tok_s", PromptTokS);
  r.get("tg_tok_s", GenerateTokS);
  r.get("gpu_info", GPUInfo);
}

// With no devices, benchmark, kind or files, a failed build shrinks to its engine, status and
// reason.
ordered_json BackendStatus::ToJSON() const {
  ordered_json o = object();
  Put(o, "engine", Engine);
  Put(o, "status", Status);
  PutUnlessEmpty(o, "reason", Reason);
  PutUnlessEmpty(o, "devices", Devices);
  PutUnlessEmpty(o, "bench", Bench);
  PutUnlessEmpty(o, "kind", Kind);
  PutUnlessEmpty(o, "files", Files);
  return o;
}

void BackendStatus::ReadJSON(const base::json::Reader& r) {
  r.get("engine", Engine);
  r.get("status", Status);
  r.get("reason", Reason);
  r.get("devices", Devices);
  r.get("bench", Bench);
  r.get("kind", Kind);
  r.get("files", Files);
}

ordered_json RoleCert::ToJSON() const {
  ordered_json o = object();
  Put(o, "role", Role);
  Put(o, "state", State);
  Put(o, "runtime", Runtime);
  Put(o, "backend", Backend);
  // A speed of 0 leaves no key, so a reader cannot tell an unmeasured speed from a measured 0.
  PutUnlessEmpty(o, "tok_s", TokS);
  PutUnlessEmpty(o, "prompt_tok_s", PromptS);
  Put(o, "at", At);
  return o;
}

void RoleCert::ReadJSON(const base::json::Reader& r) {
  r.get("role", Role);
  r.get("state", State);
  r.get("runtime", Runtime);
  r.get("backend", Backend);
  r.get("tok_s", TokS);
  r.get("prompt_tok_s", PromptS);
  r.get("at", At);
}

// A host about which nothing is known still gives {"cpu_threads":0}. A missing "kvm" or "runsc"
// stands for false.
ordered_json HostFacts::ToJSON() const {
  ordered_json o = object();
  Put(o, "cpu_threads", CPUThreads);
  PutUnlessEmpty(o, "mem_total_mib", MemTotalMiB);
  PutUnlessEmpty(o, "mem_avail_mib", MemAvailMiB);
  PutUnlessEmpty(o, "disk_free_gib", DiskFreeGiB);
  PutUnlessEmpty(o, "kvm", KVM);
  PutUnlessEmpty(o, "power", Power);
  PutUnlessEmpty(o, "isolation", Isolation);
  PutUnlessEmpty(o, "runsc", Runsc);
  PutUnlessEmpty(o, "cgroup_cpu_max", CgroupCPUMax);
  PutUnlessEmpty(o, "cgroup_mem_max", CgroupMemMax);
  return o;
}

void HostFacts::ReadJSON(const base::json::Reader& r) {
  r.get("cpu_threads", CPUThreads);
  r.get("mem_total_mib", MemTotalMiB);
  r.get("mem_avail_mib", MemAvailMiB);
  r.get("disk_free_gib", DiskFreeGiB);
  r.get("kvm", KVM);
  r.get("power", Power);
  r.get("isolation", Isolation);
  r.get("runsc", Runsc);
  r.get("cgroup_cpu_max", CgroupCPUMax);
  r.get("cgroup_mem_max", CgroupMemMax);
}

ordered_json EngineReport::ToJSON() const {
  ordered_json o = object();
  Put(o, "id", ID);
  Put(o, "version", Version);
  Put(o, "roles", Roles);
  PutUnlessEmpty(o, "determinism", Determinism);
  PutUnlessEmpty(o, "max_parallel", MaxParallel);
  PutUnlessEmpty(o, "resume_fast", ResumeFast);
  return o;
}

void EngineReport::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("version", Version);
  r.get("roles", Roles);
  r.get("determinism", Determinism);
  r.get("max_parallel", MaxParallel);
  r.get("resume_fast", ResumeFast);
}

ordered_json OwnModel::ToJSON() const {
  ordered_json o = object();
  Put(o, "name", Name);
  Put(o, "file", File);
  Put(o, "sha256", SHA256);
  Put(o, "size", Size);
  PutUnlessEmpty(o, "ctx", Ctx);
  PutUnlessEmpty(o, "shared", Shared);
  PutUnlessEmpty(o, "discount", Discount);
  return o;
}

// Copies the members without calling check(), so a decoded entry has not yet been held against the
// entry rules; that is a separate step for the caller.
void OwnModel::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("file", File);
  r.get("sha256", SHA256);
  r.get("size", Size);
  r.get("ctx", Ctx);
  r.get("shared", Shared);
  r.get("discount", Discount);
}

ordered_json Descriptor::ToJSON() const {
  ordered_json o = object();
  Put(o, "node", Node);
  Put(o, "os", OS);
  Put(o, "arch", Arch);
  Put(o, "probed", Probed);
  Put(o, "reference_model", RefModel);
  // Put and not PutUnlessEmpty, so a node without a single engine build still sends "backends":[].
  Put(o, "backends", Backends);
  PutUnlessEmpty(o, "machine", Machine);
  PutUnlessEmpty(o, "country", Country);
  PutUnlessEmpty(o, "class", Class);
  PutUnlessEmpty(o, "facts", Facts);
  PutUnlessEmpty(o, "roles", Roles);
  PutUnlessEmpty(o, "engines", Engines);
  PutUnlessEmpty(o, "host", Host);
  PutUnlessEmpty(o, "own_models", OwnModels);
  PutUnlessEmpty(o, "own_only", OwnOnly);
  PutUnlessEmpty(o, "tunnel", Tunnel);
  return o;
}

// No result is checked here. A wrong type inside a nested record comes out as the error of the
// surrounding base::json::Decode, with a path such as backends[0].engine.
void Descriptor::ReadJSON(const base::json::Reader& r) {
  r.get("node", Node);
  r.get("os", OS);
  r.get("arch", Arch);
  r.get("probed", Probed);
  r.get("reference_model", RefModel);
  r.get("backends", Backends);
  r.get("machine", Machine);
  // Kept as sent: normCountry is not applied on reading or writing, so code that compares
  // countries has to normalise the value itself.
  r.get("country", Country);
  r.get("class", Class);
  r.get("facts", Facts);
  r.get("roles", Roles);
  r.get("engines", Engines);
  r.get("host", Host);
  r.get("own_models", OwnModels);
  r.get("own_only", OwnOnly);
  r.get("tunnel", Tunnel);
}

ordered_json RPCPeer::ToJSON() const {
  ordered_json o = object();
  Put(o, "node_id", NodeID);
  Put(o, "addr", Addr);
  // Written even when it is 0, whereas Instance drops a 0 under the same key.
  Put(o, "epoch", Epoch);
  return o;
}

void RPCPeer::ReadJSON(const base::json::Reader& r) {
  r.get("node_id", NodeID);
  r.get("addr", Addr);
  r.get("epoch", Epoch);
}

// Model, file, engine and gpu are present in every assignment, even as "file":"" for a pipeline
// worker that has no file of its own.
ordered_json Assignment::ToJSON() const {
  ordered_json o = object();
  Put(o, "model", Model);
  Put(o, "file", File);
  PutUnlessEmpty(o, "url", URL);
  PutUnlessEmpty(o, "mirrors", Mirrors);
  Put(o, "engine", Engine);
  Put(o, "gpu", GPU);
  PutUnlessEmpty(o, "cards", Cards);
  PutUnlessEmpty(o, "embed", Embed);
  PutUnlessEmpty(o, "pooling", Pooling);
  PutUnlessEmpty(o, "bundle", Bundle);
  PutUnlessEmpty(o, "max_class", MaxClass);
  PutUnlessEmpty(o, "manifest", Manifest);
  PutUnlessEmpty(o, "role", Role);
  PutUnlessEmpty(o, "workers", Workers);
  PutUnlessEmpty(o, "rpc", RPC);
  PutUnlessEmpty(o, "head", Head);
  PutUnlessEmpty(o, "device", Device);
  PutUnlessEmpty(o, "tensor_split", TensorSplit);
  PutUnlessEmpty(o, "rpc_cache", RPCCache);
  PutUnlessEmpty(o, "kind", Kind);
  PutUnlessEmpty(o, "runtime", Runtime);
  // Holds raw JSON text that is emitted character for character, so its inner spacing survives
  // while the rest of the record is compact.
  PutUnlessEmpty(o, "workflow", Workflow);
  PutUnlessEmpty(o, "aux", Aux);
  PutUnlessEmpty(o, "sd", SD);
  PutUnlessEmpty(o, "ledger", Ledger);
  PutUnlessEmpty(o, "ctx", Ctx);
  PutUnlessEmpty(o, "parallel", Parallel);
  PutUnlessEmpty(o, "split_mode", SplitMode);
  PutUnlessEmpty(o, "engine_args", EngineArgs);
  // Presence decides, not content: an optional that is set but holds only defaults still writes
  // "video":{}, and a reader gets a set optional back.
  PutUnlessEmpty(o, "video", Video);
  PutUnlessEmpty(o, "own", Own);
  return o;
}

void Assignment::ReadJSON(const base::json::Reader& r) {
  r.get("model", Model);
  r.get("file", File);
  r.get("url", URL);
  r.get("mirrors", Mirrors);
  r.get("engine", Engine);
  r.get("gpu", GPU);
  r.get("cards", Cards);
  r.get("embed", Embed);
  r.get("pooling", Pooling);
  r.get("bundle", Bundle);
  r.get("max_class", MaxClass);
  r.get("manifest", Manifest);
  r.get("role", Role);
  r.get("workers", Workers);
  r.get("rpc", RPC);
  r.get("head", Head);
  r.get("device", Device);
  r.get("tensor_split", TensorSplit);
  r.get("rpc_cache", RPCCache);
  r.get("kind", Kind);
  r.get("runtime", Runtime);
  // A null workflow is no workflow, like every other null member.
  if (r.member("workflow").present()) r.get("workflow", Workflow);
  r.get("aux", Aux);
  r.get("sd", SD);
  r.get("ledger", Ledger);
  r.get("ctx", Ctx);
  r.get("parallel", Parallel);
  r.get("split_mode", SplitMode);
  r.get("engine_args", EngineArgs);
  r.get("video", Video);
  r.get("own", Own);
}

ordered_json ModelBench::ToJSON() const {
  ordered_json o = object();
  Put(o, "prefill_tok_s", PrefillTokS);
  Put(o, "decode_tok_s", DecodeTokS);
  PutUnlessEmpty(o, "slots", Slots);
  return o;
}

void ModelBench::ReadJSON(const base::json::Reader& r) {
  r.get("prefill_tok_s", PrefillTokS);
  r.get("decode_tok_s", DecodeTokS);
  r.get("slots", Slots);
}

ordered_json Instance::ToJSON() const {
  ordered_json o = object();
  Put(o, "model", Model);
  Put(o, "endpoint", Endpoint);
  Put(o, "engine", Engine);
  Put(o, "gpu", GPU);
  PutUnlessEmpty(o, "relay", Relay);
  PutUnlessEmpty(o, "role", Role);
  // A 0 epoch and a missing key mean the same to a reader, so 0 cannot serve as a distinct start
  // time.
  PutUnlessEmpty(o, "epoch", Epoch);
  PutUnlessEmpty(o, "bench", Bench);
  PutUnlessEmpty(o, "search", Search);
  return o;
}

void Instance::ReadJSON(const base::json::Reader& r) {
  r.get("model", Model);
  r.get("endpoint", Endpoint);
  r.get("engine", Engine);
  r.get("gpu", GPU);
  r.get("relay", Relay);
  r.get("role", Role);
  r.get("epoch", Epoch);
  r.get("bench", Bench);
  r.get("search", Search);
}

ordered_json FailureReport::ToJSON() const {
  ordered_json o = object();
  Put(o, "model", Model);
  Put(o, "reason", Reason);
  return o;
}

void FailureReport::ReadJSON(const base::json::Reader& r) {
  r.get("model", Model);
  r.get("reason", Reason);
}

ordered_json RegisterAnswer::ToJSON() const {
  ordered_json o = object();
  Put(o, "node_id", NodeID);
  return o;
}

void RegisterAnswer::ReadJSON(const base::json::Reader& r) { r.get("node_id", NodeID); }

}  // namespace garnock
