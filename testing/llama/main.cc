// llama_server_standin: the engine stand-in started the way the client starts llama.cpp's
// "llama-server" (place or link it as <data>/llama/<class>/llama-server):
//
//   llama-server -m MODEL --host 127.0.0.1 --port P -c CTX --no-webui --alias NAME
//                [--embeddings] [--pooling mean] [-b N -ub N] [--mmproj FILE]
//                [--lora-scaled FILE SCALE] -t N -tb N --poll 0 [--cors-origins ORIGIN]
//
// or the way the node starts it (-ngl N --metrics -a NAME [--parallel N] -t N ...), and
// "llama-server --help" lists its options as this build's server does, "--poll" among them.
//
// It prints its arguments on one line of standard output (which the client sends to its
// engine log), then serves on the given port until it is killed. An argument it does not
// know, or a model file that is missing, ends it with 1 as the real server would. With a key
// in LLAMA_API_KEY, as the real server, it answers 401 to a request without it on every
// route but "/health" and "/v1/health".
//
// The server has no options for misbehaving, so a test describes the behaviour it wants
// in the file MODEL.standin.json beside the model, read at the start:
//   {"load_ms": 200,        "/health" answers 503 for this long after the start
//    "exit_at_load": true,  the server ends with 1 while it loads
//    "chunks": 20,          pieces of text in an answer
//    "tps": 41.7,           the "predicted_per_second" of every answer's timings
//    "crash_after": 3,      the process ends in the middle of a stream after 3 pieces
//    "delay_ms": 100,       the pause before each piece of a stream
//    "release_file": PATH,  a stream ends (after its pieces) only once PATH exists
//    "tps_file": PATH}      a JSON object of thread counts and speeds, {"1": 40, "2": 100},
//                           read at each answer, whose member for "-t" is the answer's
//                           "predicted_per_second": how fast the machine runs it now
// and the forms of forms.h: "tool_call", "big_line_mib", and "/infill" always.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "base/json_loose.h"
#include "testing/engine/engine.h"
#include "testing/llama/forms.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// As the real server: with a key, every route but the health routes wants it, as a bearer
// token or in X-Api-Key.
base::http::Handler withKey(std::string key, base::http::Handler inner) {
  if (key.empty()) return inner;
  return [key, inner = std::move(inner)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string given = r.header().Get("Authorization");
    if (given.empty()) given = r.header().Get("X-Api-Key");
    if (given.starts_with("Bearer ")) given = given.substr(7);
    if (r.path() == "/health" || r.path() == "/v1/health" || given == key) return inner(w, r);
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(401);
    (void)w.Write(R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})");
  };
}

}  // namespace

int main(int argc, char** argv) {
  // The client's arguments, then those the node adds when it runs the server.
  const std::set<std::string> flags = {"--no-webui", "--embeddings", "--metrics", "--embedding", "--no-mmap"};
  const std::map<std::string, int> valued = {
      {"-m", 1},     {"--host", 1}, {"--port", 1},     {"-c", 1},   {"--alias", 1},  {"--pooling", 1},
      {"-b", 1},     {"-ub", 1},    {"--mmproj", 1},   {"--lora-scaled", 2},        {"-ngl", 1},
      {"-a", 1},     {"-t", 1},     {"--parallel", 1}, {"-sm", 1},  {"--device", 1}, {"--tensor-split", 1},
      {"--rpc", 1},  {"-tb", 1},    {"--poll", 1},     {"--cors-origins", 1}};
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::printf(
        "-t,    --threads N\n-tb,   --threads-batch N\n--poll <0...100>\n--cors-origins ORIGINS\n"
        "--api-key KEY                           API key to use for authentication\n"
        "                                        (env: LLAMA_API_KEY)\n");
    return 0;
  }
  std::map<std::string, std::string> args;
  std::string line = "llama_server_standin: args:";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    line += " " + a;
    if (flags.count(a) != 0) {
      args[a] = "1";
      continue;
    }
    auto it = valued.find(a);
    if (it == valued.end() || i + it->second >= argc) return fail("invalid argument: " + a);
    for (int k = 0; k < it->second; ++k) line += std::string(" ") + argv[i + 1 + k];
    args[a] = argv[i + 1];
    i += it->second;
  }
  std::printf("%s\n", line.c_str());
  if (const char* wait = std::getenv("OMP_WAIT_POLICY")) std::printf("llama_server_standin: OMP_WAIT_POLICY=%s\n", wait);
  std::fflush(stdout);
  if (args["-m"].empty() || args["--port"].empty()) return fail("-m and --port are needed");
  if (::access(args["-m"].c_str(), R_OK) != 0) return fail("failed to load model '" + args["-m"] + "'");

  nlohmann::json behaviour = nlohmann::json::object();
  if (std::ifstream f(args["-m"] + ".standin.json"); f) {
    std::stringstream text;
    text << f.rdbuf();
    behaviour = base::json::ParseLoose(text.str());
    if (!behaviour.is_object()) return fail("unreadable " + args["-m"] + ".standin.json");
  }
  if (behaviour.value("exit_at_load", false)) return fail("model load failed");

  const auto started = std::chrono::steady_clock::now();
  const auto loadTime = std::chrono::milliseconds(behaviour.value("load_ms", 0));
  standin::engine::Options o{.chunks = behaviour.value("chunks", 5),
                             .delay = base::kMillisecond * behaviour.value("delay_ms", 0),
                             .tokensPerSecond = behaviour.value("tps", 0.0),
                             .loaded = [=] { return std::chrono::steady_clock::now() - started >= loadTime; },
                             .exitAfter = behaviour.value("crash_after", -1)};
  if (const std::string release = behaviour.value("release_file", ""); !release.empty()) {
    o.beforeEnd = [release] {
      while (::access(release.c_str(), F_OK) != 0) ::usleep(10'000);
    };
  }
  if (const std::string file = behaviour.value("tps_file", ""); !file.empty()) {
    o.speed = [file, threads = args["-t"]] {
      std::ifstream f(file);
      std::stringstream text;
      text << f.rdbuf();
      const nlohmann::json speeds = base::json::ParseLoose(text.str());
      return speeds.is_object() ? speeds.value(threads, 0.0) : 0.0;
    };
  }
  base::http::Handler inner = standin::llama::WithForms(behaviour, args["-m"], standin::engine::NewHandler(o));
  base::http::Server srv(withKey(std::getenv("LLAMA_API_KEY") ? std::getenv("LLAMA_API_KEY") : "", std::move(inner)));
  const std::string host = args["--host"].empty() ? "127.0.0.1" : args["--host"];
  if (auto ok = srv.Listen(host + ":" + args["--port"]); !ok) return fail(ok.error().message());
  std::printf("llama_server_standin: listening on %s\n", srv.address().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
