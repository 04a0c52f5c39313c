// The subcommands that run roles of other parts of the program: `serve` (the node),
// `simulate`, `verifier`, `api-share` and `api-fingerprint`. Each reads its command line,
// makes the checks that need no role, hands over and turns the role's result into the
// exit code.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <tuple>

#include "base/flag.h"
#include "base/log.h"
#include "base/signal_watch.h"
#include "base/strings.h"
#include "garnock/node/probe/devices.h"
#include "garnock/cmd/engine_flag.h"
#include "garnock/node/engines/engine_specs.h"
#include "garnock/node/engines/llama_launch.h"
#include "garnock/cmd/role_commands.h"
#include "garnock/node/reach/paths.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"
#include "pki/secret.h"

#ifndef GARNOCK_FRONTS
// These functions stand between the command line and the roles. cmdServe does the most: flags fill
// a serveConfig, then the settings that depend on each other are resolved in order before serve
// gets the result. The others pass their arguments on, with api-share also given a context that an
// interrupt cancels. A role that fails gives exit code 1, while 2 stands for settings refused by
// cmdServe and for errors from simulate. The list defined here is the fallback for -controller
// auto without -fronts-seed, and a build can supply its own by defining the macro.
#define GARNOCK_FRONTS "192.0.2.1:443,192.0.2.2:443,192.0.2.3:443"
#endif

