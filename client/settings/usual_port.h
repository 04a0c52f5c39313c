// The page's usual address on this computer and the ports the start-up falls back to.
//
//   auto l = PageListener::Listen(client::UsualListen());   // "127.0.0.1:18650"
//
// TEMBRA_PAGE_PORT names another usual port. The tests give each core they start a port
// of its own this way, so a test's core never takes, finds or hands over to the client
// that the person running the tests has open on 18650.
#pragma once

#include <string>

namespace client {

inline constexpr int kDefaultPort = 18650;
// How many ports after the usual one the start-up tries when it is taken.
inline constexpr int kFallbackPorts = 49;

// kDefaultPort, or TEMBRA_PAGE_PORT when it holds a port number (1 to 65535).
int UsualPort();
// The last fallback port: kFallbackPorts after the usual one, at most 65535.
int LastFallbackPort();
// "127.0.0.1:" and the usual port.
std::string UsualListen();

}  // namespace client
