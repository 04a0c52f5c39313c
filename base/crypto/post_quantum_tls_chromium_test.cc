// The hybrid group against an independent implementation: headless Chromium connects to a
// TLS server of ours, and the group the server chose for its ServerHello must be
// X25519MLKEM768. Both run in a network namespace made for the test, which has nothing but
// its own loopback, so nothing leaves the machine. Chromium is told to accept the
// self-signed certificate, so that the handshake runs to its end and its request arrives:
// only then do we know that both sides derived the same keys from the hybrid shares.
//
// Skips with a message when Chromium is not installed (`scripts/install-deps`
// installs it) or the system does not let the test make a network namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto/post_quantum_tls.h"
#include "base/crypto/tls_test_support.h"
#include "base/fs.h"

namespace base::crypto {
namespace {

using Clock = std::chrono::steady_clock;

std::string findChromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return bool(f.flush());
}

// Moves this process into a network namespace of its own, as `unshare -rn` does: root may
// make one directly, anyone else (or root in a container) through a user namespace.
std::string enterNetworkNamespace() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWNET) == 0) return "";
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
  if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map the user into the new namespace";
  }
  return "";
}

// A new network namespace starts with its loopback down.
std::string loopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  std::string err = ok ? "" : std::string("loopback up: ") + std::strerror(errno);
  if (fd >= 0) close(fd);
  return err;
}

// Records the group of the ServerHello the server writes; after a hello retry the real
// ServerHello comes last and overwrites it.
void recordServerHello(int write, int, int contentType, const void* buf, size_t len, SSL* ssl, void* arg) {
  if (write && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_SERVER_HELLO) {
    *static_cast<std::string*>(arg) = tlstest::NegotiatedGroup(ssl).name;
  }
}

int acceptAnyClientCertificate(int, X509_STORE_CTX*) { return 1; }

std::string tail(const std::string& path) {
  std::string text = fs::ReadFile(path).value_or("");
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

pid_t startChromium(const std::string& chromium, const std::string& profile, int port) {
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--ignore-certificate-errors",
                                   "--user-data-dir=" + profile + "/user-data",
                                   "https://127.0.0.1:" + std::to_string(port) + "/"};
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Its own process group, so that the browser and every helper it starts end together;
  // and the browser ends with the process that serves it, should that one die first.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  int log = open((profile + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(log, 1);
  dup2(log, 2);
  setenv("HOME", profile.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (profile + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (profile + "/cache").c_str(), 1);
  // The browser's own temporary folders and the sound library's runtime folder, which a
  // killed browser leaves behind, go in the profile too.
  setenv("TMPDIR", profile.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", profile.c_str(), 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// What the server saw: the group of each ServerHello it wrote, and the first line of the
// first request that came over a completed handshake.
struct Seen {
  std::vector<std::string> groups;
  std::string request;
  std::string skip, failure;
};

// One line per fact, for the pipe from the namespace's process.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

std::string encode(const Seen& s) {
  std::string out = "skip " + oneLine(s.skip) + "\nfail " + oneLine(s.failure) + "\nrequest " + oneLine(s.request) + "\n";
  for (const std::string& g : s.groups) out += "group " + g + "\n";
  return out;
}

Seen decode(const std::string& text) {
  Seen s;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "skip") s.skip = value;
    if (key == "fail") s.failure = value;
    if (key == "request") s.request = value;
    if (key == "group") s.groups.push_back(value);
  }
  return s;
}

// Serves one connection; the group of its ServerHello goes into `group`.
void serveOne(SSL_CTX* ctx, int fd, std::string& group, Seen& seen) {
  timeval limit{10, 0};  // a connection that never sends a hello does not hold up the test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  tlstest::Connection conn(SSL_new(ctx), SSL_free);
  SSL_set_fd(conn.get(), fd);
  group.clear();
  // Chromium closes some connections early (a spare one, or one it retries after the
  // certificate request); the completed one carries the page's request.
  if (SSL_accept(conn.get()) == 1) {
    char buf[512];
    int n = SSL_read(conn.get(), buf, sizeof buf);
    if (n > 0) {
      std::string text(buf, size_t(n));
      seen.request = text.substr(0, text.find("\r\n"));
    }
  } else if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC) {
    seen.failure = "Chromium's handshake records do not decrypt: the two sides derived different keys";
  }
  ERR_clear_error();
  if (!group.empty()) seen.groups.push_back(group);
}

