// Gateway sites: each gateway registers its site again and again; a name belongs to the
// gateway that keeps it fresh, and the fresh sites of unrevoked gateways are handed out as
// a list signed by the CA. The map lives in memory only and fills again after a restart.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/records/signed_list.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kSiteBodyLimit = 4096;
constexpr size_t kMaxSiteURL = 256;  // this long or longer is refused
const char kBadSite[] = "need name (a-z 0-9 -), url https://<name>.<domain>, region";

bool validSite(const Site& s) {
  static const RE2 name("^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$");
  static const RE2 region("^[a-z0-9-]{0,32}$");
  if (!RE2::FullMatch(s.Name, name) || !RE2::FullMatch(s.Region, region) || s.URL.size() >= kMaxSiteURL) return false;
  auto u = base::http::ParseURL(s.URL);  // refuses user information
  if (!u || u->scheme != "https") return false;
  // Even an empty query ("?" alone) is refused: the stored URL is the one given.
  if (s.URL.find('?') != std::string::npos || (u->rawPath != "" && u->rawPath != "/")) return false;
  return u->hostname().starts_with(s.Name + ".");
}

}  // namespace

base::Duration Controller::siteTTL() const { return SiteTTL > base::Duration() ? SiteTTL : base::kSecond * 180; }

void Controller::registerSite(base::http::ResponseWriter& w, base::http::Request& r) {
  Site s;
  auto body = r.ReadBody(kSiteBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, s)) return base::http::WriteError(w, "bad request", 400);
  if (!validSite(s)) return base::http::WriteError(w, kBadSite, 400);
  if (s.URL.ends_with('/')) s.URL.pop_back();
  auto peer = pki::PeerFromState(r.tls());
  s.Gateway = peer ? peer->ID : "";
  const base::Time now = Now();
  bool fresh;
  {
    std::lock_guard lock(mu);
    auto it = sites.find(s.Name);
    fresh = it == sites.end();
    if (!fresh && it->second.site.Gateway != s.Gateway && now - it->second.Seen <= siteTTL()) {
      return base::http::WriteError(w, "site name held by another gateway", 409);
    }
    sites[s.Name] = siteEntry{.site = s, .Seen = now};
  }
  if (fresh) {
    base::log::Info("site registered",
                    {{"name", s.Name}, {"url", s.URL}, {"region", s.Region}, {"gateway", s.Gateway}});
  }
  w.WriteHeader(204);
}

void Controller::siteList(base::http::ResponseWriter& w, base::http::Request&) {
  const base::Time now = Now();
  SiteList list{.Issued = now, .Expires = now + base::kMinute * 10};
  {
    std::lock_guard lock(mu);
    for (const auto& [name, e] : sites) {  // by name, in byte order
      if (revoked.count(e.site.Gateway) != 0 || now - e.Seen > siteTTL()) continue;
      list.Sites.push_back(e.site);
    }
  }
  writeSigned(w, CA.get(), base::json::Canonical(list.ToJSON()));
}

}  // namespace garnock
