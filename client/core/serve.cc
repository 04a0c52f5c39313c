// The serving half of the start-up: wiring, background tasks, the wait and the ordered
// shutdown.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "client/update/autostart.h"
#include "client/settings/brand.h"
#include "client/system/browser.h"
#include "client/sharing/contrib.h"
#include "client/platform/endpoints.h"
#include "client/platform/failover.h"
#include "client/platform/heartbeat.h"
#include "client/platform/onions.h"
#include "client/platform/sites.h"
#include "client/platform/tor.h"
#include "client/vm/hive.h"
#include "client/hive/lan_discovery.h"
#include "client/engines/local_runner.h"
#include "client/helpers/local_asr.h"
#include "client/helpers/local_image.h"
#include "client/helpers/local_tts.h"
#include "client/core/page_port.h"
#include "client/harness/harness_profile.h"
#include "client/registry/registry.h"
#include "client/platform/platform.h"
#include "client/pages/server.h"
#include "client/system/lan_name.h"
#include "client/fetch/unreachable.h"
#include "client/pull/blobs.h"
#include "client/core/shutdown.h"
#include "client/core/startup.h"
#include "client/system/stop_signal.h"
#include "client/update/core_hot.h"
#include "client/update/self_update.h"
#include "client/update/update_startup.h"
#include "client/update/update_state.h"

