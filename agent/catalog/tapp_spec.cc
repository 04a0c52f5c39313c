/*
 * Converts an app manifest and its sections to and from JSON, checks a manifest against fixed
 * rules and describes its permissions in Chinese for a person to read. Reading and checking are
 * separate steps: the ReadJSON methods copy values key by key without applying the rules, and
 * ValidateTAppManifest then returns the first rule broken. The permission summary doesn't run that
 * check itself, so a caller that needs valid limits has to validate first. The writers and readers
 * name their keys separately, and both sides must change together.
 */
#include "agent/catalog/tapp_spec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json_write.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {
namespace {

// 3 to 48 characters: one letter or digit, then 2 to 47 letters, digits or dashes. "ab" is too
// short and "-abc" starts wrongly, while "a-1" passes. The pattern is compiled on the first call
// and then shared.
const RE2& appIDPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{2,47}$");
  return re;
}

// Three dotted numbers with an optional suffix after a dash: "1.0.0" and "1.0.0-rc.1" match, "1.0"
// and "v1.0.0" don't.
const RE2& semverPattern() {
  static const RE2 re(R"(^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$)");
  return re;
}

// Makes comparisons ignore case and outer spaces, so " Login " equals "login". The lambda takes
// unsigned char because tolower is undefined for negative values, which the bytes of UTF-8 text
// can be where char is signed.
std::string lowerTrimmed(std::string_view s) {
  std::string out(base::TrimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Puts the separator between items and not after the last one. An empty list gives an empty
// string, so the callers choose another text for that case beforehand.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The entry is joined to the package folder and read from there, so it has to stay a
// relative path inside it: no "..", no absolute path, no drive or stream name, no
// backslash that another system would take for a separator, no NUL that would cut it.
bool safeEntry(const std::string& entry) {
  // Emptiness and the leading slash are judged on the trimmed text, so spaces in front can't hide
  // an absolute path. The character searches cover the whole entry. The test for ".." is a plain
  // search, so a name like "a..b.html" is refused too.
  std::string_view e = base::TrimSpace(entry);
  if (e.empty() || entry.find("..") != std::string::npos) return false;
  if (e.front() == '/') return false;
  // The length 3 is needed: without it the view would end at the NUL and that character would drop
  // out of the set.
  return entry.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos;
}

// Works on numeric addresses alone. A host name parses as neither kind and gives false, and no
// lookup is made.
bool localAddress(const std::string& host) {
  unsigned char a[16];
  if (::inet_pton(AF_INET, host.c_str(), a) == 1) {
    // The bytes are in network order, so a[0] is the first number of the address. The mask 0xf0
    // selects second numbers 16 to 31 after 172: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and
    // doesn't.
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  }
  if (::inet_pton(AF_INET6, host.c_str(), a) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char unspecified[16] = {};
    return std::memcmp(a, loopback, 16) == 0 || std::memcmp(a, unspecified, 16) == 0 || (a[0] & 0xfe) == 0xfc ||
           (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
  }
  return false;
}

}  // namespace

// The key order in the text is the order of the calls, since ordered_json keeps insertion order.
// An empty state_schema is left out instead of being written as an empty value.
nlohmann::ordered_json TAppFace::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "entry", Entry);
  base::json::Put(o, "sandbox", Sandbox);
  base::json::PutUnlessEmpty(o, "state_schema", StateSchema);
  base::json::Put(o, "allow_user_remix", AllowUserRemix);
  return o;
}

void TAppFace::ReadJSON(const base::json::Reader& r) {
  r.get("entry", Entry);
  r.get("sandbox", Sandbox);
  r.get("state_schema", StateSchema);
  r.get("allow_user_remix", AllowUserRemix);
}

nlohmann::ordered_json TAppBrain::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "mode", Mode);
  base::json::Put(o, "model_tier", ModelTier);
  base::json::PutUnlessEmpty(o, "require_tee", RequireTEE);
  base::json::PutUnlessEmpty(o, "always_on", AlwaysOn);
  base::json::PutUnlessEmpty(o, "schedule", Schedule);
  base::json::PutUnlessEmpty(o, "prompt_file", PromptFile);
  base::json::PutUnlessEmpty(o, "dag_steps", DAGSteps);
  return o;
}

void TAppBrain::ReadJSON(const base::json::Reader& r) {
  r.get("mode", Mode);
  r.get("model_tier", ModelTier);
  r.get("require_tee", RequireTEE);
  r.get("always_on", AlwaysOn);
  r.get("schedule", Schedule);
  r.get("prompt_file", PromptFile);
  r.get("dag_steps", DAGSteps);
}

