// The doctor's audits on fixed inputs, its folder scans on fixture folders, the proxy and
// network probes against loopback listeners, and the governor's rules.
#include "client/autopilot/doctor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

// Keeps just the IDs, in order, so that one comparison checks which findings came back, in what
// order and how many times each.
std::vector<std::string> ids(const std::vector<DoctorFinding>& v) {
  std::vector<std::string> out;
  for (const DoctorFinding& f : v) out.push_back(f.ID);
  return out;
}

// Writes a fixture file, making its folders.
bool fixture(const std::string& path, std::string_view text) {
  // The path needs a slash, since the part before the last one is the folder to make. A failed
  // folder stops the write, and callers see one false for either step.
  return base::fs::MkdirAll(path.substr(0, path.find_last_of('/'))) && base::fs::WriteAtomic(path, text, 0644);
}

// A listening socket on 127.0.0.1; connections wait in its backlog.
struct listener {
  int fd = -1;
  int port = 0;
  listener() {
    // The port in the zeroed address stays 0, so the kernel picks a free one at bind and
    // getsockname reads it back. Tests therefore never compete for a fixed port.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing here calls accept: the kernel completes the handshake for a listening socket by
    // itself, which is all a dialer needs to report success.
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // Resetting the descriptor makes a second close do nothing. Without it the destructor, running
    // after an explicit close, could close a number the process had since reused.
    fd = -1;
  }
};

TEST(Doctor, HostsFile) {
  const std::string hosts =
      "# a comment\n"
      "\n"
      "127.0.0.1 localhost www.google.com  # loopback: not a redirect\n"
      "10.1.2.3 www.github.com mygithub.com\n"
      "10.1.2.3 github.com\n"
      "lonely-field\n"
      "0.0.0.0 defender.kaspersky.com\n"
      "10.9.9.9 kaspersky.com   # not loopback: not a block\n";
  const std::vector<DoctorFinding> f = AuditHostsFile(hosts);
  EXPECT_EQ(ids(f), (std::vector<std::string>{"hosts-hijack-4", "hosts-hijack-5", "hosts-sec-block-7",
                                              "hosts-sec-block-7"}));
  EXPECT_EQ(f[0].Severity, "high");
  EXPECT_EQ(f[0].Title, "疑似 Hosts 广告/钓鱼劫持: www.github.com");
  EXPECT_EQ(f[0].Detail, "第 4 行将常用站点 www.github.com 强行指向非回环 IP 10.1.2.3。");
  EXPECT_EQ(f[0].Target, "www.github.com");
  EXPECT_EQ(f[2].Severity, "critical");
  EXPECT_EQ(f[2].Detail, "第 7 行将安全或更新域名 defender.kaspersky.com 重定向至 0.0.0.0，属于典型病毒/木马自保手法。");
  EXPECT_EQ(healthScore({f[2], f[3]}), 50);
}

TEST(Doctor, StartupEntries) {
  const std::vector<StartupEntry> entries = {
      {"ps", "/usr/bin/powershell -NoProfile -W Hidden -c x", "system-autostart", true},
      {"tmp", "/tmp/x", "user-autostart", false},
      {"libtmp", "/usr/lib/x/tmp/y", "user-autostart", true},
      {"dl", "/home/me/Downloads/run.sh", "user-autostart", false},
      {"fine", "/home/me/bin/tool", "user-autostart", false},
  };
  const std::vector<DoctorFinding> f = AuditStartupEntries(entries);
  // The number is the entry's place in the list, from 1, so "dl" keeps 4 although "libtmp" before
  // it gives nothing. The PowerShell entry is reported in spite of Signed being true. "fine" shows
  // that being unsigned is not enough without a suspect folder, and "dl" that Downloads counts as
  // one.
  EXPECT_EQ(ids(f), (std::vector<std::string>{"startup-ps-hidden-1", "startup-temp-unsigned-2",
                                              "startup-temp-unsigned-4"}));
  EXPECT_EQ(f[0].Severity, "critical");
  EXPECT_EQ(f[1].Title, "无签名临时目录开机自启项: tmp");
  EXPECT_TRUE(f[1].Target.empty());

  base::fs::TempDir t;
  // The first Exec belongs to an action group and must be ignored; the command has to come from
  // the [Desktop Entry] group, even when that comes second.
  ASSERT_TRUE(fixture(t.Path("user/b.desktop"), "[Desktop Action x]\nExec=/nope\n[Desktop Entry]\nName=B\nExec=/tmp/b --go\n"));
  // With no Name key the entry is named after its file, "a". It is written after b.desktop yet
  // expected first, so the result must not depend on the order of creation.
  ASSERT_TRUE(fixture(t.Path("user/a.desktop"), "[Desktop Entry]\nExec=/opt/a/run\n"));
  // Lacks the .desktop suffix, so it must not add a fourth entry.
  ASSERT_TRUE(fixture(t.Path("user/readme.txt"), "Exec=/tmp/z\n"));
  ASSERT_TRUE(fixture(t.Path("sys/c.desktop"), "[Desktop Entry]\nExec=/usr/bin/c\n"));
  const std::vector<StartupEntry> scanned = scanAutostartDirs(t.Path("user"), t.Path("sys"));
  ASSERT_EQ(scanned.size(), 3u);
  EXPECT_EQ(scanned[0].Name, "a");
  // The guess goes by the command's folder: /opt/a/run counts as signed and /tmp/b does not.
  EXPECT_TRUE(scanned[0].Signed);
  EXPECT_EQ(scanned[1].Command, "/tmp/b --go");
  EXPECT_FALSE(scanned[1].Signed);
  EXPECT_EQ(scanned[2].Source, "system-autostart");
}

