// HTTP over a Unix stream socket: a Listener for Server::Serve on a socket file.
//
//   auto l = base::http::ListenUnix(dir + "/model.sock");
//   if (!l) return l.error();
//   base::http::Server srv(handler, {.headerTimeout = base::kSecond * 30});
//   (void)srv.Serve(*l);
//
// The socket file is made by ListenUnix and left in place by Close; whoever chose the path
// removes it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/listener.h"

namespace base::http {

// Listens on a new socket file at `path`; fails when something is already there.
Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path);

}  // namespace base::http
