// comfy_standin: the part of ComfyUI's HTTP interface that the node's probe reads. It
// listens on 127.0.0.1, prints its port on its first line and serves until it is killed:
//
//   GET /system_stats    "system" with "comfyui_version"; "devices": a CPU entry first when
//                        -cpu-first, then -gpus cards with "vram_total" and "vram_free" bytes
//   GET /models          the model folders: "checkpoints", "vae", "loras" (this one fails)
//   GET /models/{folder} the file names of one folder
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/server.h"

namespace {

void writeJSON(base::http::ResponseWriter& w, const nlohmann::ordered_json& j) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(j.dump());
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("comfy_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& gpus = fs.Int("gpus", 1, "GPUs to report");
  auto& cpuFirst = fs.Bool("cpu-first", false, "list a CPU device before the GPUs");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  base::http::Mux mux;
  const int n = gpus;
  const bool cpu = cpuFirst;
  mux.Handle("GET /system_stats", [n, cpu](base::http::ResponseWriter& w, base::http::Request&) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    if (cpu) devices.push_back({{"name", "cpu"}, {"type", "cpu"}, {"index", nullptr}, {"vram_total", 0}, {"vram_free", 0}});
    for (int i = 0; i < n; ++i) {
      devices.push_back({{"name", "cuda:" + std::to_string(i) + " NVIDIA GeForce RTX 4090 : cudaMallocAsync"},
                         {"type", "cuda"},
                         {"index", i},
                         {"vram_total", int64_t(25757220864)},
                         {"vram_free", int64_t(24000000000)}});
    }
    writeJSON(w, {{"system", {{"os", "posix"}, {"comfyui_version", "0.3.40"}, {"python_version", "3.11"}}},
                  {"devices", devices}});
  });
  mux.Handle("GET /models", [](base::http::ResponseWriter& w, base::http::Request&) {
    writeJSON(w, {"vae", "checkpoints", "loras"});
  });
  mux.Handle("GET /models/{folder}", [](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string folder = r.PathValue("folder");
    if (folder == "checkpoints") return writeJSON(w, {"sdxl.safetensors", "flux1-dev.safetensors"});
    if (folder == "vae") return writeJSON(w, {"ae.safetensors"});
    base::http::WriteError(w, "Internal Server Error", 500);
  });
  base::http::Server srv(mux);
  if (auto ok = srv.Listen("127.0.0.1:0"); !ok) {
    std::fprintf(stderr, "comfy_standin: %s\n", ok.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", unsigned(srv.port()));
  std::fflush(stdout);
  for (;;) pause();
}
