// Running the built speech servers from the tests: a folder holding a copy of a server
// beside the stand-in speech library (or beside nothing), model folders of empty files,
// WAV files written byte by byte, and a served process with an HTTP client for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/proc.h"
#include "testing/standin/free_port.h"

namespace speechtest {

namespace fs = std::filesystem;

inline void writeFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Kokoro model folder of empty files, as complete as the library's own checks ask for.
inline void makeVoiceModel(const std::string& dir) {
  for (const char* f : {"model.onnx", "voices.bin", "tokens.txt", "lexicon-zh.txt", "lexicon-us-en.txt",
                        "espeak-ng-data/phontab", "espeak-ng-data/phonindex", "espeak-ng-data/phondata",
                        "espeak-ng-data/intonations", "dict/jieba.dict.utf8"}) {
    writeFile(dir + "/" + f, "");
  }
}

// A Qwen3-ASR model folder of empty files.
inline void makeRecognizerModel(const std::string& dir) {
  for (const char* f : {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer/vocab.json",
                        "tokenizer/merges.txt", "tokenizer/tokenizer_config.json"}) {
    writeFile(dir + "/" + f, "");
  }
}

// A copy of `program` in a folder of its own, with the stand-in library beside it unless
// `withLibrary` is false. A copy, not a link: the servers find the library beside the
// program's real path.
inline std::string installProgram(const base::fs::TempDir& dir, const std::string& program, bool withLibrary = true) {
  const std::string bin = dir.Path("bin");
  fs::create_directories(bin);
  const std::string to = bin + "/" + fs::path(program).filename().string();
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  if (withLibrary) {
    fs::copy_file(SPEECH_STANDIN_LIB, bin + "/libsherpa-onnx-c-api.so", fs::copy_options::overwrite_existing);
  }
  return to;
}

struct Outcome {
  std::string out;  // standard error and output, interleaved
  int code;
  int signal;
};

inline Outcome run(const std::string& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
  base::proc::Command cmd{.path = program, .args = std::move(args)};
  cmd.extraEnv = std::move(env);
  cmd.output = base::proc::Output::kCombined;
  // A program that should have ended but serves instead fails the test, not the run.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 60);
  auto r = base::proc::Run(ctx, cmd);
  cancel();
  return {r.output, r.status.code, r.status.signal};
}

// espeak-ng speaking `text` into the WAV file `to`. Even when it only writes a file it
// loads the sound server's client library, which makes a runtime folder in /tmp and leaves
// it there unless it is given one: the file's own folder, removed with the test's.
inline Outcome espeak(const std::string& to, const std::string& text) {
  return run("espeak-ng", {"-w", to, text}, {"XDG_RUNTIME_DIR=" + to.substr(0, to.rfind('/'))});
}

struct Reply {
  int status = 0;
  std::string type;
  std::string body;
  base::http::Header header;
};

// A running server; dropping it kills the process.
class Server {
 public:
  Server(const std::string& program, std::vector<std::string> args, std::vector<std::string> env = {})
      : client_({.timeout = base::kSecond * 60}) {
    base::proc::Command cmd{.path = program, .args = std::move(args)};
    cmd.extraEnv = std::move(env);
    cmd.output = base::proc::Output::kCombined;
    auto p = base::proc::Start(cmd);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(*p);
  }

  // The first line the server wrote: its "loaded" line once the engine is made.
  std::string FirstLine() {
    std::string line;
    char c;
    while (::read(proc_->outputFd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Waits for the "loaded" line, then until "/health" on `port` answers.
  bool Ready(int port) {
    port_ = port;
    loaded = FirstLine();
    if (loaded.find(" loaded (") == std::string::npos) {
      ADD_FAILURE() << "no loaded line: " << loaded;
      return false;
    }
    // The line comes just before the bind; the listening socket is the only sign of it.
    for (int i = 0; i < 1000; ++i) {
      base::http::ClientRequest req;
      req.url = url("/health");
      req.timeout = base::kSecond * 2;
      if (auto r = client_.Do(base::Background(), std::move(req)); r && r->status() == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server does not answer /health";
    return false;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  Reply Send(const std::string& method, const std::string& path, const std::string& contentType = "",
             std::string body = "") {
    base::http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (!contentType.empty()) req.header.Set("Content-Type", contentType);
    req.body = std::move(body);
    Reply reply;
    auto r = client_.Do(base::Background(), std::move(req));
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().message();
      return reply;
    }
    reply.status = r->status();
    reply.type = r->header().Get("Content-Type");
    reply.header = r->header();
    if (method != "HEAD") reply.body = r->ReadAll().value_or("");
    return reply;
  }

  base::proc::Process* process() { return proc_.get(); }
  std::string loaded;

 private:
  base::http::Client client_;
  std::unique_ptr<base::proc::Process> proc_;
  int port_ = 0;
};

// ---- WAV files, byte by byte ----

inline void le16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

inline void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

inline std::string chunk(std::string_view id, std::string_view data, uint32_t declared) {
  std::string out(id);
  le32(out, declared);
  out += data;
  return out;
}

inline std::string chunk(std::string_view id, std::string_view data) { return chunk(id, data, uint32_t(data.size())); }

inline std::string fmtData(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string f;
  le16(f, tag);
  le16(f, channels);
  le32(f, rate);
  le32(f, rate * channels * bits / 8);
  le16(f, uint16_t(channels * bits / 8));
  le16(f, bits);
  return f;
}

inline std::string riff(std::string_view chunks) { return "RIFF" + std::string("\0\0\0\0", 4) + "WAVE" + std::string(chunks); }

inline std::string pcm16(const std::vector<int16_t>& values) {
  std::string out;
  for (int16_t v : values) le16(out, uint16_t(v));
  return out;
}

// Mono 16-bit PCM at `rate` with the given samples.
inline std::string wav16(const std::vector<int16_t>& values, uint32_t rate = 16000) {
  return riff(chunk("fmt ", fmtData(1, 1, rate, 16)) + chunk("data", pcm16(values)));
}

// ---- multipart forms ----

struct Part {
  std::string name;
  std::string content;
  std::optional<std::string> filename{};  // none: a plain field
};

inline constexpr const char* kBoundary = "speechtestboundary7c1f";

inline std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.filename) body += "Content-Type: audio/wav\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

inline std::string formType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

}  // namespace speechtest
