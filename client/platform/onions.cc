/*
 * Keeps a list of onion hosts for each service and hands them out in the order to try. OpenOnions
 * lays the saved file's lists over the built-in ones, Learn replaces lists and saves them, and
 * order moves the host last given to worked to the front. Both OpenOnions and Learn pass hosts
 * through cleanOnions, while the constructor takes its lists as given. A mutex in the object
 * guards the version, the lists and the sticky choices; a separate one guards the table of opened
 * objects.
 */
#include "client/platform/onions.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/update/version_order.h"
#include "client/settings/brand.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

constexpr std::string_view kOnionSuffix = ".onion";
constexpr size_t kOnionNameLength = 56;

bool onionHost(std::string_view h) {
  // The length test (56 + 6 = 62 characters) comes first, so the range scanned below cannot run
  // past the end.
  if (h.size() != kOnionNameLength + kOnionSuffix.size() || !h.ends_with(kOnionSuffix)) return false;
  return std::all_of(h.begin(), h.begin() + kOnionNameLength,
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

bool knownService(std::string_view s) { return s == "gateway" || s == "chat"; }

OnionLists builtInLists() {
  OnionLists out;
  if (!BuiltinGatewayOnion().empty()) out["gateway"] = {std::string(BuiltinGatewayOnion())};
  if (!BuiltinChatOnion().empty()) out["chat"] = {std::string(BuiltinChatOnion())};
  return out;
}

}  // namespace

std::vector<std::string> cleanOnions(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string h(base::TrimSpace(entry));
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (h.starts_with("http://")) h.erase(0, 7);
    // One slash goes and no more: a host ending in "//" keeps one and then fails the length test.
    if (h.ends_with('/')) h.pop_back();
    if (onionHost(h) && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  }
  return out;
}

Onions::Onions(std::string path, std::string version, OnionLists lists)
    : path_(std::move(path)), version_(std::move(version)), lists_(std::move(lists)) {}

void Onions::Learn(std::string_view version, const OnionLists& lists) {
  OnionLists kept;
  for (const auto& [service, hosts] : lists) {
    if (!knownService(service)) continue;
    if (auto clean = cleanOnions(hosts); !clean.empty()) kept[service] = std::move(clean);
  }
  if (kept.empty()) return;
  std::lock_guard lock(mu_);
  // An equal version passes, so its lists can be replaced again; an empty stored version accepts
  // whatever comes. The test and the changes below share one lock, so two callers cannot
  // interleave.
  if (!version_.empty() && versionNewer(version_, version)) return;
  version_ = std::string(version);
  // A service absent from the new lists keeps the hosts it had.
  for (auto& [service, hosts] : kept) lists_[service] = std::move(hosts);
  if (path_.empty()) return;
  nlohmann::ordered_json doc{{"version", version_}, {"lists", nlohmann::ordered_json::object()}};
  // The file receives each list held, not just those learned now.
  for (const auto& [service, hosts] : lists_) doc["lists"][service] = hosts;
  (void)writeFileAtomic(path_, doc.dump(), 0600);  // the lists stay in memory for the run
}

std::vector<std::string> Onions::order(std::string_view service) const {
  std::lock_guard lock(mu_);
  auto list = lists_.find(std::string(service));
  if (list == lists_.end()) return {};
  std::vector<std::string> out = list->second;
  auto sticky = sticky_.find(service);
  if (sticky != sticky_.end()) {
    auto at = std::find(out.begin(), out.end(), sticky->second);
    // Only the sticky host moves: with b sticky, [a, b, c] becomes [b, a, c], and the others keep
    // their preference.
    if (at != out.end()) std::rotate(out.begin(), at, at + 1);
  }
  return out;
}

void Onions::worked(std::string_view service, std::string_view host) {
  std::lock_guard lock(mu_);
  sticky_[std::string(service)] = std::string(host);
}

std::string Onions::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::shared_ptr<Onions> OpenOnions(const std::string& dataDir) { return OpenOnions(dataDir, builtInLists()); }

std::shared_ptr<Onions> OpenOnions(const std::string& dataDir, const OnionLists& builtIn) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Onions>> opened;
  const std::string path = dataDir.empty() ? "" : base::fs::Join(dataDir, "onions.json");
  // Held while the file is read, so two threads opening the same folder cannot each build an
  // object with its own state.
  std::lock_guard lock(mu);
  if (!path.empty()) {
    if (auto it = opened.find(path); it != opened.end()) return it->second;
  }
  OnionLists lists;
  for (const auto& [service, hosts] : builtIn) {
    if (auto clean = cleanOnions(hosts); !clean.empty()) lists[service] = std::move(clean);
  }
  std::string version;
  if (!path.empty()) {
    auto bytes = base::fs::ReadFile(path);
    // An unreadable file gives a null document, which is not an object, so the built-in lists and
    // an empty version remain.
    auto doc = bytes ? base::json::ParseLoose(*bytes) : nlohmann::json();
    if (doc.is_object()) {
      if (auto v = doc.find("version"); v != doc.end() && v->is_string()) version = v->get<std::string>();
      if (auto l = doc.find("lists"); l != doc.end() && l->is_object()) {
        for (const auto& [service, hosts] : l->items()) {
          if (!hosts.is_array()) continue;
          std::vector<std::string> raw;
          for (const auto& h : hosts) {
            if (h.is_string()) raw.push_back(h.get<std::string>());
          }
          // A file list replaces the built-in one as a whole, and only when at least one host
          // survives cleaning.
          if (auto clean = cleanOnions(raw); !clean.empty()) lists[service] = std::move(clean);
        }
      }
    }
  }
  auto onions = std::make_shared<Onions>(path, std::move(version), std::move(lists));
  if (!path.empty()) opened[path] = onions;
  return onions;
}

}  // namespace client
