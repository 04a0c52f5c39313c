// rpc_echo_standin: llama.cpp's RPC server for the node's pipeline tunnels. Tests install it
// in a build folder as "rpc-server" (or "ggml-rpc-server"). It listens on -H host -p port and
// echoes every byte back on each connection, so a test sees bytes cross a tunnel both ways.
//
// "--help" prints the options as the real server does (it has no "--poll").
//
// Beside it:
//   rpc-server.args    written at start: its arguments, one a line
//   rpc-server.conns   one line per accepted connection ("accepted"), appended as they come
//   rpc-server.mode    read at start: "exit" exits at once with status 3; "no-listen" stays up
//                      without listening (so nothing answers on the port)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::mutex connsMu;

void echo(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(fd, buf + off, n - off);
      if (w <= 0) {
        close(fd);
        return;
      }
      off += w;
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = folderOf(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args == std::vector<std::string>{"--help"}) {
    std::printf("Usage: rpc-server [options]\n  -t, --threads N\n  -d, --device <dev1,dev2,...>\n"
                "  -H, --host HOST\n  -p, --port PORT\n  -c, --cache\n");
    return 0;
  }
  {
    std::ofstream out(dir + "/rpc-server.args");
    for (const auto& a : args) out << a << "\n";
  }
  std::string mode = readFile(dir + "/rpc-server.mode");
  if (mode == "exit") {
    std::fprintf(stderr, "rpc-server: told to exit at once\n");
    return 3;
  }
  std::string host = "127.0.0.1";
  int port = 50052;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "-H") host = args[i + 1];
    if (args[i] == "-p") port = std::atoi(args[i + 1].c_str());
  }
  if (mode == "no-listen") {
    std::printf("rpc-server: not listening\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 64) != 0) {
    std::fprintf(stderr, "rpc-server: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("Starting RPC server on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(connsMu);
      std::ofstream(dir + "/rpc-server.conns", std::ios::app) << "accepted\n";
    }
    std::thread(echo, fd).detach();
  }
}
