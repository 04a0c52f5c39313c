/*
 * Runs the http_probe program as uid and gid 65534 through setpriv and reads the outcome from its
 * exit code and output. CallAsAnotherUser parses that output back into a ProbeReply, while
 * ConnectsAsAnotherUser needs the exit code alone. Both need root and setpriv, so
 * CanActAsAnotherUser is to be asked first.
 */
#include "testing/http_probe/other_user.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc.h"

namespace standin {

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}  // namespace

bool CanActAsAnotherUser() { return ::geteuid() == 0 && base::fs::Exists(kSetpriv); }

bool ConnectsAsAnotherUser(const std::string& address) {
  auto run = base::proc::Run(base::Background(), {.path = kSetpriv,
                                                  .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                           HTTP_PROBE_PATH, "TCP", address}});
  return run.status.code == 0;
}

base::Result<ProbeReply> CallAsAnotherUser(const std::string& method, const std::string& url,
                                           const std::vector<std::string>& fields) {
  base::proc::Command cmd{.path = kSetpriv,
                          .args = {"--reuid=65534", "--regid=65534", "--clear-groups", HTTP_PROBE_PATH, method, url}};
  cmd.args.insert(cmd.args.end(), fields.begin(), fields.end());
  auto run = base::proc::Run(base::Background(), cmd);
  if (run.status.code != 0) return base::Errorf("http_probe ended with {}: {}", run.status.code, run.output);
  // The status, the header fields one a line, an empty line, the body.
  const size_t head = run.output.find("\n\n");
  // The first empty line ends the head, so a body may hold empty lines of its own.
  if (head == std::string::npos) return base::Errorf("no answer: {}", run.output);
  ProbeReply r;
  std::istringstream lines(run.output.substr(0, head));
  std::string line;
  std::getline(lines, line);
  // atoi gives 0 when the line does not begin with a number.
  r.status = std::atoi(line.c_str());
  while (std::getline(lines, line)) {
    const size_t colon = line.find(": ");
    // Splitting at the first ": " keeps a later one inside the value; a line without one is
    // skipped.
    if (colon != std::string::npos) r.header.Add(line.substr(0, colon), line.substr(colon + 2));
  }
  r.body = run.output.substr(head + 2);
  return r;
}

}  // namespace standin
