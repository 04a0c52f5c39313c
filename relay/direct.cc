/*
 * Finds the addresses under which the node's UDP socket can be reached and opens its NAT with
 * punch packets, while the same socket serves HTTP/3. Plain datagrams come through the endpoint's
 * reader callback into a bounded queue, and Reflexive takes them out while it waits for the
 * relay's answer. answerPunch builds on that: it gathers candidates, writes them back and leaves a
 * punch task running. `mu_` guards the queue and the task list, and Close cancels `ctx_` before it
 * joins the tasks, so none can start afterwards.
 */
#include "relay/direct.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <set>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/http/tls_conn.h"
#include "base/strings.h"
#include "pki/identity.h"

namespace relay {

namespace http = base::http;

namespace {

// The lengths are explicit because the strings begin with a zero byte: a view made from the bare
// literal would stop there and be empty. A query is these 12 bytes and the nonce's 16, 28 in all.
constexpr std::string_view kWho("\0TAMSEL-WHO ", 12);
constexpr std::string_view kYou("\0TAMSEL-YOU", 11);
constexpr std::string_view kPunch("\0TAMSEL-PUNCH", 13);

constexpr base::Duration kQueryTime = base::kMillisecond * 1500;
constexpr base::Duration kResend = base::kMillisecond * 300;
constexpr base::Duration kPunchTime = base::kSecond * 4;
constexpr base::Duration kPunchGap = base::kMillisecond * 100;
constexpr base::Duration kAnswerTimeout = base::kSecond * 3;
constexpr base::Duration kShutdownGrace = base::kSecond * 5;
constexpr size_t kAnswerLimit = 256;
// Plain datagrams nobody has read yet; beyond this the oldest go.
constexpr size_t kHeld = 64;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string whoQuery(const std::string& nonce) { return std::string(kWho) + nonce; }

std::optional<std::string> youAreAnswer(std::string_view datagram, const std::string& nonce) {
  datagram = datagram.substr(0, kAnswerLimit);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < datagram.size()) {
    while (i < datagram.size() && space(datagram[i])) i++;
    size_t start = i;
    while (i < datagram.size() && !space(datagram[i])) i++;
    if (i > start) fields.push_back(datagram.substr(start, i - start));
  }
  // The zero byte is not white space, so it stays part of the first field. A fourth field, or the
  // nonce of an earlier query, makes the datagram no answer.
  if (fields.size() != 3 || fields[0] != kYou || fields[1] != nonce) return std::nullopt;
  return std::string(fields[2]);
}

std::vector<std::string> candidateList(const std::optional<std::string>& reflexive,
                                       const std::vector<std::string>& interfaces, int port) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& a) {
    // Host and port are compared together: an interface entry equal to the reflexive address is
    // dropped only when the ports match too.
    if (seen.insert(a).second) out.push_back(a);
  };
  if (reflexive) add(*reflexive);
  for (const auto& a : interfaces) {
    in_addr ia{};
    if (::inet_pton(AF_INET, a.c_str(), &ia) != 1) continue;
    if ((ntohl(ia.s_addr) & 0xFFFF0000u) == 0xA9FE0000u) continue;  // link-local
    add(a + ":" + std::to_string(port));
  }
  return out;
}

base::Result<std::vector<std::string>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Errorf("interfaces: {}", base::ErrnoText(errno));
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

http::TLSServerConfig h3Server(http::TLSServerConfig c) {
  c.alpn = {"h3"};
  c.groups = {"X25519"};
  return c;
}

// Keeps a reference to `clock`, which must outlive this object. The reader captures `this`, so
// Close has to take it off before the members go.
Direct::Direct(std::shared_ptr<const pki::Identity> id, std::shared_ptr<quic::Endpoint> ep, const base::Clock& clock)
    : id_(std::move(id)), ep_(std::move(ep)), clock_(clock) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  ep_->SetPlainReader([this](std::string_view d, const sockaddr_in&) {
    std::lock_guard lock(mu_);
    plain_.emplace_back(d);
    if (plain_.size() > kHeld) plain_.pop_front();
    cv_.notify_all();
  });
}

Direct::~Direct() { (void)Close(); }

base::Result<void> Direct::Close() {
  cancel_();
  std::vector<std::thread> tasks;
  {
    // An answerPunch that had the lock earlier has its thread in the list; one that gets it later
    // sees `ctx_` done and starts none. The joins run without the lock, so they do not hold up the
    // reader callback.
    std::lock_guard lock(mu_);
    tasks.swap(punches_);
  }
  for (auto& t : tasks) t.join();
  ep_->SetPlainReader(nullptr);
  ep_->Close();
  return base::Ok();
}

int Direct::LocalPort() const { return ep_->LocalPort(); }

