/*
 * Turns an assignment into one of four engine kinds and carries out each kind's steps through the
 * launch, install and health functions of its engine. kindFor picks the kind; its prepare is asked
 * until nothing is left to wait for, then start and healthy follow. The kinds hold no changing
 * state: the waiting time lives with the caller and is reached through prep.
 */
#include "garnock/node/engines/engine_kind.h"

#include "base/fs.h"
#include "base/strconv.h"
#include "garnock/node/engines/engine_specs.h"
#include "garnock/node/engines/install_requests.h"
#include "garnock/node/engines/llama_launch.h"
#include "garnock/node/engines/sdcpp.h"

namespace garnock {

prepResult llamaKind::prepare(const base::Context&, const prep&) const { return {.ready = true}; }

base::Result<std::unique_ptr<engineProc>> llamaKind::start(const launch& l) const {
  // The key is dereferenced, so the pointer must not be null; launch makes an empty one by
  // default.
  return startEngine(l.dir, l.file, l.noMmap, l.rpc, l.port, l.a, *l.key);
}

bool llamaKind::healthy(const base::Context& ctx, const std::string& base, const std::string& key) const {
  return garnock::healthy(ctx, base, key);
}

std::string llamaKind::routes(const std::string& dir) const {
  return llamacpp::ServerPrefix(base::fs::Join(dir, "llama-server"));
}

std::string sdKind::dir(const std::string& value) const {
  constexpr std::string_view prefix = "sdcpp:";
  // "sdcpp:/opt/sd" gives "/opt/sd"; a value without the prefix is taken as it is.
  return value.starts_with(prefix) ? value.substr(prefix.size()) : value;
}

prepResult sdKind::prepare(const base::Context& ctx, const prep& p) const {
  const bool video = p.a.SD && p.a.SD->Mode == "video";
  // Takes the waiting time when the caller passes none; it is dropped on return, so no wait adds
  // up over passes.
  base::Time unused;
  auto [ready, fail] = sdInstallFor(p.installDir, p.dir, video, p.since ? *p.since : unused, p.now);
  if (!fail.empty()) return {.fail = fail};
  if (!ready) return {.wait = "waiting for stable-diffusion.cpp to be installed"};
  // Without a fetcher the further files cannot be downloaded here, so an installed engine is
  // enough.
  if (p.fetcher == nullptr) return {.ready = true};
  auto [done, progress, err] = ensureAux(ctx, *p.fetcher, p.a);
  if (err) return {.fail = "model download failed: " + err->message()};
  if (!done) return {.wait = "downloading the assigned model's further files", .progress = progress};
  return {.ready = true};
}

base::Result<std::unique_ptr<engineProc>> sdKind::start(const launch& l) const {
  Assignment a = l.a;
  // startSD gets no separate file argument, so the opened path travels in a copy of the
  // assignment.
  a.File = l.file;
  return startSD(l.dir, l.port, a);
}

bool sdKind::healthy(const base::Context& ctx, const std::string& base, const std::string&) const {
  return garnock::healthy(ctx, base);
}

prepResult comfyKind::prepare(const base::Context&, const prep&) const { return {.ready = true}; }

base::Result<std::unique_ptr<engineProc>> comfyKind::start(const launch& l) const {
  if (!l.comfyStart) return base::Error("the ComfyUI adapter is not available in this build");
  return l.comfyStart(l.dir, l.port, l.comfyKeep, l.a);
}

bool comfyKind::healthy(const base::Context& ctx, const std::string& base, const std::string&) const {
  return garnock::healthy(ctx, base);
}

base::Result<std::string> specKind::engineFolder(const std::string& engineRoot, const std::string& dir) const {
  if (engineRoot.empty()) return dir;
  // The engines file comes from the client's registry; its version still names a folder
  // under the root, so it may not climb out of it.
  const std::string& v = spec.Version;
  // With root "/e" and ID "x", version "1.2" gives "/e/x/1.2". An empty version or "." would name
  // the ID's folder, ".." the root, and a NUL would end the path early in system calls.
  if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos || v.find('\0') != std::string::npos) {
    return base::Errorf("engine {}: version {} is not a plain folder name", spec.ID, base::Quote(v));
  }
  return base::fs::Join(base::fs::Join(engineRoot, spec.ID), v);
}

prepResult specKind::prepare(const base::Context&, const prep& p) const {
  auto folder = engineFolder(p.engineRoot, p.dir);
  if (!folder) return {.fail = folder.error().message()};
  base::Time unused;
  auto [ready, fail] = specInstallFor(p.installDir, *folder, p.since ? *p.since : unused, p.now, spec);
  if (!fail.empty()) return {.fail = fail};
  if (ready) return {.ready = true};
  return {.wait = "waiting for the client to install an engine: " + spec.ID};
}

base::Result<std::unique_ptr<engineProc>> specKind::start(const launch& l) const {
  // Worked out as in prepare, so the same root and dir lead to the folder whose install was
  // checked.
  auto folder = engineFolder(l.engineRoot, l.dir);
  if (!folder) return folder.error();
  return startSpec(*folder, l.file, l.port, spec, l.a);
}

bool specKind::healthy(const base::Context& ctx, const std::string& base, const std::string&) const {
  return specHealthy(ctx, base, spec);
}

std::unique_ptr<engineKind> kindFor(const Assignment& a, const std::map<std::string, fit::EngineSpec>& specs) {
  // A set Kind wins over Runtime. With Kind empty, a Runtime missing from specs falls through to
  // llama.cpp, as does an unknown Kind.
  if (!a.Runtime.empty() && a.Kind.empty()) {
    if (auto it = specs.find(a.Runtime); it != specs.end()) return std::make_unique<specKind>(it->second);
  }
  if (a.Kind == "sdcpp") return std::make_unique<sdKind>();
  if (a.Kind == "comfyui") return std::make_unique<comfyKind>();
  return std::make_unique<llamaKind>();
}

}  // namespace garnock
