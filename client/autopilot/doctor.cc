/*
 * Looks for signs of trouble on the user's machine and turns them into findings with a severity, a
 * text for the user and a proposed fix; nothing here carries out a fix. The scan functions read
 * the system into plain lists, the audit functions judge such lists without reading the system
 * themselves, apart from the proxy check, which dials. runDoctorWith joins the two, lets a caller
 * replace the sources, and derives the score last, once the findings are complete. The resource
 * governor at the end is separate: it maps one set of readings to a decision and keeps no state
 * between calls.
 */
#include "client/autopilot/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fs.h"
#include "base/http/dial.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "client/models/local_model.h"
#include "client/models/storage.h"

namespace client {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

// The values this build supplies to the doctor's rules.
struct doctorTable {
  // Blocked security or update sites: the system update service, the built-in antivirus'
  // word, an online multi-engine scanner, three antivirus vendors, two Chinese security
  // vendors.
  std::vector<std::string> blockedPatterns{"windowsupdate.com", "defender",  "virustotal.com", "kaspersky.com",
                                           "eset.com",          "avast.com", "360.cn",         "huorong.cn"};
  // Popular sites: three search engines, two Chinese shops, a code host, the platform's site.
  std::vector<std::string> popularSites{"google.com", "bing.com",   "baidu.com", "taobao.com",
                                        "jd.com",     "github.com", "tembra.net"};
  // Probed on port 53 by opening a TCP connection; no name is looked up through them, so
  // "reachable" says just that the port answered.
  std::vector<probeEndpoint> nameServers{
      {"AliDNS", "223.5.5.5:53"}, {"DNSPod", "119.29.29.29:53"}, {"Cloudflare", "1.1.1.1:53"}};
  std::vector<probeEndpoint> platformHosts{
      {"tembra.net", "tembra.net:443"}, {"us-east-1", "us-east-1.tembra.net:443"}, {"us-east-2", "us-east-2.tembra.net:443"}};
  // The official extension stores' makers.
  std::vector<std::string> storeDomains{"google.com", "microsoft.com"};
};

// Built on first use and kept until the program ends, so references into it stay valid. C++ makes
// the initialization of a local static thread-safe, and the table is const afterwards.
const doctorTable& table() {
  static const doctorTable t;
  return t;
}

// 2 MiB, the largest manifest that scanExtensionsIn will read into memory.
constexpr int64_t kMaxManifest = 2 << 20;
// 20 GiB. The cast comes before the shift because 20 << 30 does not fit in a 32-bit int.
constexpr int64_t kDiskLowBytes = int64_t(20) << 30;

// Compares bytes exactly, so callers that want to ignore case lower the text first.
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An empty list becomes null in the JSON instead of an empty array.
ordered_json listOrNull(const std::vector<DoctorFinding>& v) {
  return v.empty() ? ordered_json(nullptr) : base::json::ToValue(v);
}

// A version folder's name as numbers: "10.0.1_0" is {10, 0, 1, 0}.
std::vector<int64_t> vparts(std::string_view v) {
  // Characters other than digits and the two separators are skipped, and an empty part counts as
  // 0: "1..2" gives {1, 0, 2} and an empty name gives {0}.
  std::vector<int64_t> out;
  int64_t n = 0;
  bool any = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      any = true;
    } else if (c == '.' || c == '_') {
      out.push_back(any ? n : 0);
      n = 0;
      any = false;
    }
  }
  // The last part has no separator after it, so it is added here.
  out.push_back(any ? n : 0);
  return out;
}

// Orders version folders by number, so "9.0" comes before "10.0.1_0", which a comparison of the
// text would reverse. The shorter list is padded with zeros, which makes "1.0" and "1.0.0" equal
// as numbers; the text then decides, so two different names never tie and the newest folder does
// not depend on the order of the input.
bool versionLess(const std::string& a, const std::string& b) {
  std::vector<int64_t> x = vparts(a), y = vparts(b);
  const size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  if (x != y) return x < y;
  return a < b;
}

