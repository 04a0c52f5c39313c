// The node's one interface to the engine of an assignment. The assignment loop and the
// supervisor never know which program runs; they ask the kind that kindFor picks:
//
//   auto kind = kindFor(a, specs);
//   std::string dir = kind->dir(engineFlagValue);
//   prepResult r = kind->prepare(ctx, prep{.a = a, .dir = dir, ..., .since = waitingSince, .now = now});
//   if (r.ready) sup = supervisor([&] { return kind->start(launch{.dir = dir, .a = a, .file = f, .port = p}); });
//   bool up = kind->healthy(ctx, "http://127.0.0.1:" + std::to_string(p) + kind->routes(dir), key->get());
//
// llama.cpp servers, stable-diffusion.cpp picture and video engines, a running ComfyUI and
// described engines each have their kind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "fit/engine_spec.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/node/engines/llama_launch.h"
#include "garnock/records/records.h"

namespace garnock {

class modelFetcher;

// What prepare gets.
struct prep {
  Assignment a{};
  std::string dir{};
  modelFetcher* fetcher = nullptr;  // none without a model folder
  std::string installDir{};          // "-install-requests", empty when not set
  std::string engineRoot{};          // "-engine-root", empty when not set
  // When the node began waiting for the client to install an engine; zero while nothing
  // is awaited. The loop owns it; the install functions set and clear it.
  base::Time* since = nullptr;
  base::Time now{};
};

// What prepare answers: ready, or a wait with its progress, or a failure to report.
struct prepResult {
  bool ready = false;
  std::string wait{};
  std::string progress{};
  std::string fail{};
};

// What start gets.
struct launch {
  std::string dir{};
  Assignment a{};
  std::string file{};  // the opened model file; empty when the kind needs none
  bool noMmap = false;  // the file is a decrypted copy
  std::vector<std::string> rpc{};  // a pipeline head's tunnel addresses
  int port = 0;                    // the engine's loopback port
  // Where a start that gives the engine an access key puts it, for the port's callers.
  std::shared_ptr<engineKey> key = std::make_shared<engineKey>();
  bool comfyKeep = false;          // "-comfy-keep-models"
  std::string engineRoot{};
  // The ComfyUI front's start (base address, port, keep models, assignment). The front is a
  // library above this one, so the node hands it in; unset, the ComfyUI kind cannot start.
  std::function<base::Result<std::unique_ptr<engineProc>>(const std::string&, int, bool, const Assignment&)>
      comfyStart{};
};

class engineKind {
 public:
  virtual ~engineKind() = default;
  // The engine's folder (or address) from the "-engine" value of the assignment's engine.
  virtual std::string dir(const std::string& value) const = 0;
  // Called on every pass until it answers ready or a failure.
  virtual prepResult prepare(const base::Context& ctx, const prep& p) const = 0;
  // Whether the loop must open the model's weights and pass their path to start.
  virtual bool needsFile() const = 0;
  virtual base::Result<std::unique_ptr<engineProc>> start(const launch& l) const = 0;
  // `key` is the access key the last start set, empty when it set none.
  virtual bool healthy(const base::Context& ctx, const std::string& base, const std::string& key) const = 0;
  // The path under which the engine from `dir` serves its routes; callers put it after
  // the engine's address.
  virtual std::string routes(const std::string& /*dir*/) const { return ""; }
};

class llamaKind : public engineKind {
 public:
  std::string dir(const std::string& value) const override { return value; }
  prepResult prepare(const base::Context& ctx, const prep& p) const override;
  bool needsFile() const override { return true; }
  base::Result<std::unique_ptr<engineProc>> start(const launch& l) const override;
  bool healthy(const base::Context& ctx, const std::string& base, const std::string& key) const override;
  std::string routes(const std::string& dir) const override;
};

class sdKind : public engineKind {
 public:
  std::string dir(const std::string& value) const override;
  prepResult prepare(const base::Context& ctx, const prep& p) const override;
  bool needsFile() const override { return true; }
  base::Result<std::unique_ptr<engineProc>> start(const launch& l) const override;
  bool healthy(const base::Context& ctx, const std::string& base, const std::string& key) const override;
};

class comfyKind : public engineKind {
 public:
  std::string dir(const std::string& value) const override { return value; }
  prepResult prepare(const base::Context& ctx, const prep& p) const override;
  bool needsFile() const override { return false; }
  base::Result<std::unique_ptr<engineProc>> start(const launch& l) const override;
  bool healthy(const base::Context& ctx, const std::string& base, const std::string& key) const override;
};

class specKind : public engineKind {
 public:
  explicit specKind(fit::EngineSpec spec) : spec(std::move(spec)) {}
  std::string dir(const std::string& value) const override { return value; }
  prepResult prepare(const base::Context& ctx, const prep& p) const override;
  bool needsFile() const override { return true; }
  base::Result<std::unique_ptr<engineProc>> start(const launch& l) const override;
  bool healthy(const base::Context& ctx, const std::string& base, const std::string& key) const override;

  // engine root / ID / version when a root is set, else `dir`. The version must be one
  // plain path element, so a description cannot point the engine outside the root.
  base::Result<std::string> engineFolder(const std::string& engineRoot, const std::string& dir) const;

  const fit::EngineSpec spec;
};

// The kind of an assignment: a described engine when `Runtime` names one of `specs` and
// `Kind` is empty, else the picture kind for "sdcpp", ComfyUI for "comfyui", else llama.cpp.
std::unique_ptr<engineKind> kindFor(const Assignment& a, const std::map<std::string, fit::EngineSpec>& specs);

}  // namespace garnock
