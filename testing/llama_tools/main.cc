// llama_tools_standin: llama.cpp's device lister and benchmark for the node's probe. Tests
// install it in a build folder under the names "llama-cli" and "llama-bench"; it answers
// by the name it was started as:
//
//   llama-cli --list-devices       "Available devices:" and one line per device
//   llama-bench -m M -ngl N ... -o json
//                                  a prompt and a generation record; the model must exist
//   llama-bench -m M -p 0 -n N -t 1,2,4 ... -o json
//                                  a generation record for each thread count
//   llama-bench --help             the options, among them "--poll"
//
// The build it plays is described by "standin.json" beside it (no file: a CPU build):
// {"devices": [{"backend": "CUDA", "index": 0, "name": ..., "total_mib": ..., "free_mib": ...}],
//  "bench_backend": "CUDA", "gpu_info": ..., "pp": 1500.5, "tg": 95.25,
//  "tg_threads": {"2": 300.5}, "pp_threads": {"8": 2000}  (the generation and prompt rates
//  at those thread counts; other counts get "tg" and "pp"),
//  "fail": "list-devices" | "bench", "bench_output": "raw text printed instead of the JSON",
//  "hold_until": a file whose coming a benchmark run waits for (a minute at most)}.
// Every benchmark run writes its arguments, one a line, to "llama-bench.args" there, and
// appends them, on one line, to "llama-bench.runs".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

nlohmann::json build(const std::string& dir) {
  std::ifstream in(dir + "/standin.json");
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  return base::json::ParseLoose(text.str());
}

int listDevices(const nlohmann::json& b) {
  if (b.value("fail", "") == "list-devices") {
    std::fprintf(stderr, "ggml_backend_load: failed to load the backend\n");
    return 1;
  }
  std::printf("load_backend: loaded CPU backend\n");
  std::printf("Available devices:\n");
  if (b.contains("devices")) {
    for (const auto& d : b["devices"]) {
      std::printf("  %s%d: %s (%lld MiB, %lld MiB free)\n", d.value("backend", "").c_str(), d.value("index", 0),
                  d.value("name", "").c_str(), d.value("total_mib", 0LL), d.value("free_mib", 0LL));
    }
  }
  return 0;
}

int bench(const std::string& dir, const nlohmann::json& b, const std::vector<std::string>& args) {
  std::ofstream(dir + "/llama-bench.args") << [&] {
    std::string all;
    for (const auto& a : args) all += a + "\n";
    return all;
  }();
  {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    std::ofstream(dir + "/llama-bench.runs", std::ios::app) << line << "\n";
  }
  std::string model;
  int nPrompt = 512, nGen = 128;
  std::vector<int> threads = {4};
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-m") model = args[i + 1];
    if (args[i] == "-p") nPrompt = std::stoi(args[i + 1]);
    if (args[i] == "-n") nGen = std::stoi(args[i + 1]);
    if (args[i] == "-t") {
      threads.clear();
      std::stringstream list(args[i + 1]);
      for (std::string n; std::getline(list, n, ',');) threads.push_back(std::stoi(n));
    }
  }
  if (b.contains("hold_until")) {
    const std::string until = b["hold_until"].get<std::string>();
    struct stat held {};
    for (int i = 0; i < 6000 && ::stat(until.c_str(), &held) != 0; ++i) ::usleep(10000);
  }
  struct stat st {};
  if (model.empty() || ::stat(model.c_str(), &st) != 0) {
    std::fprintf(stderr, "error: failed to load model '%s'\n", model.c_str());
    return 1;
  }
  if (b.value("fail", "") == "bench") {
    std::fprintf(stderr, "main: error: failed to create context with model '%s'\n", model.c_str());
    return 1;
  }
  if (b.contains("bench_output")) {
    std::fputs(b["bench_output"].get<std::string>().c_str(), stdout);
    return 0;
  }
  const std::string backend = b.value("bench_backend", "CPU");
  const std::string gpuInfo = b.value("gpu_info", "");
  auto record = [&](int prompt, int gen, int n, double avg) {
    return nlohmann::ordered_json{{"build_commit", "standin"}, {"build_number", 1},  {"cpu_info", "Stand-in CPU"},
                                  {"gpu_info", gpuInfo},       {"backends", backend}, {"model_filename", model},
                                  {"n_threads", n},            {"n_prompt", prompt},  {"n_gen", gen},
                                  {"avg_ts", avg},             {"stddev_ts", 0.5}};
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const nlohmann::json genAt = b.value("tg_threads", nlohmann::json::object());
  const nlohmann::json promptAt = b.value("pp_threads", nlohmann::json::object());
  for (int n : threads) {
    if (nPrompt > 0) out.push_back(record(nPrompt, 0, n, promptAt.value(std::to_string(n), b.value("pp", 1500.5))));
    if (nGen > 0) out.push_back(record(0, nGen, n, genAt.value(std::to_string(n), b.value("tg", 95.25))));
  }
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string dir = folderOf(self);
  const std::string name = self.substr(self.rfind('/') == std::string::npos ? 0 : self.rfind('/') + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json b = build(dir);
  if (name == "llama-cli" && args == std::vector<std::string>{"--list-devices"}) return listDevices(b);
  if (name == "llama-bench" && args == std::vector<std::string>{"--help"}) {
    std::printf("usage: llama-bench [options]\n  -t, --threads <n>\n  --poll <0...100>\n");
    return 0;
  }
  if (name == "llama-bench") return bench(dir, b, args);
  std::fprintf(stderr, "llama_tools_standin: started as %s with unsupported arguments\n", name.c_str());
  return 2;
}