TEST(Doctor, BrowserExtensions) {
  base::fs::TempDir t;
  const std::string chrome = t.Path("google-chrome/Default/Extensions");
  // ASSERT_TRUE returns from this lambda only. A failed write marks the test as failed, but the
  // lines after the call still run.
  auto manifest = [&](const std::string& id, const std::string& version, const nlohmann::json& m) {
    ASSERT_TRUE(fixture(chrome + "/" + id + "/" + version + "/manifest.json", m.dump()));
  };
  // Two versions of one extension: compared as text "9.0" would come after "10.0", so the newer
  // one is found only if versions are compared as numbers.
  manifest("aaa", "9.0", {{"name", "old"}});
  manifest("aaa", "10.0", {{"name", "__MSG_appName__"}, {"permissions", {"<all_urls>", "webRequest"}}});
  // bbb and ccc both replace the search provider. Only bbb carries the web store's update address,
  // and that alone keeps it from being marked as a hijacker.
  manifest("bbb", "1.0", {{"name", "Store search"}, {"update_url", "https://clients2.google.com/service/update2/crx"},
                          {"chrome_settings_overrides", {{"search_provider", {{"name", "x"}}}}}});
  manifest("ccc", "1.0", {{"name", "Side search"}, {"chrome_settings_overrides", {{"search_provider", {{"name", "y"}}}}}});
  // A manifest that does not parse drops its extension without ending the scan, hence four results
  // from five folders.
  ASSERT_TRUE(fixture(chrome + "/ddd/1.0/manifest.json", "{broken"));
  // The wide host pattern sits under host_permissions here, not under permissions as in aaa.
  ASSERT_TRUE(fixture(t.Path("BraveSoftware/Brave-Browser/Default/Extensions/eee/2/manifest.json"),
                                    R"({"name":"Cookie tool","permissions":["cookies"],"host_permissions":["*://*/*"]})"));

  const std::vector<BrowserExtension> exts = scanExtensionsIn(t.path());
  ASSERT_EQ(exts.size(), 4u);
  EXPECT_EQ(exts[0].Name, "aaa");  // the translated name of 10.0, not 9.0's "old"
  EXPECT_EQ(exts[0].Permissions, (std::vector<std::string>{"<all_urls>", "webRequest"}));
  EXPECT_TRUE(exts[1].FromWebStore);
  EXPECT_FALSE(exts[1].HijacksSearch);
  EXPECT_TRUE(exts[2].HijacksSearch);
  EXPECT_EQ(exts[3].Browser, "Brave");

  const std::vector<DoctorFinding> f = AuditBrowserExtensions(exts);
  // bbb gives no finding. The others give one each, in scan order, with Chrome before Brave.
  EXPECT_EQ(ids(f), (std::vector<std::string>{"ext-sideload-highperm-aaa", "ext-hijack-ccc", "ext-sideload-highperm-eee"}));
  EXPECT_EQ(f[1].Title, "疑似恶意广告/主页劫持插件 (Chrome): Side search");
  // An empty configuration folder yields an empty list.
  EXPECT_TRUE(scanExtensionsIn("").empty());
}

TEST(Doctor, ProxyVariables) {
  listener live;
  const standin::ClosedPort refusing;
  const int dead = refusing.port();
  // The cases are a live proxy, the same one padded with spaces, one with a login but no port, one
  // on another host, and a refused one without a scheme.
  std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(live.port)},
      {"http_proxy", " http://127.0.0.1:" + std::to_string(live.port) + " "},
      {"HTTPS_PROXY", "http://user:pw@127.0.0.1"},
      {"ALL_PROXY", "socks5://proxy.example:1080"},
      {"https_proxy", "127.0.0.1:" + std::to_string(dead)},
  };
  auto lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  std::mutex mu;
  std::vector<std::string> dialled;
  // Records each address asked for, under a lock so that overlapping dials cannot damage the list.
  // Port 80 is answered without connecting, because the outcome would otherwise depend on what
  // runs on the test computer.
  auto dial = [&](const std::string& address, base::Duration timeout) {
    std::lock_guard lock(mu);
    dialled.push_back(address);
    return address.ends_with(":80") ? true : dialTCP(address, timeout);
  };
  // The zero duration selects the default time-out.
  const std::vector<DoctorFinding> f = AuditProxyEnv(lookup, base::Duration(), dial);
  // Five variables lead to three dials: the padded copy shares the live address and is not dialled
  // again, and proxy.example is not local, so it is left alone. The login is stripped, and the
  // missing port becomes 80.
  EXPECT_EQ(dialled, (std::vector<std::string>{"127.0.0.1:" + std::to_string(live.port), "127.0.0.1:80",
                                               "127.0.0.1:" + std::to_string(dead)}));
  ASSERT_EQ(ids(f), (std::vector<std::string>{"proxy-dead-https_proxy"}));
  EXPECT_EQ(f[0].Target, "https_proxy=127.0.0.1:" + std::to_string(dead));
  EXPECT_EQ(f[0].Title, "检测到失效的本地代理环境变量 https_proxy=127.0.0.1:" + std::to_string(dead));
}

