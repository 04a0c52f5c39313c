// botsync_relay_standin: the stand-in bot-sync relay as a program. It listens on
// 127.0.0.1, prints the port on its first line of output and serves until it is killed.
//
//   -token T            the bearer token every request must carry (default empty: none)
//   -tls -ca-out FILE   HTTPS under a fresh authority whose certificate goes to FILE
#include "testing/botsync_relay/relay.h"
#include "testing/standin/serve.h"

int main(int argc, char** argv) {
  return standin::ServeTokenStandin("botsync_relay_standin", "bot-sync relay", argc, argv,
                                    [](std::string token) { return standin::botsync_relay::Relay(token).handler(); });
}
