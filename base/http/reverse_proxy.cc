/*
 * Forwards a request to one upstream and streams the answer back. ServeHTTP builds the outgoing
 * request, lets the rewrite hook change it, sends it through the transport or client, then copies
 * head, body pieces and trailers in that order. Failures before the answer's head go through fail;
 * after it the status is already given, so a broken upstream read aborts the answer instead.
 */
#include "base/http/reverse_proxy.h"

namespace base::http {
namespace {

constexpr int64_t kHeldBody = 64 * 1024;

constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

std::string joinPath(std::string_view a, std::string_view b) {
  // Leaves one slash at the seam: "/api" or "/api/" with "/v1" both give "/api/v1". An empty
  // request path adds nothing.
  if (b.empty()) return a.empty() ? "/" : std::string(a);
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string clientIP(std::string_view remote) {
  // The last colon is the port's, so "[::1]:5000" is cut to "[::1]" and then loses its brackets.
  size_t colon = remote.rfind(':');
  std::string_view host = colon == std::string_view::npos ? remote : remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

bool IsHopByHop(const Header& h, std::string_view name) {
  for (std::string_view hop : kHopByHop) {
    if (EqualFold(hop, name)) return true;
  }
  for (const std::string& listed : HeaderTokens(h, "Connection")) {
    if (EqualFold(listed, name)) return true;
  }
  return false;
}

// Must run before any of the answer's head is written, since it may still choose the status.
void ReverseProxy::fail(ResponseWriter& w, Request& r, const Error& err) const {
  if (opts_.errorHandler) {
    opts_.errorHandler(w, r, err);
  } else {
    w.WriteHeader(502);
  }
}

ReverseProxy::ReverseProxy(URL target, ReverseProxyOptions options) : target_(std::move(target)), opts_(std::move(options)) {
  // Keeps the rule ServeHTTP relies on: without a transport there is a client to call.
  if (!opts_.client && !opts_.transport) opts_.client = std::make_shared<Client>(ClientOptions{.plainWire = true});
}

Result<ReverseProxy> ReverseProxy::New(std::string_view target, ReverseProxyOptions options) {
  auto u = ParseURL(target);
  if (!u) return u.error();
  return ReverseProxy(std::move(*u), std::move(options));
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  ClientRequest out;
  out.method = r.method();
  std::string query = target_.rawQuery;
  if (!r.rawQuery().empty()) query += (query.empty() ? "" : "&") + r.rawQuery();
  out.url = target_.scheme + "://" + target_.host + joinPath(target_.rawPath, r.rawPath()) +
            (query.empty() ? "" : "?" + query);

  bool trailersTE = false;
  // Te is dropped as hop-by-hop below, so a caller's "trailers" is noted here and set again
  // afterwards.
  for (const std::string& te : HeaderTokens(r.header(), "Te")) {
    if (EqualFold(te, "trailers")) trailersTE = true;
  }
  for (const auto& [name, value] : r.header()) {
    // Content-Length is not copied; the length travels with out.body or out.contentLength.
    if (IsHopByHop(r.header(), name) || EqualFold(name, "Content-Length")) continue;
    out.header.Add(name, value);
  }
  if (trailersTE) out.header.Set("Te", "trailers");
  std::string forwarded = clientIP(r.remoteAddr());
  if (!forwarded.empty()) {
    std::string prior;
    for (const std::string& v : r.header().Values("X-Forwarded-For")) prior += (prior.empty() ? "" : ", ") + v;
    // Set replaces the copies the loop above added, folding several fields into one list with the
    // caller last: "a" and "b" from caller "c" become "a, b, c".
    out.header.Set("X-Forwarded-For", prior.empty() ? forwarded : prior + ", " + forwarded);
  }
  if (!r.host().empty()) out.header.Set("Host", r.host());
  if (r.contentLength() > 0 && r.contentLength() <= kHeldBody) {
    // Small enough to hold: sent with the head in one write rather than after it.
    auto body = r.ReadBody(kHeldBody);
    if (!body) return fail(w, r, body.error());
    out.body = std::move(*body);
  } else if (r.contentLength() != 0) {
    // Bodies over 64 KiB and those of unknown length (-1) are streamed.
    out.contentLength = r.contentLength();
    // Holds r by reference, so the reader may be used only while the request lives.
    out.bodyReader = [&r](char* buf, size_t n) { return r.Read(buf, n); };
  }

  if (opts_.rewrite) opts_.rewrite(out, r);
  auto resp = opts_.transport ? opts_.transport(r.context(), std::move(out)) : opts_.client->Do(r.context(), std::move(out));
  if (!resp) return fail(w, r, resp.error());
  for (const auto& [name, value] : resp->header()) {
    if (IsHopByHop(resp->header(), name)) continue;
    w.header().Add(name, value);
  }
  // The Trailer field itself was skipped as hop-by-hop, so its names are declared anew, before the
  // head goes out.
  for (const std::string& name : HeaderTokens(resp->header(), "Trailer")) w.DeclareTrailer(name);
  w.WriteHeader(resp->status());

  char buf[32 * 1024];
  for (;;) {
    auto n = resp->Read(buf, sizeof buf);
    if (!n) {
      // The upstream broke off: let the caller see a cut answer, not a complete one.
      w.Abort();
      return;
    }
    if (*n == 0) break;
    if (!w.Write(std::string_view(buf, *n))) return;
    // The last piece goes out with the answer's end, in one write, when the handler returns.
    if (resp->Ended()) continue;
    if (!w.Flush()) return;
  }
  // Reached only after the upstream's body ended normally; the early returns above send no
  // trailers.
  for (const auto& [name, value] : resp->trailer()) w.SetTrailer(name, value);
}

}  // namespace base::http
