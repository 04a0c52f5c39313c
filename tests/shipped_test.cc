// The programs as a person gets them: the build tree's and an install's (cmake --install
// into a folder of the test's own). Every program carries the product's one version, and
// a core with a GGUF file in a fresh data folder answers a chat on the engine it ships
// with, with nothing placed by hand.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/proc.h"
#include "base/strings.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"
#include "tests/speech_support.h"

namespace {

using nlohmann::json;

struct Outcome {
  std::string out;  // standard output alone
  int code;
};

// `program` with `args` in an environment of `env` alone: no display, no home of the user's.
Outcome run(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
  env.push_back("PATH=/usr/bin:/bin");
  auto r = base::proc::Run(base::Background(), {.path = program, .args = std::move(args), .env = env,
                                                .output = base::proc::Output::kStdout});
  return {r.output, r.status.code};
}

// cmake --install of the programs that ship, into `prefix`.
Outcome install(const std::string& prefix) {
  auto r = base::proc::Run(base::Background(), {.path = CMAKE_COMMAND,
                                                .args = {"--install", BUILD_DIR, "--prefix", prefix, "--component", "shipped"},
                                                .output = base::proc::Output::kCombined});
  return {r.output, r.status.code};
}

// A core serving a data folder of its own on a free port, in a home of its own.
class Serving {
 public:
  Serving(const std::string& core, const base::fs::TempDir& home, const std::string& data)
      : port_(standin::FreePort()), data_(data) {
    env_ = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.Path("config"),
            "TEMBRA_PAGE_PORT=" + std::to_string(standin::FreePort()), "TEMBRA_LAN_BEACON_ADDR=127.0.0.1",
            "TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off",
            // llama.cpp's threads wait passively, so a busy machine does not slow them a hundredfold.
            "OMP_WAIT_POLICY=passive"};
    auto on = run(core, {"-data", data, "local", "on"}, env_);
    EXPECT_EQ(on.code, 0) << on.out;
    auto p = base::proc::Start({.path = core, .args = {"-data", data, "-no-browser", "-listen", "127.0.0.1:" + std::to_string(port_)},
                                .env = withPath(env_), .output = base::proc::Output::kNull});
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_ = std::move(*p);
  }
  ~Serving() {
    if (proc_) {
      (void)proc_->Kill(SIGTERM);
      (void)proc_->Wait();
    }
  }

  // Waits until the core answers its health route; false when it ended first.
  bool up() {
    base::http::Client client;
    while (proc_ && ::kill(proc_->pid(), 0) == 0) {
      auto r = client.Get(base::Background(), url("/healthz"));
      if (r && r->status() == 200) return true;
      ::usleep(20'000);
    }
    return false;
  }

  // A request of the local API, with its token.
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::http::ClientRequest req{.method = method, .url = url(path), .body = body};
    req.header.Set("Authorization",
                   "Bearer " + std::string(base::TrimSpace(base::fs::ReadFile(data_ + "/local-api.token").value_or(""))));
    req.header.Set("Content-Type", "application/json");
    // The engine's first start may take long on a busy computer: no time limit here.
    auto r = base::http::Client().Do(base::Background(), req);
    if (!r) return {0, r.error().message()};
    return {r->status(), r->ReadAll(1 << 20).value_or("")};
  }

 private:
  static std::vector<std::string> withPath(std::vector<std::string> env) {
    env.push_back("PATH=/usr/bin:/bin");
    return env;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int port_;
  std::string data_;
  std::vector<std::string> env_;
  std::unique_ptr<base::proc::Process> proc_;
};

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The version line of every program, the build tree's and the installed ones, is the
// product's; so is the core's answer to the Ollama version route.
TEST(Shipped, EveryProgramCarriesTheProductVersion) {
  base::fs::TempDir tmp;
  const std::string prefix = tmp.Path("P");
  Outcome installed = install(prefix);
  ASSERT_EQ(installed.code, 0) << installed.out;
  const std::string lib = prefix + "/lib/tembra";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string word;  // the version line's first word
  };
  const Case cases[] = {
      {CORE_PATH, {"-version"}, "tembra"},
      {lib + "/tembramesh-core", {"-version"}, "tembra"},
      {LAUNCHER_PATH, {"-version"}, "tembra"},
      {lib + "/bin/tembra", {"-version"}, "tembra"},
      {GARNOCK_PATH, {"-version"}, "garnock"},
      {lib + "/garnock", {"--version"}, "garnock"},
      {TEMBRAMESH_PATH, {"--version"}, "tembramesh"},
      {lib + "/duvra-tts", {"-version"}, "duvra-tts"},
      {lib + "/duvra-asr", {"--version"}, "duvra-asr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0]);
    Outcome o = run(c.program, c.args, {});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(o.out, c.word + " " TEMBRA_VERSION "\n");
  }

  base::fs::TempDir home;
  Serving core(lib + "/tembramesh-core", home, home.Path("D"));
  ASSERT_TRUE(core.up());
  auto [status, body] = core.call("GET", "/api/version");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body, nullptr, false), (json{{"version", TEMBRA_VERSION}})) << body;
}