// Names of the subfolders, or of the regular files, directly in `dir`. A folder that is missing or
// cannot be opened gives an empty list, which callers treat as nothing installed. An entry whose
// type cannot be read is left out.
std::vector<std::string> sortedEntries(const std::string& dir, bool folders) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    std::error_code ec2;
    const bool isDir = e.is_directory(ec2);
    if (folders ? isDir : e.is_regular_file(ec2)) names.push_back(e.path().filename().string());
  }
  // The order of a directory listing is unspecified. Sorting keeps the reports stable, including
  // the finding IDs that are built from an entry's position.
  std::sort(names.begin(), names.end());
  return names;
}

// An empty XDG_CONFIG_HOME counts as unset, as the XDG base directory rules ask. With neither
// variable usable the result is empty, and callers must check for that before joining a path to
// it.
std::string configHome() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x != nullptr && *x != '\0') return x;
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return base::fs::Join(h, ".config");
  return {};
}

// The port a proxy URL means when it names none.
std::string schemePort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  // A scheme without a known port gives an empty string, which AuditProxyEnv takes as nothing to
  // dial.
  return {};
}

}  // namespace

// Keys are written in the order of these calls, because ordered_json keeps insertion order.
// "target" is left out when the finding has none; the other keys are present in each finding.
nlohmann::ordered_json DoctorFinding::ToJSON() const {
  ordered_json o = ordered_json::object();
  base::json::Put(o, "id", ID);
  base::json::Put(o, "category", Category);
  base::json::Put(o, "severity", Severity);
  base::json::Put(o, "title", Title);
  base::json::Put(o, "detail", Detail);
  base::json::PutUnlessEmpty(o, "target", Target);
  base::json::Put(o, "fix_action", FixAction);
  base::json::Put(o, "requires_approval", RequiresApproval);
  return o;
}

nlohmann::ordered_json EndpointLatency::ToJSON() const {
  ordered_json o = ordered_json::object();
  base::json::Put(o, "name", Name);
  base::json::Put(o, "address", Address);
  base::json::Put(o, "reachable", Reachable);
  base::json::Put(o, "latency_ms", LatencyMS);
  return o;
}

nlohmann::ordered_json NetworkHealthReport::ToJSON() const {
  ordered_json o = ordered_json::object();
  base::json::Put(o, "dns_probes", DNSProbes);
  base::json::Put(o, "mirror_probes", MirrorProbes);
  // No best entry exists when nothing answered, so these keys are missing then, and
  // "proxy_findings" is missing when the proxies gave no finding.
  base::json::PutUnlessEmpty(o, "best_dns", BestDNS);
  base::json::PutUnlessEmpty(o, "best_mirror", BestMirror);
  base::json::PutUnlessEmpty(o, "proxy_findings", ProxyFindings);
  return o;
}

nlohmann::ordered_json DoctorReport::ToJSON() const {
  ordered_json o = ordered_json::object();
  o["generated_at"] = GeneratedAt.RFC3339();
  base::json::Put(o, "health_score", HealthScore);
  base::json::Put(o, "startup_count", StartupCount);
  base::json::Put(o, "extension_count", ExtensionCount);
  base::json::Put(o, "network", Network);
  // Unlike the proxy list inside the network part, this key stays when there is nothing to report
  // and holds null.
  o["findings"] = listOrNull(Findings);
  return o;
}

nlohmann::ordered_json GovernorDecision::ToJSON() const {
  ordered_json o = ordered_json::object();
  base::json::Put(o, "unload_local_models", UnloadLocalModels);
  base::json::Put(o, "pause_gpu_sharing", PauseGPUSharing);
  base::json::Put(o, "pause_downloads", PauseDownloads);
  base::json::Put(o, "download_limit_mbs", DownloadLimitMBs);
  base::json::Put(o, "reduce_kv_ctx", ReduceKVCtx);
  base::json::Put(o, "disk_emergency_alert", DiskEmergencyAlert);
  base::json::Put(o, "reasons", Reasons);
  return o;
}