base::Result<std::string> Direct::Reflexive(const base::Context& ctx, const std::string& relayAddr) {
  auto to = quic::ResolveUDP(relayAddr);
  if (!to) return to.error();
  // Queries share one queue and throw away what does not match, so two at once would eat each
  // other's answers. The deadline is set after this lock, so waiting for it costs no query time.
  std::lock_guard who(whoM_);
  const std::string nonce = base::HexEncode(base::crypto::RandomBytes(8));
  const std::string query = whoQuery(nonce);
  const base::Time end = clock_.Now() + kQueryTime;
  // 1500 ms in windows of 300 ms gives up to five sends. All carry one nonce, so a late answer to
  // an earlier send still counts.
  while (clock_.Now() < end) {
    if (ctx.Done()) return *ctx.Err();
    if (auto ok = ep_->SendPlain(*to, query); !ok) return ok.error();
    // The read window is measured on the clock: a watcher marks its end.
    base::Duration window = std::min(kResend, end - clock_.Now());
    bool expired = false;
    auto [wctx, stop] = base::WithCancel(ctx);
    std::thread watch([&, wctx = wctx] {
      clock_.Sleep(wctx, window);
      std::lock_guard lock(mu_);
      expired = true;
      cv_.notify_all();
    });
    std::optional<std::string> got;
    {
      std::unique_lock lock(mu_);
      while (!got && !expired) {
        cv_.wait(lock, [&] { return !plain_.empty() || expired; });
        while (!got && !plain_.empty()) {
          got = youAreAnswer(plain_.front(), nonce);
          plain_.pop_front();
        }
      }
    }
    // Wakes the watcher early when an answer came. It writes to `expired` in this stack frame, so
    // it must be joined before the loop goes on or returns.
    stop();
    watch.join();
    if (got) return *got;
  }
  return ErrNoReflection;
}

// Failures only shorten the list: without a reflection the interface addresses remain, and without
// those the reflexive one.
std::vector<std::string> Direct::Candidates(const base::Context& ctx, const std::string& relayAddr) {
  std::optional<std::string> refl;
  if (auto r = Reflexive(ctx, relayAddr)) refl = *r;
  std::vector<std::string> ifaces;
  if (auto l = interfaceAddresses()) ifaces = *l;
  return candidateList(refl, ifaces, LocalPort());
}

void Direct::answerPunch(const base::Context& ctx, std::unique_ptr<http::TLSConn> conn, const std::string& relayAddr,
                         const std::string& cands) {
  std::vector<std::string> ours = Candidates(ctx, relayAddr);
  // Set only now, so that the time the reflexive query took does not use up the 3 s for the
  // answer.
  conn->SetDeadline(kAnswerTimeout);
  std::string line = "CANDS ";
  for (size_t i = 0; i < ours.size(); i++) line += (i ? "," : "") + ours[i];
  (void)conn->WriteAll(line + "\n");
  conn->Close();
  std::vector<std::string> theirs;
  for (std::string_view s : base::Split(cands, ",")) theirs.emplace_back(s);
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return;
  punches_.emplace_back([this, theirs = std::move(theirs)] { punch(theirs, kPunchTime); });
}

// Addresses that do not resolve are left out. 4 s at 100 ms gives about 40 rounds; the end of
// `ctx_` cuts the sleep short and stops the task.
void Direct::punch(const std::vector<std::string>& addrs, base::Duration d) {
  std::vector<sockaddr_in> to;
  for (const auto& a : addrs) {
    if (auto r = quic::ResolveUDP(std::string(base::TrimSpace(a)))) to.push_back(*r);
  }
  const base::Time end = clock_.Now() + d;
  while (clock_.Now() < end) {
    for (const auto& a : to) (void)ep_->SendPlain(a, kPunch);
    if (clock_.Sleep(ctx_, kPunchGap)) return;
  }
}

base::Result<void> Direct::ServeHTTP3(const base::Context& ctx, http::Handler handler) {
  http::TLSServerConfig tls = h3Server(id_->ServerConfig(http::ClientAuth::Require));
  quic::ServerOptions o;
  o.alpn = tls.alpn;
  o.verifyPeer = tls.verifyPeer;
  // The identity's current certificate at each handshake: a renewal needs no restart.
  o.certificate = [id = id_] {
    auto c = id->Cert();
    return quic::CertKey{c->tls->chain(), id->Key()};
  };
  o.maxConnections = kMaxConnections;
  o.maxStreams = kMaxStreams;
  auto h = [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    // A gateway tests a punched path with this whether or not a model is assigned.
    if (r.path() == "/.tamsel/ping") {
      w.WriteHeader(204);
      return;
    }
    handler(w, r);
  };
  if (auto ok = ep_->Serve(std::move(o), std::move(h)); !ok) return ok.error();
  // Returns when `ctx` ends or serving stops on its own. The result is kept across the shutdown,
  // which gives running requests up to 5 s.
  auto ended = ep_->Wait(ctx);
  ep_->Shutdown(kShutdownGrace);
  return ended;
}

base::Result<std::unique_ptr<Direct>> NewDirect(std::shared_ptr<const pki::Identity> id, int port,
                                                const base::Clock& clock) {
  auto ep = quic::Endpoint::Open(port);
  if (!ep) return ep.error();
  return std::make_unique<Direct>(std::move(id), std::move(*ep), clock);
}

}  // namespace relay