TEST(Doctor, NetworkProbe) {
  listener a, b;
  const standin::ClosedPort refusing;
  const int dead = refusing.port();
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  // The refused server comes first on purpose: results must keep the given order, and the best one
  // must be chosen among those that answered.
  NetworkHealthReport r = probeNetworkWith({{"Down", at(dead)}, {"One", at(a.port)}, {"Two", at(b.port)}},
                                           {{"Gone", at(dead)}}, dialTCP, none);
  ASSERT_EQ(r.DNSProbes.size(), 3u);
  EXPECT_FALSE(r.DNSProbes[0].Reachable);
  EXPECT_EQ(r.DNSProbes[0].LatencyMS, -1);
  EXPECT_TRUE(r.DNSProbes[1].Reachable);
  // A loopback connection can take less than a millisecond, so 0 is a valid measurement; -1 is
  // what marks a failure.
  EXPECT_GE(r.DNSProbes[1].LatencyMS, 0);
  // Either listener may be faster, so the expected winner is worked out from the measured times.
  // The strict comparison gives a tie to the earlier one: at 0 ms each, "One" wins.
  const EndpointLatency& best =
      r.DNSProbes[2].LatencyMS < r.DNSProbes[1].LatencyMS ? r.DNSProbes[2] : r.DNSProbes[1];
  EXPECT_EQ(r.BestDNS, best.Name + " (" + best.Address + ", " + std::to_string(best.LatencyMS) + "ms)");
  EXPECT_TRUE(r.BestMirror.empty());
  const nlohmann::ordered_json j = r.ToJSON();
  // With no reachable mirror and no proxy finding, the keys are left out instead of being written
  // empty.
  EXPECT_FALSE(j.contains("best_mirror"));
  EXPECT_FALSE(j.contains("proxy_findings"));
}

TEST(Doctor, Score) {
  auto of = [](std::vector<const char*> sev) {
    std::vector<DoctorFinding> f;
    for (const char* s : sev) f.push_back(DoctorFinding{.Severity = s});
    return healthScore(f);
  };
  // 100 - 25 - 15 - 15 - 5 = 40. Eight criticals would come to -100 and are held at 0, and "info"
  // costs nothing.
  EXPECT_EQ(of({"critical", "high", "high", "warn"}), 40);
  EXPECT_EQ(of(std::vector<const char*>(8, "critical")), 0);
  EXPECT_EQ(of({"info"}), 100);
}

