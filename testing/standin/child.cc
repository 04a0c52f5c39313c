#include "testing/standin/child.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace standin {

base::Result<Child> Start(const std::string& program, std::vector<std::string> args) {
  base::proc::Command cmd{.path = program, .args = std::move(args), .output = base::proc::Output::kStdout};
  auto started = base::proc::Start(cmd);
  if (!started) return started.error().wrap("start " + program);
  // From here c owns the process, so each error return below also drops the child.
  Child c{.process = std::move(*started)};
  // Byte by byte, so nothing after the first line is taken from the pipe.
  std::string line;
  char ch = 0;
  while (line.size() < 16) {
    ssize_t n = ::read(c.process->outputFd(), &ch, 1);
    // End of output closes the line as a newline does: "8080" without one still parses, while no
    // output leaves the line empty and fails below.
    if (n <= 0 || ch == '\n') break;
    line += ch;
  }
  int port = 0;
  for (char d : line) {
    if (d < '0' || d > '9') return base::Errorf("{}: first line {:?} is not a port", program, line);
    port = port * 10 + (d - '0');
  }
  if (line.empty() || port <= 0 || port > 65535) return base::Errorf("{}: printed no port", program);
  c.port = static_cast<uint16_t>(port);
  c.url = "http://127.0.0.1:" + std::to_string(port);
  return c;
}

Child MustStart(const std::string& program, std::vector<std::string> args) {
  auto c = Start(program, std::move(args));
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message().c_str());
    std::abort();
  }
  return std::move(*c);
}

}  // namespace standin
