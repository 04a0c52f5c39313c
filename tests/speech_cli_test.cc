// duvra-tts and duvra-asr as programs: the command line, the model folder's existence
// tests, loading the library, the listen step and the sockets they answer on.
#include <netinet/tcp.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "tests/speech_support.h"

namespace {

using namespace speechtest;

struct Program {
  const char* path;
  const char* name;
  const char* usage;
  std::vector<std::string> limitWords;  // its own limits, each refused at 0
};

const Program kTts{DUVRA_TTS_PATH, "duvra-tts",
                   "usage: duvra-tts --model-dir DIR --port N [--threads N] [--provider cpu] [--max-chars 500]\n",
                   {"--max-chars"}};
const Program kAsr{DUVRA_ASR_PATH, "duvra-asr",
                   "usage: duvra-asr --model-dir DIR --port N [--threads N] [--provider cpu] [--max-mb 100] "
                   "[--max-total-len 2048] [--max-new-tokens 1024]\n",
                   {"--max-mb", "--max-total-len", "--max-new-tokens"}};

TEST(SpeechCommandLine, RefusedCommandLinesPrintTheUsageLineAndExit2) {
  for (const Program& p : {kTts, kAsr}) {
    base::fs::TempDir dir;
    // No library beside the copy: refusing the command line must not need one.
    const std::string program = installProgram(dir, p.path, false);
    std::vector<std::vector<std::string>> rows = {
        {},
        {"--model-dir", "/m"},
        {"--model-dir", "/m", "--port"},
        {"--model-dir", "/m", "--port", "8080", "--threads"},
        {"--model-dir", "/m", "--port", "8080", "--voice", "1"},
        {"--model-dir=/m", "--port", "8080"},
        {"--Port", "8080", "--model-dir", "/m"},
        {"--model-dir", "/m", "--port", "0"},
        {"--model-dir", "/m", "--port", "-5"},
        {"--model-dir", "/m", "--port", "x8080"},
        {"--model-dir", "", "--port", "8080"},
        {"--model-dir", "/m", "--port", "8080", "--threads", "abc"},
        {"--model-dir", "/m", "--port", "8080", "--threads", "0"},
        {"--model-dir", "/m", "--port", "8080", "--port", "0"},
    };
    for (const std::string& w : p.limitWords) rows.push_back({"--model-dir", "/m", "--port", "8080", w, "0"});
    for (const auto& args : rows) {
      std::string shown;
      for (const auto& a : args) shown += "[" + a + "] ";
      SCOPED_TRACE(std::string(p.name) + " " + shown);
      Outcome o = run(program, args);
      EXPECT_EQ(o.code, 2);
      EXPECT_EQ(o.out, p.usage);
    }
  }
}

// -h is an answer: the usage line and what the model folder holds, exit 0, also with other
// words on the line and without a library or a model.
TEST(SpeechCommandLine, HelpPrintsTheUsageAndTheModelFolderAndExits0) {
  for (const Program& p : {kTts, kAsr}) {
    base::fs::TempDir dir;
    const std::string program = installProgram(dir, p.path, false);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"-help"}, {"--model-dir", "/m", "-h"}}) {
      SCOPED_TRACE(std::string(p.name) + " " + args.back());
      Outcome o = run(program, args);
      EXPECT_EQ(o.code, 0);
      EXPECT_TRUE(o.out.starts_with(p.usage)) << o.out;
      EXPECT_NE(o.out.find("The model folder"), std::string::npos) << o.out;
    }
  }
}

TEST(SpeechCommandLine, ModelFilesAreTestedInOrderAndTheFirstMissingIsNamed) {
  struct Case {
    Program program;
    std::vector<std::string> layout;  // in test order; a name ending in "/" is made a folder
  };
  // "model.onnx" is absent, so "model.int8.onnx" is the model; "dict" as a plain file
  // passes like a folder; "lexicon-us-en.txt" is never tested.
  for (const Case& c : {Case{kTts, {"model.int8.onnx", "voices.bin", "tokens.txt", "espeak-ng-data/", "dict",
                                    "lexicon-zh.txt"}},
                        Case{kAsr, {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx",
                                    "tokenizer/vocab.json"}}}) {
    base::fs::TempDir dir;
    const std::string program = installProgram(dir, c.program.path, false);
    const std::string model = dir.Path("model");
    const std::vector<std::string> args = {"--model-dir", model + "/", "--port", "8080"};
    // A folder that is not there, or holds nothing, is named as that.
    Outcome gone = run(program, args);
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.out, std::string(c.program.name) + ": the model folder " + model + "/ does not exist\n");
    fs::create_directories(model);
    Outcome empty = run(program, args);
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.out, std::string(c.program.name) + ": the model folder " + model + "/ is empty\n");
    writeFile(model + "/README", "");
    for (const std::string& name : c.layout) {
      SCOPED_TRACE(name);
      std::string path = model + "/" + name;
      if (path.ends_with("/")) path.pop_back();
      // A voice may have either model file; both are named.
      if (name == "model.int8.onnx") path = model + "/model.onnx (or model.int8.onnx)";
      Outcome o = run(program, args);
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.out, std::string(c.program.name) + ": missing " + path + "\n");
      if (name == "model.int8.onnx") path = model + "/" + name;
      if (name.ends_with("/")) {
        fs::create_directories(path);
      } else {
        writeFile(path, "");
      }
    }
    // Everything there, but no library beside the program.
    Outcome o = run(program, args);
    EXPECT_EQ(o.code, 1);
    const std::string prefix = std::string(c.program.name) + ": cannot load libsherpa-onnx-c-api.so: ";
    EXPECT_TRUE(o.out.starts_with(prefix + dir.Path("bin/libsherpa-onnx-c-api.so"))) << o.out;
  }
}

