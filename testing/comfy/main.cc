// comfy_standin: the part of ComfyUI's HTTP interface that the node's probe reads. It
// listens on 127.0.0.1, prints its port on its first line and serves until it is killed:
//
//   GET /system_stats    "system" with "comfyui_version"; "devices": a CPU entry first when
//                        -cpu-first, then -gpus cards with "vram_total" and "vram_free" bytes
//   GET /models          the model folders: "checkpoints", "vae", "loras" (this one fails)
//   GET /models/{folder} the file names of one folder
//   POST /prompt         queues the workflow ("prompt", kept byte for byte); words in it
//                        pick the outcome: "refuse" (400 with "node_errors"), "fails"
//                        ("status_str" "error"), "nofiles" (success without files),
//                        "forever" (never finishes), "bigfile" (one file of -big bytes),
//                        "missing" (its file answers 404); otherwise node "9" gives one
//                        picture and node "10" a picture, a video and a gif;
//                        "held" in it keeps the prompt unfinished (no entry) until
//                        POST /_standin/release, whatever its outcome
//   GET /history/{id}    no entry for the first two polls, then the outcome
//   GET /view            "<filename> bytes" (or -big bytes for "big.png")
//   GET /queue           "queue_running": the unfinished "forever" prompts;
//                        "queue_pending": -pending entries
//   POST /queue          {"delete":[id]} removes a prompt
//   POST /free           recorded
//   GET /_standin/received  {"workflows":[...],"deleted":[...],"frees":[...]};
//                        "?workflows=N" or "?deleted=N" waits (up to 20 s) for N of them
//   POST /_standin/release  lets every held prompt finish
// POSTs without "Content-Type: application/json" get 415.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json.h"

namespace {

void writeJSON(base::http::ResponseWriter& w, const nlohmann::ordered_json& j) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(j.dump());
}

struct prompt {
  std::string outcome;
  int polls = 0;
  bool deleted = false;
  bool held = false;
};

struct record {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, prompt> prompts;
  std::vector<base::json::Raw> workflows;
  std::vector<std::string> deleted, frees;
  int next = 0;
};

std::string outcomeOf(const std::string& workflow) {
  for (const char* word : {"refuse", "fails", "nofiles", "forever", "bigfile", "missing"}) {
    if (workflow.find(word) != std::string::npos) return word;
  }
  return "pictures";
}

nlohmann::ordered_json file(const std::string& name) {
  return {{"filename", name}, {"subfolder", ""}, {"type", "output"}};
}

nlohmann::ordered_json entryOf(const prompt& p) {
  using json = nlohmann::ordered_json;
  json status = {{"status_str", "success"}, {"completed", true}, {"messages", json::array()}};
  json outputs = json::object();
  if (p.outcome == "fails") {
    status = {{"status_str", "error"}, {"completed", false}, {"messages", json::array({json::array({"execution_error", {{"node_id", "3"}}})})}};
  } else if (p.outcome == "forever") {
    status = {{"status_str", nullptr}, {"completed", false}, {"messages", json::array()}};
  } else if (p.outcome == "bigfile") {
    outputs["9"] = {{"images", json::array({file("big.png")})}};
  } else if (p.outcome == "missing") {
    outputs["9"] = {{"images", json::array({file("gone.png")})}};
  } else if (p.outcome == "pictures") {
    outputs["9"] = {{"images", json::array({file("nine.png")})}};
    outputs["10"] = {{"gifs", json::array({file("ten.gif")})}, {"videos", json::array({file("ten.mp4")})},
                     {"images", json::array({file("ten.png")})}};
  }
  return {{"prompt", json::array()}, {"outputs", outputs}, {"status", status}};
}

