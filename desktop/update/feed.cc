/*
 * Turns the updater's options and a feed's JSON text into decisions: which feed addresses to try,
 * which installer entry fits, whether the rollout reaches an installation and where else the
 * installer may lie. ChooseFeeds consults ChooseChannel only when no usable explicit address is
 * given. The functions that take a feed document each parse its text afresh, so they share no
 * state and need no order among themselves. On disk, the channel file is only read, while the
 * install-id file is written when it holds no id.
 */
#include "desktop/update/feed.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/strings.h"

namespace desktop {
namespace {

bool isCanary(std::string_view v) {
  constexpr std::string_view want = "canary";
  // Equal lengths let the loop index both strings with one counter, and refuse "canary2" or "can"
  // at once.
  if (v.size() != want.size()) return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != want[i]) return false;
  return true;
}

bool parsesAsUrl(std::string_view text) { return base::http::ParseURL(text).has_value(); }

std::optional<nlohmann::json> parse(std::string_view document) {
  auto j = base::json::ParseLoose(document);
  // Callers may use find on the result without a type check, since arrays, bare values and
  // unparsable text all end here.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and a value of another type both read as "", so a caller needs only the empty
  // test to require a field.
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string ChooseChannel(const FeedChoice& c) {
  // A channel option that is set ends the search, even when it names nothing known. It is not
  // trimmed, so " canary" means stable whatever the file says.
  if (c.channel) return isCanary(*c.channel) ? "canary" : "stable";
  if (!c.dataDir) return "stable";
  auto file = base::fs::ReadFile(base::fs::Join(*c.dataDir, "update-channel"));
  if (!file) return "stable";
  return isCanary(base::TrimSpace(*file)) ? "canary" : "stable";
}

std::vector<std::string> ChooseFeeds(const FeedChoice& c) {
  // An explicit address that is empty or does not parse is passed over silently, and the sites are
  // used instead.
  if (c.url && !c.url->empty() && parsesAsUrl(*c.url)) return {*c.url};
  std::string_view path = ChooseChannel(c) == "canary" ? kCanaryFeedPath : kStableFeedPath;
  std::vector<std::string> out;
  for (const auto& site : c.sites) {
    std::string url = site;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    // A site that does not form an address is dropped, so the result can be shorter than the site
    // list, or empty.
    if (parsesAsUrl(url)) out.push_back(url);
  }
  return out;
}

bool SafeUpdateAddress(std::string_view url) {
  auto u = base::http::ParseURL(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  std::string host = u->hostname();
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host == "::1";
}

base::Result<ReleaseHandle> ParseFeedDocument(std::string_view document) {
  auto j = parse(document);
  if (!j) return base::Error("the update feed is not a JSON object");
  ReleaseHandle r;
  auto version = j->find("version");
  if (version == j->end() || !version->is_string()) return base::Error("the update feed names no version");
  r.version = version->get<std::string>();
  r.notes = text(*j, "notes");
  r.pubDate = text(*j, "pub_date");
  auto platforms = j->find("platforms");
  if (platforms == j->end() || !platforms->is_object()) return base::Error("the update feed has no platforms");
  // The plain key first, then one with an installer kind after it.
  const nlohmann::json* entry = nullptr;
  if (auto it = platforms->find(std::string(kPlatformKey)); it != platforms->end()) entry = &*it;
  // Object keys iterate in sorted order, so of "linux-x86_64-appimage" and "linux-x86_64-deb" the
  // first is taken. An exact key always wins, even if its value then fails the object check.
  for (auto it = platforms->begin(); !entry && it != platforms->end(); ++it)
    if (it.key().rfind(std::string(kPlatformKey) + "-", 0) == 0) entry = &it.value();
  if (!entry || !entry->is_object())
    return base::Errorf("the update feed has no installer for {}", kPlatformKey);
  r.url = text(*entry, "url");
  r.signature = text(*entry, "signature");
  if (r.url.empty() || r.signature.empty())
    return base::Errorf("the update feed's {} entry lacks its url or signature", kPlatformKey);
  r.document = std::string(document);
  return r;
}

int64_t ReadRolloutPct(std::string_view document) {
  auto j = parse(document);
  if (!j) return 100;
  auto it = j->find("rollout_pct");
  if (it == j->end() || !it->is_number_integer()) return 100;
  // Without the clamp a value of 2^63 would turn negative in the cast, and RolloutAccepts would
  // then refuse every bucket.
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  int64_t v = it->get<int64_t>();
  return v < 0 ? 100 : v;
}

int RolloutBucket(std::string_view installId, std::string_view version) {
  std::string sum = base::crypto::SHA256(std::string(installId) + ":" + std::string(version));
  // The uint8_t casts prevent sign extension. Bytes 0x01 and 0x02 give 258, hence bucket 58. The
  // version is part of the hash, so an installation's bucket can differ from release to release.
  unsigned v = (unsigned(uint8_t(sum[0])) << 8) | uint8_t(sum[1]);
  return static_cast<int>(v % 100);
}

std::string LoadInstallId(const std::string& dataDir, int64_t nowUnixNanos) {
  const std::string path = base::fs::Join(dataDir, "install-id");
  if (auto file = base::fs::ReadFile(path)) {
    std::string_view id = base::TrimSpace(*file);
    if (!id.empty()) return std::string(id);
  }
  std::string seed = std::to_string(::getpid()) + ":" + std::to_string(std::max<int64_t>(nowUnixNanos, 0)) + ":" + dataDir;
  std::string id = base::HexEncode(base::crypto::SHA256(seed)).substr(0, 32);
  (void)base::fs::MkdirAll(dataDir, 0700);
  (void)base::fs::WriteAtomic(path, id, 0600);
  // The id is returned even if it could not be stored; a later call then makes another one, and
  // the rollout bucket may move with it.
  return id;
}

std::vector<std::string> MirrorCandidates(std::string_view downloadUrl, std::string_view document) {
  std::vector<std::string> out;
  auto download = base::http::ParseReference(downloadUrl);
  if (!download) return out;
  const std::string& path = download->path;
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // An address ending in "/" has no file name to look for on a mirror.
  if (name.empty()) return out;
  auto j = parse(document);
  if (!j) return out;
  auto mirrors = j->find("mirrors");
  if (mirrors == j->end() || !mirrors->is_array()) return out;
  auto fileRef = base::http::ParseReference(name);
  if (!fileRef) return out;
  for (const auto& m : *mirrors) {
    if (!m.is_string()) continue;
    std::string base(base::TrimSpace(m.get<std::string>()));
    if (base.empty()) continue;
    if (base.back() != '/') base += '/';
    if (!parsesAsUrl(base)) continue;
    auto baseRef = base::http::ParseReference(base);
    if (!baseRef) continue;
    std::string candidate = base::http::ResolveReference(*baseRef, *fileRef).String();
    if (!parsesAsUrl(candidate) || candidate == downloadUrl) continue;
    if (std::find(out.begin(), out.end(), candidate) != out.end()) continue;
    out.push_back(candidate);
  }
  return out;
}

uint64_t DrainTimeoutSeconds(const char* value) {
  constexpr uint64_t kDefault = 1800;
  if (!value) return kDefault;
  std::string_view v = value;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    uint64_t d = uint64_t(c - '0');
    // Tests for overflow before it happens. With n at 1844674407370955161, a final 5 still fits
    // exactly, while a final 6 lowers the limit to 1844674407370955160 and gives the default.
    if (n > (UINT64_MAX - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace desktop