TEST(SpeechCommandLine, PortsAreReadLenientlyAndTheLastOneWins) {
  base::fs::TempDir dir;
  const std::string program = installProgram(dir, DUVRA_TTS_PATH);
  makeVoiceModel(dir.Path("m"));
  const int port = standin::FreePort();
  Server s(program, {"--model-dir", dir.Path("m"), "--port", "1", "--threads", " +3", "--port",
                     std::to_string(port) + "x"});
  ASSERT_TRUE(s.Ready(port));
  EXPECT_EQ(s.loaded, "duvra-tts: m loaded (cpu, 3 threads, 1 voices)");
}

TEST(SpeechCommandLine, APortThatCannotBeListenedOnEndsTheProgramWith1AndReleasesTheEngine) {
  base::fs::TempDir dir;
  makeVoiceModel(dir.Path("tts"));
  makeRecognizerModel(dir.Path("asr"));
  // Taken by someone else.
  const int taken = standin::FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(taken));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Beyond the port range: never bound modulo 65536 (70000 would be 4464).
  struct Case {
    const char* path;
    const char* model;
    const char* release;  // the stand-in's line for the engine's release
  };
  for (const std::string& port : {std::to_string(taken), std::string("70000")}) {
    for (const Case& c :
         {Case{DUVRA_TTS_PATH, "tts", "destroy tts"}, Case{DUVRA_ASR_PATH, "asr", "destroy recognizer"}}) {
      base::fs::TempDir bin;
      const std::string program = installProgram(bin, c.path);
      const std::string name = fs::path(program).filename().string();
      SCOPED_TRACE(name + " " + port);
      const std::string calls = bin.Path("calls.jsonl");
      Outcome o = run(program, {"--model-dir", dir.Path(c.model), "--port", port}, {"SPEECH_STANDIN_CALLS=" + calls});
      EXPECT_EQ(o.code, 1);
      EXPECT_TRUE(o.out.ends_with(name + ": cannot listen on 127.0.0.1:" + port + "\n")) << o.out;
      auto lines = base::fs::ReadFile(calls);
      ASSERT_TRUE(lines) << "the engine was never released";
      EXPECT_EQ(*lines, std::string("{\"call\":\"") + c.release + "\"}\n");
    }
  }
  ::close(fd);
}

// The server's end of the one connection the test holds to it, fetched from the server
// process itself; -1 when it is not found.
int serverEndOf(pid_t pid, int client) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  // Called by number: glibc 2.36's header declares these without C linkage.
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int fd = int(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename()), 0));
    if (fd < 0) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (found < 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && peer.sin_family == AF_INET &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      found = fd;
      continue;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
}

TEST(SpeechServing, RepliesLeaveWithoutWaitingForTheClientsAcknowledgement) {
  // With Nagle's wait, a reply's body written after its head waits on a kept-alive
  // connection for the client's delayed acknowledgement: tens of milliseconds a request.
  base::fs::TempDir dir;
  makeVoiceModel(dir.Path("tts"));
  makeRecognizerModel(dir.Path("asr"));
  for (const auto& [path, model] : {std::pair{DUVRA_TTS_PATH, "tts"}, std::pair{DUVRA_ASR_PATH, "asr"}}) {
    SCOPED_TRACE(path);
    base::fs::TempDir bin;
    const int port = standin::FreePort();
    Server s(installProgram(bin, path), {"--model-dir", dir.Path(model), "--port", std::to_string(port)});
    ASSERT_TRUE(s.Ready(port));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Served once, so the server holds the connection for the next request.
    const std::string ask = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, ask.data(), ask.size()), ssize_t(ask.size()));
    std::string got;
    char buf[512];
    while (got.find(R"({"status":"ok"})") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << got;
      got.append(buf, size_t(n));
    }
    const int end = serverEndOf(s.process()->pid(), fd);
    ASSERT_GE(end, 0) << "the server's end of the connection was not found";
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(end, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
    ::close(end);
    ::close(fd);
  }
}

}  // namespace
