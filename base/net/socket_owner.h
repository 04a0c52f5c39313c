// Who owns a TCP socket on this computer, as the kernel's socket tables (/proc/net/tcp
// and /proc/net/tcp6) tell by their uid column. Two questions take it: whose socket
// listens on an address that a command is about to trust, and whose program holds the
// far end of a loopback connection that a server accepted.
//
//   auto tables = base::net::ReadSocketTables();
//   std::optional<uid_t> peer;
//   if (tables) peer = base::net::PeerUID(*tables, r.localAddr(), r.remoteAddr());
//   if (!peer || *peer != ::geteuid()) ... another user's program, or unknown ...
//
// Addresses are "ip:port" text, "[v6]:port" for IPv6; an IPv4 address is also looked
// for in its IPv4-mapped form, which an IPv6 socket shows for an IPv4 connection.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::net {

// The tables' text as the kernel prints it.
struct SocketTables {
  std::string tcp, tcp6;
};

// Fails when /proc/net/tcp cannot be read; tcp6 is empty when IPv6 is switched off.
Result<SocketTables> ReadSocketTables();

// The owners of the sockets whose local end is `local`.
// - With `remote` empty: the sockets that a connection to `local` could reach, the ones
//   listening on its address, on the wildcard address, or on its IPv4-mapped form.
// - Otherwise: the socket, in any state, whose ends are `local` and `remote`. A server
//   names the far end of a connection it accepted with the connection's remote address
//   as `local` and its own address as `remote`.
// A row that no process holds any more (inode 0: closed, or waiting out TIME_WAIT) shows
// uid 0 whoever held it, and is never counted.
std::vector<uid_t> SocketOwners(const SocketTables& tables, std::string_view local, std::string_view remote = "");

// The owner of the far end of a connection whose own ends, as this side sees them, are
// `ours` and `theirs`; none unless the tables hold such a socket, and one owner for it.
std::optional<uid_t> PeerUID(const SocketTables& tables, std::string_view ours, std::string_view theirs);

// The owner of the far end of an open connection, as the kernel tells now: asked for that
// one socket by its ends (sock_diag), or, when that finds none, PeerUID on the tables as
// they are now.
std::optional<uid_t> ReadPeerUID(std::string_view ours, std::string_view theirs);

}  // namespace base::net
