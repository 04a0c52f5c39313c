/*
 * Builds the app list from two sources and installs apps into the second one. manifestOf expands a
 * table of rows into full manifests and builtinTApps wraps them; listInstalledTApps starts from
 * that result and lays the manifests found on disk over it, matched by id. installTAppLocal writes
 * the files that a later listing reads, so folder layout and manifest check must agree between the
 * two. No list is kept in memory, so a new install shows in the next listing.
 */
#include "client/spaces/tapps.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/settings/write_file.h"
#include "client/spaces/spaces.h"

namespace client {
namespace tapps {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The parts of a built-in manifest that differ between apps; what they share is set in manifestOf.
// Rows are filled by position, so a new member needs a value in the same place of the rows, and
// neighbouring members of one type can be swapped without a compile error. The pointers refer to
// string literals and need no owner.
struct row {
  const char* id;
  const char* category;
  const char* entry;
  const char* mode;
  const char* schedule;
  bool alwaysOn;
  const char* vm;
  const char* browser;
  double perRun, perDay;
  std::vector<std::string> approval;
  std::vector<std::string> files;
  const char *nameZh, *nameEn, *sumZh, *sumEn;
  std::vector<std::string> fixedLines;  // rows without lines from the manifest
};

// Set up during static initialization, so builtinTApps must not be called from another file's
// static initializer, where this list may not exist yet.
const std::vector<std::string> kSubmitPay = {"submit", "payment"};

// The two numbers are perRun, then perDay: 3, 15 means at most 3 credits a run and 15 a day. An
// empty last list asks builtinTApps to derive the permission lines from the manifest.
std::vector<row> rows() {
  const std::vector<std::string> none, userFiles = {"read:user_selected"};
  return {
      {"tembra-chat-voice", "core", "/chat/", "bot", "daily", false, "none", "readonly", 2, 10, kSubmitPay, none,
       "智答 · 对话与全双工语音", "Tembra Chat & Voice", "多模态对话、全屏声波打断语音与端云自动路由",
       "Multimodal chat, full-duplex voice mode, and hybrid routing", {}},
      {"tembra-memo", "memory", "/console/hive", "bot", "daily", true, "none", "readonly", 2, 10, kSubmitPay, none,
       "智忆 · 全天工作记忆", "Tembra Memo · All-Day Work Memory", "手表/手机后量子加密全天记录，自动提炼会议纪要与终身工作记忆",
       "All-day PQC-encrypted watch/phone capture into structured work memory", {}},
      {"tembra-pulse", "news", "/pulse/", "bot", "daily", true, "none", "readonly", 2, 10, kSubmitPay, none,
       "智讯 · AI 新闻头条", "TembraPulse AI News", "分布式反标题党聚类、白盒个人总编辑（15%破茧房）与AI语音晨报",
       "Anti-clickbait AI news feed with white-box editor and AI morning radio", {}},
      {"tembra-spaces", "productivity", "/#/spaces", "bot", "daily", false, "none", "readonly", 2, 10, kSubmitPay, none,
       "活的空间画布 · Spaces", "Living Spaces Canvas", "一句话生成活的个人微应用，常驻 Bot 自动刷新状态",
       "One-sentence live personal micro-apps synced with Always-On Bots", {}},
      {"cn-smart-shopper", "shopping", "ui/index.html", "bot", "daily", true, "python3", "readonly_with_approval", 2, 10,
       {"login", "submit", "payment"}, userFiles, "全平台智购助手", "CN Smart Shopper",
       "抖音商城/京东/拼多多/淘宝/天猫真实到手价对比与降价盯盘", "Cross-platform China e-commerce landed price comparison and watch", {}},
      {"daily-chief-of-staff", "productivity", "ui/index.html", "dag", "weekday", true, "python3", "readonly", 3, 15,
       {"submit"}, none, "每日幕僚长简报台", "Daily Chief of Staff", "常驻云端调研简报，自动刷新活的空间并推送到手机",
       "Always-on cloud research briefings that refresh a living space and push to your phone", {}},
      {"tembra-dev-hub", "developer", "/skill/", "bot", "daily", false, "none", "readonly", 2, 10, kSubmitPay, none,
       "智编中枢 · CLI 连接器", "Tembra Dev & CLI Hub",
       "一键接入 Claude/Codex/DeepSeek/MiniMax/Qwen/Kimi/Aider/Ollama 与 API Key 管理",
       "1-command coding CLI connectors and API key lifecycle management", {}},
      {"tembra-mesh-home", "iot", "/ecosystem/", "bot", "daily", true, "none", "readonly", 2, 10, kSubmitPay, none,
       "智联万象 · 设备协同与投屏", "Tembra Mesh & Home", "多设备算力借用、大屏投屏、零信任配对与 L3 物理安全闸门",
       "Multi-device compute borrowing, big-screen casting, zero-trust pairing and an L3 physical safety gate", {}},
      {"tembra-autopilot", "system", "/#/autopilot", "bot", "daily", true, "none", "readonly", 2, 10, kSubmitPay, none,
       "智能资源管家 · Autopilot", "Resource Autopilot", "多盘 SSD 自主选模避 C 盘、原子跨盘迁移、水位清理与显存秒让",
       "Autonomous model selection, multi-drive SSD placement, GC & VRAM governor", {}},
      {"tembra-store", "store", "/console/agents", "bot", "daily", false, "none", "readonly", 2, 10, kSubmitPay, none,
       "Tembra商店 · 智能体与应用", "Tembra Store", "76+ 即用智能体商店、原生 .tapp 与生态伙伴应用分发",
       "Agent store, native .tapp apps, and ecosystem partner showcase", {}},
      {"notebook-podcast-studio", "documents", "ui/index.html", "bot", "daily", false, "python3", "none", 3, 15, {"submit"},
       userFiles, "智研播客台 · 私有知识库与双人播客", "Notebook & Podcast Studio",
       "带引用出处的研究笔记，并用 Qwen3-TTS 1.7B 生成双人播客", "Cited research notebook and two-host Qwen3-TTS 1.7B podcast studio",
       {"仅读取用户选中文档", "允许调用 Qwen3-TTS 语音合成"}},
      {"quant-research-committee", "finance", "ui/index.html", "dag", "weekday", true, "python3", "readonly", 4, 20,
       {"submit"}, userFiles, "AI 投研委员会 · 多空辩论与估值模型", "Quant Research Committee",
       "多智能体角色完成基本面分析、多空辩论、风险压力测试与估值表",
       "Multi-agent fundamental, bull/bear debate, risk stress test & memo", {"工作日自动巡检推演", "仅限只读网页与用户选中财报"}},
      {"video-dubbing-studio", "video", "ui/index.html", "bot", "", false, "python3", "none", 3, 15, {"submit"}, userFiles,
       "全球视频译制与配音工厂", "Video Translation & Dubbing Studio",
       "术语锁定的断句与字幕对齐，并用 Qwen3-TTS 1.7B 生成配音试听", "Glossary-locked subtitle localization and Qwen3-TTS 1.7B dubbing",
       {"仅读取用户选中音视频与字幕", "允许调用 Qwen3-TTS 配音合成"}},
      {"appsec-proof-auditor", "security", "ui/index.html", "bot", "", false, "python3", "none", 4, 20,
       {"execute", "submit"}, userFiles, "实证式代码安全审计官", "Proof-Based AppSec Auditor",
       "无实证不报告：追踪污点链路，给出最小验证与修复补丁",
       "No-Exploit-No-Report AppSec code auditor with minimal proof & patch diffs",
       {"仅审计用户选中本地源码（禁用外网）", "高风险执行操作需人工审批"}},
  };
}

// Expands one row into a full manifest. The steps and network domains, which a row has no members
// for, are picked by id below.
agent::TAppManifest manifestOf(const row& r) {
  agent::TAppManifest m;
  m.Schema = std::string(agent::kTAppSchema);
  m.ID = r.id;
  m.Version = "1.0.0";
  m.Publisher = "tembra-official";
  m.Name = {r.nameZh, r.nameEn};
  m.Summary = {r.sumZh, r.sumEn};
  m.Category = r.category;
  m.Face.Entry = r.entry;
  m.Face.Sandbox = "allow-scripts";
  m.Face.AllowUserRemix = true;
  m.Brain.Mode = r.mode;
  m.Brain.ModelTier = "frontier";
  m.Brain.AlwaysOn = r.alwaysOn;
  m.Brain.Schedule = r.schedule;
  // The two rows whose mode is "dag" get their steps here; another such row needs its own line, or
  // no steps are set for it.
  if (m.ID == "daily-chief-of-staff") m.Brain.DAGSteps = {"scout", "analyst", "briefer"};
  if (m.ID == "quant-research-committee") m.Brain.DAGSteps = {"fundamentals", "bull_bear_debate", "risk_review", "memo"};
  m.Body.VMRuntime = r.vm;
  m.Body.BrowserPolicy = r.browser;
  m.Permissions.LocalFiles = r.files;
  if (m.ID == "cn-smart-shopper") {
    m.Permissions.NetworkDomains = {"api.jd.com", "eco.taobao.com", "gw-api.pinduoduo.com", "openapi-fxg.jinritemai.com"};
  }
  m.Permissions.RequireApprovalOps = r.approval;
  m.Permissions.MaxCreditsPerRun = r.perRun;
  m.Permissions.MaxCreditsPerDay = r.perDay;
  m.Commerce.Pricing = "free";
  m.Commerce.CreatorBPS = 8000;
  m.Commerce.AutoRefundOnError = true;
  return m;
}

// 2026-12-04 00:00:00 UTC.
const base::Time kBuiltinTime = base::Time::Unix(1796342400);

// Gives an app folder's modification time, which moves when an entry directly inside is added,
// renamed or removed, not when something deeper changes. If stat fails the current time stands in,
// so a listing goes on.
base::Time modTime(const fs::path& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return base::SystemClock().Now();
  return base::Time::Unix(st.st_mtim.tv_sec) + base::Duration::Nanoseconds(st.st_mtim.tv_nsec);
}



}  // namespace
}  // namespace tapps

