// The terminal's interrupts (Ctrl+C sends SIGINT, Ctrl+\ SIGQUIT) reach the whole foreground
// process group, the core as well as the launcher. The core decides what an interrupt means;
// the launcher only has to outlive it, so that it can pass on whatever code the core ends
// with.
#pragma once

#include <signal.h>

namespace client::launcher {

// Ignores SIGINT and SIGQUIT in this process for the rest of its life and returns those of
// them that were at their default before, for the core to start with again: a child
// inherits ignored signals, and a core deaf to Ctrl+C could not be interrupted at all.
sigset_t IgnoreInterrupts();

}  // namespace client::launcher
