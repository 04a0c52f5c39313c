// The pass-through to the platform gateway: the pages reach the network's model API, the
// account view and the agent routes through it, and it adds the stored key, so the pages
// never hold the key themselves.
#include <optional>
#include <vector>

#include "base/compat_fold.h"
#include "base/http/reverse_proxy.h"
#include "base/http/url.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/models/local_model.h"
#include "client/pages/server.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// A request path as the gateway is to get it: checked and forwarded in one form, so the
// gateway never reads another path than the one allowed here.
struct gatewayPath {
  std::string path;  // decoded: what the lists below are checked against
  std::string raw;   // the same segments escaped again: what is sent
};

// None when a segment could mean one thing here and another at the gateway or a server
// in between: an escaped "/" splits a segment in two, "." and "..", escaped or not, lead
// elsewhere once a path is cleaned, ";" starts parameters that some servers cut off, "\"
// is a slash to some, and NUL and other control characters end a path in others. An
// empty segment is refused too, but for a trailing slash.
std::optional<gatewayPath> cleanGatewayPath(std::string_view rawPath) {
  if (!rawPath.starts_with('/')) return std::nullopt;
  gatewayPath out;
  const std::vector<std::string_view> segs = base::Split(rawPath.substr(1), "/");
  for (size_t i = 0; i < segs.size(); ++i) {
    auto seg = base::http::PathUnescape(segs[i]);
    if (!seg) return std::nullopt;
    if ((seg->empty() && i + 1 < segs.size()) || *seg == "." || *seg == "..") return std::nullopt;
    for (unsigned char c : *seg) {
      if (c == '/' || c == '\\' || c == ';' || c < 0x20 || c == 0x7F) return std::nullopt;
    }
    out.path += "/" + *seg;
    out.raw += "/" + base::http::PathEscape(*seg);
  }
  return out;
}

// A path matches an entry when it is the entry or lies below it.
bool listed(std::string_view path, std::initializer_list<std::string_view> entries) {
  for (std::string_view e : entries) {
    if (path == e || (path.starts_with(e) && path.size() > e.size() && path[e.size()] == '/')) return true;
  }
  return false;
}

// The path as a server that normalises what it is sent might read it: compatibility forms
// read as what they stand for (NFKC: the fullwidth "ｍ" is m, "．" a full stop), spaces and
// characters that show nothing are dropped, case is ignored, and a segment's extension
// (all from its first dot) is cut off, as by servers that route "merge.json" or "Merge."
// to merge.
std::string looseForm(std::string_view path) {
  std::string out;
  for (std::string_view raw : base::Split(path, "/")) {
    const std::string folded = base::FoldCompat(raw);
    std::string seg;
    for (std::string_view rest = folded; !rest.empty();) {
      const base::DecodedRune d = base::DecodeRune(rest);
      if (!base::HiddenOrSpace(d.rune)) seg += rest.substr(0, size_t(d.size));
      rest.remove_prefix(size_t(d.size));
    }
    if (const size_t dot = seg.find('.'); dot != std::string::npos) seg.resize(dot);
    if (!out.empty() || !seg.empty()) out += "/";
    out += lowerASCII(seg);
  }
  return out;
}

bool openToPages(std::string_view path) {
  return listed(path, {"/v1/models", "/v1/chat/completions", "/v1/completions", "/v1/images/generations", "/v1/videos",
                       "/v1/account", "/v1/contributions"}) ||
         listed(path, {"/v1/agents", "/v1/grants", "/v1/hive/vault", "/v1/library"});
}

// What programs with the local API token may reach: the model API only.
bool openToPrograms(std::string_view path) {
  return listed(path, {"/v1/models", "/v1/chat/completions", "/v1/completions", "/v1/embeddings", "/v1/responses",
                       "/v1/images/generations", "/v1/videos", "/v1/audio/transcriptions", "/v1/audio/speech"});
}

}  // namespace

void Server::passThrough(ResponseWriter& w, Request& r) const {
  auto cleaned = cleanGatewayPath(r.rawPath());
  std::string_view path = cleaned ? std::string_view(cleaned->path) : std::string_view();
  // "/v1/account/merge/" is the same route at the gateway.
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Merging moves credits between accounts: only the account route, with its checks, may,
  // whichever spelling the gateway would take for it.
  if (!cleaned || listed(looseForm(path), {"/v1/account/merge"}) || !openToPages(path) ||
      (!hasSession(r) && !openToPrograms(path))) {
    writeErr(w, 404, "这个地址在本机客户端上用不了");
    return;
  }
  if (store.Key().empty()) {
    writeErr(w, 401, "请先登录");
    return;
  }
  proxy(w, r);
}

void Server::proxy(ResponseWriter& w, Request& r) const {
  auto cleaned = cleanGatewayPath(r.rawPath());
  if (!cleaned) {
    writeErr(w, 404, "这个地址在本机客户端上用不了");
    return;
  }
  const std::string base = platform->Base();
  auto unreachable = [](ResponseWriter& w, Request&, const base::Error& err) {
    writeErr(w, 502, platformFailure(err));
  };
  auto target = base::http::ParseURL(base);
  if (!target) {
    unreachable(w, r, target.error());
    return;
  }
  // The key goes to the gateway over https only, or to one on this computer.
  if (target->scheme == "http" && !loopbackHost(target->hostname())) {
    unreachable(w, r, base::Error("网关地址要以 https:// 开头：只有这台电脑上的网关才用明文 http"));
    return;
  }
  const std::string key = store.Key();
  base::http::ReverseProxyOptions opts;
  opts.transport = ProxyTransport;
  opts.errorHandler = unreachable;
  std::string prefix = target->rawPath;
  while (prefix.ends_with('/')) prefix.pop_back();
  const std::string to = target->scheme + "://" + target->host + prefix + cleaned->raw;
  opts.rewrite = [key, to, host = target->host](base::http::ClientRequest& out, const Request&) {
    const size_t query = out.url.find('?');
    out.url = to + (query == std::string::npos ? "" : out.url.substr(query));
    // The caller's credentials are for this client (the session, the local API token in
    // either field); the gateway gets the account key alone.
    for (const char* name : {"Cookie", "Authorization", "X-Api-Key", "Origin", "Referer", "X-Tamsel", "Forwarded",
                             "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
      out.header.Del(name);
    }
    out.header.Set("Host", host);
    if (!key.empty()) out.header.Set("Authorization", "Bearer " + key);
  };
  auto rp = base::http::ReverseProxy::New(base, std::move(opts));
  if (!rp) {
    unreachable(w, r, rp.error());
    return;
  }
  rp->ServeHTTP(w, r);
}

}  // namespace client
