// What the speech servers add to the speech library: requests per second on the tiny
// speech models (testing/speech_models) through duvra-tts and duvra-asr over HTTP with
// keep-alive, beside the same work done by calling the real library straight from this
// program, with the records the servers build and the same thread count. One request is
// one synthesis of a short English and Chinese text, or one recognition of a second of
// 16 kHz audio. The sides take turns in seven rounds; each figure is the median with its
// lowest and highest, and "added_ms" is the server's time per request over the library's.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench speech_load_bench
//   build-bench/tests/speech_load_bench
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/http/client.h"
#include "base/proc.h"
#include "speech/asr/recognizer.h"
#include "speech/tts/voice_engine.h"
#include "testing/bench_rounds/rounds.h"
#include "testing/standin/free_port.h"

namespace {

// An odd number of rounds makes the median a figure that one round really gave.
constexpr int kRounds = 7;
// Used for the library's record and for the server's --threads, which keeps the two sides
// comparable.
constexpr int kThreads = 2;
// Pasted unescaped into the JSON body in BM_Synthesis, so it must hold no quote, backslash or
// control character.
const std::string kText = "Hello world. 你好世界。";

// Being noreturn, it lets callers use a result right after testing it, with no else branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "speech_load_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string libraryFolder() { return SPEECH_PROGRAM_DIR; }
std::string model(const char* kind) { return std::string(SPEECH_MODELS) + "/" + kind; }

// A second of a 440 Hz tone, 16 kHz 16-bit mono.
std::string secondOfTone() {
  // Appends the low byte first, as WAV needs: 16000 is 0x3E80, so le(w, 16000, 4) adds 80 3E 00
  // 00.
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
  };
  std::string w = "RIFF";
  // The RIFF size counts what follows this field: 36 more header bytes and 16000 samples of 2
  // bytes, 32036 in all.
  le(w, 36 + 32000, 4);
  w += "WAVEfmt ";
  le(w, 16, 4), le(w, 1, 2), le(w, 1, 2), le(w, 16000, 4), le(w, 32000, 4), le(w, 2, 2), le(w, 16, 2);
  w += "data";
  le(w, 32000, 4);
  // The value goes through int16_t first because converting a negative double straight to an
  // unsigned type is undefined. A sample of -8000 becomes 0xE0C0 and is written as C0 E0.
  for (int i = 0; i < 16000; ++i) le(w, uint16_t(int16_t(8000 * std::sin(2 * M_PI * 440 * i / 16000.0))), 2);
  return w;
}

// Relies on the 44-byte header that secondOfTone writes and does not parse it. The uint8_t casts
// keep a byte above 0x7F from spreading its sign into the other half. Bytes 40 1F give 8000, and
// 8000 / 32768 is about 0.244.
std::vector<float> samplesOf(const std::string& wav) {
  std::vector<float> out;
  for (size_t i = 44; i + 1 < wav.size(); i += 2) out.push_back(float(int16_t(uint8_t(wav[i]) | uint8_t(wav[i + 1]) << 8)) / 32768);
  return out;
}

// A server of this build on its tiny model, ready to serve.
struct Served {
  std::unique_ptr<base::proc::Process> proc;
  std::string url;
  base::http::Client client{{.timeout = base::kSecond * 60}};

  // Returns only once /health answers 200, so starting the server stays outside the timed rounds.
  Served(const std::string& program, const std::string& modelDir) {
    const int port = standin::FreePort();
    base::proc::Command cmd{.path = program,
                            .args = {"--model-dir", modelDir, "--port", std::to_string(port), "--threads",
                                     std::to_string(kThreads), "--max-chars", "8000"}};
    // The first six arguments end with the thread count; this drops --max-chars and its value for
    // the recognizer.
    if (program.ends_with("duvra-asr")) cmd.args.resize(6);
    cmd.output = base::proc::Output::kNull;
    auto p = base::proc::Start(cmd);
    if (!p) die(p.error().message());
    proc = std::move(*p);
    url = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0;; ++i) {
      // A failed request is normal while the server is still starting, so it only leads to another
      // try.
      if (auto r = client.Get(base::Background(), url + "/health"); r && r->status() == 200) break;
      // With 10 ms between tries this gives up after about 30 seconds, plus the time the requests
      // themselves take.
      if (i > 3000) die(program + " never answered /health");
      base::Background().Wait(base::kMillisecond * 10);
    }
  }
  ~Served() { (void)proc->Kill(); }

  // Any answer but 200 ends the whole program, so quick refusals cannot pass for fast work. The
  // body is read to its end, which puts the transfer of the full answer into the measured time.
  void post(const std::string& path, const std::string& type, const std::string& body) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = url + path;
    req.header.Set("Content-Type", type);
    req.body = body;
    auto r = client.Do(base::Background(), std::move(req));
    if (!r || r->status() != 200) die("a request to " + path + " failed");
    (void)r->ReadAll();
  }
};

// For example, 200 requests in 500 ms are 400 per second.
double perSecond(int n, double ms) { return n * 1000.0 / ms; }

