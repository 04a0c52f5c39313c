// The cost of the metering proxy on a streamed answer: the same 2,000-piece stream from
// the stand-in engine fetched directly, through the metering proxy (receipts on, to the
// stand-in ledger), and through nginx proxying the same engine without buffering; and a
// real llama-server's stream of kRealTokens tokens on the tiny model, directly and
// through the metering proxy with receipts on.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON [-DTEMBRA_LLAMA_BIN=build/llama/bin]
//   ninja -C build-bench metering_proxy_bench engine_standin ledger_standin
//   build-bench/garnock/node/metering_proxy_bench --benchmark_repetitions=10 \
//       --benchmark_report_aggregates_only=true
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/crypto/ed25519.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "garnock/node/metering_proxy.h"
#include "testing/standin/child.h"
#include "testing/test_model/real_llama.h"

namespace {

// Sends the same requests down different roads and times them. A benchmark function only picks a
// base address and hands it to one of three fetch loops, so the roads compared differ in nothing
// but that address. The addresses come from two shared rigs, each built when a benchmark first
// asks for it and kept until the process exits. A fetch loop sends one request at a time, reads
// the answer to its end and skips with an error when that fails. A rig that cannot be set up
// aborts the run, except that a lacking nginx skips only its own benchmarks.
constexpr int kChunks = 2000;

// The port field stays zero, so the kernel picks a free port, which getsockname reads back in
// network byte order. The socket is closed before returning because nginx has to bind the port
// itself.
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

// Each server is declared after the proxy it serves, and both after the engine, so destruction in
// reverse order takes the front away first.
struct Rig {
  standin::Child engine, ledger;
  std::shared_ptr<garnock::MeteringProxy> proxy;
  std::unique_ptr<base::http::Server> server;
  std::unique_ptr<base::proc::Process> nginx;
  std::filesystem::path dir;
  std::shared_ptr<garnock::MeteringProxy> plain;  // no ledger: every request takes the plain road
  std::unique_ptr<base::http::Server> plainServer;
  std::string proxyURL, plainURL, nginxURL;
  std::string nginxError;  // why nginx is not there; its benchmarks skip with it
  base::log::Logger quiet{[](std::string_view) {}};

