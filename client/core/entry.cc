#include "client/core/entry.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/catalog/catalog.h"
#include "base/fs.h"
#include "base/log.h"
#include "client/update/app_start.h"
#include "client/settings/brand.h"
#include "client/system/childproc.h"
#include "client/hive/cli_agent.h"
#include "client/vm/guest_serve.h"
#include "client/agents/hive_agent.h"
#include "client/vm/hive_vm.h"
#include "client/cli/cli.h"
#include "client/settings/datadir.h"
#include "client/settings/logfile.h"
#include "client/settings/usual_port.h"
#include "client/pages/listen_addr.h"
#include "client/core/page_port.h"
#include "client/platform/platform.h"
#include "client/core/probe.h"
#include "client/core/startup.h"
#include "client/update/update_startup.h"
#include "client/update/update_state.h"

namespace client {
namespace {

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The process-wide log in <data>/client.log while it is open; standard error otherwise.
class ClientLog {
 public:
  explicit ClientLog(const std::string& data) {
    if (!base::fs::MkdirAll(data, 0700)) return;
    auto fd = openLog(base::fs::Join(data, "client.log"));
    if (!fd) return;
    fd_ = *fd;
    base::log::Default().SetSink(base::log::FdSink(fd_));
    base::log::Default().SetLevel(base::log::Level::kInfo);
  }
  bool open() const { return fd_ >= 0; }
  ~ClientLog() {
    if (fd_ < 0) return;
    base::log::Default().SetSink(base::log::FdSink(2));
    ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// A version that keeps failing to start is rolled back before anything else runs.
// Returns 75 when it just was.
int rollbackCheck(Startup& s) {
  const std::string version(Version());
  if (s.flags.desktop) {
    auto r = CheckCoreStartupRollback(s.data, version);
    if (!r) {
      base::log::Warn("core update: startup rollback check failed", {{"err", r.error()}});
    } else if (r->rolledBack) {
      base::log::Warn("core update: rolled back after repeated startup failures",
                      {{"bad", version}, {"prev", r->previous}});
      return 75;
    }
    return -1;
  }
  s.releasesBase = DetectReleasesBase(s.self);
  if (s.releasesBase.empty()) return -1;
  auto r = CheckHeadlessStartupRollback(s.releasesBase, base::fs::Join(s.data, "update-state.json"), version);
  if (!r) {
    base::log::Warn("update: startup rollback check failed", {{"err", r.error()}});
  } else if (r->rolledBack) {
    base::log::Warn("update: rolled back after repeated startup failures", {{"bad", version}, {"prev", r->previous}});
    return 75;
  }
  // Application bundles exist only on macOS: there is no bundle update to apply here.
  return -1;
}

}  // namespace

std::vector<std::string> appArgs(const std::string& data, const std::string& listen) {
  std::vector<std::string> out;
  if (!data.empty()) out.insert(out.end(), {"--data", data});
  if (listen != UsualListen()) out.insert(out.end(), {"--listen", listen});
  return out;
}

// The built-in agent catalog is read only to check it: bad embedded data stops the
// program. Reading half a megabyte of JSON took longer than the rest of a core's start
// to its first answer, so a serving start checks it beside everything else; every return
// of Main waits for the check.
class catalogCheck {
 public:
  catalogCheck() : thread_([] { agent::StartCatalog(); }) {}
  ~catalogCheck() { thread_.join(); }
  catalogCheck(const catalogCheck&) = delete;
  catalogCheck& operator=(const catalogCheck&) = delete;

