/*
 * Signs this computer in to an account and prints what it is signed in as. Joining separates plain
 * words from flags, normalizes the address, finds a code in the flag, the second word or the
 * terminal, and then trades it for a key. Without a code it first has one mailed, and when input
 * isn't a terminal it stops there with success, to be run again with the code. The device ID is
 * saved before the join request, while the key and account are kept only after it succeeds.
 */
#include "client/cli/cli_join.h"

#include <istream>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/email.h"
#include "base/flag.h"
#include "base/fs.h"
#include "base/strings.h"
#include "client/clibase/cli_flags.h"
#include "client/clibase/running_client.h"
#include "client/platform/endpoints.h"
#include "client/platform/install.h"
#include "client/platform/onions.h"
#include "client/platform/platform.h"
#include "client/platform/tor.h"
#include "client/settings/brand.h"
#include "client/tools/launch.h"

namespace client {
namespace {

// One limit of 300 seconds for the whole exchange. It starts before the prompt, so time spent
// waiting for the code to be typed counts against the join request too.
constexpr base::Duration kJoinDeadline = base::kSecond * 300;
constexpr std::string_view kJoinUsage =
    "用法：tembra 你的邮箱      （收到验证码后按提示输入；没有键盘的服务器：tembra 你的邮箱 验证码）";

// The address and code are the first two words that are not flags; a flag without "="
// takes the word after it, so a value is never taken for the address.
struct joinWords {
  std::string address, code;
  std::vector<std::string> flags;
};

joinWords splitJoinWords(const std::vector<std::string>& args) {
  joinWords w;
  int positional = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-")) {
      w.flags.push_back(a);
      if (a.find('=') == std::string::npos && i + 1 < args.size()) w.flags.push_back(args[++i]);
      continue;
    }
    if (!a.empty() && positional == 0) {
      w.address = a;
      ++positional;
    } else if (!a.empty() && positional == 1) {
      w.code = a;
      ++positional;
    } else {
      // Empty words and any third word go to the flag parser, in their place among the flags.
      w.flags.push_back(a);
    }
  }
  return w;
}

}  // namespace

int cliJoin(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err) {
  joinWords words = splitJoinWords(args);
  base::flag::FlagSet fs("join", base::flag::ErrorPolicy::kContinueOnError);
  // These references are filled in by the parse below, so they are read only after it.
  std::string& codeFlag = fs.String("code", "", "邮件里收到的`验证码`（不填就先发一封）");
  std::string& nameFlag = fs.String("name", "", "这台机器在账户里的`名字`（不填就用它的主机名）");
  // A value here means the parse has already settled the outcome, such as an unknown flag reported
  // with the usage text, and it becomes the exit code.
  if (auto code = parseWordFlags(fs, words.flags, kJoinUsage, out, err)) return *code;

  const std::string address = base::NormalizeEmail(words.address);
  if (address.empty()) {
    err << kJoinUsage << "\n";
    return 2;
  }
  const Config cfg = store.Get();
  std::shared_ptr<Endpoints> endpoints = OpenEndpoints(store.Dir(), {std::string(kDefaultGateway)});
  endpoints->SetPrimary(cfg.Gateway);
  Platform platform(cfg.Gateway, GatewayTransport(store, endpoints, OpenOnions(store.Dir())));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kJoinDeadline);

  std::string code(base::TrimSpace(codeFlag));
  // The flag wins over the second word. Both are trimmed first, so a blank flag counts as not
  // given.
  if (code.empty()) code = std::string(base::TrimSpace(words.code));
  if (code.empty()) {
    const nlohmann::ordered_json ask{{"lang", "zh"}, {"email", address}};
    if (auto sent = platform.Do(ctx, "POST", "/v1/email/code", "", &ask, nullptr); !sent) {
      err << "没能发出验证码： " << sent.error().message() << "\n";
      return 1;
    }
    out << fmt::format("验证码已发到 {}。\n", address);
    // Input from a pipe is never read as the code, even when it has some waiting.
    if (!isTerminal(in)) {
      out << fmt::format("收到后运行：tembra {} 验证码\n", address);
      return 0;
    }
    // The prompt ends without a newline, so it is flushed to be visible before the wait for input.
    out << "验证码：" << std::flush;
    std::string line;
    std::getline(in, line);
    code = std::string(base::TrimSpace(line));
    // A blank line and the end of input both arrive here as an empty code.
    if (code.empty()) return 1;
  }

  std::string name(base::TrimSpace(nameFlag));
  if (name.empty()) name = machineName();
  std::string device = cfg.InstallID;
  if (device.empty()) {
    device = newDeviceID();
    // Saved before the request, so that a join that fails later is tried again under the same ID.
    if (auto kept = store.Update([&device](Config& c) { c.InstallID = device; }); !kept) {
      err << kept.error().message() << "\n";
      return 1;
    }
  }
  auto joined = joinAccount(ctx, platform, device, address, code, name);
  cancel();
  if (!joined) {
    err << "没能加入： " << joined.error().message() << "\n";
    return 1;
  }
  if (auto kept = keepAccount(store, joined->Key, joined->RecoveryCode, joined->Account, address); !kept) {
    err << kept.error().message() << "\n";
    return 1;
  }
  out << fmt::format("已加入账户 {}（{}），这台机器叫 {}。\n", joined->Account, address, name);
  // Empty when the platform rotated the key of an installed computer rather than installing it
  // anew.
  if (!joined->RecoveryCode.empty()) {
    out << fmt::format("恢复码已存到 {}，请收好。\n", base::fs::Join(store.Dir(), "recovery-code.txt"));
  }
  if (runningClientOf(store.Dir())) out << "客户端正在运行，要重新启动它才会用新的密钥。\n";
  return 0;
}

int cliStatus(Store& store, std::ostream& out) {
  // The key alone decides whether the computer is signed in; a missing account or address only
  // prints as a dash.
  if (store.Key().empty()) {
    out << "没有登录。用 tembra join <邮箱> 加入账户。\n";
    return 1;
  }
  const Config cfg = store.Get();
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("—") : s; };
  out << fmt::format("账户：{}\n邮箱：{}\n这台机器：{}\n网关：{}\n", orDash(cfg.Account), orDash(cfg.Email),
                     orDash(machineName()), cfg.Gateway);
  return 0;
}

}  // namespace client