namespace garnock {

int cmdServe(const Args& args) {
  base::flag::FlagSet fs("serve", base::flag::ErrorPolicy::kExitOnError);
  EngineFlag engines;
  // Most flags are bound to fields of this object by pointer, so it must stay in place until Parse
  // has run.
  serveConfig c;
  fs.Var(engines, "engine", "llama.cpp build as name=dir (repeatable)");
  fs.StringVar(&c.refModel, "ref-model", "", "reference GGUF model");
  fs.StringVar(&c.controller, "controller", "http://127.0.0.1:18000",
               "controller URL, or \"auto\": reach the controller over the fastest of its fronts (needs -ca)");
  fs.StringVar(&c.frontsSeed, "fronts-seed", "",
               "fronts (host:port, comma-separated) to measure before the controller's signed list is cached; with an "
               "https -controller it turns path selection on (default with -controller auto: the built-in list)");
  fs.StringVar(&c.keyPath, "key", "node.key", "node private key file (created if missing)");
  fs.StringVar(&c.name, "name", "", "node name (default: hostname)");
  fs.IntVar(&c.port, "port", 18101,
            "port of the node's OpenAI API (the engine itself listens on port+1000, loopback only)");
  fs.StringVar(&c.ledger, "ledger", "",
               "receipt ledger URL (empty: no receipts; \"auto\" with -controller auto: the ledger behind the same "
               "fronts)");
  fs.StringVar(&c.caPath, "ca", "", "CA certificate (PEM) of the controller; enables mTLS enrollment");
  pki::SecretVar(fs, &c.joinToken, "join-token", "node join token issued by the operator");
  fs.StringVar(&c.installDir, "install-requests", "",
               "a folder where the node asks the client to install stable-diffusion.cpp when an assigned model needs "
               "it (the client watches it)");
  fs.StringVar(&c.attestVerifiers, "attest-verifiers", "",
               "inside a confidential VM: URLs of the attestation verifiers (comma-separated); the node then attests "
               "itself and renews");
  fs.StringVar(&c.attestGPUCmd, "attest-gpu-cmd", "",
               "command that attests the GPU and prints the evidence JSON (nonce in $DUVRA_GPU_NONCE)");
  fs.StringVar(&c.attestTSM, "attest-tsm", "",
               "configfs-tsm report directory (default /sys/kernel/config/tsm/report)");
  fs.BoolVar(&c.attestE2E, "attest-e2e", false,
             "with -attest-verifiers: also take end-to-end encrypted requests (the node makes a key, commits to it in "
             "its attestation and renews it every round)");
  fs.BoolVar(&c.search, "search", false,
             "serve web search to the platform from this machine's address (queries leave from here; off unless you "
             "turn it on)");
  // This flag, like -devices, -cpu-threads, -share-vram-gib and -model-bench, goes to a local
  // because its value is loaded, applied, converted or inverted after parsing and does not enter
  // the config as typed.
  auto& specsPath = fs.String("engine-specs", "",
                              "a JSON file describing extra engines that speak OpenAI-style HTTP (engine); a catalog "
                              "entry's runtime names one");
  fs.StringVar(&c.engineRoot, "engine-root", "",
               "the folder described engines (-engine-specs) are installed in, as <folder>/<id>/<version>");
  fs.BoolVar(&c.comfyKeep, "comfy-keep-models", false,
             "leave ComfyUI's models loaded (default: unload them after 5 idle minutes when ComfyUI's queue is empty, "
             "so a shared GPU is not starved)");
  fs.BoolVar(&c.ownOnly, "own-only", false,
             "run only the -own-models models for their owner: the controller places nothing else here");
  fs.StringVar(&c.ownModels, "own-models", "",
               "JSON file listing models the owner installed ([{name, path, sha256, ctx}]); they are reported and run "
               "here for the owner only");
  fs.StringVar(&c.modelDir, "model-dir", "",
               "directory holding this node's model files, found by name (default: the catalog's path); an assigned "
               "model that is missing is downloaded here when the catalog gives a URL");
  fs.Float64Var(&c.maxModelGiB, "max-model-disk-gib", 0,
                "with -model-dir: keep at most this much model data (downloads that would exceed it are refused; 0: no "
                "cap)");
  auto& devices = fs.String("devices", "",
                            "use only these GPUs of the machine, by number (e.g. 0,1): a machine with several cards "
                            "runs one agent per card or group, each limited to its own; a MIG instance (or a card) can "
                            "be named by its UUID instead (see list-gpus), one agent per instance");
  auto& threads = fs.Int("cpu-threads", 0,
                         "threads for an engine that runs on the CPU (0: half of this machine's, which is enough to "
                         "fill the memory bandwidth and leaves the rest to you)");
  auto& shareGiB = fs.Float64("share-vram-gib", 0,
                              "offer at most this much memory per GPU to the platform (0: all that is free); the rest "
                              "stays yours");
  auto& modelBench = fs.Bool("model-bench", true,
                             "measure the model once the engine has loaded it (one ~500-token prompt, 64 tokens out) "
                             "and report the rates, so gateways route by this node's speed on this model");
  fs.StringVar(&c.country, "country", "",
               "country this node is in (ISO 3166, e.g. HK): models whose licence excludes a territory are only given "
               "to nodes that say they are outside it");
  fs.StringVar(&c.relay, "relay", "",
               "relay host:port, or \"auto\" for the nearest relay in the controller's signed list; the node then "
               "opens no inbound port (behind NAT)");
  fs.StringVar(&c.tunnelListen, "tunnel-listen", "",
               "IPv4 host:port where heads on other machines reach this node as a pipeline worker, through mutual TLS "
               "that admits the head's node certificate only (default with -ca: this machine's address toward the "
               "controller at -port; none with -relay; the RPC server itself stays on 127.0.0.1)");
  (void)fs.Parse(args);
  // The thread count travels through a shared atomic and not through the config, so it has to be
  // stored before serve is called.
  cpuThreads.store(threads);

  // At least one engine is required, but a reference model only when one of the given engines asks
  // for it.
  if (engines.empty() || (c.refModel.empty() && engines.needsRef())) usage();
  if (!devices.empty()) {
    // The GPU subset is applied here, ahead of the hand-over to serve; without -devices the step
    // is skipped altogether. A refused subset returns 2 before any role has started.
    if (auto ok = applyDeviceSubset(devices); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().message().c_str());
      return 2;
    }
  }
  // This also runs without -engine-specs, then with an empty path. The result is held until the
  // remaining checks have passed and is moved into the config at the end.
  auto specs = loadEngineSpecs(specsPath);
  if (!specs) {
    base::log::Error("engine-specs", {{"err", specs.error()}});
    return 2;
  }
  // A seed is enough to turn path selection on, even beside an explicit controller URL; "auto"
  // below turns it on without one.
  c.autoPath = !c.frontsSeed.empty();
  if (c.controller == "auto") {
    std::string seed = c.frontsSeed.empty() ? std::string(GARNOCK_FRONTS) : c.frontsSeed;
    std::vector<std::string> fronts = splitAddrs(seed);
    // front() on an empty vector is undefined, so a seed that yields no address has to be refused
    // before the URL is built.
    if (fronts.empty()) {
      std::fprintf(stderr, "path selection (-controller auto) needs at least one front in -fronts-seed\n");
      return 2;
    }
    c.controller = "https://" + fronts.front();
    c.autoPath = true;
  }
  // This must follow the block above, or the ledger would copy the literal "auto". Beside an
  // explicit controller URL, a ledger of "auto" takes that same URL.
  if (c.ledger == "auto") c.ledger = c.controller;
  // Tested only now because either the seed or "auto" can have switched path selection on. The CA
  // is needed in both cases.
  if (c.autoPath && c.caPath.empty()) {
    std::fprintf(stderr, "path selection (-controller auto, -fronts-seed) needs -ca\n");
    return 2;
  }
  c.engines = engines.engines();
  c.specs = std::move(*specs);
  // The flag is in GiB and the field in 1024ths of it, with the fraction cut off: 1.5 becomes
  // 1536, and 2.0005 becomes 2048.
  c.shareMB = int64_t(shareGiB * 1024);
  // The flag is positive and on by default, while the field is its opposite, so leaving the flag
  // alone gives false.
  c.noModelBench = !modelBench;
  // Nothing in this function cancels the context, so when to stop is left to serve itself.
  if (auto ok = serve(base::Background(), c); !ok) {
    base::log::Error("serve", {{"err", ok.error()}});
    return 1;
  }
  return 0;
}

