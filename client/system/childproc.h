// The client's children and its console, with the same calls on every platform, so the
// rest of the client does not know how each system ties children to their parent.
//
// Engines and helpers (llama.cpp servers, the speech and picture helpers) must end with
// the client, however it ends, even when it is killed:
//
//   auto child = client::startTied(cmd);        // instead of base::proc::Start
//   if (!child) return child.error();
//   (void)client::attachEngine(child->get());   // callers ignore the error
//
// Every other child (tools, the node agents, the successor app) is started as usual and
// outlives the client unless its owner stops it. `killTree` ends a child together with
// what it started; `isNodeAgent` guards a kill of a process id read from a pid file.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/error.h"
#include "base/proc.h"

namespace client {

// Prepares a command to start without a window of its own; every tool and helper the
// client starts in the background goes through it. Linux programs open no window, so it
// changes nothing here.
void hideWindow(base::proc::Command& cmd);

// Starts a child that ends when the client ends. The child is asked for a signal on its
// parent's end before it runs the program and checks that the client is still there; the
// start happens on one long-lived thread of the client, because that request follows the
// thread that created the child, not the process.
base::Result<std::unique_ptr<base::proc::Process>> startTied(base::proc::Command cmd);

// Makes sure a started engine or helper ends with the client: fails with
// "attachEngine: process not started" when there is no child, and says so when the child
// was not started by startTied (a child cannot be tied to the client after its start).
base::Result<void> attachEngine(const base::proc::Process* child);

// Ends the process and everything in its process group at once; the outcome is not
// reported. Process ids 0 and 1 and negative ones are ignored.
void killTree(pid_t pid);

// Whether the process runs the node agent program: its name or its program file's name
// holds "garnock", in any letter case. No for a process that does not exist.
bool isNodeAgent(pid_t pid);

// Command mode: gives the process its caller's console streams. A Linux program inherits
// them from its caller, so there is nothing to do.
void attachConsole();
// The launch command's own console window: standard input, output and error are reopened
// on the process's terminal ("/dev/tty"), each only when that opens, so a window whose
// launcher had its streams redirected still shows the tool and takes the last Enter.
void ownConsole();

}  // namespace client