// Runs inside the namespace: serves TLS on the new loopback until a request arrives over
// a completed handshake, or until Chromium exits or the time is up.
Seen serveChromium(const std::string& chromium) {
  Seen seen;
  if (std::string err = enterNetworkNamespace(); !err.empty()) return seen.skip = err, seen;
  if (std::string err = loopbackUp(); !err.empty()) return seen.skip = err, seen;
  if (auto r = EnablePostQuantumTLS(); !r) return seen.failure = r.error().message(), seen;

  // A P-256 certificate, because browsers do not accept Ed25519 ones; asking for a client
  // certificate without requiring one is how the controller serves.
  auto server = tlstest::ServerContext("X25519MLKEM768:X25519", {}, "EC");
  if (!server) return seen.failure = server.error().message(), seen;
  std::string group;
  SSL_CTX_set_verify(server->get(), SSL_VERIFY_PEER, acceptAnyClientCertificate);
  SSL_CTX_set_msg_callback(server->get(), recordServerHello);
  SSL_CTX_set_msg_callback_arg(server->get(), &group);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof addr;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
    return seen.failure = std::string("listen: ") + std::strerror(errno), seen;
  }

  char profileTemplate[] = "/tmp/pq-chromium-XXXXXX";
  if (mkdtemp(profileTemplate) == nullptr) return seen.failure = "no temporary folder", seen;
  std::string profile = profileTemplate;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t browser = startChromium(chromium, profile, ntohs(addr.sin_port));
  if (browser < 0) return seen.failure = std::string("fork: ") + std::strerror(errno), seen;
  int browserExit = int(syscall(SYS_pidfd_open, browser, 0));

  auto deadline = Clock::now() + std::chrono::seconds(90);
  while (seen.request.empty() && seen.failure.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      seen.failure = "no request from Chromium in 90 seconds; its log: " + tail(profile + "/chromium.log");
      break;
    }
    pollfd fds[2] = {{lfd, POLLIN, 0}, {browserExit, POLLIN, 0}};
    if (poll(fds, browserExit >= 0 ? 2 : 1, int(left)) < 0 && errno != EINTR) {
      seen.failure = std::string("poll: ") + std::strerror(errno);
    } else if (fds[0].revents & POLLIN) {
      if (int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC); cfd >= 0) {
        serveOne(server->get(), cfd, group, seen);
        close(cfd);
      }
    } else if (browserExit >= 0 && (fds[1].revents & POLLIN)) {
      seen.failure = "Chromium exited; its log: " + tail(profile + "/chromium.log");
    }
  }
  // Chromium's helpers come back to this process when the browser dies (it is their
  // subreaper), so once waiting finds no child, every one of them has ended.
  kill(-browser, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  if (browserExit >= 0) close(browserExit);
  close(lfd);
  (void)fs::RemoveAll(profile);
  return seen;
}

TEST(PostQuantumTLSChromium, ChromiumGetsTheHybridGroup) {
  std::string chromium = findChromium();
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed; scripts/install-deps installs it";

  // The namespace is entered by a child process, so this test process keeps its network.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Chromium drops connections it has no more use for; writing to one must not end us.
    signal(SIGPIPE, SIG_IGN);
    close(out[0]);
    std::string answer = encode(serveChromium(chromium));
    (void)!write(out[1], answer.data(), answer.size());
    _exit(0);
  }
  close(out[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, size_t(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the namespace's process ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
      << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << ": " << answer;

  Seen seen = decode(answer);
  if (!seen.skip.empty()) GTEST_SKIP() << seen.skip;
  ASSERT_EQ(seen.failure, "");
  // Every ServerHello chose the hybrid, and a handshake that used it completed: Chromium
  // derived the same keys, so the shares and the secret are laid out as it expects.
  ASSERT_FALSE(seen.groups.empty());
  for (const std::string& g : seen.groups) EXPECT_EQ(g, kTLSGroupX25519MLKEM768);
  EXPECT_EQ(seen.request, "GET / HTTP/1.1");
}

}  // namespace
}  // namespace base::crypto
