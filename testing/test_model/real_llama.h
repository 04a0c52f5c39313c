// For tests and benchmarks that run the real llama.cpp programs on the tiny model: where
// the programs and the model are, and a llama-server started on them. Link the CMake
// target testing_real_llama, which gives LLAMA_BIN, TEST_MODEL and TEST_MODEL_MAKER.
//
// A missing program fails the test with a message that names scripts/build-llama; it never
// skips, so a run without the programs cannot pass.
//
//   std::string server = testmodel::LlamaProgram("llama-server");
//   ASSERT_FALSE(server.empty());
//   auto s = testmodel::StartServer(testmodel::TestModel(), {"-c", "512"});
//   ASSERT_TRUE(s) << s.error().message();
//   client.Get(ctx, s->url + "/v1/models");
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/proc.h"
#include "testing/standin/free_port.h"
#include "base/time.h"

namespace testmodel {

inline std::string LlamaBin() { return LLAMA_BIN; }

// llama.cpp's CPU threads spin while they wait for work; on a machine busy with other
// builds that spinning slows a tiny model's answers a hundredfold. Children started after
// this call inherit the passive wait. Call it once before starting them.
inline void QuietThreads() { ::setenv("OMP_WAIT_POLICY", "passive", 0); }

// The program's path in LLAMA_BIN; empty, with the test failed, when it is missing.
inline std::string LlamaProgram(const std::string& name) {
  const std::string path = LlamaBin() + "/" + name;
  if (::access(path.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "llama.cpp's " << name << " is missing from " << LlamaBin()
                  << ": run scripts/build-llama <build folder> (make build runs it)";
    return "";
  }
  return path;
}

// The default tiny model the build makes.
inline std::string TestModel() { return TEST_MODEL; }

// A variant of the tiny model at `path`; empty, with the test failed, when the maker fails.
inline std::string MakeModel(const std::string& path, int contextLength, int seed = 1, int blocks = 2) {
  auto r = base::proc::Run(base::Background(),
                           {.path = TEST_MODEL_MAKER,
                            .args = {"-ctx", std::to_string(contextLength), "-seed", std::to_string(seed), "-blocks",
                                     std::to_string(blocks), path},
                            .output = base::proc::Output::kCombined});
  if (!r.ok()) {
    ADD_FAILURE() << "test_model_maker: " << r.output;
    return "";
  }
  return path;
}


struct Server {
  std::unique_ptr<base::proc::Process> process;
  int port = 0;
  std::string url;  // "http://127.0.0.1:<port>"
};

// Polls "/health" until it answers 200; the statuses seen before go into `seen` when given.
inline base::Result<void> WaitHealthy(const std::string& url, base::proc::Process* p, std::vector<int>* seen = nullptr,
                                      base::Duration limit = base::kSecond * 120) {
  base::http::Client http;
  const auto deadline = base::SystemClock().Now() + limit;
  while (base::SystemClock().Now() < deadline) {
    auto ctx = base::WithTimeout(base::Background(), base::kSecond * 2);
    if (auto r = http.Get(ctx.first, url + "/health")) {
      if (r->status() == 200) return {};
      if (seen && (seen->empty() || seen->back() != r->status())) seen->push_back(r->status());
    }
    if (p && ::kill(p->pid(), 0) != 0) return base::Error("llama-server ended while loading");
    ::usleep(5000);
  }
  return base::Error("llama-server did not become healthy");
}

// llama-server on `model` at a free port with `args` after "-m", the host and the port,
// once it answers "/health" with 200. Its output goes to `log` when given.
inline base::Result<Server> StartServer(const std::string& model, std::vector<std::string> args,
                                        const std::string& log = "", std::vector<int>* seen = nullptr) {
  const std::string program = LlamaProgram("llama-server");
  if (program.empty()) return base::Error("llama-server is missing");
  Server s;
  s.port = standin::FreePort();
  s.url = "http://127.0.0.1:" + std::to_string(s.port);
  std::vector<std::string> all = {"-m", model, "--host", "127.0.0.1", "--port", std::to_string(s.port)};
  all.insert(all.end(), args.begin(), args.end());
  base::proc::Command cmd{.path = program, .args = all, .output = base::proc::Output::kNull};
  int fd = -1;
  if (!log.empty()) {
    fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) cmd.output = base::proc::Output::kFile, cmd.outputFd = fd;
  }
  auto p = base::proc::Start(cmd);
  if (fd >= 0) ::close(fd);
  if (!p) return p.error();
  s.process = std::move(*p);
  if (auto ok = WaitHealthy(s.url, s.process.get(), seen); !ok) return ok.error();
  return s;
}

// The value of `name` in the environment of this user's llama-server that listens on
// `port`, read as only its owner can (the node and the client give each start a fresh
// key there); empty when no such server runs or it has no such entry.
inline std::string EngineEnvOn(int port, const std::string& name) {
  auto split = [](const std::string& data) {
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size();) {
      size_t end = data.find('\0', at);
      if (end == std::string::npos) end = data.size();
      out.push_back(data.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  const std::string want = std::to_string(port);
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return "";
  std::string value;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const std::string dir = std::string("/proc/") + e->d_name;
    auto argv = split(base::fs::ReadFile(dir + "/cmdline").value_or(""));
    if (argv.empty() || !argv[0].ends_with("llama-server")) continue;
    bool onPort = false;
    for (size_t i = 0; i + 1 < argv.size(); ++i) onPort = onPort || (argv[i] == "--port" && argv[i + 1] == want);
    if (!onPort) continue;
    for (const std::string& entry : split(base::fs::ReadFile(dir + "/environ").value_or(""))) {
      if (entry.starts_with(name + "=")) value = entry.substr(name.size() + 1), found = true;
    }
    if (found) break;
  }
  ::closedir(d);
  return value;
}

// The access key of this user's llama-server on `port`; empty when none runs.
inline std::string EngineKeyOn(int port) { return EngineEnvOn(port, "LLAMA_API_KEY"); }

// A request to the llama-server on `port`, under the path of its routes, with its key; a
// body goes as JSON.
inline base::http::ClientRequest EngineRequest(int port, std::string method, std::string path, std::string body = "") {
  base::http::ClientRequest req{.method = std::move(method),
                                .url = "http://127.0.0.1:" + std::to_string(port) +
                                       EngineEnvOn(port, "LLAMA_ARG_API_PREFIX") + path};
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  if (const std::string key = EngineKeyOn(port); !key.empty()) req.header.Set("Authorization", "Bearer " + key);
  return req;
}

}  // namespace testmodel