// The role writes its output to the stream passed in, here standard output. A request for help
// comes back as an error value, which is why ErrHelp is sorted out from real failures and counted
// as success; whatever else goes wrong gives 2.
int cmdSimulate(const Args& args) {
  auto ok = simulateCmd(args, stdout);
  // -h has printed the flags it asked for, as every other word's -h does.
  if (ok || ok.error().is(base::flag::ErrHelp)) return 0;
  std::fprintf(stderr, "simulate: %s\n", ok.error().message().c_str());
  return 2;
}

// A failure here gives exit code 1, where cmdSimulate gives 2.
int cmdVerifier(const Args& args) {
  if (auto ok = verifierCmd(args); !ok) {
    std::fprintf(stderr, "verifier: %s\n", ok.error().message().c_str());
    return 1;
  }
  return 0;
}

namespace {

// A context that ends at the first console interrupt, until Stop.
class interruptSubscription {
 public:
  // The context and its cancel function are made before the watch starts, because the handler may
  // call cancel_ as soon as the watch exists. The handler captures this, so the object must not be
  // moved while the watch is active.
  interruptSubscription() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    watch_ = std::make_unique<base::SignalWatch>(std::vector<int>{SIGINT}, [this](int) { cancel_(); });
  }
  const base::Context& context() const { return ctx_; }
  // Ends the watch only; the context is not cancelled by it.
  void Stop() { watch_->Stop(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Declared last and so destroyed first, while the cancel_ that its handler calls still exists.
  std::unique_ptr<base::SignalWatch> watch_;
};

}  // namespace

// The call inside goes to the overload that takes a context, not back to this function. The
// subscription is set up before that call, so an interrupt during the role's work cancels its
// context and the role can return by itself; the exit code then depends on whether it reports an
// error.
int cmdAPIShare(const Args& args) {
  interruptSubscription interrupt;
  if (auto ok = cmdAPIShare(interrupt.context(), args); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  interrupt.Stop();
  return 0;
}

// This too calls an overload with a context, but passes the plain background one: no interrupt is
// watched here, so none is turned into a cancellation.
int cmdAPIFingerprint(const Args& args) {
  if (auto ok = cmdAPIFingerprint(base::Background(), args); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace garnock