// With a GGUF file in its models folder and nothing else, a core answers a chat on the
// CPU engine it ships with: the installed core on the programs the install placed beside
// it, the build tree's (as `make run` starts it) on the build's own.
TEST(Shipped, ACoreAnswersAChatOnItsShippedEngine) {
  testmodel::QuietThreads();
  base::fs::TempDir tmp;
  const std::string prefix = tmp.Path("P");
  Outcome installed = install(prefix);
  ASSERT_EQ(installed.code, 0) << installed.out;
  for (const char* program : {"llama-server", "llama-cli", "llama-bench", "rpc-server"}) {
    EXPECT_TRUE(executable(prefix + "/lib/tembra/llama/cpu/" + program)) << program;
  }

  for (const std::string& corePath : {prefix + "/lib/tembra/tembramesh-core", std::string(CORE_PATH)}) {
    SCOPED_TRACE(corePath);
    base::fs::TempDir home;
    const std::string data = home.Path("D");
    ASSERT_TRUE(base::fs::MkdirAll(data + "/models"));
    ASSERT_TRUE(base::fs::WriteAtomic(data + "/models/tiny-llama.gguf",
                                      base::fs::ReadFile(testmodel::TestModel()).value_or(""), 0644));
    Serving core(corePath, home, data);
    ASSERT_TRUE(core.up());
    const json ask = {{"model", "tiny-llama"}, {"max_tokens", 4}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    auto [status, body] = core.call("POST", "/v1/chat/completions", ask.dump());
    ASSERT_EQ(status, 200) << body;
    const json answer = json::parse(body, nullptr, false);
    EXPECT_EQ(answer["choices"][0]["message"]["role"], "assistant") << body;
    EXPECT_FALSE(base::fs::Exists(data + "/llama")) << "nothing was installed into the data folder";
  }
}

// The installed speech servers, run from the prefix on the library the install placed
// beside them: duvra-tts speaks with the tiny voice model, and duvra-asr hears the tiny
// recognizer's words in that speech, cut to 16 kHz.
TEST(Shipped, TheInstalledSpeechServersSpeakAndHear) {
  base::fs::TempDir tmp;
  const std::string prefix = tmp.Path("P");
  Outcome installed = install(prefix);
  ASSERT_EQ(installed.code, 0) << installed.out;
  const std::string lib = prefix + "/lib/tembra";
  const std::string models = SPEECH_MODELS;

  const int ttsPort = standin::FreePort();
  speechtest::Server tts(lib + "/duvra-tts", {"--model-dir", models + "/kokoro", "--port", std::to_string(ttsPort)});
  ASSERT_TRUE(tts.Ready(ttsPort));
  EXPECT_EQ(tts.loaded, "duvra-tts: kokoro loaded (cpu, 2 threads, 103 voices)");
  speechtest::Reply spoken = tts.Send("POST", "/v1/audio/speech", "application/json", R"({"input":"Hello from Tembra."})");
  ASSERT_EQ(spoken.status, 200) << spoken.body;
  EXPECT_EQ(spoken.type, "audio/wav");
  ASSERT_GT(spoken.body.size(), 44u);
  ASSERT_EQ(spoken.body.substr(0, 4), "RIFF");
  uint32_t rate = 0;
  std::memcpy(&rate, spoken.body.data() + 24, 4);

  // Every rate/16000-th sample of the voice's mono 16-bit samples.
  std::vector<int16_t> samples((spoken.body.size() - 44) / 2);
  std::memcpy(samples.data(), spoken.body.data() + 44, samples.size() * 2);
  std::vector<int16_t> at16k;
  for (double at = 0; at < double(samples.size()); at += double(rate) / 16000) at16k.push_back(samples[size_t(at)]);
  const int asrPort = standin::FreePort();
  speechtest::Server asr(lib + "/duvra-asr", {"--model-dir", models + "/qwen3-asr", "--port", std::to_string(asrPort)});
  ASSERT_TRUE(asr.Ready(asrPort));
  EXPECT_EQ(asr.loaded, "duvra-asr: qwen3-asr loaded (cpu, 4 threads)");
  speechtest::Reply heard = asr.Send("POST", "/v1/audio/transcriptions", speechtest::formType(),
                                     speechtest::form({{"file", speechtest::wav16(at16k), "hello.wav"}}));
  ASSERT_EQ(heard.status, 200) << heard.body;
  EXPECT_EQ(heard.body, R"({"text":"tiny speech model"})");
}

// The whole install from its prefix: the prefix's bin/tembra is a link to the launcher
// that runs a model with the core and engine placed beside it, the speech servers have the
// library they open beside them, and the desktop entry names the program and its icon
// under the prefix it was installed to, staged elsewhere by DESTDIR.
TEST(Shipped, AnInstallWorksFromItsPrefix) {
  testmodel::QuietThreads();
  base::fs::TempDir tmp;
  const std::string prefix = tmp.Path("P");
  auto all = base::proc::Run(base::Background(), {.path = CMAKE_COMMAND, .args = {"--install", BUILD_DIR, "--prefix", prefix},
                                                  .output = base::proc::Output::kCombined});
  ASSERT_EQ(all.status.code, 0) << all.output;
  struct stat st {};
  ASSERT_EQ(::lstat((prefix + "/bin/tembra").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(prefix + "/bin/tembra"), "../lib/tembra/bin/tembra");
  for (const char* lib : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
    EXPECT_TRUE(base::fs::Exists(prefix + "/lib/tembra/" + lib)) << lib;
  }
  const std::string entry = base::fs::ReadFile(prefix + "/share/applications/tembramesh.desktop").value_or("");
  EXPECT_NE(entry.find("\nExec=\"" + prefix + "/lib/tembra/tembramesh\" %U\n"), std::string::npos) << entry;
  const std::string icon = prefix + "/share/icons/hicolor/256x256/apps/tembramesh.png";
  EXPECT_NE(entry.find("\nIcon=" + icon + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(base::fs::Exists(icon));

  // A person's first command, from the prefix, with a model file in the data folder.
  base::fs::TempDir home;
  const std::string data = home.Path("D");
  ASSERT_TRUE(base::fs::MkdirAll(data + "/models"));
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/models/tiny-llama.gguf",
                                    base::fs::ReadFile(testmodel::TestModel()).value_or(""), 0644));
  Outcome answer = run(prefix + "/bin/tembra", {"-data", data, "run", "tiny-llama", "Hello"},
                       {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.Path("config"), "TEMBRA_NO_HEARTBEAT=1",
                        "TEMBRA_TELEMETRY=off", "OMP_WAIT_POLICY=passive"});
  EXPECT_EQ(answer.code, 0) << answer.out;
  EXPECT_FALSE(base::TrimSpace(answer.out).empty()) << "an answer";

  // Staged: the files under DESTDIR, the paths they name under the prefix alone.
  const std::string stage = tmp.Path("stage");
  auto staged = base::proc::Run(base::Background(),
                                {.path = CMAKE_COMMAND, .args = {"--install", BUILD_DIR, "--prefix", "/opt/tembra-test"},
                                 .extraEnv = {"DESTDIR=" + stage}, .output = base::proc::Output::kCombined});
  ASSERT_EQ(staged.status.code, 0) << staged.output;
  const std::string stagedEntry = base::fs::ReadFile(stage + "/opt/tembra-test/share/applications/tembramesh.desktop").value_or("");
  EXPECT_NE(stagedEntry.find("\nExec=\"/opt/tembra-test/lib/tembra/tembramesh\" %U\n"), std::string::npos) << stagedEntry;
  EXPECT_EQ(std::filesystem::read_symlink(stage + "/opt/tembra-test/bin/tembra"), "../lib/tembra/bin/tembra");
  EXPECT_FALSE(base::fs::Exists("/opt/tembra-test"));
}

}  // namespace
