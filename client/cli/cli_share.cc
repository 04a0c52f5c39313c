/*
 * Carries out the words after `login` and `share` and turns each outcome into text and an exit
 * code. A share command that changes something first looks for a client running on the same data
 * folder: if there is one, the change is sent to it over its local routes and the settings are not
 * written here; if there is none, the store is updated directly. Signing in goes the other way
 * round: the platform is asked about the key first, and only an accepted key reaches the store.
 * Problems are written to `err`, with code 2 for a command line that has to change and 1 for a
 * step that failed.
 */
#include "client/cli/cli_share.h"

#include <istream>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/flag.h"
#include "base/strings.h"
#include "client/clibase/cli_flags.h"
#include "client/platform/endpoints.h"
#include "client/platform/onions.h"
#include "client/platform/platform.h"
#include "client/platform/tor.h"
#include "client/settings/brand.h"
#include "client/sharing/split_rule.h"

namespace client {
namespace {

constexpr std::string_view kConsentLead = "把闲置的 GPU 接入共享网络。共享时会发生什么：";
constexpr std::string_view kConsentText[] = {
    "你的电脑会下载一个 GPU 引擎（约 0.3–0.7 GB）和测速用的小模型（约 1.1 GB），之后按平台分配下载模型文件（每个约 2–3 "
    "GB 或更大），保存在本机，占用不超过磁盘上限。",
    "其他用户的请求会在你的电脑上由模型处理，你的 GPU 和电力会被用掉。志愿者节点只会收到“公开”级别的请求，平台不会把机密数据"
    "交给它；请求里不带用户的账户名和密钥。",
    "你能看到自己节点的运行情况和收益，但看不到别人请求的内容与身份。",
    "你的电脑只主动连出去，不开放任何入站端口，也不会读取你的文件。",
    "赚到的积分先有几天确认期（期间平台会抽查结果），之后可用于这些应用；超出自用的部分可以申请兑付，需要实名和审核。",
};
// Printed after kConsentText and only with --cpu. Its last point speaks of the disk limit "above",
// so it has to follow that list.
constexpr std::string_view kCPUText[] = {
    "这台电脑没有可用的显卡，所以借出的是处理器：平台会给它小模型（向量嵌入、小语言模型等），只用大约一半的线程，另一半留给你"
    "。",
    "默认只在处理器空闲时共享（占用低于 30% 且持续你设定的分钟数）；开始之后不会因为你开程序而停下，但它最多只用一半的线程。",
    "同样会占用磁盘（模型文件，受上面的磁盘上限约束）、网络流量和一些电力。",
};

// Carries no line break of its own, because cliLogin continues the same line with a hint for
// people without an account.
constexpr std::string_view kLoginUsage = "用法：echo 你的API密钥 | tembra login";

std::string_view onOff(bool on) { return on ? "开" : "关"; }

// Prints each part as soon as it is known, so an early return keeps the lines already written.
// Having no key is an answer here and not a failure, hence code 0.
int shareStatus(Store& store, std::ostream& out, const cliReach& reach) {
  if (store.Key().empty()) {
    out << "没有登录。先 echo 你的API密钥 | tembra login\n";
    return 0;
  }
  const Config cfg = store.Get();
  out << fmt::format("账户：{}\n", cfg.Account);
  if (!cfg.Consent) {
    out << "共享：没有问过（tembra share on --yes 同意并开始）\n";
  } else if (cfg.Consent->Version == kConsentVersion) {
    const Consent& c = *cfg.Consent;
    const std::string rule = c.IdleOnly ? fmt::format("显卡空闲 {} 分钟后才共享", c.IdleMinutes) : "随时共享";
    // Zero stands for no limit per card, which is put in words. Sizes are rounded to whole GB for
    // display only: a disk limit of 20.4 shows as 20.
    const std::string memory = c.ShareVRAMGiB <= 0 ? "全部空闲显存" : fmt::format("{:.0f} GB 每张卡", c.ShareVRAMGiB);
    out << fmt::format("共享：{}；{}；最多借出显存 {}；磁盘上限 {:.0f} GB；联网搜索 {}；没有显卡时共享处理器 {}\n",
                       onOff(c.Share), rule, memory, c.MaxDiskGiB, onOff(c.ShareSearch), onOff(c.ShareCPU));
  } else {
    out << "共享：同意书有了新版本，要重新同意（tembra share on --yes）\n";
  }
  const MachineProfile machine = CollectMachine(reach.tools);
  if (int n = perGPUNodes(machine.GPUs, cfg.GPUSplit); n >= 2) {
    out << fmt::format("显卡：{} 张 NVIDIA，共享时每张卡一个代理\n", n);
  } else {
    out << fmt::format("显卡：{} 张\n", machine.GPUs.size());
  }
  if (auto running = runningClientOf(store.Dir())) {
    nlohmann::json state;
    // When the call fails the report ends after the GPU line, still with code 0, and `state` is
    // not looked at.
    if (!callClient(*running, "GET", "/api/state", nullptr, &state)) return 0;
    std::string st, detail;
    // value() throws on anything but an object, so both levels are checked first. An answer
    // without a `share` object prints empty words.
    if (state.is_object() && state.contains("share") && state["share"].is_object()) {
      st = state["share"].value("state", "");
      detail = state["share"].value("detail", "");
    }
    out << fmt::format("客户端：运行中（{}），节点状态 {} {}\n", running->base, st, detail);
  } else {
    out << "客户端：没有在运行（tembra -no-browser 启动，或 tembra service install 开机自启）\n";
  }
  return 0;
}

// The order matters: flags, key, consent text, --yes, number ranges, and only then a change. The
// text comes before the --yes check, so it is on the screen in both the asking run and the
// agreeing run.
int shareOn(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const cliReach& reach) {
  base::flag::FlagSet fs("share on", base::flag::ErrorPolicy::kContinueOnError);
  bool& yes = fs.Bool("yes", false, "读过上面的内容并同意");
  bool& always = fs.Bool("always", false,
                         "不管显卡在做什么都共享（给没有人用的机器）；默认只在显卡没被你自己的程序占用时共享");
  int& idleMinutes = fs.Int("idle-minutes", 5, "默认规则下，显卡要空闲这么多`分钟`才开始共享");
  double& vram = fs.Float64("vram-gib", 0, "每张卡最多借出这么多显存（`GB`，0 = 全部空闲显存）");
  double& disk = fs.Float64("disk-gib", 20, "模型文件在这块磁盘上最多占多少（`GB`，0 = 不限）");
  bool& search = fs.Bool("search", false, "也用这台电脑的网络地址帮网络做网页搜索");
  bool& cpu = fs.Bool("cpu", false, "没有能用的显卡时，改为借出处理器（跑小模型、向量嵌入）");
  int& threads = fs.Int("cpu-threads", 0, "和 --cpu 一起用：最多用这么多`线程`（0 = 一半）");
  // A value here means the command is already over, through help or a bad flag, and is its exit
  // code. The references above hold the parsed values only after this call.
  if (auto code = parseWordFlags(fs, args, kShareUsage, out, err)) return *code;

  if (store.Key().empty()) {
    err << "还没有登录。先 echo 你的API密钥 | tembra login\n";
    return 1;
  }
  out << kConsentLead << "\n";
  for (std::string_view s : kConsentText) out << "  · " << s << "\n";
  if (cpu) {
    for (std::string_view s : kCPUText) out << "  · " << s << "\n";
  }
  if (!yes) {
    out << "\n你读过上面的内容并同意，就加上 --yes 再运行一次。不加 --yes 什么也不会改变。\n";
    return 2;
  }
  // Version and At are not set here. A running client gets the record without them; they are
  // filled in below only when this process writes the settings itself.
  Consent c{.Share = true,
            .ShareVRAMGiB = vram,
            .IdleOnly = !always,
            .IdleMinutes = idleMinutes,
            .MaxDiskGiB = disk,
            .ShareSearch = search,
            .ShareCPU = cpu,
            .CPUThreads = threads};
  // The comparisons are written so that a NaN fails them.
  if (!(threads >= 0 && threads <= 1024) || !(vram >= 0 && vram <= 1024) || !(disk >= 0) ||
      !(idleMinutes >= 0 && idleMinutes <= 1440)) {
    // The bounds themselves are allowed: 1024 threads pass and 1025 do not, 1440 minutes pass and
    // 1441 do not. The disk limit has no upper bound here, though a running client may still
    // refuse the number.
    err << "有数字超出范围\n";
    return 2;
  }
  if (auto running = runningClientOf(store.Dir())) {
    // A refusal ends the command. It does not fall back to writing the settings, which the running
    // client would know nothing about.
    if (auto r = callClient(*running, "POST", "/api/consent", ToJSON(c), nullptr); !r) {
      err << "出错： " << r.error().message() << "\n";
      return 1;
    }
    out << fmt::format("\n已同意，客户端（{}）开始共享；tembra share status 看状态。\n", running->base);
    return 0;
  }
  c.Version = kConsentVersion;
  c.At = base::SystemClock().Now();
  // A wait of 0 becomes 5 only under the idle rule. With --always the wait plays no part, so 0 is
  // stored as given.
  if (c.IdleOnly && c.IdleMinutes == 0) c.IdleMinutes = 5;
  // The whole record is replaced, so a flag left out this time goes back to its default and does
  // not keep its earlier value.
  if (auto u = store.Update([&c](Config& cfg) { cfg.Consent = c; }); !u) {
    err << u.error().message() << "\n";
    return 1;
  }
  out << "\n已记下同意。客户端没有在运行：用 tembra -no-browser 启动它（或 tembra service install "
         "开机自启），它启动后就会共享。\n";
  if (!always) out << "提示：默认只在显卡空闲时共享，在没有人使用的服务器上建议加 --always。\n";
  return 0;
}

int shareOff(Store& store, std::ostream& out, std::ostream& err, const cliReach& reach) {
  if (auto running = runningClientOf(store.Dir())) {
    if (auto r = callClient(*running, "POST", "/api/share", nlohmann::ordered_json{{"share", false}}, nullptr); !r) {
      err << "出错： " << r.error().message() << "\n";
      return 1;
    }
    out << "已停止共享。\n";
    return 0;
  }
  // Without a recorded consent nothing is written, so `off` on a fresh folder creates no settings
  // file.
  if (store.Get().Consent) {
    (void)store.Update([](Config& cfg) {
      if (cfg.Consent) cfg.Consent->Share = false;
    });
  }
  out << "已记下：不共享（客户端没有在运行，下次启动也不会共享）。\n";
  return 0;
}

}  // namespace

int perGPUNodes(const std::vector<MachineGPU>& gpus, std::string_view gpuSplit) {
  return int(splitGroups(gpus, gpuSplit).size());
}

int cliShare(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const cliReach& reach) {
  if (args.empty()) {
    err << kShareUsage << "\n";
    return 2;
  }
  const std::string& word = args[0];
  if (word == "status") return shareStatus(store, out, reach);
  // args is known to be non-empty here, so begin() + 1 is valid. The words after `status` and
  // `off` are not passed on: `off extra` acts as `off`.
  if (word == "on") return shareOn(store, std::vector<std::string>(args.begin() + 1, args.end()), out, err, reach);
  if (word == "off") return shareOff(store, out, err, reach);
  err << "不认识的子命令： " << word << "\n";
  return 2;
}

int cliLogin(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err, const cliReach& reach) {
  base::flag::FlagSet fs("login", base::flag::ErrorPolicy::kContinueOnError);
  std::string& keyFlag = fs.String("key", "", "API `密钥`（最好不写在这里，从标准输入传进来，进程列表里就看不到它）");
  if (auto code = parseWordFlags(fs, args, kLoginUsage, out, err)) return *code;
  std::string key(base::TrimSpace(keyFlag));
  // A key given by flag wins and leaves standard input unread. Otherwise one line is read and
  // trimmed, so "  sk-piped " becomes "sk-piped"; input that ends at once leaves the key empty and
  // leads to the usage text.
  if (key.empty()) {
    std::string line;
    std::getline(in, line);
    key = std::string(base::TrimSpace(line));
  }
  if (key.empty()) {
    err << kLoginUsage << "      （没有账户的话，先在有浏览器的电脑上用客户端注册）\n";
    return 2;
  }

  const Config cfg = store.Get();
  std::shared_ptr<Endpoints> endpoints = OpenEndpoints(store.Dir(), {std::string(kDefaultGateway)});
  endpoints->SetPrimary(cfg.Gateway);
  Platform platform(cfg.Gateway, GatewayTransport(store, endpoints, OpenOnions(store.Dir())));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPlatformTimeout);
  nlohmann::json account;
  auto r = platform.Do(ctx, "GET", "/v1/account", key, nullptr, &account);
  cancel();
  if (!r) {
    auto api = AsAPIError(r.error());
    // Only 401 and 403 are blamed on the key. A 500 or a failed connection says nothing about it,
    // so the error's own message is shown.
    if (api && (api->Status == 401 || api->Status == 403)) {
      err << "平台不接受这个密钥\n";
    } else {
      err << "登录失败： " << r.error().message() << "\n";
    }
    return 1;
  }
  // Reached only after the platform accepted the key, so each failure above leaves the stored one
  // as it was.
  if (auto s = store.SetKey(key); !s) {
    err << s.error().message() << "\n";
    return 1;
  }
  std::string tenant;
  // get<std::string>() throws on another type. A tenant of 7 therefore counts as missing: the
  // sign-in succeeds with an empty account name.
  if (account.is_object() && account.contains("tenant") && account["tenant"].is_string()) {
    tenant = account["tenant"].get<std::string>();
  }
  (void)store.Update([&tenant](Config& c) { c.Account = tenant; });
  out << fmt::format("已登录：{}\n", tenant);
  if (runningClientOf(store.Dir())) out << "客户端正在运行，要重新启动它才会用新的密钥。\n";
  return 0;
}

}  // namespace client
