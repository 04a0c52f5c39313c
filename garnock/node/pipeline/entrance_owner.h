// Who may use a pipeline head's tunnel entrances. An entrance listens on loopback for the
// head's own llama-server and dials the worker with the node's identity, so any program
// that reached it would speak RPC to the worker as this node: only programs of the user
// that runs the node may.
//
//   auto fd = listener.Accept();
//   if (!fromOwnUser(*fd)) { ::close(*fd); continue; }
#pragma once

namespace garnock {

// Whether the far end of the accepted TCP connection `fd` is a socket of this process's
// user, as the kernel's socket tables tell; false when they cannot tell.
bool fromOwnUser(int fd);

}  // namespace garnock