void BM_Synthesis(benchmark::State& state) {
  const int n = 200;
  speech::TtsOptions o{.modelDir = model("kokoro"), .threads = kThreads};
  // The record is a C struct that refers to its strings by bare pointers, so config stays a named
  // local that lives as long as the record is in use.
  speech::VoiceEngineConfig config = speech::VoiceEngineConfigFor(o, speech::VoiceModelPathsIn(o.modelDir));
  const SherpaOnnxOfflineTtsConfig record = config.Record();
  speech::TtsApi api;
  std::string error, thrown;
  if (!speech::LoadTtsApi(libraryFolder(), api, error)) die(error);
  // A failed creation shows as a null handle, with the reason left in thrown.
  const speech::VoiceEngine engine{api, speech::CreateVoiceEngine(api, record, thrown)};
  if (engine.handle == nullptr) die("the library refused the voice model: " + thrown);
  Served server(SPEECH_PROGRAM_DIR "/duvra-tts", o.modelDir);
  const std::string body = R"({"input":")" + kText + R"("})";
  for (auto _ : state) {
    benchrounds::Rounds rounds(kRounds);
    rounds.run({{"library_rps",
                 [&] {
                   return perSecond(n, benchrounds::msOf([&] {
                     for (int i = 0; i < n; ++i) {
                       const SherpaOnnxGeneratedAudio* a = api.generate(engine.handle, kText.c_str(), 0, 1.0f);
                       if (a == nullptr || a->n <= 0) die("no audio from the library");
                       // The samples are copied out before destroyAudio releases them, and
                       // DoNotOptimize keeps the compiler from dropping the unused copy.
                       std::vector<float> copy(a->samples, a->samples + a->n);
                       benchmark::DoNotOptimize(copy.data());
                       api.destroyAudio(a);
                     }
                   }));
                 }},
                {"server_rps", [&] {
                   return perSecond(n, benchrounds::msOf([&] {
                     // Requests go one after another, like the library calls above, so this
                     // compares time per request and not throughput under parallel load.
                     for (int i = 0; i < n; ++i) server.post("/v1/audio/speech", "application/json", body);
                   }));
                 }}});
    const double lib = rounds.of("library_rps").median, srv = rounds.of("server_rps").median;
    // Turns both rates into milliseconds per request: 400 per second from the library and 320 from
    // the server give 3.125 - 2.5 = 0.625 ms added. It is the difference of two medians, not the
    // median of per-round differences.
    rounds.add("added_ms", 1000 / srv - 1000 / lib);
    rounds.report(state);
  }
  speech::CloseVoiceEngine(engine);
}

void BM_Recognition(benchmark::State& state) {
  const int n = 40;
  speech::AsrOptions o{.modelDir = model("qwen3-asr"), .threads = kThreads};
  speech::RecognizerConfig config = speech::RecognizerConfigFor(o, speech::RecognizerPathsIn(o.modelDir));
  const SherpaOnnxOfflineRecognizerConfig record = config.Record();
  speech::AsrApi api;
  std::string error, thrown;
  if (!speech::LoadAsrApi(libraryFolder(), api, error)) die(error);
  const speech::Recognizer recognizer{api, speech::CreateRecognizer(api, record, thrown)};
  if (recognizer.handle == nullptr) die("the library refused the recognizer: " + thrown);
  Served server(SPEECH_PROGRAM_DIR "/duvra-asr", o.modelDir);
  const std::string wav = secondOfTone();
  // Converted once, before the rounds, so the library side is not charged for decoding WAV; the
  // server's parsing of form and file counts as added time.
  const std::vector<float> samples = samplesOf(wav);
  const std::string boundary = "benchboundary";
  // The blank line ends the part's headers, and the line break before the closing boundary belongs
  // to the boundary, not the file. The WAV bytes go in raw, so the boundary text must not occur in
  // them.
  const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
                           wav + "\r\n--" + boundary + "--\r\n";
  for (auto _ : state) {
    benchrounds::Rounds rounds(kRounds);
    rounds.run({{"library_rps",
                 [&] {
                   return perSecond(n, benchrounds::msOf([&] {
                     for (int i = 0; i < n; ++i) {
                       // Each recognition takes a fresh stream: audio in, decode, then read the
                       // result. Result and stream are released separately, after the text has
                       // been checked.
                       const SherpaOnnxOfflineStream* s = api.createStream(recognizer.handle);
                       api.acceptWaveform(s, 16000, samples.data(), int32_t(samples.size()));
                       api.decode(recognizer.handle, s);
                       const SherpaOnnxOfflineRecognizerResult* r = api.result(s);
                       if (r == nullptr || r->text == nullptr || std::string(r->text).empty()) die("no text from the library");
                       api.destroyResult(r);
                       api.destroyStream(s);
                     }
                   }));
                 }},
                {"server_rps", [&] {
                   return perSecond(n, benchrounds::msOf([&] {
                     for (int i = 0; i < n; ++i) {
                       server.post("/v1/audio/transcriptions", "multipart/form-data; boundary=" + boundary, form);
                     }
                   }));
                 }}});
    const double lib = rounds.of("library_rps").median, srv = rounds.of("server_rps").median;
    rounds.add("added_ms", 1000 / srv - 1000 / lib);
    rounds.report(state);
  }
  speech::CloseRecognizer(recognizer);
}

// A single iteration already runs all the rounds; without the fixed count the benchmark library
// would choose its own and repeat them.
BENCHMARK(BM_Synthesis)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recognition)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