bool jsonPost(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.header().Get("Content-Type") == "application/json") return true;
  base::http::WriteError(w, "want application/json", 415);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("comfy_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& gpus = fs.Int("gpus", 1, "GPUs to report");
  auto& cpuFirst = fs.Bool("cpu-first", false, "list a CPU device before the GPUs");
  auto& pending = fs.Int("pending", 0, "entries reported in queue_pending");
  auto& big = fs.Int("big", 2 << 20, "bytes of the \"bigfile\" output");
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
  auto rec = std::make_shared<record>();
  const int pendingN = pending;
  const int64_t bigN = big;
  mux.Handle("POST /prompt", [rec](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!jsonPost(w, r)) return;
    auto body = r.ReadBody(64 << 20);
    auto parsed = body ? base::json::Parse(*body) : base::Result<nlohmann::ordered_json>(body.error());
    base::json::Raw wf;
    if (parsed) {
      base::json::Reader reader(*parsed, *body);
      reader.get("prompt", wf);
    }
    if (wf.empty()) return base::http::WriteError(w, "no prompt", 400);
    std::lock_guard lock(rec->mu);
    rec->workflows.push_back(wf);
    rec->cv.notify_all();
    std::string outcome = outcomeOf(wf.bytes());
    if (outcome == "refuse") {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(400);
      (void)w.Write(R"({"error": {"type": "prompt_outputs_failed_validation"}, "node_errors": {"3": "bad"}})");
      return;
    }
    std::string id = "p-" + std::to_string(++rec->next);
    rec->prompts[id] = prompt{.outcome = outcome, .held = wf.bytes().find("held") != std::string::npos};
    writeJSON(w, {{"prompt_id", id}, {"number", rec->next}, {"node_errors", nlohmann::ordered_json::object()}});
  });
  mux.Handle("GET /history/{id}", [rec](base::http::ResponseWriter& w, base::http::Request& r) {
    std::lock_guard lock(rec->mu);
    auto it = rec->prompts.find(r.PathValue("id"));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (it != rec->prompts.end() && !it->second.deleted && !it->second.held && ++it->second.polls > 2) {
      out[it->first] = entryOf(it->second);
    }
    writeJSON(w, out);
  });
  mux.Handle("GET /view", [bigN](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string name = r.query().Get("filename");
    if (name == "gone.png" || r.query().Get("type") != "output") return base::http::WriteError(w, "404: Not Found", 404);
    w.header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(name == "big.png" ? std::string(size_t(bigN), 'B') : name + " bytes");
  });
  mux.Handle("GET /queue", [rec, pendingN](base::http::ResponseWriter& w, base::http::Request&) {
    nlohmann::ordered_json running = nlohmann::ordered_json::array(), waiting = nlohmann::ordered_json::array();
    std::lock_guard lock(rec->mu);
    for (const auto& [id, p] : rec->prompts) {
      if (p.outcome == "forever" && !p.deleted) running.push_back({0, id});
    }
    for (int i = 0; i < pendingN; ++i) waiting.push_back({i + 1, "other-" + std::to_string(i)});
    writeJSON(w, {{"queue_running", running}, {"queue_pending", waiting}});
  });
  mux.Handle("POST /queue", [rec](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!jsonPost(w, r)) return;
    auto body = r.ReadBody(1 << 20);
    auto parsed = body ? base::json::Parse(*body) : base::Result<nlohmann::ordered_json>(body.error());
    if (!parsed || !parsed->is_object() || !parsed->contains("delete")) return base::http::WriteError(w, "bad", 400);
    std::lock_guard lock(rec->mu);
    for (const auto& id : (*parsed)["delete"]) {
      if (!id.is_string()) continue;
      rec->deleted.push_back(id.get<std::string>());
      if (auto it = rec->prompts.find(id.get<std::string>()); it != rec->prompts.end()) it->second.deleted = true;
    }
    rec->cv.notify_all();
    writeJSON(w, nlohmann::ordered_json::object());
  });
  mux.Handle("POST /free", [rec](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!jsonPost(w, r)) return;
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(rec->mu);
    rec->frees.push_back(body ? *body : "");
    writeJSON(w, nlohmann::ordered_json::object());
  });
  mux.Handle("GET /_standin/received", [rec](base::http::ResponseWriter& w, base::http::Request& r) {
    auto want = [&](const char* key) {
      std::string v = r.query().Get(key);
      return v.empty() ? 0 : std::stoi(v);
    };
    const size_t workflows = want("workflows"), deleted = want("deleted");
    std::unique_lock lock(rec->mu);
    rec->cv.wait_for(lock, std::chrono::seconds(20),
                     [&] { return rec->workflows.size() >= workflows && rec->deleted.size() >= deleted; });
    nlohmann::ordered_json wf = nlohmann::ordered_json::array();
    for (const auto& raw : rec->workflows) wf.push_back(raw);
    nlohmann::ordered_json out = {{"workflows", wf}, {"deleted", rec->deleted}, {"frees", rec->frees}};
    std::string text = base::json::Canonical(out);
    lock.unlock();
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(text);
  });
  mux.Handle("POST /_standin/release", [rec](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!jsonPost(w, r)) return;
    std::lock_guard lock(rec->mu);
    for (auto& [id, p] : rec->prompts) p.held = false;
    writeJSON(w, nlohmann::ordered_json::object());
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
