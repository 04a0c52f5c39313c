// A small client that starts one engine-like child tied to its life and one free child
// the way a successor app is started, then waits to be killed. It prints the tied
// child's pid; the free child writes its own pid into the FIFO named by the argument.
#include <unistd.h>

#include <cstdio>

#include "client/update/app_start.h"
#include "client/system/childproc.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto tied = client::startTied(base::proc::Command{.path = "sleep", .args = {"300"}, .output = base::proc::Output::kNull});
  if (!tied || !client::attachEngine(tied->get())) return 1;
  const std::string script = std::string("echo $$ > '") + argv[1] + "'; exec sleep 300";
  if (!client::start("/bin/sh", {"-c", script})) return 1;
  std::printf("%d\n", (*tied)->pid());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
