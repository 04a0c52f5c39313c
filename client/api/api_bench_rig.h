// The model API as the benchmarks meet it: a router over a runner whose data folder holds
// the real llama-server and the tiny generated model, with no account and a gateway that
// cannot be reached, and the routes a benchmark mounts on a real server on 127.0.0.1.
// Any failure to set it up ends the benchmark program.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "client/api/presets.h"
#include "client/api/router.h"
#include "client/platform/failover.h"
#include "testing/test_model/real_llama.h"

namespace client::bench {

struct apiBenchRig {
  base::fs::TempDir tmp;
  std::unique_ptr<Store> store;
  std::shared_ptr<LocalRunner> runner = std::make_shared<LocalRunner>();
  std::unique_ptr<Router> router;
  std::unique_ptr<PresetStore> presets;
  std::unique_ptr<base::http::Server> http;
  std::string model;  // the tiny model's file
  std::string route;  // our address
  std::string direct;  // the route's engine process, straight, once startEngine ran
  std::string key;     // and its access key

  explicit apiBenchRig(const std::function<void(Router&, PresetStore&, base::http::Mux&)>& routes) {
    testmodel::QuietThreads();
    const std::string server = testmodel::LlamaProgram("llama-server");
    if (server.empty() || !base::fs::MkdirAll(tmp.Path("llama/cpu")) || !base::fs::MkdirAll(tmp.Path("models")) ||
        ::symlink(server.c_str(), tmp.Path("llama/cpu/llama-server").c_str()) != 0) {
      std::abort();
    }
    model = testmodel::MakeModel(tmp.Path("models/tiny.gguf"), 1024);
    auto s = OpenStore(tmp.path(), "https://gateway.invalid");
    if (!s || model.empty()) std::abort();
    store = std::move(*s);
    runner->Dir = tmp.path();
    runner->OllamaDir = tmp.Path("none");
    router = std::make_unique<Router>(*store, std::make_shared<Platform>("https://gateway.invalid", DefaultTransport()), runner);
    presets = std::make_unique<PresetStore>(tmp.Path("presets.json"));
    base::http::Mux mux;
    routes(*router, *presets, mux);
    http = std::make_unique<base::http::Server>(
        [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); });
    if (!http->Listen("127.0.0.1:0")) std::abort();
    route = "http://127.0.0.1:" + std::to_string(http->port());
  }
  ~apiBenchRig() { runner->Stop(); }

  // The route's engine starts on its first request, outside the measured runs: `body`
  // posted to `path` starts it. A baseline then talks to that same process through
  // `direct`, so both sides have one engine and its settings.
  void startEngine(const std::string& path, const std::string& body) {
    base::http::Client c;
    auto warm = c.Post(base::Background(), route + path, "application/json", body);
    if (!warm || warm->status() != 200) std::abort();
    (void)warm->ReadAll();
    auto m = runner->Lookup("tiny");
    if (!m) std::abort();
    auto p = runner->ensure(base::Background(), {}, false, *m);
    if (!p || runner->Loaded().size() != 1) std::abort();
    direct = (*p)->base;
    key = (*p)->key;
    runner->release(*p);
  }
};

// Posts `body` to `url` once per iteration and reads the streamed answer to its end: the
// iteration's (manual) time is the time to its last piece, the counter "median_gap_us" the
// median gap between arriving pieces. `seen`, when given, gets each whole answer; an engine
// the client started takes its `key`.
inline void streamTimed(benchmark::State& state, const std::string& url, const std::string& body,
                        const std::function<void(const std::string&)>& seen = {}, const std::string& key = "") {
  base::http::Client http;
  std::vector<double> gaps;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    base::http::ClientRequest req{.method = "POST", .url = url, .body = body};
    req.header.Set("Content-Type", "application/json");
    if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
    auto resp = http.Do(base::Background(), std::move(req));
    if (!resp || resp->status() != 200) {
      state.SkipWithError("the request failed");
      return;
    }
    auto last = start;
    std::string text;
    char buf[8192];
    bool first = true;
    for (;;) {
      auto n = resp->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      const auto now = std::chrono::steady_clock::now();
      if (!first) gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      first = false;
      last = now;
      if (seen) text.append(buf, *n);
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    if (seen) seen(text);
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["median_gap_us"] = gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

}  // namespace client::bench
