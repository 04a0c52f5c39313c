// The guest server of the local VM's image: the program that the image's init starts as
// "/usr/bin/tembra-agent guest-serve ...", which runs each agent's commands in its
// workspace on the 9p share and answers the guest protocol that VMCell speaks:
//
//   GET  /v1/health    {"ok":true,"arch","cell_kind":"process","bots_dir"}
//   POST /v1/exec      {"bot","workspace","command","timeout_ms"} -> {"output","exit_code","timed_out"}
//   POST /v1/reset     {"bot"}: ends every command of that agent still running
//   POST /v1/shutdown  answers, then the server ends
//
// The VM is the sandbox: commands run as plain processes of the guest's Debian system,
// each in a process group of its own, so a time-out or a reset ends all they started.
// The image made on this computer carries the core program itself as that file; its
// entry hands the words after "guest-serve" here.
//
//   return client::GuestServeMain({"-listen", "tcp:0.0.0.0:8080", "-bots-dir", "/mnt/bots", ...});
#pragma once

#include <string>
#include <vector>

namespace client {

// Serves until shut down; 0 then, 1 when it cannot start, 2 on a flag error.
int GuestServeMain(const std::vector<std::string>& args);

}  // namespace client
