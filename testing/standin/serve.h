// The serving end of a stand-in program, the counterpart of Start in child.h: listen on
// 127.0.0.1, print the port as the first line of output, and serve until killed.
//
//   int main(int argc, char** argv) {
//     ... parse flags ...
//     return standin::ServeUntilKilled("ledger_standin", ledger.handler(), {}, port);
//   }
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/http/handler.h"
#include "base/http/server.h"

namespace standin {

// Returns only when it cannot listen: it then prints "<program>: <error>" to standard
// error and answers the exit code 1. An empty `host` listens on every interface.
int ServeUntilKilled(std::string_view program, base::http::Handler handler, base::http::ServerOptions options,
                     int port, std::string_view host = "127.0.0.1");

// The whole main of a stand-in whose only flags are these:
//
//   -port N             port on 127.0.0.1 (default 0: any free one)
//   -token T            the bearer token every request must carry
//   -tls -ca-out FILE   HTTPS under a fresh authority named `authority`, whose certificate
//                       goes to FILE
//
// `handlerFor` makes the handler from the token.
int ServeTokenStandin(std::string_view program, std::string_view authority, int argc, char** argv,
                      const std::function<base::http::Handler(std::string token)>& handlerFor);

}  // namespace standin