nlohmann::ordered_json TAppBody::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::PutUnlessEmpty(o, "vm_runtime", VMRuntime);
  base::json::PutUnlessEmpty(o, "mcp_servers", MCPServers);
  base::json::PutUnlessEmpty(o, "browser_policy", BrowserPolicy);
  return o;
}

void TAppBody::ReadJSON(const base::json::Reader& r) {
  r.get("vm_runtime", VMRuntime);
  r.get("mcp_servers", MCPServers);
  r.get("browser_policy", BrowserPolicy);
}

// The two credit limits are written in every case, while the lists appear only when they have
// entries.
nlohmann::ordered_json TAppPermissions::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::PutUnlessEmpty(o, "local_files", LocalFiles);
  base::json::PutUnlessEmpty(o, "network_domains", NetworkDomains);
  base::json::PutUnlessEmpty(o, "require_approval_ops", RequireApprovalOps);
  base::json::Put(o, "max_credits_per_run", MaxCreditsPerRun);
  base::json::Put(o, "max_credits_per_day", MaxCreditsPerDay);
  return o;
}

void TAppPermissions::ReadJSON(const base::json::Reader& r) {
  r.get("local_files", LocalFiles);
  r.get("network_domains", NetworkDomains);
  r.get("require_approval_ops", RequireApprovalOps);
  r.get("max_credits_per_run", MaxCreditsPerRun);
  r.get("max_credits_per_day", MaxCreditsPerDay);
}

nlohmann::ordered_json TAppCommerce::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "pricing", Pricing);
  base::json::PutUnlessEmpty(o, "creator_fee_credits", CreatorFeeCredits);
  base::json::PutUnlessEmpty(o, "creator_bps", CreatorBPS);
  base::json::Put(o, "auto_refund_on_error", AutoRefundOnError);
  return o;
}

void TAppCommerce::ReadJSON(const base::json::Reader& r) {
  r.get("pricing", Pricing);
  r.get("creator_fee_credits", CreatorFeeCredits);
  r.get("creator_bps", CreatorBPS);
  r.get("auto_refund_on_error", AutoRefundOnError);
}

// Each section is written as a nested object through its own ToJSON. The signature key is absent
// when there is no signature.
nlohmann::ordered_json TAppManifest::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "schema", Schema);
  base::json::Put(o, "id", ID);
  base::json::Put(o, "version", Version);
  base::json::Put(o, "publisher", Publisher);
  base::json::PutUnlessEmpty(o, "signature", Signature);
  base::json::Put(o, "name", Name);
  base::json::Put(o, "summary", Summary);
  base::json::Put(o, "category", Category);
  base::json::Put(o, "face", Face);
  base::json::Put(o, "brain", Brain);
  base::json::Put(o, "body", Body);
  base::json::Put(o, "permissions", Permissions);
  base::json::Put(o, "commerce", Commerce);
  return o;
}

// Fills the sections through their own ReadJSON. Nothing here enforces ranges or required texts;
// that is left to ValidateTAppManifest.
void TAppManifest::ReadJSON(const base::json::Reader& r) {
  r.get("schema", Schema);
  r.get("id", ID);
  r.get("version", Version);
  r.get("publisher", Publisher);
  r.get("signature", Signature);
  r.get("name", Name);
  r.get("summary", Summary);
  r.get("category", Category);
  r.get("face", Face);
  r.get("brain", Brain);
  r.get("body", Body);
  r.get("permissions", Permissions);
  r.get("commerce", Commerce);
}

