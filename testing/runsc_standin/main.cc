// runsc_standin: a stand-in for gVisor's runsc, put on PATH as "runsc" by the tests. It
// speaks the command lines the gVisor cell uses, after the global arguments
// (--root DIR, --rootless, --ignore-cgroups, --network none|host, --platform=P,
// --host-uds=open):
//
//   run --bundle B ID    reads B/config.json, checks that it holds the bundle's members
//                        (exit 128 and a message on standard error otherwise), runs
//                        process.args with process.env in the source folder of the
//                        "/workspace" mount, its output on this program's own standard
//                        output and error, and exits with its status (128 + the signal
//                        when a signal ended it). While it runs, DIR/ID holds
//                        {"pid":N}, N leading the command's process group; when the
//                        command ends, whatever it left running in that group is killed.
//   kill ID KILL         kills that command's process group
//   delete -force ID     kills it too and removes DIR/ID
//   list -quiet          one running ID per line
//
// kill and delete of an unknown ID fail with exit status 1, as runsc's do.
//
// Environment:
//   RUNSC_STANDIN_LOG    a file that gets every argument list appended as one JSON line
//   RUNSC_STANDIN_FAULT  "list": list fails (status 1, nothing printed); "survive":
//                        kill and delete report success and leave the sandbox as it is
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"

namespace {

using nlohmann::json;

std::string fault() {
  const char* f = std::getenv("RUNSC_STANDIN_FAULT");
  return f ? f : "";
}

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "runsc_standin: %s\n", message.c_str());
  return code;
}

void logArgs(const std::vector<std::string>& args) {
  const char* path = std::getenv("RUNSC_STANDIN_LOG");
  if (!path || !*path) return;
  std::string line = json(args).dump() + "\n";
  // One write to a file opened for appending: lines of concurrent calls never mix.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool keysAre(const json& o, std::set<std::string> want) {
  if (!o.is_object() || o.size() != want.size()) return false;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (!want.count(it.key())) return false;
  }
  return true;
}

// The bundle's members and nothing else; empty when all is well, else what is wrong.
std::string checkBundle(const json& doc, std::string& workspace) {
  if (!keysAre(doc, {"ociVersion", "process", "root", "mounts", "linux"})) return "top-level members";
  if (doc["ociVersion"] != "1.0.2") return "ociVersion";
  const json& p = doc["process"];
  if (!keysAre(p, {"terminal", "user", "args", "env", "cwd"})) return "process members";
  if (p["terminal"] != false) return "process.terminal";
  if (p["user"] != json{{"uid", 0}, {"gid", 0}}) return "process.user";
  if (!p["args"].is_array() || p["args"].size() != 3 || p["args"][0] != "/bin/sh" || p["args"][1] != "-c" ||
      !p["args"][2].is_string()) {
    return "process.args";
  }
  if (!p["env"].is_array() || p["env"].empty()) return "process.env";
  for (const auto& e : p["env"]) {
    if (!e.is_string()) return "process.env";
  }
  if (p["cwd"] != "/workspace") return "process.cwd";
  const json& root = doc["root"];
  if (!keysAre(root, {"path", "readonly"}) || !root["path"].is_string() || root["readonly"] != true) return "root";
  const json& mounts = doc["mounts"];
  if (!mounts.is_array() || mounts.size() < 4 || mounts.size() > 5) return "mounts";
  std::vector<std::string> want{"/proc", "/dev", "/tmp", "/workspace", "/run/tembra-agent"};
  for (size_t i = 0; i < mounts.size(); ++i) {
    const json& m = mounts[i];
    bool options = m.is_object() && m.contains("options");
    if (!keysAre(m, options ? std::set<std::string>{"destination", "type", "source", "options"}
                            : std::set<std::string>{"destination", "type", "source"})) {
      return "mount members";
    }
    if (m["destination"] != want[i]) return "mount order";
    if (want[i] == "/workspace") {
      if (m["type"] != "bind" || !m["source"].is_string()) return "workspace mount";
      workspace = m["source"];
    }
  }
  const json& ns = doc["linux"];
  if (!keysAre(ns, {"namespaces"}) || !ns["namespaces"].is_array() || ns["namespaces"].size() != 5) {
    return "linux.namespaces";
  }
  return "";
}

int runSandbox(const std::string& root, const std::string& bundle, const std::string& id) {
  if (root.empty()) return fail(2, "no --root");
  std::string text = slurp(bundle + "/config.json");
  json doc = base::json::ParseLoose(text);
  if (doc.is_discarded()) return fail(128, "config.json is not JSON");
  std::string workspace;
  if (std::string bad = checkBundle(doc, workspace); !bad.empty()) return fail(128, "bad bundle: " + bad);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::string record = root + "/" + id;
  if (std::filesystem::exists(record)) return fail(1, "container with id " + id + " already exists");

  std::vector<std::string> args = doc["process"]["args"], env = doc["process"]["env"];
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) return fail(1, "fork failed");
  if (child == 0) {
    ::setpgid(0, 0);
    // A sandbox does not outlive the runsc that runs it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::chdir(workspace.c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::setpgid(child, child);
  {
    std::string tmp = root + "/." + id + ".tmp";
    std::ofstream(tmp) << json{{"pid", child}}.dump();
    std::filesystem::rename(tmp, record, ec);
  }
  // A sandbox ends with its first process, as runsc's does: what that process left running
  // in the background goes with it. The group is killed before the leader is reaped, so its
  // number cannot belong to a stranger yet.
  siginfo_t ended{};
  while (::waitid(P_PID, id_t(child), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::filesystem::remove(record, ec);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The process group of a running sandbox, or 0.
pid_t sandboxGroup(const std::string& root, const std::string& id) {
  json doc = base::json::ParseLoose(slurp(root + "/" + id));
  if (!doc.is_object() || !doc["pid"].is_number_integer()) return 0;
  return doc["pid"].get<pid_t>();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  logArgs(args);
  std::string root;
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& a = args[i];
    if (a == "--root" || a == "--network") {
      if (++i == args.size()) return fail(2, "flag needs an argument: " + a);
      if (a == "--root") root = args[i];
    } else if (a.starts_with("--root=")) {
      root = a.substr(7);
    } else if (a == "--rootless" || a == "--ignore-cgroups" || a.starts_with("--platform=") ||
               a.starts_with("--network=") || a == "--host-uds=open") {
    } else {
      return fail(2, "unknown flag: " + a);
    }
  }
  std::vector<std::string> sub(args.begin() + long(i), args.end());
  if (sub.empty()) return fail(2, "no subcommand");
  const std::string& cmd = sub[0];
  if (cmd == "run" && sub.size() == 4 && sub[1] == "--bundle") return runSandbox(root, sub[2], sub[3]);
  if (cmd == "list" && sub.size() == 2 && sub[1] == "-quiet") {
    if (fault() == "list") return fail(1, "list failed");
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.starts_with(".")) std::printf("%s\n", name.c_str());
    }
    return 0;
  }
  if ((cmd == "kill" && sub.size() == 3 && sub[2] == "KILL") ||
      (cmd == "delete" && sub.size() == 3 && sub[1] == "-force")) {
    const std::string& id = cmd == "kill" ? sub[1] : sub[2];
    pid_t group = sandboxGroup(root, id);
    if (group <= 0) return fail(1, "container " + id + " not found");
    if (fault() == "survive") return 0;
    ::kill(-group, SIGKILL);
    if (cmd == "delete") {
      std::error_code ec;
      std::filesystem::remove(root + "/" + id, ec);
    }
    return 0;
  }
  return fail(2, "unknown command line");
}
