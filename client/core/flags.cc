/*
 * Turns the program's arguments into a CoreFlags. Flags are bound to fields together with their
 * defaults, then parseWordFlags reads the arguments and is given the streams for help and errors.
 * When it yields an exit code, the policy decides whether the process ends here or the caller gets
 * an error. Fields that depend on the finished parse are filled in last.
 */
#include "client/core/flags.h"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "client/clibase/cli_flags.h"
#include "client/registry/registry.h"
#include "client/settings/brand.h"
#include "client/update/self_update.h"
#include "client/settings/usual_port.h"

namespace client {
namespace {

std::string builtInManifest() {
  // Used for the help text alone; the empty check keeps sites[0] in range when no update site is
  // built in.
  const std::vector<std::string> sites = builtinUpdateSites();
  return sites.empty() ? "这个版本没有" : sites[0] + std::string(kManifestPath);
}

}  // namespace

base::Result<CoreFlags> parseCoreFlags(const std::string& program, const std::vector<std::string>& args,
                                       base::flag::ErrorPolicy policy, std::ostream* out) {
  CoreFlags f;
  // The flag set's own English lines are not shown: the person reads the Chinese ones.
  base::flag::FlagSet fs(program, base::flag::ErrorPolicy::kContinueOnError);
  fs.StringVar(&f.gateway, "gateway", "", fmt::format("平台网关的`地址`（会保存下来；默认 {}）", kDefaultGateway));
  fs.StringVar(&f.data, "data", "", "客户端放设置、密钥和下载的`文件夹`（默认：用户的配置文件夹）");
  fs.StringVar(&f.listen, "listen", UsualListen(), "本机网页的`地址`（只能是本机的回环地址）");
  fs.StringVar(&f.garnock, "garnock", "", "garnock 的`路径`（默认：和这个程序放在一起的那个）");
  fs.StringVar(&f.updateURL, "update-url", "", fmt::format("签名的版本清单的`地址`（默认：{}）", builtInManifest()));
  fs.BoolVar(&f.noBrowser, "no-browser", false, "不在浏览器里打开页面");
  fs.BoolVar(&f.version, "version", false, "打印版本号");
  fs.BoolVar(&f.probe, "probe", false, "打印这台电脑能提供什么（显卡、会用哪个引擎、别的程序占了多少显卡）然后退出");
  fs.BoolVar(&f.desktop, "desktop", false,
             "在桌面应用里运行：不开浏览器，把页面地址打印到标准输出，标准输入关闭时停下，更新交给桌面应用");
  fs.StringVar(&f.app, "app", "", "和 -desktop 一起用：桌面应用的`程序`（开机登录时启动的就是它）");
  // The person types "tembra", whichever program path started the process.
  const std::string usage = "用法：tembra [选项] [命令 …]      （命令见 tembra help）";
  // A given `out` takes both help and errors; without it they go to standard output and standard
  // error.
  std::ostream& helpOut = out != nullptr ? *out : std::cout;
  std::ostream& errOut = out != nullptr ? *out : std::cerr;
  if (auto code = parseWordFlags(fs, args, usage, helpOut, errOut)) {
    // std::exit does not destroy local objects, so a caller's local stream could otherwise lose
    // buffered text.
    helpOut.flush();
    errOut.flush();
    if (policy == base::flag::ErrorPolicy::kExitOnError) std::exit(*code);
    // Code 0 means help was asked for, which still yields no flags, so it is returned as an error
    // too.
    return *code == 0 ? base::flag::ErrHelp : base::Error(flagFailure(fs));
  }
  f.listenGiven = fs.IsSet("listen");
  f.rest = fs.Args();
  // Set after parsing, so "-desktop" wins whatever "-no-browser" said.
  if (f.desktop) f.noBrowser = true;
  return f;
}

}  // namespace client