// Tells whether something accepts a TCP connection at `address`. The connection is closed at once
// without a byte sent, so this shows a listener, not that it speaks the expected protocol.
bool dialTCP(const std::string& address, base::Duration timeout) {
  auto fd = base::http::DialTCP(base::Background(), address, timeout, base::Duration());
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// Keeps an unset variable (nullopt) apart from one set to nothing. The value is copied because the
// pointer from getenv may stop being valid when the environment changes.
std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Starts at 100 and takes off 25, 15 or 5 per finding: one critical and two high give 100 - 25 -
// 30 = 45. Other severities cost nothing, and the floor of 0 is reached at four critical findings.
int64_t healthScore(const std::vector<DoctorFinding>& findings) {
  int64_t score = 100;
  for (const DoctorFinding& f : findings) {
    if (f.Severity == "critical") score -= 25;
    else if (f.Severity == "high") score -= 15;
    else if (f.Severity == "warn") score -= 5;
  }
  return std::max<int64_t>(score, 0);
}

// Goes through the hosts file line by line with two separate tests. A name sent to a loopback or
// null address is suspicious if it belongs to a security or update site; a name sent anywhere else
// is suspicious if it is a popular site. A popular site blocked through loopback is therefore not
// reported.
std::vector<DoctorFinding> AuditHostsFile(const std::string& text) {
  std::vector<DoctorFinding> out;
  const doctorTable& t = table();
  int lineNo = 0;
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // Blank and comment lines count as well, so the number in the texts matches what an editor
    // shows.
    ++lineNo;
    std::string_view line = base::TrimSpace(raw);
    if (!line.empty() && line[0] != '#') {
      // Cuts off a comment at the end of the line. Without this its words would be read as further
      // host names.
      line = base::TrimSpace(line.substr(0, line.find('#')));
      std::vector<std::string> fields;
      std::istringstream in{std::string(line)};
      for (std::string f; in >> f;) fields.push_back(f);
      if (fields.size() >= 2) {
        const std::string& addr = fields[0];
        const bool loopback = addr == "127.0.0.1" || addr == "0.0.0.0" || addr == "::1";
        // The first field is the address and each later one a name for it, so a single line can
        // give several findings.
        for (size_t i = 1; i < fields.size(); ++i) {
          const std::string& host = fields[i];
          const std::string h = lowerASCII(host);
          if (loopback) {
            for (const std::string& p : t.blockedPatterns) {
              // A pattern matches anywhere in the name, unlike the popular sites below, since one
              // of the patterns is a bare word and not a domain.
              if (!contains(h, p)) continue;
              out.push_back(DoctorFinding{
                  .ID = fmt::format("hosts-sec-block-{}", lineNo),
                  .Category = "hosts_hijack",
                  .Severity = "critical",
                  .Title = "Hosts 文件屏蔽安全/系统更新域名: " + host,
                  .Detail = fmt::format("第 {} 行将安全或更新域名 {} 重定向至 {}，属于典型病毒/木马自保手法。", lineNo,
                                        host, addr),
                  .Target = host,
                  .FixAction = "备份 hosts 并移除该恶意屏蔽条目",
                  .RequiresApproval = true});
            }
          } else {
            for (const std::string& d : t.popularSites) {
              if (h != d && !h.ends_with("." + d)) continue;
              out.push_back(DoctorFinding{
                  .ID = fmt::format("hosts-hijack-{}", lineNo),
                  .Category = "hosts_hijack",
                  .Severity = "high",
                  .Title = "疑似 Hosts 广告/钓鱼劫持: " + host,
                  .Detail = fmt::format("第 {} 行将常用站点 {} 强行指向非回环 IP {}。", lineNo, host, addr),
                  .Target = host,
                  .FixAction = "核实来源并恢复正常 DNS 解析",
                  .RequiresApproval = true});
            }
          }
        }
      }
    }
    // The loop ends after the piece without a newline, so a last line that lacks one is still
    // checked.
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return out;
}

// Judges each entry by its command text alone. IDs use the 1-based position in `entries`, so they
// are stable as long as the caller passes the same order.
std::vector<DoctorFinding> AuditStartupEntries(const std::vector<StartupEntry>& entries) {
  std::vector<DoctorFinding> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const StartupEntry& e = entries[i];
    const std::string cmd = lowerASCII(e.Command);
    // Needs PowerShell together with an encoded command or a hidden window; one of them alone is
    // not reported. `Signed` plays no part in this rule.
    const bool hiddenPS = contains(cmd, "powershell") &&
                          (contains(cmd, "-enc") || contains(cmd, "-encodedcommand") || contains(cmd, "-w hidden") ||
                           contains(cmd, "-windowstyle hidden"));
    if (hiddenPS) {
      out.push_back(DoctorFinding{
          .ID = fmt::format("startup-ps-hidden-{}", i + 1),
          .Category = "startup",
          .Severity = "critical",
          .Title = "检测到隐蔽/编码 PowerShell 开机驻留项: " + e.Name,
          .Detail = fmt::format("来源 {} 的启动命令包含隐蔽窗口或 Base64 编码执行特征，极高概率为木马或恶意广告驻留。",
                                e.Source),
          .FixAction = "立即禁用该启动项并将目标脚本移入安全隔离区",
          .RequiresApproval = true});
      // The stronger finding stands alone: an entry that also starts from a temporary folder is
      // not reported a second time.
      continue;
    }
    // Windows and Unix spellings are both tested. The command is already in lower case, so
    // "\Temp\" and "/Downloads/" match too.
    const bool temp = contains(cmd, "\\temp\\") || contains(cmd, "/tmp/") || contains(cmd, "\\downloads\\") ||
                      contains(cmd, "/var/tmp/") || contains(cmd, "/downloads/");
    if (!e.Signed && temp) {
      out.push_back(DoctorFinding{
          .ID = fmt::format("startup-temp-unsigned-{}", i + 1),
          .Category = "startup",
          .Severity = "high",
          .Title = "无签名临时目录开机自启项: " + e.Name,
          .Detail = fmt::format("来源 {} 从临时或下载目录启动无数字签名程序，常见于流氓弹窗或恶意插件。", e.Source),
          .FixAction = "禁用该开机项并隔离对应可执行文件（可一键还原）",
          .RequiresApproval = true});
    }
  }
  return out;
}

