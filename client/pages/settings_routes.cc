// How the client shares and updates itself: the consent and its limits, sharing on and
// off, the node log, and the update routes.
#include <cmath>

#include <nlohmann/json.hpp>

#include "client/pages/routes.h"
#include "client/update/self_update.h"
#include "client/system/redact.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int64_t kLogTail = 65536;
// The short limit is for asking about an update; the long one covers both installing and moving to
// a successor app.
constexpr base::Duration kUpdateCheckLimit = base::kSecond * 30;
constexpr base::Duration kUpdateInstallLimit = base::kMinute * 20;

// Reads one member into `out`; a member of the wrong kind makes the body unreadable.
template <typename T>
bool member(const json& body, const char* key, T& out) {
  // A missing or null member is not an error: `out` keeps the default the caller gave it, so a
  // caller cannot tell "left out" from "sent as the default".
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Whole numbers only: 5 is accepted, 5.0 is not. The double branch below takes both.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
  } else {
    if (!it->is_number()) return false;
    out = it->get<double>();
  }
  return true;
}

// Both ends are allowed. A NaN would fail the comparisons and so count as out of range.
bool within(double v, double hi) { return v >= 0 && v <= hi; }

}  // namespace

// The handlers keep a reference to the server, so it has to outlive the mux they are registered
// in.
void registerSettingsRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /api/consent", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    bool share = false, idleOnly = false, shareSearch = false, shareCPU = false;
    double vram = 0, disk = 0;
    int64_t idleMinutes = 0, threads = 0;
    // The object check must come first: looking up a name in an array finds nothing, so a body of
    // [] would otherwise pass as an answer with every default.
    if (!body.is_object() || !member(body, "share", share) || !member(body, "share_vram_gib", vram) ||
        !member(body, "idle_only", idleOnly) || !member(body, "idle_minutes", idleMinutes) ||
        !member(body, "max_disk_gib", disk) || !member(body, "share_search", shareSearch) ||
        !member(body, "share_cpu", shareCPU) || !member(body, "cpu_threads", threads)) {
      return writeErr(w, 400, kUnreadableRequest);
    }
    // Checked while the numbers are still 64 bits wide, so the casts to int below cannot cut
    // anything off. 1440 minutes are one day.
    if (!within(vram, 1024) || !within(disk, 100000) || idleMinutes < 0 || idleMinutes > 1440 || threads < 0 ||
        threads > 1024) {
      return writeErr(w, 400, "有个数字超出了范围");
    }
    // {"idle_only": true} without minutes is stored as 5 minutes; without idle_only a zero stays
    // zero.
    if (idleOnly && idleMinutes == 0) idleMinutes = 5;
    // The new answer replaces the former one whole, so members left out of the body go back to
    // their defaults.
    Consent c{.Version = kConsentVersion,
              .At = base::SystemClock().Now(),
              .Share = share,
              .ShareVRAMGiB = vram,
              .IdleOnly = idleOnly,
              .IdleMinutes = int(idleMinutes),
              .MaxDiskGiB = disk,
              .ShareSearch = shareSearch,
              .ShareCPU = shareCPU,
              .CPUThreads = int(threads)};
    // Saved first, applied second: if saving fails, the running node is not told of an answer that
    // was not kept.
    if (auto ok = s.store.Update([&](Config& cfg) { cfg.Consent = c; }); !ok) {
      return writeErr(w, 500, ok.error().message());
    }
    if (s.contrib) s.contrib->Apply();
    writeJSON(w, 200, ordered_json{{"ok", true}});
  });

  mux.Handle("POST /api/share", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    bool share = false;
    if (!body.is_object() || !member(body, "share", share)) return writeErr(w, 400, kUnreadableRequest);
    // This switch cannot stand in for the consent itself; without a current one the caller gets a
    // 409.
    if (!consentCurrent(s.store.Get())) return writeErr(w, 409, "请先在同意书页面作答");
    (void)s.store.Update([&](Config& cfg) {
      // Changes the one flag and leaves the limits from the consent as they were.
      if (cfg.Consent) cfg.Consent->Share = share;
    });
    if (s.contrib) s.contrib->Apply();
    writeJSON(w, 200, ordered_json{{"share", share}});
  });

  // The node log carries keys, join tokens and addresses as well as folder names, so it
  // gets the whole redaction of the diagnostics report.
  mux.Handle("GET /api/log", [&s](ResponseWriter& w, Request&) {
    // Without a contributor the reply is still a 200, with nothing from a node log in it.
    std::string tail = s.contrib ? s.contrib->LogTail(kLogTail) : "";
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(redact(tail, ownFolders()));
  });

  mux.Handle("POST /api/update/check", [&s](ResponseWriter& w, Request& r) {
    // Having no updater is a normal state for a check, answered with an empty object; applying an
    // update treats it as a 404.
    if (!s.Updater) return writeJSON(w, 200, ordered_json::object());
    auto [ctx, cancel] = base::WithTimeout(r.context(), kUpdateCheckLimit);
    (void)s.Updater->Check(ctx);  // the view carries what went wrong
    cancel();
    writeJSON(w, 200, ordered_json(s.Updater->View()));
  });
  mux.Handle("POST /api/update/apply", [&s](ResponseWriter& w, Request& r) {
    if (!s.Updater) return writeErr(w, 404, "这个版本不带自动更新");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kUpdateInstallLimit);
    auto ok = s.Updater->Install(ctx);
    cancel();
    if (!ok) return writeErr(w, 502, ok.error().message());
    writeJSON(w, 200, ordered_json(s.Updater->View()));
  });
  // Only the headless updater can move to a successor app; once it has, this client
  // steps aside for it.
  mux.Handle("POST /api/update/migrate", [&s](ResponseWriter& w, Request& r) {
    // The cast gives null both when there is no updater and when it is of another kind, so one
    // test covers both.
    auto headless = std::dynamic_pointer_cast<Updater>(s.Updater);
    if (!headless) return writeErr(w, 404, "没有可以换过去的桌面应用");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kUpdateInstallLimit);
    auto ok = headless->Migrate(ctx, false);
    cancel();
    if (!ok) return writeErr(w, 502, ok.error().message());
    writeJSON(w, 200, ordered_json(headless->View()));
  });

  mux.Handle("POST /api/autoupdate", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    bool on = false;
    if (!body.is_object() || !member(body, "on", on)) return writeErr(w, 400, kUnreadableRequest);
    // The setting is stored the other way round: on = true saves AutoUpdateOff = false. A body
    // without "on" turns updates off.
    if (auto ok = s.store.Update([&](Config& cfg) { cfg.AutoUpdateOff = !on; }); !ok) {
      return writeErr(w, 500, "没能保存设置：" + ok.error().message());
    }
    // Told only after the save has succeeded, so the listener and the stored setting agree.
    if (s.OnAutoUpdate) s.OnAutoUpdate(on);
    writeJSON(w, 200, ordered_json{{"auto_update", on}});
  });
}

}  // namespace client
