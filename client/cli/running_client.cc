/*
 * Finds a client core of the same user on the loopback ports and calls its routes. Before
 * connecting, the kernel's socket tables must show that the port's listeners belong to this user;
 * then the page at "/" must carry the client's header and hand out a cookie. The RunningClient
 * made from that holds the HTTP client, the base address and the cookies, and callClient sends
 * them with each request. An address that fails a step is passed over, and the next one is tried.
 */
#include "client/cli/running_client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/dial.h"
#include "base/http/handler.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace client {
namespace {

constexpr std::string_view kListenState = "0A";

// The address as the kernel's tables print it: each 32-bit word in hexadecimal, in the
// machine's byte order.
std::string tableWord(uint32_t networkOrder) { return fmt::format("{:08X}", networkOrder); }

// Adds the uid of every listening row of one table whose local address is one of
// `locals` with `port`.
void collect(std::string_view table, const std::vector<std::string>& locals, int port, std::vector<uid_t>& out) {
  const std::string wantPort = fmt::format("{:04X}", port);
  bool header = true;
  // The first line holds the column titles. The columns are padded with runs of spaces, so empty
  // pieces are dropped below to keep the field positions fixed.
  for (std::string_view line : base::Split(table, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    for (std::string_view w : base::Split(line, " ")) {
      if (!w.empty()) f.push_back(w);
    }
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    if (f.size() < 8 || f[3] != kListenState) continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos || f[1].substr(colon + 1) != wantPort) continue;
    std::string local(f[1].substr(0, colon));
    for (char& ch : local) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    bool match = false;
    for (const std::string& l : locals) match = match || l == local;
    if (!match) continue;
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    // The uid counts only when the whole field was read as a number; a half-read "10x" adds no
    // owner.
    if (ec == std::errc() && end == f[7].data() + f[7].size()) out.push_back(uid_t(uid));
  }
}

}  // namespace

// Ports 18650 to 18699, both included, make 50 addresses.
std::vector<std::string> clientAddrs() {
  std::vector<std::string> out;
  for (int port = 18650; port <= 18699; ++port) out.push_back("127.0.0.1:" + std::to_string(port));
  return out;
}

std::vector<uid_t> listenerUIDs(std::string_view tcp, std::string_view tcp6, std::string_view host, int port) {
  std::vector<uid_t> out;
  in_addr a{};
  // Takes a numeric IPv4 address only; a host name or an IPv6 address yields no owners, which
  // ownedBy reads as not owned.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return out;
  const std::string v4 = tableWord(a.s_addr);
  collect(tcp, {v4, tableWord(0)}, port, out);
  // A dual-stack wildcard socket and one bound to the mapped address take IPv4 too.
  const std::string zero = tableWord(0);
  collect(tcp6, {zero + zero + zero + zero, zero + zero + tableWord(htonl(0xFFFF)) + v4}, port, out);
  return out;
}

namespace {

// The kernel's socket tables; none when /proc/net/tcp cannot be read, which trusts no
// port. IPv6 may be switched off, which leaves no tcp6 table.
struct socketTables {
  std::string tcp, tcp6;
};
std::optional<socketTables> readSocketTables() {
  auto tcp = base::fs::ReadFile("/proc/net/tcp");
  if (!tcp) return std::nullopt;
  return socketTables{std::move(*tcp), base::fs::ReadFile("/proc/net/tcp6").value_or("")};
}

// True only if something listens on the address and every listener found has this uid. With owners
// 1000 and 0 the answer for 1000 is false, since a connection could reach either one. Unreadable
// tables, a bad address and port 0 also give false.
bool ownedBy(const std::optional<socketTables>& tables, std::string_view address, uid_t uid) {
  std::string host, portText;
  if (!base::http::SplitHostPort(address, host, portText)) return false;
  auto port = base::ParseUint(portText, 16);
  if (!tables || !port || *port == 0) return false;
  std::vector<uid_t> owners = listenerUIDs(tables->tcp, tables->tcp6, host, int(*port));
  if (owners.empty()) return false;
  for (uid_t o : owners) {
    if (o != uid) return false;
  }
  return true;
}

}  // namespace