// Gives at most one finding per extension. Changing the search engine is enough for the critical
// one, and so is being forced by policy from outside the store. Otherwise a sideloaded extension
// needs both access to all pages and a permission on traffic or cookies to be reported, so one of
// these alone passes.
std::vector<DoctorFinding> AuditBrowserExtensions(const std::vector<BrowserExtension>& exts) {
  std::vector<DoctorFinding> out;
  for (const BrowserExtension& x : exts) {
    bool broad = false, traffic = false;
    for (const std::string& perm : x.Permissions) {
      const std::string p = lowerASCII(perm);
      if (p == "<all_urls>" || p == "*://*/*") broad = true;
      // Matching part of the name also covers relatives such as "webRequestBlocking".
      if (contains(p, "webrequest") || p == "cookies") traffic = true;
    }
    if (x.HijacksSearch || (x.ForcePolicy && !x.FromWebStore)) {
      out.push_back(DoctorFinding{.ID = "ext-hijack-" + x.ID,
                                  .Category = "adware",
                                  .Severity = "critical",
                                  .Title = fmt::format("疑似恶意广告/主页劫持插件 ({}): {}", x.Browser, x.Name),
                                  .Detail = "该扩展通过策略强制安装或篡改默认搜索引擎/主页，属于典型浏览器广告劫持。",
                                  .FixAction = "移除恶意策略项并禁用该扩展",
                                  .RequiresApproval = true});
    } else if (!x.FromWebStore && broad && traffic) {
      out.push_back(DoctorFinding{
          .ID = "ext-sideload-highperm-" + x.ID,
          .Category = "adware",
          .Severity = "high",
          .Title = fmt::format("高危未上架侧载插件 ({}): {}", x.Browser, x.Name),
          .Detail = "非官方商店来源且同时请求全部网页读写与流量拦截/Cookie 权限，存在广告注入或凭据窃取风险。",
          .FixAction = "核实是否为自研开发插件，否则建议立即禁用",
          .RequiresApproval = true});
    }
  }
  return out;
}

