// The cost of a blob upload: 100 MiB sent by `curl -T` to "POST /api/blobs/sha256:..."
// (the body streamed to a file and checked against its digest), against the same `curl -T`
// of the same file to nginx storing it with its WebDAV PUT. The two take turns in rounds,
// so a change in the machine's other load falls on both alike; the figures are the
// rounds' medians and the ratio the median of each round's ratio. nginx comes from
// `scripts/install-deps bench`; without it the benchmark says so and stops.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench blob_upload_bench && build-bench/client/api/blob_upload_bench
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/proc.h"
#include "client/api/ollama_routes.h"
#include "client/platform/failover.h"
#include "client/pull/blobs.h"

namespace {

constexpr int64_t kSize = int64_t(100) << 20;
constexpr int kRounds = 7;

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Rig {
  base::fs::TempDir tmp;
  std::string file, digest;
  std::unique_ptr<client::Store> store;
  std::shared_ptr<client::LocalRunner> runner = std::make_shared<client::LocalRunner>();
  std::unique_ptr<client::Router> router;
  std::unique_ptr<client::PresetStore> presets;
  std::unique_ptr<base::http::Server> http;
  std::string route, blob;
  std::unique_ptr<base::proc::Process> nginx;
  std::string nginxURL, nginxError;

  Rig() {
    // Pseudo-random bytes: nothing on the way can shorten them.
    file = tmp.Path("upload.bin");
    std::string bytes(size_t(kSize), '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    if (!base::fs::WriteAtomic(file, bytes, 0644)) std::abort();
    digest = "sha256:" + base::HexEncode(base::crypto::SHA256(bytes));

    auto s = client::OpenStore(tmp.Path("data"), "https://gateway.invalid");
    if (!s) std::abort();
    store = std::move(*s);
    runner->Dir = tmp.Path("data");
    runner->OllamaDir = tmp.Path("none");
    router = std::make_unique<client::Router>(
        *store, std::make_shared<client::Platform>("https://gateway.invalid", client::DefaultTransport()), runner);
    presets = std::make_unique<client::PresetStore>(tmp.Path("presets.json"));
    base::http::Mux mux;
    client::registerOllamaRoutes(*router, *presets, "bench", mux);
    http = std::make_unique<base::http::Server>(
        [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); });
    if (!http->Listen("127.0.0.1:0")) std::abort();
    route = "http://127.0.0.1:" + std::to_string(http->port()) + "/api/blobs/" + digest;
    blob = *client::blobPath(runner->Dir, digest);
    startNginx();
  }

  void startNginx() {
    const std::string d = tmp.Path("nginx");
    if (!base::fs::MkdirAll(d + "/put")) std::abort();
    const uint16_t port = freePort();
    std::ofstream conf(d + "/nginx.conf");
    // Its worker writes into this folder, which is its starter's alone.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/put/.body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / { root " << d << "/put; dav_methods PUT; client_max_body_size 0; }\n  }\n}\n";
    conf.close();
    auto n = base::proc::Start({.path = "/usr/sbin/nginx",
                                .args = {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                                .output = base::proc::Output::kNull});
    if (!n) return noNginx(n.error().message());
    nginx = std::move(*n);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    base::http::Client c;
    for (int i = 0; i < 500; ++i) {  // ready once it answers
      if (auto r = c.Get(base::Background(), url + "/"); r) {
        nginxURL = url + "/upload.bin";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    noNginx("it did not answer within 5 s");
  }

  void noNginx(const std::string& why) {
    nginxError = "nginx cannot start (" + why + "); scripts/install-deps bench installs it";
    std::fprintf(stderr, "%s\n", nginxError.c_str());
  }
};

// Destroyed at exit, which stops nginx and removes the folder with its 300 MiB.
Rig& rig() {
  static Rig r;
  return r;
}

// Seconds for one `curl -T` of the file to `url`, or -1 when the answer is not `want`.
double upload(const std::string& url, const std::vector<std::string>& extra, const std::string& want) {
  std::vector<std::string> args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", rig().file};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const auto start = std::chrono::steady_clock::now();
  auto run = base::proc::Run(base::Background(), {.path = "/usr/bin/curl", .args = args});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!run.ok() || run.output != want) {
    std::fprintf(stderr, "curl %s: %s\n", url.c_str(), run.output.c_str());
    return -1;
  }
  return secs;
}

// The next upload stores the blob again rather than reading the body away.
double toRoute() {
  ::unlink(rig().blob.c_str());
  return upload(rig().route, {"-X", "POST"}, "201");
}
double toNginx() {
  ::unlink((rig().tmp.Path("nginx/put/upload.bin")).c_str());
  return upload(rig().nginxURL, {}, "201");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_Upload100MiB(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    if (r.nginxURL.empty()) {
      state.SkipWithError(r.nginxError.c_str());
      return;
    }
    (void)toRoute();  // warms both up: the file in the page cache, the servers' threads
    (void)toNginx();
    std::vector<double> ours, theirs, ratio;
    for (int round = 0; round < kRounds; round++) {
      double a, b;
      if (round % 2 == 0) {
        a = toRoute();
        b = toNginx();
      } else {
        b = toNginx();
        a = toRoute();
      }
      if (a < 0 || b < 0) {
        state.SkipWithError("an upload failed");
        return;
      }
      ours.push_back(double(kSize) / a / (1 << 20));
      theirs.push_back(double(kSize) / b / (1 << 20));
      ratio.push_back(a / b);
    }
    state.counters["tembra_MiB/s"] = median(ours);
    state.counters["nginx_MiB/s"] = median(theirs);
    state.counters["time_ratio"] = median(ratio);
  }
}

BENCHMARK(BM_Upload100MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