bool listenerIsOwnedBy(std::string_view address, uid_t uid) { return ownedBy(readSocketTables(), address, uid); }

std::optional<RunningClient> runningClient(const std::vector<std::string>& addrs) {
  base::http::ClientOptions opts{.timeout = base::kSecond * 10};
  opts.maxRedirects = 10;
  auto http = std::make_shared<base::http::Client>(opts);
  const uid_t self = ::geteuid();
  // Read once for the whole search, so all addresses are judged by the same snapshot.
  const std::optional<socketTables> tables = readSocketTables();
  for (const auto& addr : addrs) {
    // A port that nothing of ours listens on is passed over without a connection.
    if (!ownedBy(tables, addr, self)) continue;
    // A short trial connection first: a port that does not accept costs at most 300 ms here
    // instead of the 10 seconds of the HTTP client.
    auto fd = base::http::DialTCP(base::Background(), addr, base::kMillisecond * 300, {});
    if (!fd) continue;
    ::close(*fd);
    auto resp = http->Get(base::Background(), "http://" + addr + "/");
    if (!resp) continue;
    if (resp->header().Get("X-Duvra").empty()) continue;
    std::string cookie;
    for (const auto& set : resp->header().Values("Set-Cookie")) {
      std::string_view pair = set;
      // Keeps the name=value part and drops attributes such as Path. The headers "a=1" and
      // "tamsel_session=s; HttpOnly" become "a=1; tamsel_session=s".
      pair = base::TrimSpace(pair.substr(0, pair.find(';')));
      if (pair.empty()) continue;
      if (!cookie.empty()) cookie += "; ";
      cookie += pair;
    }
    if (cookie.empty()) continue;
    return RunningClient{http, "http://" + addr, cookie};
  }
  return std::nullopt;
}

namespace {

base::Result<void> call(const RunningClient& c, const std::string& method, const std::string& path,
                        const std::string* body, nlohmann::json* target) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = c.base + path;
  req.header.Set("X-Tamsel", "1");
  req.header.Set("Cookie", c.cookie);
  if (body) {
    req.body = *body;
    req.header.Set("Content-Type", "application/json");
  }
  auto resp = c.client->Do(base::Background(), std::move(req));
  if (!resp) return resp.error();
  std::string text;
  if (auto r = resp->ReadUpTo(text, 1 << 20); !r) return r.error();
  const int status = resp->status();
  if (status >= 200 && status < 300) {
    // Without a target the text is not parsed, so a 2xx answer of any form is a success.
    if (!target) return {};
    *target = base::json::ParseLoose(text);
    if (target->is_discarded()) return base::Error("the client's answer is not JSON");
    return {};
  }
  auto j = base::json::ParseLoose(text);
  // Each level is checked before it is read, because the answer may be any JSON or none. An empty
  // message falls through to the status line, for example "404 Not Found: no such route".
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
      j["error"]["message"].is_string() && !j["error"]["message"].get<std::string>().empty()) {
    return base::Error(j["error"]["message"].get<std::string>());
  }
  return base::Error(
      fmt::format("{} {}: {}", status, base::http::StatusText(status), base::TrimSpace(std::string_view(text))));
}

}  // namespace

base::Result<void> callClient(const RunningClient& c, const std::string& method, const std::string& path,
                              const nlohmann::json* body, nlohmann::json* target) {
  // No body at all, which also leaves out the Content-Type header.
  if (!body) return call(c, method, path, nullptr, target);
  const std::string text = body->dump();
  return call(c, method, path, &text, target);
}

// The ordered form sends the keys in the order the caller wrote them.
base::Result<void> callClient(const RunningClient& c, const std::string& method, const std::string& path,
                              const nlohmann::ordered_json& body, nlohmann::json* target) {
  const std::string text = body.dump();
  return call(c, method, path, &text, target);
}

}  // namespace client
