#include "base/private_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/proc.h"

namespace base {
namespace {

// A program started inside is this user, with its files, and sees no interface but its
// loopback; a connection made inside never reaches this machine's loopback, where a
// listener waits at the port asked for.
TEST(PrivateNet, AChildInsideIsThisUserOnALoopbackOfItsOwn) {
  auto net = PrivateNet::Open();
  if (!net && net.error().is(ErrNoPrivateNet)) GTEST_SKIP() << net.error().message();
  ASSERT_TRUE(net) << net.error().message();

  auto r = proc::Run(Background(), {.path = "/bin/sh",
                                    .args = {"-c", "id -u; id -g; tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '"},
                                    .output = proc::Output::kCombined,
                                    .joinNamespaces = (*net)->Namespaces()});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, std::to_string(::geteuid()) + "\n" + std::to_string(::getegid()) + "\nlo\n");

  const int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(outside, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(outside, 4), 0);
  ASSERT_EQ(::getsockname(outside, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto fd = (*net)->Dial(addr, kSecond * 2);
  EXPECT_FALSE(fd) << "a socket made inside reached this machine's loopback";
  if (fd) ::close(*fd);
  else EXPECT_NE(fd.error().message().find("connection refused"), std::string::npos) << fd.error().message();
  ::close(outside);

  EXPECT_FALSE((*net)->Dial("localhost:80", kSecond));
}

// A namespace the child cannot enter fails the start, before the program runs.
TEST(PrivateNet, ANamespaceNotEnteredFailsTheStart) {
  auto p = proc::Start({.path = "/bin/true", .joinNamespaces = {-1}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "enter namespace for /bin/true: bad file descriptor");
}

}  // namespace
}  // namespace base
