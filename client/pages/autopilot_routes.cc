// The autopilot's routes: the storage situation with the governor's advice, the plan, the
// safe clean-up, the autopilot settings, a verified model move and the system doctor.
//
// The clean-up walks and deletes in every vault the settings name, and a move deletes its
// source, so a vault must be a folder of its own (never "/", the home folder or a system
// folder) and only model files are moved.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "client/autopilot/disk.h"
#include "client/autopilot/doctor.h"
#include "client/autopilot/plan.h"
#include "client/models/local_model.h"
#include "client/models/migrate.h"
#include "client/models/storage.h"
#include "client/pages/routes.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// Connects the autopilot's pages to the functions that measure, plan, clean and move. Status, plan
// and clean-up read the stored settings anew on each request and build the vault list from them.
// Vaults enter those settings through the policy route or after a finished move, and both put a
// non-blank path through ownFolder first, because the clean-up later works in whatever vaults are
// stored.
constexpr int64_t kOptionalBodyLimit = 64 * 1024;

AutopilotConfig settingsOf(Server& s) { return Effective(s.store.Get().Autopilot); }

// The routes' vault list: the primary vault, then the extra ones.
std::vector<std::string> vaultList(const AutopilotConfig& cfg) {
  std::vector<std::string> v;
  if (!cfg.PrimaryVault.empty()) v.push_back(cfg.PrimaryVault);
  v.insert(v.end(), cfg.ExtraVaults.begin(), cfg.ExtraVaults.end());
  return v;
}

// Folders that hold far more than models; a vault there would hand them to the clean-up.
bool sharedFolder(const std::string& clean) {
  // The match is on the whole path, not on a prefix: "/var" is refused, while "/var/models" passes
  // as a folder of its own.
  static const char* const kSystem[] = {"/",     "/bin",  "/boot", "/dev", "/etc", "/lib", "/lib64",
                                        "/proc", "/run",  "/sbin", "/sys", "/usr", "/var"};
  for (const char* f : kSystem) {
    if (clean == f) return true;
  }
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' && clean == cleanPath(home);
}

// A vault must be an absolute folder of its own; `mayBeNew` lets a move's destination be
// made by the move.
bool ownFolder(const std::string& dir, bool mayBeNew) {
  // A relative path would depend on the folder the process runs in, so it is refused.
  if (dir.empty() || dir[0] != '/') return false;
  // The path is compared as text before the disk is touched, so a shared folder is refused even
  // where the destination may be new.
  const std::string clean = cleanPath(dir);
  if (sharedFolder(clean)) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return mayBeNew;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  // Resolves links for a second comparison: if /data/models is a link to /etc, the text check lets
  // it through, but the real path is /etc and it is refused.
  const std::string real = std::filesystem::canonical(dir, ec).string();
  return ec || !sharedFolder(real);
}

void badVault(ResponseWriter& w, const std::string& dir) {
  writeErr(w, 400, fmt::format("模型库要用一个单独的文件夹：{}", dir));
}

}  // namespace

base::Result<void> readJSONOptional(Request& r, json& target) {
  // No body counts as success and leaves target as the caller made it, so callers must set their
  // defaults beforehand.
  if (r.contentLength() == 0) return {};
  auto body = r.ReadBody(kOptionalBodyLimit);
  if (!body) return body.error();
  // A negative length means the size was not announced, as with a chunked request, so only reading
  // shows that the body is blank. A blank body with a stated length goes on to the parser.
  if (base::TrimSpace(*body).empty() && r.contentLength() < 0) return {};
  json v = base::json::ParseLooseFirst(*body);
  if (v.is_discarded()) return base::Error(std::string(kUnreadableRequest));
  // Assigned only after parsing has succeeded, so an error never leaves target half changed.
  target = std::move(v);
  return {};
}

// Joins the models found by the local scan with the .gguf files lying directly in the vaults. The
// set of known names decides on duplicates: the scan comes first, then the vaults in list order,
// and the first to claim a name keeps it.
std::vector<LocalModel> autopilotInstalledModels(Server& s, const AutopilotConfig& cfg) {
  std::vector<LocalModel> models = scanLocalModels(s.store.Dir(), defaultOllamaDir());
  std::set<std::string> known;
  for (const LocalModel& m : models) known.insert(lowerASCII(m.Name));
  for (const std::string& vault : vaultList(cfg)) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a vault that cannot be opened yields no entries instead of an
    // exception, and the other vaults are still listed.
    for (const auto& e : std::filesystem::directory_iterator(vault, ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".gguf")) files.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting fixes which of two files that give the same model
    // name is kept.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      // By llama.cpp's naming habit these files hold the image projector that goes with a model,
      // not a model that can run by itself.
      if (lowerASCII(std::filesystem::path(f).filename().string()).find("mmproj") != std::string::npos) continue;
      const std::string name = localModelName(f);
      if (name.empty() || known.count(name)) continue;
      struct stat st {};
      // stat follows links, so a link to a regular file is listed, while a folder whose name ends
      // in .gguf is not.
      if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      models.push_back(LocalModel{.Name = name, .File = f, .Size = int64_t(st.st_size), .Source = "vault"});
      known.insert(name);
    }
  }
  return models;
}

void registerAutopilotRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/autopilot/status", [&s](ResponseWriter& w, Request&) {
    const AutopilotConfig cfg = settingsOf(s);
    const std::vector<VolumeInfo> volumes = ProbeVolumes();
    const std::vector<std::string> vaults = vaultList(cfg);
    auto [decision, err] = SelectBestModelVault(volumes, 10 * kGiB, s.store.Dir(), vaults, cfg);
    (void)err;  // the decision says why no volume qualified
    GovernorSignals sig;
    for (const VolumeInfo& v : volumes) {
      if (v.IsSystem) {
        // Dividing as double keeps the fraction, so one and a half GiB free is not cut to 1. Only
        // the first system volume counts; without one the signal keeps its default.
        sig.SystemFreeGiB = double(v.FreeBytes) / double(kGiB);
        break;
      }
    }
    ordered_json o = ordered_json::object();
    o["policy"] = ToJSON(cfg);
    // No volumes are sent as null, not as an empty array, and the pages have to expect that.
    o["volumes"] = volumes.empty() ? ordered_json(nullptr) : base::json::ToValue(volumes);
    o["usage"] = ScanDiskUsage(s.store.Dir(), vaults).ToJSON();
    o["vault_decision"] = decision.ToJSON();
    o["governor"] = EvaluateResourceGovernor(sig, cfg).ToJSON();
    writeJSON(w, 200, o);
  });

  mux.Handle("GET /api/autopilot/plan", [&s](ResponseWriter& w, Request&) {
    const AutopilotConfig cfg = settingsOf(s);
    const AutopilotPlan plan = BuildAutopilotPlan(s.store.Dir(), ProbeVolumes(), autopilotInstalledModels(s, cfg),
                                                  nullptr, s.Machine->get(), cfg);
    writeJSON(w, 200, plan.ToJSON());
  });

  mux.Handle("POST /api/autopilot/clean", [&s](ResponseWriter& w, Request& r) {
    json body;
    bool dryRun = false;
    if (readJSONOptional(r, body) && body.is_object()) {
      // Only a boolean sets the flag. A request without a body leaves it false, and the clean-up
      // then deletes for real.
      if (auto it = body.find("dry_run"); it != body.end() && it->is_boolean()) dryRun = it->get<bool>();
    }
    const AutopilotConfig cfg = settingsOf(s);
    writeJSON(w, 200, RunSafeGC(s.store.Dir(), vaultList(cfg), nullptr, dryRun, cfg).ToJSON());
  });

  mux.Handle("POST /api/autopilot/policy", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    auto decoded = DecodeAutopilotConfig(ordered_json(body));
    if (!decoded) return writeErr(w, 400, kUnreadableRequest);
    // Effective runs before the check, so the vaults examined below are exactly the ones stored.
    const AutopilotConfig cfg = Effective(*decoded);
    for (const std::string& v : vaultList(cfg)) {
      // Blank entries are skipped as unset. All vaults are checked before the update, so one
      // refused folder leaves the stored settings untouched.
      if (!base::TrimSpace(v).empty() && !ownFolder(v, false)) return badVault(w, v);
    }
    if (auto done = s.store.Update([&](Config& c) { c.Autopilot = cfg; }); !done) {
      return writeErr(w, 500, done.error().message());
    }
    writeJSON(w, 200, ordered_json{{"ok", true}, {"policy", ToJSON(cfg)}});
  });

  mux.Handle("POST /api/autopilot/migrate", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    std::string src, dst;
    bool keep = false;
    if (!body.is_object() || !textMember(body, "src_path", src) || !textMember(body, "dst_dir", dst) ||
        !boolMember(body, "keep_src", keep)) {
      return writeErr(w, 400, kUnreadableRequest);
    }
    if (base::TrimSpace(src).empty() || base::TrimSpace(dst).empty()) {
      return writeErr(w, 400, "要给出模型文件（src_path）和目标文件夹（dst_dir）");
    }
    struct stat st {};
    // lstat does not follow links, so a link named x.gguf is refused even if it points at a model.
    // The ending is compared in lower case, so X.GGUF is accepted.
    if (!lowerASCII(src).ends_with(".gguf") || ::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return writeErr(w, 400, "只能移动模型文件（.gguf）");
    }
    if (!ownFolder(dst, true)) return badVault(w, dst);
    // The settings change only after the move has succeeded, so a failed one never adds a vault.
    auto moved = MigrateModelFile(src, dst, keep);
    if (!moved) return writeErr(w, 400, moved.error().message());
    (void)s.store.Update([&](Config& c) {
      AutopilotConfig a = Effective(c.Autopilot);
      // Paths are compared in their cleaned form but stored as the caller wrote them. The
      // destination becomes the primary vault if there is none, and otherwise an extra one unless
      // it is already listed.
      const std::string key = cleanPath(dst);
      if (a.PrimaryVault.empty()) {
        a.PrimaryVault = dst;
      } else if (cleanPath(a.PrimaryVault) != key &&
                 std::none_of(a.ExtraVaults.begin(), a.ExtraVaults.end(),
                              [&](const std::string& v) { return cleanPath(v) == key; })) {
        a.ExtraVaults.push_back(dst);
      }
      c.Autopilot = a;
    });
    writeJSON(w, 200, moved->ToJSON());
  });

  mux.Handle("GET /api/autopilot/doctor", [&s](ResponseWriter& w, Request&) {
    writeJSON(w, 200, RunFullDoctor(s.store.Dir()).ToJSON());
  });
}

}  // namespace client