// Reports proxy variables that point at this machine where nothing listens. Proxies on other hosts
// are passed over without being dialled.
std::vector<DoctorFinding> AuditProxyEnv(const EnvLookup& lookup, base::Duration timeout, const TCPDialer& dialer) {
  if (timeout <= base::Duration()) timeout = base::Duration::Milliseconds(400);
  const TCPDialer dial = dialer ? dialer : TCPDialer(dialTCP);
  std::vector<DoctorFinding> out;
  std::set<std::string> seen;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"}) {
    const std::optional<std::string> raw = lookup ? lookup(name) : std::nullopt;
    if (!raw) continue;
    const std::string value(base::TrimSpace(*raw));
    // Variables often repeat one value. Each distinct value is dialled once and a finding carries
    // the first name that held it, so the same dead proxy in HTTP_PROXY and HTTPS_PROXY gives one
    // finding.
    if (value.empty() || !seen.insert(value).second) continue;
    // "127.0.0.1:7890" is how these variables are most often written; tools read it as http.
    std::string text = contains(value, "://") ? value : "http://" + value;
    // Credentials in front of the host play no part in whether the proxy listens.
    if (size_t start = text.find("://") + 3, end = text.find_first_of("/?#", start), at = text.rfind('@', end);
        at != std::string::npos && at >= start) {
      text.erase(start, at + 1 - start);
    }
    auto u = base::http::ParseURL(text);
    // A value that does not parse or names no host is passed over, as there is nothing to dial.
    if (!u || u->hostname().empty()) continue;
    const std::string host = u->hostname();
    if (host != "127.0.0.1" && host != "localhost") continue;
    const std::string port = u->port().empty() ? schemePort(u->scheme) : u->port();
    // A proxy that answers is fine and gives no finding. One without a port, explicit or implied
    // by its scheme, cannot be dialled and falls through to the finding.
    if (!port.empty() && dial(host + ":" + port, timeout)) continue;
    out.push_back(DoctorFinding{.ID = "proxy-dead-" + lowerASCII(name),
                                .Category = "proxy_hijack",
                                .Severity = "high",
                                .Title = fmt::format("检测到失效的本地代理环境变量 {}={}", name, value),
                                .Detail = "本地代理端口未监听，会导致浏览器、Git 与各类编程 CLI 全部连接失败。",
                                .Target = std::string(name) + "=" + value,
                                .FixAction = "清理失效代理环境变量或启动对应代理客户端",
                                .RequiresApproval = true});
  }
  return out;
}

