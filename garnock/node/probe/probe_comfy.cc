/*
 * Asks a running ComfyUI server over HTTP what it has and turns the answers into a BackendStatus.
 * The device list comes first, then the model folders, then the files of each folder. A failure of
 * either of the first two requests ends the probe with "fail", while a single unreadable folder is
 * just left out. Nothing is benchmarked: the Bench entry carries only names, which is enough for
 * role certification to accept the backend.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "garnock/node/probe/engine_probes.h"

namespace garnock {

base::Result<void> getJSON(const base::Context& ctx, base::http::Client& client, const std::string& url,
                           nlohmann::ordered_json& out) {
  auto resp = client.Get(ctx, url);
  if (!resp) return resp.error();
  if (resp->status() != 200) {
    return base::Errorf("{}: {} {}", url, resp->status(), base::http::StatusText(resp->status()));
  }
  auto body = resp->ReadAll(int64_t(16) << 20);
  if (!body) return body.error();
  // The caller's value is replaced before the check, so after a parse error it holds a discarded
  // value and must not be used.
  out = base::json::ParseLooseOrdered(*body);
  if (out.is_discarded()) return base::Errorf("{}: the answer is not JSON", url);
  return base::Ok();
}

namespace {

// Converts bytes to whole MiB, rounding down: 25769803776 becomes 24576. A missing or non-numeric
// field counts as 0.
int64_t mib(const nlohmann::ordered_json& dev, const char* key) {
  auto it = dev.find(key);
  if (it == dev.end() || !it->is_number()) return 0;
  return it->get<int64_t>() / 1048576;
}

std::string text(const nlohmann::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

BackendStatus probeComfy(const base::Context& ctx, const std::string& name, const std::string& base) {
  // Created on the first call, shared by later ones and never deleted, so no destructor runs at
  // exit.
  static base::http::Client* client = [] {
    base::http::ClientOptions o;
    o.timeout = base::kSecond * 10;
    return new base::http::Client(o);
  }();
  BackendStatus st{.Engine = name, .Kind = "comfyui"};
  nlohmann::ordered_json stats;
  if (auto ok = getJSON(ctx, *client, base + "/system_stats", stats); !ok) {
    st.Status = "fail";
    st.Reason = "comfyui: " + ok.error().message();
    return st;
  }
  if (stats.is_object() && stats.contains("devices") && stats["devices"].is_array()) {
    const auto& devices = stats["devices"];
    for (size_t i = 0; i < devices.size(); ++i) {
      const auto& dev = devices[i];
      if (!dev.is_object() || text(dev, "type") == "cpu") continue;
      // The ID keeps the position in the server's own list, skipped entries included: with a CPU
      // at 0 and a GPU at 1, the GPU is "Comfy1".
      st.Devices.push_back(Device{.ID = "Comfy" + std::to_string(i), .Backend = "ComfyUI", .Name = text(dev, "name"),
                                  .TotalMB = mib(dev, "vram_total"), .FreeMB = mib(dev, "vram_free")});
    }
  }
  nlohmann::ordered_json folders;
  if (auto ok = getJSON(ctx, *client, base + "/models", folders); !ok) {
    st.Status = "fail";
    st.Reason = "comfyui models: " + ok.error().message();
    return st;
  }
  if (folders.is_array()) {
    for (const auto& folder : folders) {
      if (!folder.is_string()) continue;
      const std::string f = folder.get<std::string>();
      nlohmann::ordered_json files;
      // Only the address needs the escaped name; the stored file entry uses the folder name as the
      // server gave it.
      if (!getJSON(ctx, *client, base + "/models/" + base::http::PathEscape(f), files) || !files.is_array()) continue;
      for (const auto& file : files) {
        if (file.is_string()) st.Files.push_back(f + "/" + file.get<std::string>());
      }
    }
  }
  std::sort(st.Files.begin(), st.Files.end());
  // Checked after the files are read, so a server without a GPU still reports its file list. Past
  // this point stats is known to be an object and front() is valid.
  if (st.Devices.empty()) {
    st.Status = "fail";
    st.Reason = "comfyui reports no GPU";
    return st;
  }
  st.Status = "ok";
  std::string version = stats.contains("system") ? text(stats["system"], "comfyui_version") : "";
  st.Bench = BenchResult{.Backend = "ComfyUI " + version, .GPUInfo = st.Devices.front().Name};
  return st;
}

}  // namespace garnock
