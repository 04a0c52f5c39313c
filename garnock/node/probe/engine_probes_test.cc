/*
 * Exercises the two picture engine probes against real resources: a temporary folder for
 * stable-diffusion.cpp and a local HTTP server that answers like ComfyUI. Failures are expected
 * inside the returned BackendStatus, as Status and Reason, and not as a separate error.
 */
#include "garnock/node/probe/engine_probes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "testing/standin/closed_port.h"

namespace garnock {
namespace {

// Walks one folder through its states: absent, present without the program, holding a directory of
// that name, and holding an executable file.
TEST(EngineProbes, StableDiffusionFolder) {
  base::fs::TempDir dir;
  // An absent folder counts as "ok", since the engine can be fetched later, whereas an existing
  // folder without sd-server is a failure.
  BackendStatus missing = probeSD("sd", dir.Path("none"));
  EXPECT_EQ(missing.Status, "ok");
  EXPECT_EQ(missing.Reason, "not installed yet: fetched when a model needs it");
  EXPECT_EQ(missing.Kind, "sdcpp");
  ASSERT_TRUE(missing.Bench);
  EXPECT_EQ(missing.Bench->Backend, "stable-diffusion.cpp");

  BackendStatus empty = probeSD("sd", dir.path());
  EXPECT_EQ(empty.Status, "fail");
  EXPECT_EQ(empty.Reason, "sd-server not found in " + dir.path());
  EXPECT_FALSE(empty.Bench);

  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("sd-server")));
  EXPECT_EQ(probeSD("sd", dir.path()).Status, "fail");  // a folder is not the program
  ASSERT_TRUE(base::fs::RemoveAll(dir.Path("sd-server")));
  // Mode 0755 makes the file executable. It is empty, so the "ok" below can't depend on the
  // program running.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("sd-server"), "", 0755));
  BackendStatus ok = probeSD("sd", dir.path());
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Reason, "");
}

void json(base::http::ResponseWriter& w, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

TEST(EngineProbes, ComfyUIDevicesAndFiles) {
  // The handler captures this string by reference, so assigning to it changes what the running
  // server reports on the next probe.
  std::string devices;
  base::http::Mux mux;
  mux.Handle("GET /system_stats", [&](auto& w, auto&) {
    json(w, R"({"system":{"comfyui_version":"0.3.40"},"devices":)" + devices + "}");
  });
  mux.Handle("GET /models", [](auto& w, auto&) { json(w, R"(["vae","checkpoints","loras"])"); });
  // "loras" is listed by /models but answers 500 here; the probe is expected to leave that folder
  // out and still succeed.
  mux.Handle("GET /models/{folder}", [](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.PathValue("folder") == "vae") return json(w, R"(["b.safetensors","a.safetensors"])");
    if (r.PathValue("folder") == "checkpoints") return json(w, R"(["sdxl.safetensors"])");
    base::http::WriteError(w, "boom", 500);
  });
  base::http::Server srv(mux);
  // Port 0 lets the system pick a free port, which srv.port() then reports.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());

  devices = R"([{"name":"cpu","type":"cpu","vram_total":0,"vram_free":0},
               {"name":"cuda:0 RTX 4090","type":"cuda","vram_total":25757220864,"vram_free":1048577},
               {"name":"cuda:1 RTX 3090","type":"cuda","vram_total":2097152,"vram_free":0}])";
  BackendStatus st = probeComfy(base::Background(), "comfy", base);
  EXPECT_EQ(st.Status, "ok") << st.Reason;
  EXPECT_EQ(st.Kind, "comfyui");
  ASSERT_EQ(st.Devices.size(), 2u);
  // The CPU entry is left out but still counts in the numbering, so the first GPU is Comfy1. Bytes
  // become whole MiB: 25757220864 / 1048576 = 24564, and 1048577 rounds down to 1.
  EXPECT_EQ(st.Devices[0], (Device{.ID = "Comfy1", .Backend = "ComfyUI", .Name = "cuda:0 RTX 4090", .TotalMB = 24564,
                                   .FreeMB = 1}));
  EXPECT_EQ(st.Devices[1].ID, "Comfy2");
  // The server names vae first and lists b before a, so this order shows that the result is sorted
  // by path.
  EXPECT_EQ(st.Files, (std::vector<std::string>{"checkpoints/sdxl.safetensors", "vae/a.safetensors", "vae/b.safetensors"}));
  ASSERT_TRUE(st.Bench);
  EXPECT_EQ(*st.Bench, (BenchResult{.Backend = "ComfyUI 0.3.40", .GPUInfo = "cuda:0 RTX 4090"}));

  devices = R"([{"name":"cpu","type":"cpu"}])";
  BackendStatus cpu = probeComfy(base::Background(), "comfy", base);
  EXPECT_EQ(cpu.Status, "fail");
  EXPECT_EQ(cpu.Reason, "comfyui reports no GPU");
  // The three files are still reported although the status is a failure for want of a GPU.
  EXPECT_EQ(cpu.Files.size(), 3u);

  BackendStatus missing = probeComfy(base::Background(), "comfy", base + "/nowhere");
  EXPECT_EQ(missing.Status, "fail");
  EXPECT_EQ(missing.Reason, "comfyui: " + base + "/nowhere/system_stats: 404 Not Found");

  // Nothing listens at this address, so the connection itself fails. Only the prefix is compared,
  // as the rest is the system's wording.
  const standin::ClosedPort gone;
  BackendStatus down = probeComfy(base::Background(), "comfy", gone.url());
  EXPECT_EQ(down.Status, "fail");
  EXPECT_TRUE(down.Reason.starts_with("comfyui: ")) << down.Reason;
}

}  // namespace
}  // namespace garnock