using namespace tapps;

nlohmann::ordered_json InstalledTApp::ToJSON() const {
  return ordered_json{{"manifest", Manifest.ToJSON()},
                      {"permission_summary", PermissionSummary},
                      {"builtin", Builtin},
                      {"installed_at", InstalledAt.RFC3339()}};
}

std::vector<InstalledTApp> builtinTApps() {
  std::vector<InstalledTApp> out;
  for (const row& r : rows()) {
    InstalledTApp a;
    a.Manifest = manifestOf(r);
    // Rows with their own lines keep them word for word, so those lines must be edited by hand
    // when the row's permissions change.
    a.PermissionSummary = r.fixedLines.empty() ? agent::SummarizePermissions(a.Manifest) : r.fixedLines;
    a.Builtin = true;
    // A fixed time keeps built-in entries the same from one call to the next.
    a.InstalledAt = kBuiltinTime;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<InstalledTApp> listInstalledTApps(const std::string& data) {
  // Keyed by id, so a later assignment replaces an earlier one: built-in rows go in first, then
  // the folders in sorted order.
  std::map<std::string, InstalledTApp> byID;
  for (auto& a : builtinTApps()) byID[a.Manifest.ID] = std::move(a);
  std::vector<fs::path> folders;
  std::error_code ec;
  // The error_code forms do not throw. With no "apps" folder the body is not entered and the
  // built-in apps are still returned; an error midway ends the walk with what was found so far.
  for (fs::directory_iterator it(data + "/apps", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, so an entry that cannot be examined is skipped without ending the walk
    // through ec.
    std::error_code dirEc;
    if (it->is_directory(dirEc)) folders.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the same folder win on each run when two carry
  // one id. Of folders a1 and a2, a2 wins.
  std::sort(folders.begin(), folders.end());
  for (const auto& dir : folders) {
    auto text = base::fs::ReadFile((dir / "tapp.json").string());
    if (!text) continue;
    agent::TAppManifest m;
    // A folder with a broken or refused manifest is left out, and a built-in app of the same id
    // then stays in the list.
    if (!base::json::Decode(*text, m) || !agent::ValidateTAppManifest(m)) continue;
    InstalledTApp a;
    // The summary has to be made before m is moved from on the next line.
    a.PermissionSummary = agent::SummarizePermissions(m);
    a.Manifest = std::move(m);
    a.InstalledAt = modTime(dir);
    // The id in the manifest counts here, not the folder's name.
    byID[a.Manifest.ID] = std::move(a);
  }
  std::vector<InstalledTApp> out;
  for (auto& [id, a] : byID) out.push_back(std::move(a));
  // Builtin is compared before the id, so an installed "zeta" comes ahead of the built-in
  // "appsec-proof-auditor".
  std::stable_sort(out.begin(), out.end(), [](const InstalledTApp& a, const InstalledTApp& b) {
    if (a.Builtin != b.Builtin) return !a.Builtin;
    return a.Manifest.ID < b.Manifest.ID;
  });
  return out;
}

base::Result<InstalledTApp> installTAppLocal(const std::string& data, std::string_view html,
                                             const agent::TAppManifest& manifest) {
  // The checks all run before the first write, so a refused app leaves nothing on disk.
  if (auto ok = agent::ValidateTAppManifest(manifest); !ok) return ok.error();
  if (html.size() > kTAppPageLimit) return base::Error("应用页面超过了 512 KB 的上限");
  // The manifest check keeps the id to the id rule, so it names one folder under "apps".
  if (auto ok = checkSpaceID(manifest.ID); !ok) return ok.error();
  const std::string dir = data + "/apps/" + manifest.ID;
  // Making "ui" also makes the app's own folder above it, which the manifest write below needs.
  if (auto ok = base::fs::MkdirAll(dir + "/ui", 0700); !ok) return ok.error();
  if (auto ok = writeFileAtomic(dir + "/tapp.json", base::json::Indented(manifest.ToJSON(), "  ") + "\n", 0600); !ok) {
    return ok.error();
  }
  // Trimming serves the test alone: a page with content is written with its white space as given.
  std::string page = base::TrimSpace(html).empty() ? defaultSpaceHTML("default", manifest.Name.Zh) : std::string(html);
  if (auto ok = writeFileAtomic(dir + "/ui/index.html", page, 0600); !ok) return ok.error();
  InstalledTApp a;
  a.Manifest = manifest;
  a.PermissionSummary = agent::SummarizePermissions(manifest);
  // This is the clock's time, while a later listing reports the folder's modification time, so the
  // two may differ a little.
  a.InstalledAt = base::SystemClock().Now();
  return a;
}

}  // namespace client