namespace client {
namespace {

constexpr base::Duration kApplyEvery = base::kMinute;
constexpr base::Duration kVMShareStartLimit = base::kSecond * 30;
constexpr base::Duration kHotCoreEvery = base::kHour * 2;
constexpr base::Duration kReleaseEvery = base::kHour * 6;

// Starts a background task. Tasks are not awaited: they end with their context or with
// the process, so they hold shared ownership of what they use.
void task(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    base::log::Error("background task", {{"err", e.what()}});
  }
}

base::http::ClientOptions updateClientOptions() {
  base::http::ClientOptions o;
  if (std::string roots = builtinUpdateRoots(); !roots.empty()) o.tls = base::http::TLSClientConfig{.rootsPEM = roots};
  return o;
}

// The manifest client keeps its 30 seconds; downloads are bounded by their context.
void routeUpdater(base::http::Client& manifest, Fetcher& fetch, const base::http::RoundTripFunc& transport) {
  sendThrough(manifest, transport, base::kSecond * 30);
  fetch.Client = std::make_shared<base::http::Client>();
  sendThrough(*fetch.Client, transport, base::Duration{});
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

int serve(Startup& s) {
  const std::string version(Version());
  Store& store = *s.store;
  const Config cfg = store.Get();

  std::shared_ptr<Endpoints> endpoints = OpenEndpoints(s.data, {std::string(kDefaultGateway)});
  endpoints->SetPrimary(cfg.Gateway);
  std::shared_ptr<Onions> onions = OpenOnions(s.data);
  const base::http::RoundTripFunc gateway = GatewayTransport(store, endpoints, onions);
  auto platform = std::make_shared<Platform>(cfg.Gateway, gateway);
  std::shared_ptr<Manager> manager = NewManager(store, platform, s.data, s.flags.garnock);
  // A build without real release keys has no registry and installs the built-in builds.
  std::vector<std::string> registryBases{cfg.Gateway};
  for (const std::string& u : endpoints->URLs()) registryBases.push_back(u);
  const char* registryEnv = std::getenv("DUVRA_REGISTRY_URLS");
  std::shared_ptr<RegistryStore> registry = NewRegistryStore(
      RegistrySources(registryEnv != nullptr ? registryEnv : "", registryBases), builtinReleaseKeys(), s.data);
  if (registry) registry->Transport = GatewayTransport(store, nullptr, onions);
  manager->Registry = registry;
  if (registry) registryProfiles = [registry] { return HarnessProfiles(registry.get()); };
  // Before the page serves: no upload of this client has begun, and one client serves a
  // data folder at a time (another's uploads in progress are spared all the same).
  RemoveStaleUploads(s.data);
  auto local = std::make_shared<LocalRunner>();
  local->Dir = s.data;
  local->OllamaDir = defaultOllamaDir();
  local->Install = localEngineInstaller(registry, s.data);
  local->Installable = localEngineCheck(registry, s.data);
  local->Background = true;
  manager->LocalModels = [local] { return local->Models(); };
  std::shared_ptr<Server> server = NewServer(store, platform, manager, version);
  server->endpoints = endpoints;
  server->ProxyTransport = GatewayTransport(store, endpoints, onions);
  server->Speech = std::make_shared<LocalSpeech>(s.data);
  server->ASR = std::make_shared<LocalASR>(s.data);
  server->TTS = std::make_shared<LocalTTS>(s.data);
  server->Image = std::make_shared<LocalImage>(s.data);
  server->Local = local;
  if (s.link) {
    server->Drain = s.link->Drain();
    // The desktop program updates the app: checks and installs are asked of it.
    server->Updater = s.link->Upd;
    s.link->OnDrainStart = [manager] { manager->Stop(); };
    s.link->OnDrainCancel = [manager] { manager->Apply(); };
    server->OnAutoUpdate = [link = s.link](bool on) { link->AutoUpdate(on); };
    server->OnNotify = [link = s.link](const std::string& title, const std::string& body) { link->Notify(title, body); };
  } else {
    server->Drain = NewDrainTracker();
  }
  // Both updaters read their manifests and download over the platform's transport (Tor
  // when it is on). Without release keys there are none.
  const base::http::RoundTripFunc updateTransport = GatewayTransport(store, endpoints, onions, updateClientOptions());
  std::shared_ptr<CoreHotUpdater> hot;
  std::shared_ptr<Updater> headless;
  if (s.link) {
    hot = NewCoreHotUpdater("", builtinReleaseKeys(), version, s.data, builtinUpdateSites());
    if (hot) {
      routeUpdater(*hot->Client, hot->fetch, updateTransport);
      hot->Auto = [&store] { return autoUpdate(store.Get()); };
      hot->OnCoreUpdated = [link = s.link](const std::string& v) { link->CoreUpdated(v); };
    }
  } else {
    headless = NewUpdater(s.flags.updateURL, builtinReleaseKeys(), version, s.self.empty() ? "" : parentFolder(s.self),
                          base::fs::Join(s.data, "update"), builtinUpdateSites());
    if (headless) {
      routeUpdater(*headless->Client, headless->fetch, updateTransport);
      headless->Auto = [&store] { return autoUpdate(store.Get()); };
      headless->DataDir = s.data;
      headless->ReleasesDir = s.releasesBase;
      headless->StatePath = base::fs::Join(s.data, "update-state.json");
      headless->Drain = server->Drain;
      headless->Hidden = s.flags.noBrowser;
      headless->AppArgs = appArgs(s.flags.data, s.flags.listen);
      headless->Moved = [weak = std::weak_ptr<Server>(server)] {
        if (auto srv = weak.lock()) srv->StepAside();
      };
      headless->LearnEndpoints = [endpoints](std::string_view v, const std::vector<std::string>& a) {
        endpoints->Learn(v, a);
      };
      headless->LearnOnions = [onions](std::string_view v, const OnionLists& l) { onions->Learn(v, l); };
      server->Updater = headless;
    }
  }
  server->Lan = std::make_shared<LanName>();
  // With its gateway on this computer the client sends nothing away, not even a lookup.
  server->Lan->Quiet = [&store] { return onThisComputer(store.Get().Gateway); };
  (void)server->Lan->Usable();  // the first check starts in the background
  server->Auto = Autostart{.Exe = s.flags.desktop ? s.flags.app : "", .Args = {}, .Home = "", .Desktop = s.flags.desktop, .Dir = ""};
  // The sign-in start belongs to the client of the default data folder: only that one
  // hands it over with a move.
  if (headless && s.flags.data.empty()) headless->Autostart = server->Auto;
  base::http::Handler handler = server->Handler(s.port);
  base::log::Info("tembra", {{"version", version}, {"page", s.page}, {"gateway", cfg.Gateway}, {"data", s.data}});
  // Started by hand, the log is in a file nobody has opened yet: say where the page and the
  // log are, once, on the terminal that started it.
  if (!s.flags.desktop && ::isatty(STDERR_FILENO) == 1) {
    const std::string line = "Tembra：页面 " + s.page + " ，日志 " + base::fs::Join(s.data, "client.log") + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

  StopSignal stop;
  const base::Context ctx = stop.Context();

  if (s.flags.data.empty()) {
    task([moved = server->Auto] {
      if (auto r = moved.MoveOld(); !r) base::log::Warn("autostart: could not move the old entry", {{"err", r.error()}});
    });
  }
  if (s.flags.desktop) {
    task([data = s.data, app = s.flags.app] { CleanMoved(data, app); });
  }
  const std::string key = store.Key();
  if (!key.empty() && !cfg.Tor) {
    std::shared_ptr<LANDiscovery> lan =
        NewLANDiscovery(cfg.NodeName.empty() ? hostName() : cfg.NodeName, key, kLANSyncPort);
    server->LANPeers = lan;
    task([lan, ctx] { lan->Run(ctx, kLANBeaconPort); });
  }

  // Site ranking probes the sites directly, around Tor, so it rests while Tor is on. The
  // list is the configured gateway's own, so it is asked without failing over to another host.
  task([endpoints, siteList = GatewayTransport(store, nullptr, onions), ctx, &store] {
    endpoints->RunSites(ctx, siteList, [&store] { return store.Get().Tor; });
  });

  manager->Apply();
  task([port = server->OllamaListener, ctx] { port->Watch(ctx); });
  if (cfg.Hive && cfg.Hive->VMShareIdle && !key.empty()) {
    task([ctx, &store] {  // the store lives as long as the process
      auto [limited, cancel] = base::WithTimeout(ctx, kVMShareStartLimit);
      if (auto r = ReconcileVMShareWorker(limited, store); !r) {
        base::log::Warn("local VM share worker startup failed", {{"err", r.error()}});
      }
      cancel();
    });
  }
  task([manager, ctx] {
    while (!ctx.Wait(kApplyEvery)) manager->Apply();
  });
  if (hot) task([hot, ctx] { hot->Run(ctx, kHotCoreEvery); });
  if (headless) task([headless, ctx] { headless->Run(ctx, kReleaseEvery); });
  task([ctx, data = s.data, &store, transport = platform->Transport()] {
    runClientHeartbeat(ctx, data, store, transport, [&store] {
      const Config c = store.Get();
      return (c.Consent && (c.Consent->Share || c.Consent->ShareCPU)) || (c.Hive && c.Hive->VMShareIdle);
    });
  });
  s.listener->Serve(handler);

  if (s.link) {
    s.link->Send({"page", s.page});
    s.link->AutoUpdate(autoUpdate(store.Get()));
    task([link = s.link, ctx, page = s.page, data = s.data, version] {
      if (!waitLocalHealth(ctx, page)) return;
      link->Send({"health-ok"});
      (void)ConfirmCoreStartupHealthy(data, version);
    });
  } else if (!s.releasesBase.empty()) {
    task([ctx, page = s.page, state = base::fs::Join(s.data, "update-state.json"), version] {
      if (waitLocalHealth(ctx, page)) (void)ConfirmStartupHealthy(state, version);
    });
  }
  if (!s.flags.noBrowser) (void)openBrowser(s.page);

  {
    auto [woken, wake] = base::WithCancel(base::Background());
    base::DoneCallback onStop = ctx.OnDone(wake);
    base::DoneCallback onQuit = server->Quit().OnDone(wake);
    base::DoneCallback onStdin;
    if (s.link) onStdin = s.stdinEnded.OnDone(wake);
    woken.Wait();
  }

  Shutdown(ShutdownSteps{
      .sharing = [&] { manager->Stop(); },
      .engines = [&] { local->Stop(); },
      .speechRecognition = [&] { server->ASR->Stop(); },
      .speechSynthesis = [&] { server->TTS->Stop(); },
      .pictures = [&] { server->Image->Stop(); },
      .virtualMachines = StopAllMacVMs,
      .pageServer = [&] { (void)s.listener->Shutdown(kServerGrace); },
  });
  stop.Stop();
  return 0;
}

}  // namespace client