// Stops at the first broken rule, so the order of the checks decides which message a manifest with
// several faults gets. An empty Result means success.
base::Result<void> ValidateTAppManifest(const TAppManifest& m) {
  using base::Errorf;
  using base::Quote;
  if (m.Schema != kTAppSchema) return Errorf("unsupported schema {} (want {})", Quote(m.Schema), Quote(kTAppSchema));
  if (!RE2::FullMatch(m.ID, appIDPattern())) return Errorf("invalid app id {}", Quote(m.ID));
  if (!RE2::FullMatch(m.Version, semverPattern())) return Errorf("invalid semver version {}", Quote(m.Version));
  if (base::TrimSpace(m.Publisher).empty()) return base::Error("publisher is required");
  if (!m.Name.both(true)) return base::Error("bilingual name (zh and en) is required");
  if (!m.Summary.both(true)) return base::Error("bilingual summary (zh and en) is required");
  if (!safeEntry(m.Face.Entry)) return base::Error("invalid face.entry path");
  // Compared as a whole string, so a list that adds another sandbox token to allow-scripts is
  // refused as well.
  if (m.Face.Sandbox != "allow-scripts") {
    return Errorf("face.sandbox must be \"allow-scripts\" (got {})", Quote(m.Face.Sandbox));
  }
  if (m.Brain.Mode != "chat" && m.Brain.Mode != "bot" && m.Brain.Mode != "dag") {
    return Errorf("invalid brain.mode {}", Quote(m.Brain.Mode));
  }
  const TAppPermissions& p = m.Permissions;
  // Written as a negated range so that NaN is refused: every comparison with NaN is false, and the
  // negation turns that into an error. Testing for <= 0 or > 50 would let it through.
  if (!(p.MaxCreditsPerRun > 0 && p.MaxCreditsPerRun <= 50)) {
    return Errorf("permissions.max_credits_per_run {:.2f} out of bounds (0, 50]", p.MaxCreditsPerRun);
  }
  // The lower bound is the per-run limit checked just above. With 10 per run, a daily limit of 5
  // is refused, while 10 and 200 both pass.
  if (!(p.MaxCreditsPerDay >= p.MaxCreditsPerRun && p.MaxCreditsPerDay <= 200)) {
    return Errorf("permissions.max_credits_per_day {:.2f} out of bounds [per_run, 200]", p.MaxCreditsPerDay);
  }
  for (const std::string& d : p.NetworkDomains) {
    if (isUnsafeDomain(d)) return Errorf("unsafe or wildcard network domain {} rejected", Quote(d));
  }
  // This policy needs both approvals on the list. Case, outer spaces, order, repeats and further
  // entries make no difference, because the loop just records whether each of the two words was
  // seen.
  if (m.Body.BrowserPolicy == "readonly_with_approval") {
    bool login = false, payment = false;
    for (const std::string& op : p.RequireApprovalOps) {
      const std::string o = lowerTrimmed(op);
      login = login || o == "login";
      payment = payment || o == "payment";
    }
    if (!login || !payment) {
      return base::Error(
          "browser_policy=readonly_with_approval requires both \"login\" and \"payment\" in require_approval_ops");
    }
  }
  const TAppCommerce& c = m.Commerce;
  // Both ends are allowed: 0 and 9500 pass, 9501 is refused.
  if (c.CreatorBPS < 0 || c.CreatorBPS > 9500) {
    return Errorf("commerce.creator_bps {} out of bounds [0, 9500]", c.CreatorBPS);
  }
  if (!(c.CreatorFeeCredits >= 0 && c.CreatorFeeCredits <= 20)) {
    return Errorf("commerce.creator_fee_credits {:.2f} out of bounds [0, 20]", c.CreatorFeeCredits);
  }
  return {};
}

// True means that the entry must be refused. Entries have to be bare host names: an asterisk, a
// slash or a colon is enough to reject one, which rules out wildcards, full URLs and ports.
// Lowering the case first lets "Printer.LOCAL" match the ".local" ending.
bool isUnsafeDomain(std::string_view domain) {
  const std::string d = lowerTrimmed(domain);
  if (d.empty() || d.find_first_of("*/") != std::string::npos) return true;
  if (d.find(':') != std::string::npos) return true;
  if (d == "localhost" || d.ends_with(".local") || d.ends_with(".internal")) return true;
  return localAddress(d);
}

// Gives three to five lines in a fixed order: files, domains and credit limits in every case, then
// the always-on and approval lines when they apply.
std::vector<std::string> SummarizePermissions(const TAppManifest& m) {
  const TAppPermissions& p = m.Permissions;
  std::vector<std::string> lines;
  // An empty list gets a sentence of its own, since joining nothing would leave a bare label.
  lines.push_back(p.LocalFiles.empty() ? "本地文件：无访问权限（纯沙箱隔离）" : "本地文件：" + joined(p.LocalFiles, "、"));
  lines.push_back(p.NetworkDomains.empty() ? "外网域名：无（仅调用本机/Tembra 推理）"
                                           : "外网白名单：" + joined(p.NetworkDomains, ", "));
  // Shown with two decimals, so a limit of 2.5 reads 2.50.
  lines.push_back(fmt::format("积分硬上限：单次 ≤ {:.2f} 积分，每日 ≤ {:.2f} 积分", p.MaxCreditsPerRun, p.MaxCreditsPerDay));
  if (m.Brain.AlwaysOn) lines.emplace_back("后台常驻：支持关机 90 秒云端自动接管与 Tembra 简报推送");
  if (!p.RequireApprovalOps.empty()) {
    lines.push_back("人工审批门：" + joined(p.RequireApprovalOps, " / ") + " 强制弹窗或手机一键确认");
  }
  return lines;
}

}  // namespace agent
