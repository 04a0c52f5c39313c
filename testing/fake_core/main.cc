// A stand-in for tembramesh-core in desktop mode, for the desktop program's tests. Copied
// beside tembramesh under the name "tembramesh-core", it is started the way the real core
// is, and does what its environment scripts:
//
//   FAKE_CORE_LOG     a file it appends to: "exe <program>", "args …", "listening <port>",
//                     "in <line>" for each line of its input, "eof", and "<METHOD> <target>"
//                     per request
//   FAKE_CORE_SCRIPT  commands, one a line: "say <line>" prints the line ("{page}" is its
//                     page address), "exit <code>" ends at once, "ignore-eof" keeps it
//                     running after its input ends, "on <line> => <reply>" prints the reply
//                     each time the input brings that line, "silent-in <text>" skips the
//                     "say" commands when the program's path holds the text (a copy that
//                     speaks only when asked); without "exit" it ends with 0 when its input
//                     ends
//   FAKE_CORE_PAGES   a folder: "/" serves index.html from it, "/<name>/" <name>.html
//
// "/photo.png…" answers a PNG as an attachment named photo.png; "/say?line=…" prints the
// line, so a test can make the core speak at a moment of its choosing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/server.h"

namespace {

std::mutex mu;
std::string logPath;
std::string pageAddress;

void record(const std::string& line) {
  std::lock_guard lock(mu);
  if (logPath.empty()) return;
  std::ofstream f(logPath, std::ios::app);
  f << line << "\n";
}

void say(std::string line) {
  for (size_t at; (at = line.find("{page}")) != std::string::npos;) line.replace(at, 6, pageAddress);
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string readFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 1×1 PNG.
const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                              0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void serve(base::http::ResponseWriter& w, base::http::Request& r) {
  record(r.method() + " " + r.target());
  const std::string& path = r.path();
  if (path == "/say") {
    say(r.query().Get("line"));
    w.WriteHeader(204);
    return;
  }
  if (path.rfind("/photo.png", 0) == 0) {
    w.header().Set("Content-Type", "image/png");
    w.header().Set("Content-Disposition", "attachment; filename=\"photo.png\"");
    w.WriteHeader(200);
    (void)w.Write(std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng));
    return;
  }
  const char* pages = std::getenv("FAKE_CORE_PAGES");
  std::string name = path == "/" ? "index" : path.substr(1, path.size() > 1 && path.back() == '/' ? path.size() - 2 : std::string::npos);
  bool ok = false;
  std::string body = pages && name.find('/') == std::string::npos && name.find("..") == std::string::npos
                         ? readFile(std::string(pages) + "/" + name + ".html", &ok)
                         : "";
  if (!ok) {
    w.WriteHeader(404);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* l = std::getenv("FAKE_CORE_LOG")) logPath = l;
  record(std::string("exe ") + argv[0]);
  std::string args = "args";
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  record(args);
  record("pid " + std::to_string(getpid()));
  base::http::Server server(serve);
  if (auto ok = server.Listen("127.0.0.1:0"); !ok) {
    std::fprintf(stderr, "fake core: %s\n", ok.error().message().c_str());
    return 1;
  }
  pageAddress = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  record("listening " + std::to_string(server.port()));

  bool ignoreEof = false;
  std::vector<std::pair<std::string, std::string>> replies;
  const std::string scriptText = std::getenv("FAKE_CORE_SCRIPT") ? std::getenv("FAKE_CORE_SCRIPT") : "";
  bool silent = false;
  std::istringstream silentScan(scriptText);
  for (std::string cmd; std::getline(silentScan, cmd);)
    if (cmd.rfind("silent-in ", 0) == 0 && std::string(argv[0]).find(cmd.substr(10)) != std::string::npos) silent = true;
  std::istringstream script(scriptText);
  for (std::string cmd; std::getline(script, cmd);) {
    if (cmd.rfind("say ", 0) == 0 && !silent) say(cmd.substr(4));
    if (cmd.rfind("exit ", 0) == 0) {
      record("exit " + cmd.substr(5));
      std::fflush(stdout);
      std::_Exit(std::atoi(cmd.c_str() + 5));
    }
    if (cmd == "ignore-eof") ignoreEof = true;
    if (size_t arrow = cmd.find(" => "); cmd.rfind("on ", 0) == 0 && arrow != std::string::npos)
      replies.emplace_back(cmd.substr(3, arrow - 3), cmd.substr(arrow + 4));
  }
  for (std::string line; std::getline(std::cin, line);) {
    record("in " + line);
    for (const auto& [when, reply] : replies)
      if (line == when) say(reply);
  }
  record("eof");
  if (ignoreEof)
    for (;;) pause();
  return 0;
}