  Rig() {
    // The piece count given here must be the one fetchStream multiplies by, or its items per
    // second come out wrong; both use kChunks.
    auto e = standin::Start(ENGINE_STANDIN, {"-chunks", std::to_string(kChunks)});
    auto l = standin::Start(LEDGER_STANDIN, {});
    if (!e || !l) std::abort();
    engine = std::move(*e);
    ledger = std::move(*l);
    // The process ID in the name keeps runs at the same time out of each other's spool and nginx
    // files.
    dir = std::filesystem::temp_directory_path() / ("metering-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto p = garnock::MeteringProxy::New(engine.url, base::crypto::Ed25519GenerateKey(), "bench", ledger.url, &quiet);
    if (!p) std::abort();
    proxy = *p;
    // The path has to be set before startSubmitter, which finds or creates the submitter by its
    // spool path.
    proxy->setSpoolPath((dir / "node.attestations.spool").string());
    proxy->startSubmitter();
    server = std::make_unique<base::http::Server>(proxy->handler());
    // Port 0 lets the system choose, so the address can be put together only after Listen has
    // succeeded.
    if (!server->Listen("127.0.0.1:0")) std::abort();
    proxyURL = "http://127.0.0.1:" + std::to_string(server->port());
    auto q = garnock::MeteringProxy::New(engine.url, base::crypto::Ed25519GenerateKey(), "bench", "", &quiet);
    if (!q) std::abort();
    plain = *q;
    plainServer = std::make_unique<base::http::Server>(plain->handler());
    if (!plainServer->Listen("127.0.0.1:0")) std::abort();
    plainURL = "http://127.0.0.1:" + std::to_string(plainServer->port());
    startNginx();
  }
  ~Rig() { std::filesystem::remove_all(dir); }

  void startNginx() {
    const uint16_t port = freePort();
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    // "daemon off" keeps nginx in the process started below instead of detaching from it. The temp
    // paths move into the rig's directory because the built-in ones may not be writable for an
    // ordinary user. Keeping engine connections open needs HTTP/1.1 and an empty Connection header
    // as well as "keepalive", and with "proxy_buffering off" pieces are passed on as they arrive.
    conf << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  upstream engine { server 127.0.0.1:" << engine.port << "; keepalive 16; }\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / { proxy_pass http://engine; proxy_http_version 1.1;\n"
         << "      proxy_set_header Connection \"\"; proxy_buffering off; }\n  }\n}\n";
    // Closing writes out what is still buffered; nginx could otherwise read a partial
    // configuration.
    conf.close();
    // "-e" names the log for errors met before the configuration is read, so early failures land
    // in the same file that is searched below.
    auto n = base::proc::Start({.path = "/usr/sbin/nginx",
                                .args = {"-p", d, "-c", (dir / "nginx.conf").string(), "-e", d + "/error.log"},
                                .output = base::proc::Output::kNull});
    if (!n) return noNginx(n.error().message());
    nginx = std::move(*n);
    // Ready once it answers.
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    base::http::Client c;
    // 500 tries with 10 ms between them make the 5 s of the message, not counting the time of the
    // requests. The path is proxied like any other, so a 200 shows that the engine is reached
    // through nginx too.
    for (int i = 0; i < 500; ++i) {
      if (auto r = c.Get(base::Context(), url + "/health"); r && r->status() == 200) {
        // Set only here: a non-empty address is what haveNginx takes as the sign that nginx is
        // usable.
        nginxURL = url;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last line of the log serves as the reason; it stays empty when the log is missing or has
    // no lines.
    std::ifstream log(dir / "error.log");
    std::string last, line;
    while (std::getline(log, line)) last = line;
    noNginx("it did not answer within 5 s" + (last.empty() ? "" : ": " + last));
  }

  // The comparison is the point of these benchmarks: say plainly why it is missing.
  void noNginx(const std::string& why) {
    nginxError = "nginx cannot start (" + why + "); scripts/install-deps bench installs it";
    std::fprintf(stderr, "%s\n", nginxError.c_str());
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// One small request and its answer: what the proxy adds to every request, apart from
// the stream.
void fetchEmbedding(benchmark::State& state, const std::string& base) {
  base::http::Client client;
  // Static because the library may call this function several times per benchmark: the numbering
  // runs on, and no request ID comes twice in a process.
  static std::atomic<int64_t> seq{0};
  for (auto _ : state) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/v1/embeddings";
    req.body = R"({"model":"bench","input":"hello"})";
    req.header.Set("Content-Type", "application/json");
    // The ID is what puts the request on the metered road when a ledger is configured. It is sent
    // on every road so that the requests stay alike.
    req.header.Set("X-Request-ID", "emb-" + std::to_string(seq++));
    // Without a valid time the proxy would still answer but sign no receipt, and the benchmark
    // would miss that work.
    req.header.Set("X-Request-Time", "2026-12-15T05:00:00Z");
    auto resp = client.Do(base::Context(), std::move(req));
    // Reading to the end belongs to the timed work; Do alone does not show that the whole answer
    // has come.
    if (!resp || !resp->ReadAll() || resp->status() != 200) {
      state.SkipWithError("embedding failed");
      return;
    }
  }
}

void fetchStream(benchmark::State& state, const std::string& base) {
  base::http::Client client;
  static std::atomic<int64_t> seq{0};
  const std::string body = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  int64_t bytes = 0;
  for (auto _ : state) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/v1/chat/completions";
    req.body = body;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("X-Request-ID", "bench-" + std::to_string(seq++));
    req.header.Set("X-Request-Time", "2026-12-15T05:00:00Z");
    auto resp = client.Do(base::Context(), std::move(req));
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    auto all = resp->ReadAll();
    if (!all || resp->status() != 200) {
      state.SkipWithError("stream failed");
      return;
    }
    bytes += static_cast<int64_t>(all->size());
  }
  // Items are stream pieces: 10 iterations count as 20,000. A failed run returns earlier and
  // reports no rates.
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.SetBytesProcessed(bytes);
}

// Serves both as the request's token limit and as the divisor of the per-token time, so the two
// cannot drift apart.
constexpr int kRealTokens = 256;

// The real llama-server on the tiny model, one thread with a passive wait (the fastest for
// a model this small, and the least disturbed by other work), and a metering proxy with
// receipts on in front of it.
struct RealRig {
  testmodel::Server engine;
  standin::Child ledger;
  std::shared_ptr<garnock::MeteringProxy> proxy;
  std::unique_ptr<base::http::Server> server;
  std::filesystem::path dir;
  std::string proxyURL;
  base::log::Logger quiet{[](std::string_view) {}};

  RealRig() {
    // Thread settings come before the server starts, so that it can inherit them. The final 0 of
    // setenv leaves a thread count already set in the environment as it is.
    testmodel::QuietThreads();
    ::setenv("LLAMA_ARG_THREADS", "1", 0);
    // The alias matches the model name in the requests, and a context of 2048 leaves room for the
    // short prompt and its 256 answer tokens.
    auto e = testmodel::StartServer(testmodel::TestModel(), {"-c", "2048", "--alias", "bench"});
    auto l = standin::Start(LEDGER_STANDIN, {});
    if (!e || !l) {
      std::fprintf(stderr, "real llama-server: %s\n", e ? "no ledger" : e.error().message().c_str());
      std::abort();
    }
    engine = std::move(*e);
    ledger = std::move(*l);
    dir = std::filesystem::temp_directory_path() / ("metering-real-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto p = garnock::MeteringProxy::New(engine.url, base::crypto::Ed25519GenerateKey(), "bench", ledger.url, &quiet);
    if (!p) std::abort();
    proxy = *p;
    proxy->setSpoolPath((dir / "node.attestations.spool").string());
    proxy->startSubmitter();
    server = std::make_unique<base::http::Server>(proxy->handler());
    if (!server->Listen("127.0.0.1:0")) std::abort();
    proxyURL = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~RealRig() { std::filesystem::remove_all(dir); }
};

RealRig& realRig() {
  static RealRig r;
  return r;
}

void fetchRealStream(benchmark::State& state, const std::string& base) {
  base::http::Client client;
  static std::atomic<int64_t> seq{0};
  // Ignoring the end-of-sequence token makes the model run up to max_tokens; an answer that
  // stopped early would falsify the time per token. Temperature 0 takes the likeliest token each
  // time, so the iterations do the same work.
  const std::string body = R"({"model":"bench","stream":true,"temperature":0,"ignore_eos":true,"max_tokens":)" +
                           std::to_string(kRealTokens) + R"(,"messages":[{"role":"user","content":"hi"}]})";
  for (auto _ : state) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/v1/chat/completions";
    req.body = body;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("X-Request-ID", "real-" + std::to_string(seq++));
    req.header.Set("X-Request-Time", "2026-12-15T05:00:00Z");
    auto resp = client.Do(base::Context(), std::move(req));
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    auto all = resp->ReadAll();
    // The status is sent before the stream, so a 200 does not prove it ended well; the closing
    // event does.
    if (!all || resp->status() != 200 || all->find("data: [DONE]") == std::string::npos) {
      state.SkipWithError("real stream failed");
      return;
    }
  }
  // The rate flag multiplies by the iterations and divides by the elapsed time, and the inversion
  // turns tokens per second into seconds per token: 512 ms per iteration gives 0.512 / 256 = 0.002
  // s.
  state.counters["per_token"] =
      benchmark::Counter(kRealTokens, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RealDirect(benchmark::State& s) { fetchRealStream(s, realRig().engine.url); }
void BM_RealMeteringProxy(benchmark::State& s) { fetchRealStream(s, realRig().proxyURL); }
// Wall time is measured because the engine and the proxy work in other processes and threads,
// which the CPU time of the benchmark's own thread would leave out.
BENCHMARK(BM_RealDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RealMeteringProxy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Direct(benchmark::State& s) { fetchStream(s, rig().engine.url); }
void BM_MeteringProxy(benchmark::State& s) { fetchStream(s, rig().proxyURL); }
// Skips with the reason when nginx is not there.
bool haveNginx(benchmark::State& s) {
  if (!rig().nginxURL.empty()) return true;
  s.SkipWithError(rig().nginxError.c_str());
  return false;
}

void BM_Nginx(benchmark::State& s) {
  // The check comes first because nginxURL is empty without nginx and would make an address with
  // no host.
  if (haveNginx(s)) fetchStream(s, rig().nginxURL);
}

void BM_DirectSmall(benchmark::State& s) { fetchEmbedding(s, rig().engine.url); }
void BM_MeteringProxySmall(benchmark::State& s) { fetchEmbedding(s, rig().proxyURL); }
// Set against BM_MeteringProxySmall, this separates the cost of metering from that of passing a
// request through a proxy at all.
void BM_PlainProxySmall(benchmark::State& s) { fetchEmbedding(s, rig().plainURL); }
void BM_NginxSmall(benchmark::State& s) {
  if (haveNginx(s)) fetchEmbedding(s, rig().nginxURL);
}

BENCHMARK(BM_DirectSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MeteringProxySmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainProxySmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NginxSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeteringProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nginx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
