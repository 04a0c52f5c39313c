// The plain-text diagnostics report the pages offer to copy when something goes wrong:
// version, gateway, account, consent, sharing, GPUs, two settings and the ends of the two
// logs, with everything private taken out.
#include <fmt/format.h>

#include <ctime>

#include "base/http/url.h"
#include "client/pages/routes.h"
#include "client/system/redact.h"

namespace client {
namespace {

// Collects the report from the settings, the sharing status, the GPUs and the ends of two logs,
// and serves it as plain text. Everything is appended to one string, and redact runs once over the
// whole at the end, so a new piece has to be added before that return. Without a sharing part the
// report shows a default status and no GPUs.
constexpr int64_t kLogBytes = 65536;
// The log titles in diagnosticsReport spell out this number, so change them together.
constexpr int kLogLines = 40;

std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own tm, so requests running at once do not share a buffer as they would
  // with localtime.
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf);
  // RFC 3339 writes the zone as +hh:mm, and UTC as Z.
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  // Two characters from the end is between hours and minutes: "+0800" becomes "+08:00".
  s.insert(s.size() - 2, ":");
  return s;
}

std::string hostOf(const std::string& address) {
  auto u = base::http::ParseURL(address);
  // An address that does not parse, or has no host, is shown whole.
  return u && !u->host.empty() ? u->host : address;
}

}  // namespace

std::string diagnosticsReport(Server& s) {
  const Config cfg = s.store.Get();
  // The key is only tested for being empty; its value is not put in the report.
  const bool signedIn = !s.store.Key().empty();
  std::string out = fmt::format("Tembra 诊断信息\n生成时间：{}\n\n", localNow());
  out += fmt::format("版本：{}\n系统：{}/{}\n", s.Version, "linux", "amd64");
  out += fmt::format("平台：{}\n账户：{}\n", hostOf(cfg.Gateway), signedIn ? cfg.Account : "未登录");
  out += fmt::format("同意书：版本 {}，{}\n", kConsentVersion, consentCurrent(cfg) ? "已同意当前版本" : "没有同意当前版本");
  const ShareStatus st = s.contrib ? s.contrib->Status() : ShareStatus{};
  out += fmt::format("共享状态：{}", st.State);
  if (!st.Engine.empty()) out += fmt::format("，引擎 {}", st.Engine);
  if (st.Restarts > 0) out += fmt::format("，重启 {} 次", st.Restarts);
  if (!st.Detail.empty()) out += fmt::format("\n说明：{}", st.Detail);
  out += "\n";
  if (s.contrib) {
    for (const GPU& g : s.contrib->GPUs()) {
      out += fmt::format("GPU：{}（{}", g.Name, g.Vendor);
      if (g.VRAMGiB > 0) out += fmt::format("，{:.0f} GB", g.VRAMGiB);
      out += "）\n";
    }
  }
  out += fmt::format("开机自启：{}\u3000自动更新：{}\n", s.Auto.Enabled(), autoUpdate(cfg));
  // Both logs are read from the sharing part's folder when there is one, otherwise from the
  // store's.
  const std::string dir = s.contrib ? s.contrib->Dir() : s.store.Dir();
  for (auto [title, file] : {std::pair{"客户端日志（最后 40 行）", "client.log"}, std::pair{"节点日志（最后 40 行）", "node.log"}}) {
    out += fmt::format("\n--- {} ---\n", title);
    std::string tail = fileTail(dir + "/" + file, kLogBytes, kLogLines);
    out += tail.empty() ? "（没有）" : tail;
    out += "\n";
  }
  return redact(out, ownFolders());
}

void registerDiagnostics(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/diagnostics", [&s](base::http::ResponseWriter& w, base::http::Request&) {
    std::string report = diagnosticsReport(s);
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(report);
  });
}

}  // namespace client
