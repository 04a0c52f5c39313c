/*
 * Keeps the addresses the client can reach its gateway at and works out in which order to try
 * them. The list starts from a saved file or the built-in one, and Learn replaces it and writes it
 * back. For a known host, order joins that list with the host that worked last and the sites,
 * while worked and setSites feed new findings back into it. failedFirst signals a queue on which
 * another thread can wait. One mutex guards the shared state, and the getters return copies, so
 * callers hold nothing that a later update could change.
 */
#include "client/platform/endpoints.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/update/version_order.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

constexpr std::string_view kHTTPS = "https://";

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the argument and must not outlive it. Text without the prefix comes back
// unchanged.
std::string_view hostOf(std::string_view url) {
  if (url.starts_with(kHTTPS)) url.remove_prefix(kHTTPS.size());
  return url;
}

}  // namespace

void KickQueue::Send() {
  {
    // The lock ends before the notify so that a woken waiter can take it at once. Several sends
    // before one take merge into a single kick.
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool KickQueue::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool KickQueue::Wait(const base::Context& ctx) {
  // Takes the mutex before notifying. Otherwise a cancellation falling between the waiter's check
  // and its sleep would be missed, and the wait could go on forever.
  base::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || ctx.Done(); });
  // A pending kick is reported even when the context has ended too; false means it ended with no
  // kick waiting.
  return std::exchange(pending_, false);
}

std::vector<std::string> cleanEndpoints(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const std::string& entry : addresses) {
    auto u = base::http::ParseURL(base::TrimSpace(entry));
    if (!u || u->scheme != "https" || u->hostname().empty() || !u->rawQuery.empty()) continue;
    // Only a bare host is accepted, with or without a closing slash.
    if (!u->rawPath.empty() && u->rawPath != "/") continue;
    // Rebuilt from the host in lower case, so spellings that differ in case or closing slash
    // become equal and the duplicate is dropped; the first one keeps its place.
    std::string url = std::string(kHTTPS) + lower(u->host);
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  }
  return out;
}

Endpoints::Endpoints(std::string path, std::string version, std::vector<std::string> urls)
    : path_(std::move(path)), version_(std::move(version)), urls_(std::move(urls)) {}

std::shared_ptr<Endpoints> OpenEndpoints(const std::string& dataDir, const std::vector<std::string>& builtIn) {
  const std::string path = base::fs::Join(dataDir, "endpoints.json");
  std::string version;
  std::vector<std::string> urls;
  if (auto bytes = base::fs::ReadFile(path)) {
    auto doc = base::json::ParseLoose(*bytes);
    if (doc.is_object()) {
      if (auto v = doc.find("version"); v != doc.end() && v->is_string()) version = v->get<std::string>();
      if (auto list = doc.find("urls"); list != doc.end() && list->is_array()) {
        for (const auto& u : *list) {
          if (u.is_string()) urls.push_back(u.get<std::string>());
        }
      }
    }
  }
  // The saved list passes the same rules as a learned one. A missing, unreadable or fully rejected
  // list falls back to the built-in addresses.
  urls = cleanEndpoints(urls);
  if (urls.empty()) urls = cleanEndpoints(builtIn);
  return std::make_shared<Endpoints>(path, std::move(version), std::move(urls));
}

void Endpoints::Learn(std::string_view version, const std::vector<std::string>& addresses) {
  std::vector<std::string> urls = cleanEndpoints(addresses);
  // A list with no usable address never replaces a working one.
  if (urls.empty()) return;
  std::lock_guard lock(mu_);
  // Only an older version is refused; the same version again replaces the list, and with no
  // version held any is accepted.
  if (!version_.empty() && versionNewer(version_, version)) return;
  version_ = std::string(version);
  urls_ = std::move(urls);
  if (path_.empty()) return;
  nlohmann::ordered_json doc{{"version", version_}, {"urls", urls_}};
  (void)writeFileAtomic(path_, doc.dump(), 0600);  // the list stays in memory for the run
}

void Endpoints::SetPrimary(std::string_view gatewayAddress) {
  auto u = base::http::ParseURL(gatewayAddress);
  // An address that can't be parsed leaves the previous primary in place.
  if (!u) return;
  std::lock_guard lock(mu_);
  primary_ = u->host;
  primaryScheme_ = u->scheme;
}

std::vector<std::string> Endpoints::order(std::string_view host) const {
  std::lock_guard lock(mu_);
  if (urls_.empty() && sites_.empty()) return {};
  // A host that is neither primary, site nor listed gets an empty answer, so no alternatives are
  // offered for addresses unrelated to the gateway.
  bool known = host == primary_ || std::find(sites_.begin(), sites_.end(), host) != sites_.end() ||
               std::any_of(urls_.begin(), urls_.end(), [&](const std::string& u) { return hostOf(u) == host; });
  if (!known) return {};
  std::vector<std::string> out;
  auto add = [&out](std::string_view h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.emplace_back(h);
  };
  // add skips duplicates, so the first mention sets the place. With b as the last to work, sites a
  // and b, host p and list p, c, the order is b, a, p, c.
  if (!sticky_.empty()) add(hostOf(sticky_));
  for (const std::string& s : sites_) add(s);
  add(host);
  for (const std::string& u : urls_) add(hostOf(u));
  return out;
}

void Endpoints::worked(std::string_view host) {
  std::lock_guard lock(mu_);
  sticky_ = std::string(kHTTPS) + std::string(host);
}

void Endpoints::failedFirst() {
  std::shared_ptr<KickQueue> k;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and used after it, so the queue's own mutex is never taken while this
    // one is held. Before the first call of kick there is no queue, and the failure is not
    // signalled.
    k = kick_;
  }
  if (k) k->Send();
}

std::shared_ptr<KickQueue> Endpoints::kick() {
  std::lock_guard lock(mu_);
  if (!kick_) kick_ = std::make_shared<KickQueue>();
  return kick_;
}

bool Endpoints::setSites(std::vector<std::string> nearestFirst) {
  std::lock_guard lock(mu_);
  if (nearestFirst.empty()) return false;
  // Only a new nearest site counts as a change: going from a, b to a, c returns false, though the
  // list is still replaced.
  const bool changed = sites_.empty() || sites_.front() != nearestFirst.front();
  // Must come before the move below, which empties nearestFirst. It also overrides the host that
  // worked last.
  sticky_ = std::string(kHTTPS) + nearestFirst.front();
  sites_ = std::move(nearestFirst);
  return changed;
}

std::vector<std::string> Endpoints::sites() const {
  std::lock_guard lock(mu_);
  return sites_;
}

std::string Endpoints::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::vector<std::string> Endpoints::URLs() const {
  std::lock_guard lock(mu_);
  return urls_;
}

std::string Endpoints::sticky() const {
  std::lock_guard lock(mu_);
  return sticky_;
}

std::string Endpoints::primary() const {
  std::lock_guard lock(mu_);
  return primary_;
}

std::string Endpoints::primaryURL() const {
  std::lock_guard lock(mu_);
  if (primary_.empty()) return {};
  return primaryScheme_ + "://" + primary_;
}

}  // namespace client
