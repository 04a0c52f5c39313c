// Running the built `tembramesh-core` from the tests: short runs that collect what it
// printed, and long runs that serve, whose desktop-mode lines tell when they are ready.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/proc.h"
#include "testing/standin/free_port.h"

namespace coretest {

// A home of its own for each run, so no test reads or writes the user's folders, and a
// usual page port of its own (a free one when none is given), so no test's core takes,
// finds or hands over to a client that the user runs on 18650.
inline std::vector<std::string> isolatedEnv(const base::fs::TempDir& home, int usualPort = 0) {
  if (usualPort == 0) usualPort = standin::FreePort();
  return {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.Path("config"),
          "TEMBRA_PAGE_PORT=" + std::to_string(usualPort),
          // A signed-in core announces itself on the network; a test's keeps it to this computer.
          "TEMBRA_LAN_BEACON_ADDR=127.0.0.1"};
}

struct Outcome {
  std::string out;  // standard output and error, interleaved
  int code;
};

inline Outcome runCore(const base::fs::TempDir& home, std::vector<std::string> args, int usualPort = 0) {
  base::proc::Command cmd{.path = CORE_PATH, .args = std::move(args)};
  cmd.extraEnv = isolatedEnv(home, usualPort);
  cmd.output = base::proc::Output::kCombined;
  auto r = base::proc::Run(base::Background(), cmd);
  return {r.output, r.status.code};
}

// A serving core; its standard output is read line by line.
class Core {
 public:
  // `env`: more "KEY=value" entries for the core.
  Core(const base::fs::TempDir& home, std::vector<std::string> args, int usualPort = 0,
       const std::vector<std::string>& env = {}) {
    base::proc::Command cmd{.path = CORE_PATH, .args = std::move(args)};
    cmd.extraEnv = isolatedEnv(home, usualPort);
    cmd.extraEnv.insert(cmd.extraEnv.end(), env.begin(), env.end());
    cmd.input = base::proc::Input::kPipe;
    cmd.output = base::proc::Output::kStdout;
    auto p = base::proc::Start(cmd);
    if (p) proc = std::move(*p);
  }

  // The next line without its line end; empty at the end of the output.
  std::string Line() {
    std::string line;
    char c;
    while (::read(proc->outputFd(), &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  std::unique_ptr<base::proc::Process> proc;
};

// Waits for a desktop-mode core's first lines (its page, the auto-update setting, health)
// and fetches the page that hands out the session; the session's cookie, empty when the
// core did not come up so.
inline std::string desktopSession(Core& core, int port) {
  if (!core.Line().starts_with("page ") || core.Line() != "auto-update on" || core.Line() != "health-ok") return "";
  base::http::Client client;
  auto root = client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port) + "/");
  std::string set = root ? root->header().Get("Set-Cookie") : "";
  return set.substr(0, set.find(';'));
}

struct PageAnswer {
  int status = 0;
  nlohmann::json body;  // discarded when the answer was not JSON
};

// Calls a serving core's routes as its page does: with the session cookie and `X-Tamsel`.
struct PageSession {
  int port;
  std::string cookie;

  PageAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const {
    base::http::Client client;
    base::http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.header.Set("Cookie", cookie);
    req.header.Set("X-Tamsel", "1");
    req.body = body;
    auto resp = client.Do(base::Background(), req);
    if (!resp) return {};
    std::string text = resp->ReadAll(1 << 22).value_or("");
    return {resp->status(), nlohmann::json::parse(text, nullptr, false)};
  }
  PageAnswer post(const std::string& path, const nlohmann::json& body) const { return call("POST", path, body.dump()); }
  PageAnswer get(const std::string& path) const { return call("GET", path); }
};

// Blocks until the process `pid` (not necessarily our child) has ended.
inline bool waitGone(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, 30'000);
  ::close(fd);
  return rc == 1;
}

}  // namespace coretest
