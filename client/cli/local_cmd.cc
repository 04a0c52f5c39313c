/*
 * Shows or switches the local API. The status comes from the store alone; a change is sent to the
 * client running on the store's folder, or written to the store when none runs. Exit codes are 0
 * for done, 1 for a failure and 2 for an unknown word.
 */
#include "client/cli/local_cmd.h"

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace client {

int cliLocalAPI(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string word = args.empty() ? "status" : args[0];
  if (word == "status") {
    out << (store.Get().LocalAPI ? "本机接口：开；用 tembra connect claude 看怎么给 Claude Code 用。"
                                 : "本机接口：关（tembra local on 打开）")
        << "\n";
    return 0;
  }
  if (word != "on" && word != "off" && word != "renew") {
    err << "用法：tembra local status | on | off | renew\n";
    return 2;
  }
  // "renew" counts as on, so it also opens a closed interface.
  const bool on = word != "off";
  const bool renew = word == "renew";
  if (auto running = runningClientOf(store.Dir())) {
    nlohmann::json body{{"on", on}, {"renew", renew}};
    nlohmann::json answer;
    if (auto r = callClient(*running, "POST", "/api/localapi", &body, &answer); !r) {
      err << "出错： " << r.error().message() << "\n";
      return 1;
    }
    // The client's answer decides what is printed, not the word typed; an answer without "on"
    // prints as off.
    const bool isOn = answer.value("on", false);
    out << fmt::format("本机接口：{}（客户端 {}，地址 {}）", isOn ? "开" : "关", running->base,
                       answer.value("base", std::string()))
        << "\n";
    return 0;
  }
  if (auto u = store.Update([on](Config& c) { c.LocalAPI = on; }); !u) {
    err << u.error().message() << "\n";
    return 1;
  }
  // A plain "on" keeps an existing token, so programs already set up with it go on working.
  if (on && (renew || store.LocalToken().empty())) {
    if (auto t = store.NewLocalToken(); !t) {
      err << "没法生成令牌： " << t.error().message() << "\n";
      return 1;
    }
  }
  out << fmt::format("本机接口：{}（客户端没有在运行，启动后生效）", on ? "开" : "关") << "\n";
  return 0;
}

}  // namespace client
