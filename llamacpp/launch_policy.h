// The one launch policy of every llama.cpp program the system starts: the client's local
// engines, the node's engines and RPC servers, and the node's benchmark all take their
// thread counts, their wait and their access from here.
//
// The wait is always passive: the OpenMP environment says so, and "--poll 0" where the
// program takes it. Threads that spin while they wait are a little quicker on an idle
// machine and crawl on a busy one, because every step of a generation waits for the last
// of its threads, and a spinning thread holds its core only while the scheduler lets it.
// For the same reason more threads are not always faster: the counts that generate and
// read a prompt fastest on this machine, with this model and under its present load, are
// found by measuring a short generation at a few counts and a short prompt at the best of
// them and at the most the engine may take (MeasureThreads). On a quiet machine prompt work
// takes every core it may; on a busy one, or with a very small model, often far fewer.
//
//   auto m = llamacpp::MeasureThreads(ctx, bench, model, llamacpp::PhysicalCores());
//   llamacpp::Threads t = m ? m->best : llamacpp::Fixed(llamacpp::PhysicalCores());
//   cmd.args += llamacpp::ServerArgs(program, t);   // "-t" 2 "-tb" 8 "--poll" "0"
//   cmd.extraEnv += llamacpp::WaitEnv();            // OMP_WAIT_POLICY=passive
//
// Nothing started listens where another local user or a web page can use it. A server
// gets a fresh random key at each start (ServerAccess), which every request to it must
// carry; the key goes in the server's environment, which only its owner can read in
// /proc, never on its command line, which every user can. Its cross-origin answers are
// allowed only to its own origin, which serves no page. And its routes sit under a path
// (ServerPrefix): the server leaves its health open without a key only at the bare path,
// so under the prefix every route asks for the key, and a page that reaches the port
// under another name (DNS rebinding) reads nothing but the same error everywhere.
//
//   auto access = llamacpp::ServerAccess(program, port);   // fails for a build without keys
//   cmd.args += access->args;  cmd.extraEnv += access->env;
//   request.url = access->base(port) + "/health";   // "http://127.0.0.1:PORT/engine/health"
//   request.header.Set("Authorization", access->authorization());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace llamacpp {

// Generation and prompt (batch) threads of an engine.
struct Threads {
  int gen = 0;
  int batch = 0;
  friend bool operator==(const Threads&, const Threads&) = default;
};

// The environment entries ("NAME=value") every llama.cpp program starts with.
std::vector<std::string> WaitEnv();

// Whether the program lists "--poll" in its help; asked once per program file.
bool TakesPoll(const std::string& program);
// Whether the program's help lists `option`; the help is asked once per program file.
bool Lists(const std::string& program, std::string_view option);

// A fresh key for one start of a server: 32 random bytes in lower-case hex.
std::string NewKey();

// What keeps one start of a llama.cpp server to the caller that started it.
struct Access {
  std::string key;
  std::vector<std::string> env;   // "LLAMA_API_KEY=<key>", and the prefix where the build takes one
  std::vector<std::string> args;  // "--cors-origins" and the server's own origin, where the build takes it
  std::string prefix;             // ServerPrefix(program)
  // The value of the "Authorization" field that every request to the server carries.
  std::string authorization() const { return "Bearer " + key; }
  // Where its routes are: "http://127.0.0.1:PORT" and the prefix.
  std::string base(int port) const { return "http://127.0.0.1:" + std::to_string(port) + prefix; }
};

// The path every route of the server `program` sits under: "/engine" where the build
// takes a prefix (LLAMA_ARG_API_PREFIX), else empty.
std::string ServerPrefix(const std::string& program);

inline const base::Error& ErrNoAccessKey =
    base::Sentinel("this llama-server build takes no access key (LLAMA_API_KEY); install a newer engine");

// A fresh Access for a server that will listen on 127.0.0.1:`port`; ErrNoAccessKey when
// the program's help names no key, since such a build would answer anyone.
base::Result<Access> ServerAccess(const std::string& program, int port);

// A server's thread arguments: "-t" gen, "-tb" batch, then "--poll" "0" when it takes it.
std::vector<std::string> ServerArgs(const std::string& program, Threads t);
// The thread arguments of a program with one count (rpc-server, llama-bench): "-t" n, then
// "--poll" "0" when it takes it.
std::vector<std::string> ThreadArgs(const std::string& program, int n);

// The processors this process may run on, and the physical cores among them (the logical
// count when the topology cannot be read): base::MachineCores, which a test gives.
int LogicalCPUs();
int PhysicalCores();

// A fixed count for both, where nothing is measured: at least 1.
Threads Fixed(int n);
// The measured generation count with prompt threads at `batch`.
Threads Measured(int gen, int batch);

// The counts worth measuring up to `ceiling`: 1, 2, 4, ... below it, and the ceiling.
std::vector<int> Candidates(int ceiling);

struct Trial {
  int threads = 0;
  double tps = 0;  // tokens per second
};

// One kind of work measured at several counts, and the count to run it with: the fewest
// threads within a few percent of the fastest, since fewer threads leave more of the
// machine to its other work and are less exposed to it.
struct Pick {
  int best = 0;
  std::vector<Trial> trials;
};

struct Measurement {
  Threads best;
  Pick gen, prompt;
};

// Times a short generation of `model` with `bench` (llama-bench) at each candidate count
// up to `ceiling`, then a short prompt at the generation's best count and at the ceiling,
// with `extra` arguments (an offload, say) on both runs.
base::Result<Measurement> MeasureThreads(const base::Context& ctx, const std::string& bench, const std::string& model,
                                         int ceiling, const std::vector<std::string>& extra = {});
// The trials as a log shows them: "1:90.5 2:180.0".
std::string TrialsText(const std::vector<Trial>& trials);

// The pick from llama-bench's JSON records of generation, or with `prompt` of prompt work.
base::Result<Pick> parseThreadBench(std::string_view json, bool prompt = false);

// llama-bench in the folder of `server`, or else in the folder of the file a link named
// `server` points to; empty when neither has one.
std::string BenchBeside(const std::string& server);

// This machine as a measurement is valid for: its processor and its counts.
std::string MachineName();

}  // namespace llamacpp