 private:
  std::thread thread_;
};

int Main(int argc, char** argv) {
  // The data folder holds the account's key, tokens, logs, caches, engines and stores,
  // and is the user's alone: every file this program and its helpers make is created
  // without access for anyone else, whichever way it is made. Programs it hands to the
  // user (a browser, a terminal, a coding tool) get the user's own mask back.
  base::fs::NarrowFileMask(077);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("tembramesh-core");
  // Inside the local VM's image this program is the guest server.
  if (args.size() > 1 && args[1] == "guest-serve") {
    return GuestServeMain(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  // The agents' layer runs a "vm" agent in the local VM, which is built on that layer, so
  // the VM's cell maker is handed down here, for the executor and the serving core alike.
  newHiveVMCell() = defaultHiveVMCell;
  if (IsCLI(args)) {
    agent::StartCatalog();
    attachConsole();
    cliAgentCommand() = cliAgent;
    return RunCLI(args, std::cin, std::cout, std::cerr);
  }

  Startup s;
  s.flags = *parseCoreFlags(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                            base::flag::ErrorPolicy::kExitOnError);
  // Any of the client's flags may stand before a command word ("-data D -gateway URL
  // status"): the word runs with them, and nothing starts in the foreground.
  if (!s.flags.rest.empty() && !s.flags.rest[0].empty() && s.flags.rest[0].front() != '-') {
    std::vector<std::string> words{args[0]};
    if (!s.flags.data.empty()) words.insert(words.end(), {"-data", s.flags.data});
    words.insert(words.end(), s.flags.rest.begin(), s.flags.rest.end());
    agent::StartCatalog();
    attachConsole();
    cliAgentCommand() = cliAgent;
    return RunCLI(words, std::cin, std::cout, std::cerr, {.gateway = s.flags.gateway});
  }
  if (s.flags.version || s.flags.probe) agent::StartCatalog();
  if (s.flags.version) {
    std::fputs(fmt::format("{} {}\n", kVersionWord, Version()).c_str(), stdout);
    return 0;
  }
  if (s.flags.probe) {
    std::fputs(probeText(probeFacts()).c_str(), stdout);
    return 0;
  }
  const catalogCheck catalog;
  if (!loopbackAddress(s.flags.listen)) {
    std::fputs("the page must listen on a loopback address (127.0.0.1:port)\n", stderr);
    return 2;
  }
  // The key and recovery codes never travel over plain http beyond this computer.
  if (!s.flags.gateway.empty()) {
    if (auto ok = checkGatewayAddress(s.flags.gateway); !ok) {
      std::fprintf(stderr, "-gateway: %s\n", ok.error().message().c_str());
      return 2;
    }
  }

  s.data = s.flags.data;
  if (s.data.empty()) {
    auto config = userConfigDir();
    if (!config) {
      std::fprintf(stderr, "no config folder: %s\n", config.error().message().c_str());
      return 1;
    }
    s.data = defaultDataDir(*config, clientRunning);
  }
  s.self = selfPath();
  if (s.flags.garnock.empty()) s.flags.garnock = base::fs::Join(parentFolder(s.self), kNodeAgentProgram);

  if (s.flags.desktop) {
    s.drain = NewDrainTracker();
    s.link = NewDesktopLink(STDOUT_FILENO, s.drain);
    s.stdinEnded = s.link->Read(STDIN_FILENO);
  }
  // The old client of a move holds the folder until this core has said it is up, so the
  // announcement cannot wait for the folder.
  if (s.flags.desktop) s.handover = AnnounceReady(s.data, s.flags.app);
  // Before anything is written in the folder: a start that hands over leaves it as it is.
  if (int code = holdDataFolder(s); code >= 0) return code;

  ClientLog log(s.data);
  // A folder that cannot be made is reported by the settings below.
  if (s.folderError && log.open()) {
    base::log::Warn("the data folder cannot be held; another client may start on it", {{"err", *s.folderError}});
  }
  auto store = OpenStore(s.data, kDefaultGateway);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  s.store = store->release();
  // Saved before the page's single-instance check, so that a start that hands over to the
  // client of another folder has still saved it. A client of this folder owns the file.
  if (!s.flags.gateway.empty()) {
    (void)s.store->Update([&](Config& c) { c.Gateway = s.flags.gateway; });
  }

  if (!s.self.empty()) {
    if (int code = rollbackCheck(s); code >= 0) return code;
  }

  if (!s.flags.desktop) {
    if (auto app = MovedTo(s.data)) {
      std::vector<std::string> a = appArgs(s.flags.data, s.flags.listen);
      if (s.flags.noBrowser) a.emplace_back("--hidden");
      if (start(*app, a)) {
        base::log::Info("moved: started the app instead", {{"app", *app}});
        return 0;
      }
    }
  }

  if (s.flags.desktop) s.handover = AnnounceReady(s.data, s.flags.app) || s.handover;

  if (int code = claimPagePort(s); code >= 0) return code;
  // Where a second start on this folder, and a command of it, find this client.
  if (s.folder) {
    if (auto r = s.folder->Record(s.page); !r) base::log::Warn("the data folder's lock", {{"err", r.error()}});
  }
  return serve(s);
}

}  // namespace client
