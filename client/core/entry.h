// The process entry of `tembramesh-core`. Started with a command word it is the command
// line: it runs the command and ends with the command's code. Started otherwise it is the
// long-running client: it chooses and prepares the data folder, opens the settings store,
// makes sure that one client owns the page's address, wires the client, serves the page
// on 127.0.0.1 and shuts down in order on SIGINT, SIGTERM, "POST /api/quit" or, inside
// the desktop program, the end of standard input.
//
// Exit codes: 0 for every orderly end; 1 without a configuration folder, with unreadable
// settings or when no page address can be opened; 2 for a flag error or a listen address
// that is not loopback; 75 after a start-up roll-back of an update, and after the headless
// updater installed a new version while a service manager runs the client; in command
// mode the command's own code.
#pragma once

namespace client {

int Main(int argc, char** argv);

}  // namespace client