TEST(Doctor, FullReportFromGivenSources) {
  base::fs::TempDir t;
  ASSERT_TRUE(fixture(t.Path("hosts"), "10.1.2.3 baidu.com\n"));
  listener dns;
  const standin::ClosedPort nowhere;
  // Every source is given, so the computer's own state cannot change the result. The empty
  // extension list matters: left unset, the real browser profiles would be scanned.
  doctorSources src{.hostsFile = t.Path("hosts"),
                    .nameServers = {{"Local", "127.0.0.1:" + std::to_string(dns.port)}},
                    .platformHosts = {{"Nowhere", nowhere.addr()}},
                    .dial = dialTCP,
                    .env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                    .startup = std::vector<StartupEntry>{{"x", "powershell -enc AAA", "user-autostart", false}},
                    .extensions = std::vector<BrowserExtension>{},
                    .probeVolumes = false};
  DoctorReport r = runDoctorWith(src);
  // Hosts findings come before start-up ones. The unreachable platform host adds no finding, so
  // the score is 100 - 15 - 25 = 60.
  EXPECT_EQ(ids(r.Findings), (std::vector<std::string>{"hosts-hijack-1", "startup-ps-hidden-1"}));
  EXPECT_EQ(r.HealthScore, 60);
  EXPECT_EQ(r.StartupCount, 1);
  const nlohmann::ordered_json j = r.ToJSON();
  EXPECT_TRUE(j["network"]["best_dns"].get<std::string>().starts_with("Local (127.0.0.1:"));
  EXPECT_TRUE(j["generated_at"].get<std::string>().ends_with("Z"));

  src.hostsFile = t.Path("missing");
  src.startup = std::vector<StartupEntry>{};
  // A missing hosts file is not a finding, and an empty list of findings is written as null, not
  // as an empty array.
  EXPECT_TRUE(runDoctorWith(src).ToJSON()["findings"].is_null());
}

TEST(Governor, Rules) {
  struct row {
    GovernorSignals s;
    std::vector<std::string> reasons;
    bool unload, reduce, pauseDl, pauseShare, alert;
    int64_t limit;
  };
  // The first row shows that unmeasured signals trigger nothing. At 7% free RAM the models are
  // unloaded as well, at 12% only the context shrinks. An idle time of 11 min 59 s is printed as
  // 11m, cut and not rounded. Pausing on battery replaces the throttle, so the limit stays 0
  // despite active inference. In the last row the throttle and the disk alert both apply, so the
  // limit of 5 stands beside the pause.
  const std::vector<row> rows = {
      {GovernorSignals{}, {"all host resources healthy"}, false, false, false, false, false, 0},
      {GovernorSignals{.FreeRAMPct = 7}, {"low free RAM (7.0% < 15%): reducing KV cache footprint"}, true, true, false, false, false, 0},
      {GovernorSignals{.FreeRAMPct = 12}, {"low free RAM (12.0% < 15%): reducing KV cache footprint"}, false, true, false, false, false, 0},
      {GovernorSignals{.ForegroundGPUApp = true, .LocalIdle = base::Duration::Seconds(11 * 60 + 59)},
       {"foreground GPU app detected: yielding VRAM immediately", "local models idle for 11m >= 10m: unloading from VRAM/RAM"},
       true, false, false, true, false, 0},
      {GovernorSignals{.OnBattery = true, .BatteryPct = 29, .InferenceActive = true},
       {"on battery (29% < 30%): pausing background downloads and GPU sharing"}, false, false, true, true, false, 0},
      {GovernorSignals{.OnBattery = true, .BatteryPct = -1, .InferenceActive = true, .SystemFreeGiB = 9.5},
       {"foreground inference active: throttling background downloads to 5 MB/s",
        "system drive critically low (9.5 GiB < 10 GiB): halting downloads"},
       false, false, true, false, true, 5},
  };
  for (const row& r : rows) {
    // The thresholds in the expected texts are those a default configuration gives; changing a
    // default means changing these rows.
    const GovernorDecision d = EvaluateResourceGovernor(r.s, AutopilotConfig{});
    // Reasons are compared whole, so their order counts. Each row needs at least one, as the first
    // labels the checks below.
    EXPECT_EQ(d.Reasons, r.reasons);
    EXPECT_EQ(d.UnloadLocalModels, r.unload) << r.reasons[0];
    EXPECT_EQ(d.ReduceKVCtx, r.reduce) << r.reasons[0];
    EXPECT_EQ(d.PauseDownloads, r.pauseDl) << r.reasons[0];
    EXPECT_EQ(d.PauseGPUSharing, r.pauseShare) << r.reasons[0];
    EXPECT_EQ(d.DiskEmergencyAlert, r.alert) << r.reasons[0];
    EXPECT_EQ(d.DownloadLimitMBs, r.limit) << r.reasons[0];
  }
}

}  // namespace
}  // namespace client