// Dials the endpoints one after another, then audits the proxies with the same dialer. Six
// endpoints that each run into the 1500 ms limit take 9 seconds in a row, so this does not belong
// on a thread that must stay responsive. An unset `dialer` or `env` falls back to the real network
// and environment.
NetworkHealthReport probeNetworkWith(const std::vector<probeEndpoint>& nameServers,
                                     const std::vector<probeEndpoint>& platformHosts, const TCPDialer& dialer,
                                     const EnvLookup& env) {
  const TCPDialer dial = dialer ? dialer : TCPDialer(dialTCP);
  auto probe = [&](const probeEndpoint& e) {
    EndpointLatency l{.Name = e.name, .Address = e.address};
    // A steady clock is used so that a change of the system time during the dial cannot distort
    // the latency.
    const auto start = std::chrono::steady_clock::now();
    if (dial(e.address, base::Duration::Milliseconds(1500))) {
      l.Reachable = true;
      l.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
    return l;
  };
  NetworkHealthReport r;
  for (const probeEndpoint& e : nameServers) r.DNSProbes.push_back(probe(e));
  for (const probeEndpoint& e : platformHosts) r.MirrorProbes.push_back(probe(e));
  r.ProxyFindings = AuditProxyEnv(env ? env : EnvLookup(processEnv), base::Duration::Milliseconds(400), dial);
  // The reachable endpoint with the lowest latency, or null when none answered. The strict
  // comparison keeps the earlier one on a tie: of 12, 8 and 8 ms the second wins. The pointer
  // leads into the report's own vector, which must not grow while it is in use.
  auto best = [](const std::vector<EndpointLatency>& v) -> const EndpointLatency* {
    const EndpointLatency* b = nullptr;
    for (const EndpointLatency& l : v) {
      if (l.Reachable && (b == nullptr || l.LatencyMS < b->LatencyMS)) b = &l;
    }
    return b;
  };
  if (const EndpointLatency* b = best(r.DNSProbes)) r.BestDNS = fmt::format("{} ({}, {}ms)", b->Name, b->Address, b->LatencyMS);
  if (const EndpointLatency* b = best(r.MirrorProbes)) r.BestMirror = fmt::format("{} ({}ms)", b->Name, b->LatencyMS);
  return r;
}

NetworkHealthReport ProbeNetworkHealth() {
  return probeNetworkWith(table().nameServers, table().platformHosts, dialTCP, processEnv);
}

// Reads the ".desktop" files of both folders, the user's first. An empty folder name is skipped,
// which is how a missing home folder arrives here.
std::vector<StartupEntry> scanAutostartDirs(const std::string& userDir, const std::string& systemDir) {
  std::vector<StartupEntry> out;
  for (const auto& [dir, source] : {std::pair{userDir, "user-autostart"}, std::pair{systemDir, "system-autostart"}}) {
    if (dir.empty()) continue;
    for (const std::string& file : sortedEntries(dir, false)) {
      if (!file.ends_with(".desktop")) continue;
      std::ifstream in(base::fs::Join(dir, file));
      std::string line, command;
      bool inEntry = false;
      while (std::getline(in, line)) {
        std::string_view l = base::TrimSpace(line);
        if (l.starts_with("[")) {
          // Other groups of the file, such as those for extra actions, may have Exec lines of
          // their own, so a command counts just inside the main group and the first one found
          // there is taken.
          inEntry = l == "[Desktop Entry]";
        } else if (inEntry && l.starts_with("Exec=")) {
          command = std::string(base::TrimSpace(l.substr(5)));
          break;
        }
      }
      // Covers a file that could not be opened as well as one without a command: both leave
      // `command` empty and give no entry.
      if (base::TrimSpace(command).empty()) continue;
      const std::string lc = lowerASCII(command);
      // The 8 is the length of ".desktop", so "sync.desktop" is named "sync".
      out.push_back(StartupEntry{.Name = file.substr(0, file.size() - 8),
                                 .Command = command,
                                 .Source = source,
                                 .Signed = contains(lc, "/usr/") || contains(lc, "/opt/")});
    }
  }
  return out;
}

std::vector<StartupEntry> ScanOSStartupEntries() {
  const std::string home = configHome();
  return scanAutostartDirs(home.empty() ? "" : base::fs::Join(home, "autostart"), "/etc/xdg/autostart");
}

// Looks in the default profile of each browser, where an extension is a folder named by its ID
// that holds one subfolder per version. An extension whose manifest is absent, too large or not a
// JSON object is left out, and the scan goes on with the next.
std::vector<BrowserExtension> scanExtensionsIn(const std::string& configDir) {
  std::vector<BrowserExtension> out;
  if (configDir.empty()) return out;
  const std::pair<const char*, const char*> browsers[] = {
      {"Chrome", "google-chrome/Default/Extensions"},
      {"Edge", "microsoft-edge/Default/Extensions"},
      {"Brave", "BraveSoftware/Brave-Browser/Default/Extensions"}};
  for (const auto& [browser, rel] : browsers) {
    const std::string root = base::fs::Join(configDir, rel);
    for (const std::string& id : sortedEntries(root, true)) {
      const std::string extDir = base::fs::Join(root, id);
      std::vector<std::string> versions = sortedEntries(extDir, true);
      if (versions.empty()) continue;
      // An update can leave the old version's folder behind, so the newest is chosen by number:
      // "10.0.1_0" wins over "9.0".
      const std::string newest = *std::max_element(versions.begin(), versions.end(), versionLess);
      const std::string manifest = base::fs::Join(base::fs::Join(extDir, newest), "manifest.json");
      struct stat st {};
      // Type and size are checked before reading, so an oversized file is not loaded and something
      // like a pipe cannot block the scan.
      if (::stat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxManifest) continue;
      auto bytes = base::fs::ReadFile(manifest);
      if (!bytes) continue;
      nlohmann::json m = base::json::ParseLoose(*bytes);
      if (m.is_discarded() || !m.is_object()) continue;
      // A missing key and a value of another type both read as empty, so an odd manifest does not
      // raise a JSON type error.
      auto text = [&](const char* key) {
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      BrowserExtension x{.Browser = browser, .ID = id};
      x.Name = text("name");
      // A name starting with "__MSG_" is a placeholder for a translated text kept in another file
      // of the extension. The ID is shown instead of looking it up.
      if (x.Name.empty() || x.Name.starts_with("__MSG_")) x.Name = id;
      for (const char* key : {"permissions", "host_permissions"}) {
        auto it = m.find(key);
        if (it == m.end() || !it->is_array()) continue;
        for (const auto& p : *it) {
          // Entries that are not strings are passed over, since the audit compares text.
          if (p.is_string()) x.Permissions.push_back(p.get<std::string>());
        }
      }
      const std::string update = lowerASCII(text("update_url"));
      // The origin is taken from the update address in the manifest. An extension without one
      // counts as not from a store.
      for (const std::string& d : table().storeDomains) x.FromWebStore = x.FromWebStore || contains(update, d);
      bool search = false;
      if (auto o = m.find("chrome_settings_overrides"); o != m.end() && o->is_object()) {
        auto sp = o->find("search_provider");
        search = sp != o->end() && !sp->is_null();
      }
      // This has to follow the store test above: a store extension may offer its own search
      // provider without being marked, and a null provider counts as none.
      x.HijacksSearch = search && !x.FromWebStore;
      out.push_back(std::move(x));
    }
  }
  return out;
}

std::vector<BrowserExtension> ScanBrowserExtensions() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return {};
  return scanExtensionsIn(configHome());
}

// Runs the checks in a fixed order (network and proxies, hosts file, startup entries, extensions,
// then volumes if asked), and the findings appear in that order. An empty endpoint list in `src`
// means the built-in one, not that probing is skipped.
DoctorReport runDoctorWith(const doctorSources& src) {
  DoctorReport r{.GeneratedAt = base::SystemClock().Now()};
  r.Network = probeNetworkWith(src.nameServers.empty() ? table().nameServers : src.nameServers,
                               src.platformHosts.empty() ? table().platformHosts : src.platformHosts, src.dial,
                               src.env);
  // The proxy findings are copied, so they appear both in the network part and in the full list.
  // The score reads just the full list and counts them once. Unreachable endpoints by themselves
  // give no finding and cost no points.
  r.Findings = r.Network.ProxyFindings;
  auto append = [&](std::vector<DoctorFinding> more) {
    r.Findings.insert(r.Findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  // A hosts file that cannot be read is passed over without a finding.
  if (auto hosts = base::fs::ReadFile(src.hostsFile)) append(AuditHostsFile(*hosts));
  // A list supplied by the caller replaces the scan even when it is empty, so a caller can rule
  // out reading the real system.
  const std::vector<StartupEntry> startup = src.startup ? *src.startup : ScanOSStartupEntries();
  r.StartupCount = int64_t(startup.size());
  append(AuditStartupEntries(startup));
  const std::vector<BrowserExtension> exts = src.extensions ? *src.extensions : ScanBrowserExtensions();
  r.ExtensionCount = int64_t(exts.size());
  append(AuditBrowserExtensions(exts));
  if (src.probeVolumes) {
    for (const VolumeInfo& v : ProbeVolumes()) {
      // A volume whose total is 0 or less is ignored, as its free space says nothing. Exactly 20
      // GiB free still passes.
      if (!v.IsSystem || v.TotalBytes <= 0 || v.FreeBytes >= kDiskLowBytes) continue;
      r.Findings.push_back(DoctorFinding{
          .ID = "sys-disk-low",
          .Category = "system",
          .Severity = "high",
          .Title = fmt::format("系统盘 {} 剩余空间紧张 ({:.1f} GiB)", v.Root, double(v.FreeBytes) / double(kGiB)),
          .Detail = "系统盘剩余空间低于 20 GiB 安全红线，可能导致系统卡顿或应用崩溃。",
          .Target = v.Root,
          .FixAction = "使用 `tembra autopilot clean` 清理缓存并将模型迁移至非系统大盘 SSD",
          .RequiresApproval = false});
    }
  }
  // Must stay after the last append, since findings added later would not lower the score.
  r.HealthScore = healthScore(r.Findings);
  return r;
}

DoctorReport RunFullDoctor(const std::string& /*dataDir*/) { return runDoctorWith(doctorSources{}); }

// Applies each rule in turn to one decision. Rules add to what earlier ones set and do not take it
// back, and each rule that applies adds a reason in the same order.
GovernorDecision EvaluateResourceGovernor(const GovernorSignals& s, const AutopilotConfig& settings) {
  const AutopilotConfig cfg = Effective(settings);
  GovernorDecision d;
  if (s.ForegroundGPUApp) {
    d.UnloadLocalModels = true;
    d.PauseGPUSharing = true;
    d.Reasons.push_back("foreground GPU app detected: yielding VRAM immediately");
  }
  const base::Duration limit = base::Duration::Minutes(cfg.IdleUnloadMinutes);
  // A limit of 0 or less turns idle unloading off. With a limit of 30 minutes, 29 minutes and 59
  // seconds is not enough and 30 minutes is. The minutes in the text are rounded down.
  if (limit > base::Duration() && s.LocalIdle >= limit) {
    d.UnloadLocalModels = true;
    d.Reasons.push_back(fmt::format("local models idle for {}m >= {}m: unloading from VRAM/RAM",
                                    s.LocalIdle.nanoseconds() / base::Duration::Minutes(1).nanoseconds(),
                                    cfg.IdleUnloadMinutes));
  }
  // A reading of 0 or less is ignored. At 12% free the context shrinks; at 6% the local models are
  // unloaded as well.
  if (s.FreeRAMPct > 0 && s.FreeRAMPct < 15) {
    d.ReduceKVCtx = true;
    if (s.FreeRAMPct < 8) d.UnloadLocalModels = true;
    d.Reasons.push_back(fmt::format("low free RAM ({:.1f}% < 15%): reducing KV cache footprint", s.FreeRAMPct));
  }
  // Here 0 is a real reading, unlike in the memory rule, and a negative charge is the one that is
  // ignored.
  if (s.OnBattery && s.BatteryPct >= 0 && s.BatteryPct < 30) {
    d.PauseGPUSharing = true;
    d.PauseDownloads = true;
    d.Reasons.push_back(fmt::format("on battery ({}% < 30%): pausing background downloads and GPU sharing", s.BatteryPct));
  }
  // Throttling makes no sense for downloads that the battery rule has already paused. The disk
  // rule runs later, so a decision can hold both the 5 MB/s limit and a pause.
  if (!d.PauseDownloads && s.InferenceActive) {
    d.DownloadLimitMBs = 5;
    d.Reasons.push_back("foreground inference active: throttling background downloads to 5 MB/s");
  }
  if (s.SystemFreeGiB > 0 && s.SystemFreeGiB < 10) {
    d.PauseDownloads = true;
    d.DiskEmergencyAlert = true;
    d.Reasons.push_back(fmt::format("system drive critically low ({:.1f} GiB < 10 GiB): halting downloads", s.SystemFreeGiB));
  }
  // Keeps the list of reasons from being empty, so a caller has a text to show even when no rule
  // applied.
  if (d.Reasons.empty()) d.Reasons.push_back("all host resources healthy");
  return d;
}

}  // namespace client
