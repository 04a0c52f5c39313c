// The local VM's routes of the hive pages: the guest image set-up, the set-up of the
// sandbox's root file system, the VM status view with the settings, the share worker's
// decision and the probe, the stop, the VM settings and the probe alone.
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/mux.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/api/reply.h"
#include "client/hive/hive_route_body.h"
#include "client/hive/hive_routes.h"
#include "client/hive/hive_sync.h"
#include "client/vm/guest_image.h"
#include "client/vm/hive_vm.h"
#include "client/vm/qemu_vm.h"
#include "client/vm/rootfs_setup.h"
#include "client/vm/vm_share.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::ordered_json;

constexpr base::Duration kProbeLimit = base::kSecond * 3;
constexpr base::Duration kShareStartLimit = base::kSecond * 30;

std::string vmDir(const std::string& dataDir) { return base::fs::Join(base::fs::Join(dataDir, "hive"), "vm"); }

WSLProbe probe(const base::Context& ctx, const std::string& dataDir) {
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  WSLProbe p = ProbeVM(limited, vmDir(dataDir));
  cancel();
  return p;
}

// The VM settings body; a key left out leaves its setting alone.
struct vmSettings {
  std::optional<int64_t> cpus, memoryMiB, cacheGiB;
  std::optional<bool> shareIdle, cloudFailover;
  std::optional<std::string> syncFolder, syncPeerURL;

  // Sizes outside their ranges are dropped without a word, as the pages send what the
  // person typed.
  void apply(HiveConfig& h) const {
    auto inRange = [](const std::optional<int64_t>& v, int64_t lo, int64_t hi, int& out) {
      if (v && *v >= lo && *v <= hi) out = int(*v);
    };
    inRange(cpus, 1, 16, h.VMCPUs);
    inRange(memoryMiB, 512, 32768, h.VMMemoryMiB);
    inRange(cacheGiB, 2, 64, h.VMCacheGiB);
    if (shareIdle) h.VMShareIdle = *shareIdle;
    if (cloudFailover) h.CloudFailover = *cloudFailover;
    if (syncFolder) h.SyncFolder = std::string(base::TrimSpace(*syncFolder));
    if (syncPeerURL) h.SyncPeerURL = std::string(base::TrimSpace(*syncPeerURL));
  }
};

}  // namespace

VMStatus vmStatusWithConfig(const base::Context& ctx, Store& store) {
  const std::string dir = store.Dir();
  std::shared_ptr<VMManager> mgr = VMManagerFor(dir);
  const Config cfg = store.Get();
  if (cfg.Hive) mgr->SetSizes(cfg.Hive->VMCPUs, cfg.Hive->VMMemoryMiB, cfg.Hive->VMCacheGiB);
  VMStatus st = mgr->Status();
  st.DefaultRelay = hiveDefaultRelay();
  if (cfg.Hive) {
    st.ShareIdle = cfg.Hive->VMShareIdle;
    st.CloudFailover = cfg.Hive->CloudFailover;
    st.SyncFolder = cfg.Hive->SyncFolder;
    st.SyncPeerURL = cfg.Hive->SyncPeerURL;
  }
  st.WSL = probe(ctx, dir);
  // The decision the share worker would make now; the commands of the tasks it serves
  // are not the person's own work.
  VMShareInputs in = VMShareInputsFor(store, *mgr);
  in.ConsentShareIdle = st.ShareIdle;
  in.VMReady = st.State == "running" || st.State == "stopped";
  in.MinIdle = {};
  st.ShareDecision = std::make_shared<const ordered_json>(EvaluateVMShare(in).ToJSON());
  st.ShareStats = std::make_shared<const ordered_json>(VMShareStatus(dir).ToJSON());
  return st;
}

namespace {

void hiveSetupGet(Store& store, ResponseWriter& w, Request&) {
  writeJSON(w, 200, HiveGuestSetupStatus(store.Dir(), kHiveProcessor).ToJSON());
}

void hiveSetupStart(Store& store, ResponseWriter& w, Request&) {
  auto st = HiveGuestSetupStart(store.Dir(), kHiveProcessor);
  if (!st) return hiveAPIError(w, st.error());
  writeJSON(w, 202, st->ToJSON());
}

void hiveRootfsGet(Store& store, ResponseWriter& w, Request&) {
  writeJSON(w, 200, HiveRootfsSetupStatus(store.Dir()).ToJSON());
}

void hiveRootfsStart(Store& store, ResponseWriter& w, Request&) {
  writeJSON(w, 202, HiveRootfsSetupStart(store.Dir()).ToJSON());
}

void hiveVMStatus(Store& store, ResponseWriter& w, Request& r) {
  writeJSON(w, 200, vmStatusWithConfig(r.context(), store).ToJSON());
}

void hiveVMStop(Store& store, ResponseWriter& w, Request& r) {
  (void)VMManagerFor(store.Dir())->Stop();  // the status shows what came of it
  writeJSON(w, 200, vmStatusWithConfig(r.context(), store).ToJSON());
}

void hiveVMConfigPost(Store& store, bool hasPlatform, ResponseWriter& w, Request& r) {
  nlohmann::json body;
  if (!readJSON(w, r, body)) return;
  vmSettings set;
  hiveBody in(body);
  in.integer("cpus", set.cpus);
  in.integer("memory_mib", set.memoryMiB);
  in.integer("cache_gib", set.cacheGiB);
  in.flag("share_idle", set.shareIdle);
  in.flag("cloud_failover", set.cloudFailover);
  in.text("sync_folder", set.syncFolder);
  in.text("sync_peer_url", set.syncPeerURL);
  if (!in.ok(w)) return;
  auto saved = store.Update([&](Config& c) {
    if (!c.Hive) c.Hive = HiveConfig{};
    set.apply(*c.Hive);
  });
  if (!saved) return hiveAPIError(w, saved.error());
  if (set.shareIdle && !*set.shareIdle) {
    // Stopping must finish even when the page goes away meanwhile.
    if (auto ok = ReconcileVMShareWorker(base::Background(), store); !ok) {
      base::log::Warn("local VM share worker stop failed", {{"err", ok.error()}});
    }
  } else if (set.shareIdle && !store.Key().empty() && hasPlatform) {
    std::thread([&store] {  // the client's store lives as long as the process
      auto [limited, cancel] = base::WithTimeout(base::Background(), kShareStartLimit);
      if (auto ok = ReconcileVMShareWorker(limited, store); !ok) {
        base::log::Warn("local VM share worker startup failed", {{"err", ok.error()}});
      }
      cancel();
    }).detach();
  }
  writeJSON(w, 200, vmStatusWithConfig(r.context(), store).ToJSON());
}

void hiveWSLProbe(Store& store, ResponseWriter& w, Request& r) {
  writeJSON(w, 200, probe(r.context(), store.Dir()).ToJSON());
}

}  // namespace

void registerHiveVMRoutes(const HiveRoutes& h, base::http::Mux& mux) {
  Store& s = h.store;
  handleHive(mux, "GET /api/hive/setup", s, hiveSetupGet);
  handleHive(mux, "POST /api/hive/setup", s, hiveSetupStart);
  handleHive(mux, "GET /api/hive/rootfs", s, hiveRootfsGet);
  handleHive(mux, "POST /api/hive/rootfs", s, hiveRootfsStart);
  handleHive(mux, "GET /api/hive/vm", s, hiveVMStatus);
  handleHive(mux, "POST /api/hive/vm/stop", s, hiveVMStop);
  mux.Handle("POST /api/hive/vm/config", [&s, hasPlatform = h.hasPlatform](ResponseWriter& w, Request& r) {
    hiveVMConfigPost(s, hasPlatform(), w, r);
  });
  handleHive(mux, "GET /api/hive/vm/wsl", s, hiveWSLProbe);
}

}  // namespace client
