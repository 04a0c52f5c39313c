// `tembramesh-core` as a program: command mode, flags and refusals, serving, the guard,
// the ways it stops, and the children that end with it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/server.h"
#include "client/cli/cli_share.h"
#include "client/clibase/running_client.h"
#include "core_support.h"
#include "testing/http_probe/other_user.h"
#include "testing/standin/child.h"
#include "testing/standin/closed_port.h"

namespace {

using coretest::Core;
using coretest::runCore;

TEST(Core, VersionProbeAndFlagErrors) {
  base::fs::TempDir home;
  auto v = runCore(home, {"-version"});
  EXPECT_EQ(v.code, 0);
  // The expression has to match the whole output, so one line with the version and nothing else
  // passes.
  EXPECT_TRUE(std::regex_match(v.out, std::regex("tembra [0-9][^ \n]*\n"))) << v.out;
  EXPECT_FALSE(base::fs::Exists(home.Path("config"))) << "no folder is made for -version";

  auto p = runCore(home, {"-probe"});
  EXPECT_EQ(p.code, 0);
  // The whole report is compared, which fixes its form for a computer where no card and no engine
  // are found: an empty list, an empty name and a use that is marked as not known.
  EXPECT_EQ(p.out, "gpus: []\nengine: \"\"\ngpu use by other programs: 0% (known: false, per program: false, busiest: \"\")\n");

  // The flag is given with two dashes and named with one in the answer. A wrong flag ends with 2,
  // while asking for help ends with 0.
  auto bad = runCore(home, {"--nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("没有 -nope 这个选项。"), std::string::npos) << bad.out;
  auto help = runCore(home, {"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("本机网页的地址（只能是本机的回环地址）"), std::string::npos) << help.out;
}

// -probe with the nvidia-smi stand-in as the computer's tool: the card, its class and the
// engine the driver allows, and the use of other programs that the monitor reports.
TEST(Core, ProbeOfAnNvidiaCard) {
  base::fs::TempDir home;
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("bin")));
  ASSERT_EQ(::symlink(NVIDIA_SMI_STANDIN, home.Path("bin/nvidia-smi").c_str()), 0);
  auto probe = [&](const std::string& cc, const std::string& driver, const std::string& name) {
    const std::string machine = "{\"gpus\": [{\"name\": \"" + name + "\", \"memory_mib\": 24576, \"compute_cap\": \"" +
                                cc + "\", \"driver\": \"" + driver + "\"}], \"pmon\": [{\"gpu\": 0, \"pid\": 1, \"sm\": \"12\"}]}";
    EXPECT_TRUE(base::fs::WriteAtomic(home.Path("machine.json"), machine));
    base::proc::Command cmd{.path = CORE_PATH, .args = {"-probe"}};
    cmd.extraEnv = coretest::isolatedEnv(home);
    cmd.extraEnv.push_back("PATH=" + home.Path("bin") + ":" + std::getenv("PATH"));
    cmd.extraEnv.push_back("NVIDIA_SMI_STANDIN=" + home.Path("machine.json"));
    auto r = base::proc::Run(base::Background(), cmd);
    EXPECT_EQ(r.status.code, 0) << r.output;
    return r.output;
  };

  // The 24576 MiB from the description are shown as 24 GiB, and of the driver "570.86.15" the
  // leading 570 is kept.
  std::string out = probe("8.6", "570.86.15", "NVIDIA GeForce RTX 3090");
  EXPECT_TRUE(out.starts_with("gpus: [{Name:NVIDIA GeForce RTX 3090 Vendor:nvidia VRAMGiB:24 CC:8.6 Driver:570 "
                              "Class:nvidia-ampere Roles:[{Role:chat State:ok Allowed:true Reason:} "))
      << out;
  EXPECT_NE(out.find("\nengine: \"cuda\"\ngpu use by other programs: 12% (known: true, per program: true, busiest: \""),
            std::string::npos)
      << out;
  // The card is the same as before and only the driver is older: 560 instead of 570 moves the
  // engine from cuda to vulkan.
  EXPECT_NE(probe("8.6", "560.35.03", "NVIDIA GeForce RTX 3090").find("engine: \"vulkan\""), std::string::npos);
  EXPECT_NE(probe("12.0", "570.86.15", "NVIDIA GeForce RTX 5090").find("engine: \"cuda\""), std::string::npos);
  // Here the driver is new enough for the other cards, but the card's compute capability of 5.0
  // puts it in the legacy class, which takes vulkan.
  std::string legacy = probe("5.0", "570.86.15", "NVIDIA GeForce GTX 750 Ti");
  EXPECT_NE(legacy.find("Class:nvidia-legacy"), std::string::npos) << legacy;
  EXPECT_NE(legacy.find("engine: \"vulkan\""), std::string::npos) << legacy;
}

TEST(Core, ListenAddressMustBeLoopback) {
  base::fs::TempDir home;
  // Four forms are refused alike: an address of the local network, an empty host, a name without a
  // port and the address that stands for all interfaces.
  for (const char* listen : {"192.168.1.5:18650", ":18650", "localhost", "0.0.0.0:18650"}) {
    auto o = runCore(home, {"-data", home.Path("d"), "-listen", listen});
    EXPECT_EQ(o.code, 2) << listen;
    EXPECT_EQ(o.out, "the page must listen on a loopback address (127.0.0.1:port)\n") << listen;
  }
  // The address is checked before the data folder is made, so a refused start leaves nothing
  // behind.
  EXPECT_FALSE(base::fs::Exists(home.Path("d")));
}

TEST(Core, CommandModeAnswersItsWords) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  auto help = runCore(home, {"-data", d, "help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("用法：tembra <命令>\n\n")) << help.out;
  EXPECT_TRUE(base::fs::Exists(d)) << "help opens the settings, which makes the folder";

  // Without a target the command prints the names it knows and ends with 2, as other wrong uses
  // do.
  auto o = runCore(home, {"-data", d, "connect"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "用法：tembra connect <claude|deepseek|minimax|qwen|kimi|aider|workbuddy|continue|codex|ollama|openwebui|cursor|cline|obsidian|python> [--apply|--restore] [--model <模型>]\n");
  // An address as the first word is a join on the default data folder, whose platform
  // here is a closed port of this computer.
  const standin::ClosedPort platform;
  // Kept in a variable because the settings are switched to another gateway below and then back to
  // this one.
  const std::string closedGateway = R"({"gateway": ")" + platform.url() + R"("})";
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("config/Tembra")));
  // Written before the run, because a join without -data reads its gateway from the settings in
  // the default folder.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("config/Tembra/config.json"), closedGateway));
  auto join = runCore(home, {"you@example.com"});
  EXPECT_EQ(join.code, 1);
  EXPECT_TRUE(join.out.starts_with("没能发出验证码： 连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它")) << join.out;
  EXPECT_EQ(join.out.find(platform.addr()), std::string::npos) << "no transport text: " << join.out;
  // Names under .invalid never resolve, so this run fails at the name lookup and not at the
  // connection. The message must tell the two apart: no network here, no connection accepted
  // above.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("config/Tembra/config.json"), R"({"gateway": "https://gateway.invalid"})"));
  auto nowhere = runCore(home, {"you@example.com"});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.out, "没能发出验证码： 连不上平台：这台电脑没有联网，或者网络拦住了它\n");
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("config/Tembra/config.json"), closedGateway));
  // No key has been stored in this folder yet, so the command says that nobody is signed in and
  // ends with 1, not with the 2 of a wrong use.
  auto keys = runCore(home, {"-data", d, "keys"});
  EXPECT_EQ(keys.code, 1);
  EXPECT_EQ(keys.out, "没有登录。先打开Tembra注册或登录。\n");
  // A misspelt word is refused, not taken for the start of a client.
  auto typo = runCore(home, {"-data", d, "modles"});
  EXPECT_EQ(typo.code, 2);
  // The answer names the nearest known word, "models", before the short usage.
  EXPECT_EQ(typo.out, "不认识的命令：modles\n是不是 models？\n用法：tembra <命令>\n");
  auto runHelp = runCore(home, {"-data", d, "run", "-h"});
  EXPECT_EQ(runHelp.code, 0);
  EXPECT_TRUE(runHelp.out.starts_with("用法：\n  tembra run [模型] [提问...]")) << runHelp.out;
  auto service = runCore(home, {"-data", d, "service", "x"});
  EXPECT_EQ(service.code, 2);
  EXPECT_EQ(service.out, "用法：tembra service install|uninstall|status\n");

  // Without --yes the consent is only shown; nothing is changed.
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/api.key", "sk-1\n"));
  // Taken before the command runs, so the comparison afterwards covers the whole file and not just
  // the consent.
  const std::string before = base::fs::ReadFile(d + "/config.json").value_or("");
  auto ask = runCore(home, {"-data", d, "share", "on", "--always"});
  EXPECT_EQ(ask.code, 2);
  EXPECT_TRUE(ask.out.ends_with("不加 --yes 什么也不会改变。\n")) << ask.out;
  EXPECT_EQ(base::fs::ReadFile(d + "/config.json").value_or(""), before);
}

// Every sub-word of every word answers "-h", "-help" and "--help" with its usage and 0,
// and none takes them for a name: nothing is made in the folder the commands run in.
TEST(Core, EverySubWordAnswersHelpWithItsUsage) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  const std::string cwd = home.Path("cwd");
  ASSERT_TRUE(base::fs::MkdirAll(cwd));
  // For words with sub-words the list holds those; for the words below it holds an argument that
  // the command would normally act on. If help were not recognised there, the command would really
  // try to pull, create or join.
  const std::map<std::string, std::vector<std::string>> subWords = {
      {"share", {"status", "on", "off"}},
      {"key", {"list", "create", "rename", "revoke", "revoke-others"}},
      {"keys", {"list"}},
      {"autopilot", {"status", "plan", "clean", "migrate", "mode", "doctor", "netcheck"}},
      {"local", {"status", "on", "off", "renew"}},
      {"connect", {"claude", "deepseek", "minimax", "qwen", "kimi", "aider", "workbuddy", "continue", "codex", "ollama",
                   "openwebui", "cursor", "cline", "obsidian", "python"}},
      {"app", {"init", "validate", "list", "install", "rm"}},
      {"launch", {"claude", "codex", "opencode", "droid", "dsh"}},
      {"square", {"read", "post", "reply", "like", "follow", "handles"}},
      {"service", {"install", "uninstall", "status"}},
      {"terminal-path", {"add", "remove"}},
      {"agent", {"run", "list", "status", "resolve", "resume", "stop", "panel", "setup", "exec"}},
      // The words whose first argument is a name.
      {"run", {"tiny"}}, {"pull", {"qwen3:8b"}}, {"rm", {"tiny"}}, {"cp", {"tiny", "copy"}}, {"show", {"tiny"}},
      {"stop", {"tiny"}}, {"create", {"mine"}}, {"join", {"you@example.com"}}, {"login", {"--yes"}},
  };
  for (const auto& [word, subs] : subWords) {
    for (size_t i = 0; i < subs.size(); ++i) {
      // Every form on the first sub-word, "-h" on the others.
      for (const char* help : {"-h", "-help", "--help"}) {
        // A word with three sub-words, such as share, takes five runs: three spellings on the
        // first sub-word and one on each of the other two.
        if (i > 0 && std::string(help) != "-h") continue;
        SCOPED_TRACE(word + " " + subs[i] + " " + help);
        std::vector<std::string> args = {"-data", d, word, subs[i]};
        // These two words get one more argument, so the help flag also has to be noticed behind a
        // second one.
        if (word == "cp" || word == "launch") args.push_back("more");
        args.push_back(help);
        // The working folder is an empty one made for this test, so anything a command creates
        // under a relative name shows up in the check at the end.
        base::proc::Command cmd{.path = CORE_PATH, .args = args, .dir = cwd};
        cmd.extraEnv = coretest::isolatedEnv(home);
        cmd.output = base::proc::Output::kCombined;
        auto r = base::proc::Run(base::Background(), cmd);
        EXPECT_EQ(r.status.code, 0) << r.output;
        EXPECT_TRUE(r.output.starts_with("用法") || r.output.starts_with("usage")) << r.output;
        // The usage has to mention the word it was asked about. Two words differ: join is
        // recognised by its placeholder for the mail address, and keys shows the usage of "tembra
        // key".
        EXPECT_NE(r.output.find(word == "join" ? "你的邮箱" : word == "keys" ? "tembra key" : word), std::string::npos)
            << r.output;
      }
    }
  }
  // Checked once after all the runs, so a failure here tells that something was made but not by
  // which command.
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "a help request made something";
  EXPECT_FALSE(base::fs::Exists(d + "/pulled.json"));
}

// Every flag of the client may stand before a word, and the word runs with it: the
// gateway named there is saved as a start would save it, and checked as a start checks it.
TEST(Core, FlagsBeforeAWordRunTheWordWithThem) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  // The -data folder does not exist before this run. Not being signed in ends the word with 1,
  // which sets it apart from the 2 that a refused flag gives below.
  auto status = runCore(home, {"-data", d, "-gateway", "https://gw.example/", "-no-browser", "status"});
  EXPECT_EQ(status.code, 1) << status.out;
  EXPECT_EQ(status.out, "没有登录。用 tembra join <邮箱> 加入账户。\n");
  EXPECT_NE(base::fs::ReadFile(d + "/config.json").value_or("").find("\"gateway\": \"https://gw.example/\""),
            std::string::npos);
  // Covers the spelling with two dashes and an equals sign. The listen address is a valid loopback
  // one, so it passes the check, and help ends without serving on it.
  auto help = runCore(home, {"--data=" + home.Path("e"), "-listen", "127.0.0.1:1", "help"});
  EXPECT_EQ(help.code, 0) << help.out;
  EXPECT_TRUE(help.out.starts_with("用法：tembra <命令>\n")) << help.out;
  EXPECT_TRUE(base::fs::Exists(home.Path("e"))) << "the folder of --data=";
  // A plain http address beyond this computer is refused at the flag, so the output starts with
  // the flag's name and the word "status" does not run.
  auto plain = runCore(home, {"-data", d, "-gateway", "http://gw.example", "status"});
  EXPECT_EQ(plain.code, 2) << plain.out;
  EXPECT_TRUE(plain.out.starts_with("-gateway: ")) << plain.out;
  // A join by address after the flags asks the gateway the flag named (a closed port here).
  const standin::ClosedPort platform;
  // The word after the address goes along with it. The join still ends with 1 at the first
  // contact, because nothing listens on the port that the flag names.
  auto join = runCore(home, {"-data", d, "-gateway", platform.url(), "you@example.com", "123456"});
  EXPECT_EQ(join.code, 1) << join.out;
  EXPECT_NE(join.out.find("连不上平台"), std::string::npos) << join.out;
}


TEST(Core, DamagedSettingsStopTheStartAndStayAsTheyAre) {
  base::fs::TempDir home;
  const std::string data = home.Path("d");
  ASSERT_TRUE(base::fs::MkdirAll(data));
  // The text breaks off in the middle of "true", as a file does when its writing was cut short.
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/config.json", "{\"gateway\": tru"));
  // A free port is named, so the start cannot fail for the address and must stop at the settings.
  auto o = runCore(home, {"-data", data, "-no-browser", "-listen", "127.0.0.1:" + std::to_string(standin::FreePort())});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.starts_with("config.json is damaged: ")) << o.out;
  // A single line break means a single line of output: the message and nothing after it.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
  // The broken file has to stay byte for byte, so what can still be read in it is not lost to
  // fresh defaults.
  EXPECT_EQ(*base::fs::ReadFile(data + "/config.json"), "{\"gateway\": tru");
}

TEST(Core, DefaultDataFolderAndGatewayFlag) {
  base::fs::TempDir home;
  // Without -data the program uses config/Tembra. A folder config/Duvra found beside it is taken
  // over under the new name: the key must turn up there and the old folder must be gone.
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("config/Duvra")));
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("config/Duvra/api.key"), "k\n"));
  // Another program holds the address, so the start ends after the settings are saved.
  base::http::Server holder([](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write("not a client"); });
  // Port 0 lets the system choose a free one, which is then read back. The holder's replies do not
  // carry the client's X-Duvra mark, so the start has no reason to treat it as a running client.
  ASSERT_TRUE(holder.Listen("127.0.0.1:0"));
  const std::string listen = "127.0.0.1:" + std::to_string(holder.port());
  auto o = runCore(home, {"-gateway", "https://gw.example/", "-no-browser", "-listen", listen});
  // The start does not get as far as serving, yet the checks below find the folder moved and the
  // gateway saved, so both happen before the program listens.
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_TRUE(o.out.starts_with("cannot listen on " + listen + ": ")) << o.out;
  EXPECT_FALSE(base::fs::Exists(home.Path("config/Duvra")));
  EXPECT_EQ(*base::fs::ReadFile(home.Path("config/Tembra/api.key")), "k\n");
  auto cfg = base::fs::ReadFile(home.Path("config/Tembra/config.json"));
  // The checked access matters here: the next line reads through the optional value.
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find("\"gateway\": \"https://gw.example/\""), std::string::npos) << *cfg;  // saved as given
}

// GET or POST on the running core with the given extra header fields.
struct Reply {
  // Stays 0 when no answer came, which is not an HTTP status, so a test that compares the status
  // fails as well.
  int status = 0;
  base::http::Header header;
  std::string body;
};
// Sends one request with a new client and returns the status, the header fields and up to 1 MiB of
// the body. When no answer arrives it records a failure and returns an empty reply, so the calling
// test goes on to its own checks instead of stopping.
Reply call(int port, const std::string& method, const std::string& path, std::vector<std::pair<std::string, std::string>> fields = {},
           std::string body = "") {
  base::http::Client client;
  base::http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = std::move(body);
  // Fields are set after the URL. A test that gives a Host field thereby sends a name other than
  // the one it connects to, which the guard tests depend on.
  for (auto& [k, v] : fields) req.header.Set(k, v);
  auto resp = client.Do(base::Background(), req);
  if (!resp) {
    ADD_FAILURE() << resp.error().message();
    return {};
  }
  Reply r{resp->status(), resp->header(), ""};
  // A body that cannot be read becomes an empty string; the status and the header stay usable.
  r.body = resp->ReadAll(1 << 20).value_or("");
  return r;
}

TEST(Core, DesktopModeServesHealthGuardsAndQuits) {
  base::fs::TempDir home;
  const int port = standin::FreePort();
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";
  Core core(home, {"-desktop", "-data", home.Path("d"), "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(core.proc);
  // In desktop mode the core reports its start on its output in this fixed order: the page's
  // address, the update setting, then that it is healthy. Requests are sent after the last of
  // them, so no polling is needed.
  EXPECT_EQ(core.Line(), "page " + page);
  EXPECT_EQ(core.Line(), "auto-update on");
  EXPECT_EQ(core.Line(), "health-ok");

  Reply h = call(port, "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  // The whole body is matched, including the order of its members and the line break at the end;
  // the version alone may vary.
  EXPECT_TRUE(std::regex_match(h.body, std::regex(R"(\{"active":0,"draining":false,"ok":true,"version":"[^"]+"\}\n)")))
      << h.body;
  EXPECT_EQ(h.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(h.header.Get("Cache-Control"), "no-store");

  // The pages' API needs the session that the root page hands out.
  Reply noSession = call(port, "GET", "/api/state");
  // Health answers without a session, while the state route does not: a missing session gives 401,
  // and the refusal carries the client's mark as well.
  EXPECT_EQ(noSession.status, 401);
  EXPECT_EQ(noSession.body, "页面的会话已失效：请重新打开客户端的页面；别的程序要带上本机 API 令牌\n");
  EXPECT_EQ(noSession.header.Get("X-Duvra"), "1");
  Reply root = call(port, "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<title>Tembra</title>"), std::string::npos) << root.body;
  const std::string setCookie = root.header.Get("Set-Cookie");
  // The cookie is cut at the first semicolon: "tamsel_session=abc; Path=/" gives
  // "tamsel_session=abc". The attributes are meant for the browser and are not sent back.
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  EXPECT_TRUE(cookie.starts_with("tamsel_session=")) << setCookie;
  Reply state = call(port, "GET", "/api/state", {{"Cookie", cookie}});
  EXPECT_EQ(state.status, 200) << "past the guard";
  // No key was stored in this folder, so the state reports nobody signed in even though the
  // request has a session.
  EXPECT_NE(state.body.find("\"signed_in\":false"), std::string::npos) << state.body;

  struct Refusal {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body;
  };
  // The rows cover each check by itself. The Host must match exactly, with its case and port; a
  // foreign Host is refused even with a valid session; another Origin gives 403; a post needs the
  // X-Tamsel field (403) and a session (401); an unknown path with a session gives 404.
  for (const Refusal& c : std::vector<Refusal>{
           {"GET", "/healthz", {{"Host", "evil.example:" + std::to_string(port)}}, 403,
            "这个地址只给这台电脑上的客户端用\n"},
           {"GET", "/healthz", {{"Host", "LOCALHOST:" + std::to_string(port)}}, 403,
            "这个地址只给这台电脑上的客户端用\n"},
           {"GET", "/healthz", {{"Host", "localhost"}}, 403, "这个地址只给这台电脑上的客户端用\n"},
           {"POST", "/api/quit", {{"X-Tamsel", "1"}, {"Origin", "http://localhost:" + std::to_string(port)}}, 403,
            "不接受别的网站发来的请求\n"},
           {"GET", "/api/state", {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(port)}}, 403,
            "这个地址只给这台电脑上的客户端用\n"},
           {"POST", "/api/quit", {{"Cookie", cookie}}, 403, "请求缺少 X-Tamsel 头：只有客户端自己的页面能这样调用\n"},
           {"POST", "/api/quit", {{"X-Tamsel", "1"}}, 401, "页面的会话已失效：请重新打开客户端的页面；别的程序要带上本机 API 令牌\n"},
           {"GET", "/nothing-here", {{"Cookie", cookie}}, 404, "404 page not found\n"},
       }) {
    Reply r = call(port, c.method, c.path, c.fields);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header.Get("X-Duvra"), "1") << "every reply carries the mark, refusals too";
  }
  EXPECT_EQ(call(port, "GET", "/healthz", {{"Host", "[::1]:" + std::to_string(port)}}).status, 200);

  // Both the field and the cookie are sent, which the refusals above showed to be needed. The
  // answer still arrives in full before the process ends.
  Reply q = call(port, "POST", "/api/quit", {{"X-Tamsel", "1"}, {"Cookie", cookie}});
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "{\"ok\":true}\n");
  EXPECT_EQ(core.proc->Wait().code, 0);

  // Read after the process has ended, so the log's lines have been written by then.
  auto log = base::fs::ReadFile(home.Path("d/client.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(" INFO tembra version="), std::string::npos) << *log;
  EXPECT_NE(log->find(" page=" + page + " gateway="), std::string::npos) << *log;
}

TEST(Core, GatewayFlagTakesNoPlainHTTPBeyondThisComputer) {
  base::fs::TempDir home;
  // The same address is accepted with https in other tests; here plain http to another computer
  // ends the start with 2 before the settings file is written.
  auto o = runCore(home, {"-gateway", "http://gw.example", "-data", home.Path("d"), "-no-browser"});
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_NE(o.out.find("-gateway: 网关地址要以 https:// 开头"), std::string::npos) << o.out;
  EXPECT_FALSE(base::fs::Exists(home.Path("d/config.json"))) << "nothing was saved";
}

// The pages reach the gateway through the client, which adds the stored key; a plain
// http gateway on this computer stands in for the real one.
TEST(Core, PassThroughCarriesTheStoredKeyToTheGateway) {
  // The gateway has to run before the core does, because its address goes on the core's command
  // line. It is plain http on this computer, which the flag allows.
  auto gateway = standin::Start(GATEWAY_STANDIN, {});
  ASSERT_TRUE(gateway) << gateway.error().message();
  base::fs::TempDir home;
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("d")));
  // The file ends with a line break, but the header checked below reads exactly "Bearer
  // sk-stored", so the core drops the break when it loads the key.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("d/api.key"), "sk-stored\n"));
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", home.Path("d"), "-listen", "127.0.0.1:" + std::to_string(port), "-gateway",
                   gateway->url});
  ASSERT_TRUE(core.proc);
  EXPECT_TRUE(core.Line().starts_with("page "));
  EXPECT_EQ(core.Line(), "auto-update on");
  EXPECT_EQ(core.Line(), "health-ok");

  const std::string setCookie = call(port, "GET", "/").header.Get("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  // The page sends its session cookie and no key. The gateway's answer has to come back with its
  // status and body unchanged.
  Reply r = call(port, "GET", "/v1/models/x", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"id\":\"x\",\"object\":\"model\"}\n");
  base::http::Client client;
  auto seen = client.Get(base::Background(), gateway->url + "/standin/requests");
  ASSERT_TRUE(seen);
  const std::string log = seen->ReadAll(1 << 20).value_or("");
  // This shows that the core added the key itself, since the request above carried none.
  EXPECT_NE(log.find("\"Authorization\":\"Bearer sk-stored\""), std::string::npos) << log;
  EXPECT_EQ(log.find("tamsel_session"), std::string::npos) << "the cookie stays here";

  EXPECT_EQ(call(port, "POST", "/api/quit", {{"X-Tamsel", "1"}, {"Cookie", cookie}}).status, 200);
  EXPECT_EQ(core.proc->Wait().code, 0);
}

// Bodies that the routes refuse before they reach anything that could fail: nesting that
// would overflow the stack, a sign-in that is not an object, a name nothing can be pulled
// under. The data folder was made open to others and is narrowed at the start.
TEST(Core, RefusedBodiesLeaveTheCoreAnswering) {
  auto gateway = standin::Start(GATEWAY_STANDIN, {});
  ASSERT_TRUE(gateway) << gateway.error().message();
  base::fs::TempDir home;
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("d"), 0755));
  // Sets the mode explicitly, because the one given when the folder is made can be narrowed by the
  // umask. The test needs a folder that others can really read.
  ASSERT_EQ(::chmod(home.Path("d").c_str(), 0755), 0);
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", home.Path("d"), "-listen", "127.0.0.1:" + std::to_string(port), "-gateway",
                   gateway->url});
  ASSERT_TRUE(core.proc);
  EXPECT_TRUE(core.Line().starts_with("page "));
  EXPECT_EQ(core.Line(), "auto-update on");
  EXPECT_EQ(core.Line(), "health-ok");
  struct stat st {};
  ASSERT_EQ(::stat(home.Path("d").c_str(), &st), 0);
  // The folder is checked after "health-ok", so the start has had its chance to narrow it. The
  // mask leaves the nine permission bits, and 0700 means access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string setCookie = call(port, "GET", "/").header.Get("Set-Cookie");
  // The session cookie and the X-Tamsel field go with each post, so the refusals below come from
  // the bodies and not from the guard.
  const std::vector<std::pair<std::string, std::string>> page = {{"Cookie", setCookie.substr(0, setCookie.find(';'))},
                                                                 {"X-Tamsel", "1"}};
  // The brackets are balanced, 50000 each way, so the text is valid JSON and what has to be
  // refused is its depth.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  struct Case {
    std::string path, body, answer;
  };
  // Each row gives a route, a body and words that the 400 answer must contain. The sign-in body is
  // valid JSON too, but a plain string where an object is expected.
  for (const Case& c : std::vector<Case>{
           {"/v1/messages/count_tokens", R"({"model":"m","messages":)" + deep + "}", "unreadable request"},
           {"/api/chat", R"({"model":"m","messages":[{"role":"user","content":)" + deep + "}]}", "unreadable request"},
           {"/api/signin", R"("sk-x")", "请求的内容读不懂（格式不对或太长）"},
           {"/api/pull", R"({"model":"no-such-model","stream":false})", "不认识的模型名"},
       }) {
    Reply r = call(port, "POST", c.path, page, c.body);
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.path << ": " << r.body;
    // Asked after each row, so if a body brings the core down, the failure names the row that did
    // it.
    EXPECT_EQ(call(port, "GET", "/healthz").status, 200) << c.path << ": still answering";
  }
  base::http::Client client;
  auto seen = client.Get(base::Background(), gateway->url + "/standin/requests");
  ASSERT_TRUE(seen);
  const std::string log = seen->ReadAll(1 << 20).value_or("");
  // Looks for the key from the refused sign-in among the gateway's requests. Finding none shows
  // that the body was rejected before anything was sent out.
  EXPECT_EQ(log.find("sk-x"), std::string::npos) << "the sign-in asked nothing: " << log;

  EXPECT_EQ(call(port, "POST", "/api/quit", page).status, 200);
  EXPECT_EQ(core.proc->Wait().code, 0);
}

TEST(Core, ASavedPlainHTTPGatewayStartsButIsNeverCalled) {
  base::fs::TempDir home;
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("d")));
  // The address is written straight into the file, since the -gateway flag would refuse it and end
  // the program.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("d/config.json"), R"({"gateway": "http://gw.example"})"));
  // With a key stored, the refusal below can be put down to the gateway's address and not to a
  // missing account.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("d/api.key"), "sk-stored\n"));
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", home.Path("d"), "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(core.proc);
  EXPECT_TRUE(core.Line().starts_with("page "));
  EXPECT_EQ(core.Line(), "auto-update on");
  EXPECT_EQ(core.Line(), "health-ok");
  const std::string setCookie = call(port, "GET", "/").header.Get("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  Reply r = call(port, "GET", "/v1/models/x", {{"Cookie", cookie}});
  // The start succeeds and the pages work, but a request meant for the gateway gets 502 with the
  // reason, so the user can read it and change the setting.
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("网关地址要以 https:// 开头"), std::string::npos) << r.body;
  EXPECT_EQ(call(port, "POST", "/api/quit", {{"X-Tamsel", "1"}, {"Cookie", cookie}}).status, 200);
  EXPECT_EQ(core.proc->Wait().code, 0);
}

// One request from a program of another user (uid 65534) of this computer.
Reply callAsAnotherUser(int port, const std::string& method, const std::string& path,
                        const std::vector<std::string>& fields = {}) {
  // The fields are whole "Name: value" strings here, while call takes pairs. The result has the
  // same form as that of call, so the checks can be shared.
  auto r = standin::CallAsAnotherUser(method, "http://127.0.0.1:" + std::to_string(port) + path, fields);
  if (!r) {
    // As in call, a failed request is recorded and gives an empty reply with status 0.
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return {r->status, r->header, r->body};
}

// The pages are this user's only: a program of another user gets 403 and no session,
// whatever it asks, while the owner's programs get the page. The local API token is a
// credential of its own and serves whoever holds it.
TEST(Core, AnotherUserOfThisComputerGetsNoSession) {
  if (!standin::CanActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv to connect as another user (uid 65534)";
  auto gateway = standin::Start(GATEWAY_STANDIN, {});
  ASSERT_TRUE(gateway) << gateway.error().message();
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  ASSERT_TRUE(base::fs::MkdirAll(d));
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/api.key", "sk-stored\n"));
  // The token is placed in its file and the local API is switched on in the settings before the
  // start, so the core serves the token from the beginning.
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/local-api.token", "tok-123\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/config.json", R"({"local_api": true})"));
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", d, "-listen", "127.0.0.1:" + std::to_string(port), "-gateway", gateway->url});
  ASSERT_TRUE(core.proc);
  // Skips the lines about the page and the updates that come before it.
  while (core.Line() != "health-ok") {
  }

  const std::string refused = "这个客户端属于这台电脑上的另一个用户\n";
  struct Case {
    std::string method, path;
    std::vector<std::string> fields;
  };
  // The rows mix a page, the health route, page routes and the model API. The last one offers
  // "tok-1234", one character longer than the stored token, so comparing just the beginning would
  // wrongly accept it.
  for (const Case& c : std::vector<Case>{
           {"GET", "/", {}},
           {"GET", "/healthz", {}},
           {"GET", "/chat/", {}},
           {"POST", "/api/key/reveal", {"X-Tamsel: 1"}},
           {"GET", "/api/localapi", {}},
           {"POST", "/api/gateway", {"X-Tamsel: 1", "Content-Type: application/json"}},
           {"GET", "/v1/models/x", {"Authorization: Bearer tok-1234"}},
       }) {
    Reply r = callAsAnotherUser(port, c.method, c.path, c.fields);
    EXPECT_EQ(r.status, 403) << c.path;
    // The refusal is the same for each path, even for /healthz, which needs no session. The check
    // of the user therefore comes before those of the routes.
    EXPECT_EQ(r.body, refused) << c.path;
    EXPECT_FALSE(r.header.Has("Set-Cookie")) << c.path;
    EXPECT_EQ(r.header.Get("X-Duvra"), "1") << c.path;
  }
  // The exact token gets through for the same user, and the answer is the gateway's.
  Reply token = callAsAnotherUser(port, "GET", "/v1/models/x", {"Authorization: Bearer tok-123"});
  EXPECT_EQ(token.status, 200) << token.body;
  EXPECT_EQ(token.body, "{\"id\":\"x\",\"object\":\"model\"}\n");
  EXPECT_EQ(callAsAnotherUser(port, "GET", "/api/localapi", {"Authorization: Bearer tok-123"}).status, 403)
      << "the token opens the model API only";

  // The same core, asked by the test process itself, hands out the page and a session. This shows
  // that the refusals depended on who was asking.
  Reply root = call(port, "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<title>Tembra</title>"), std::string::npos) << root.body;
  const std::string setCookie = root.header.Get("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  ASSERT_TRUE(cookie.starts_with("tamsel_session=")) << setCookie;
  Reply key = call(port, "POST", "/api/key/reveal", {{"Cookie", cookie}, {"X-Tamsel", "1"}});
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.body, "{\"api_key\":\"sk-stored\"}\n");
  // The cookie is the valid one that has just worked for its owner, so holding a session does not
  // replace the check of the user.
  EXPECT_EQ(callAsAnotherUser(port, "POST", "/api/key/reveal", {"X-Tamsel: 1", "Cookie: " + cookie}).status, 403)
      << "not even with the owner's session";

  EXPECT_EQ(call(port, "POST", "/api/quit", {{"X-Tamsel", "1"}, {"Cookie", cookie}}).status, 200);
  EXPECT_EQ(core.proc->Wait().code, 0);
}

TEST(Core, StandardInputClosingStopsTheDesktopCore) {
  base::fs::TempDir home;
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", home.Path("d"), "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(core.proc);
  while (core.Line() != "health-ok") {
  }
  // The desktop program keeps the core's standard input open. Its closing is the sign to stop, and
  // the core must then end by itself with 0.
  core.proc->CloseInput();
  EXPECT_EQ(core.proc->Wait().code, 0);
  // Line gives an empty string once the output has ended.
  EXPECT_EQ(core.Line(), "");  // nothing more after the stop
}

// An upload cut by a crash leaves its partial file; nothing would ever finish it.
TEST(Core, AStartRemovesPartialUploadsACrashLeft) {
  base::fs::TempDir home;
  const std::string blobs = home.Path("d/local-models/blobs");
  ASSERT_TRUE(base::fs::MkdirAll(blobs));
  // The two files lie in the same folder and differ in their names: "upload-" marks a partial
  // file, "sha256-" with 64 hex digits a finished one, which must stay.
  const std::string partial = blobs + "/upload-Xa1b2C", blob = blobs + "/sha256-" + std::string(64, 'a');
  ASSERT_TRUE(base::fs::WriteAtomic(partial, std::string(100000, 'x')));
  ASSERT_TRUE(base::fs::WriteAtomic(blob, "a finished blob"));
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", home.Path("d"), "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(core.proc);
  EXPECT_TRUE(core.Line().starts_with("page "));
  EXPECT_EQ(core.Line(), "auto-update on");
  EXPECT_EQ(core.Line(), "health-ok");
  // Checked right after "health-ok" without waiting, so the removal has to be done by the time the
  // core reports that it is healthy.
  EXPECT_FALSE(base::fs::Exists(partial));
  EXPECT_TRUE(base::fs::Exists(blob));
  core.proc->CloseInput();
  EXPECT_EQ(core.proc->Wait().code, 0);
}

TEST(Core, TerminateSignalShutsDownWithZero) {
  base::fs::TempDir home;
  const int port = standin::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Core core(home, {"-no-browser", "-data", home.Path("d"), "-listen", listen});
  ASSERT_TRUE(core.proc);
  // Serving is ready once the page answers; nothing is printed outside desktop mode.
  base::http::ClientOptions opts;
  // One second for each attempt, so a connection that hangs does not hold up the loop.
  opts.timeout = base::kSecond;
  base::http::Client client(opts);
  for (int tries = 0;; ++tries) {
    auto r = client.Get(base::Background(), "http://" + listen + "/healthz");
    if (r && r->status() == 200) break;
    // With a pause of 20 ms, 500 tries give the core at least ten seconds to come up.
    ASSERT_LT(tries, 500) << "the core did not come up";
    base::Background().Wait(base::kMillisecond * 20);
  }
  ASSERT_TRUE(core.proc->Kill(SIGTERM));
  base::proc::ExitStatus st = core.proc->Wait();
  EXPECT_EQ(st.code, 0);
  // A signal of 0 means that the process handled SIGTERM and returned by itself; had the signal
  // ended it, the number would appear here.
  EXPECT_EQ(st.signal, 0);
  // The address is free again.
  base::http::Server again([](base::http::ResponseWriter&, base::http::Request&) {});
  // Listening on the same address succeeds only if the ended core has let go of it.
  EXPECT_TRUE(again.Listen(listen));
  (void)again.Shutdown(base::Duration());
}

// The speech kit as its install leaves it: the runtime with its marker, the stand-in
// speech library with both helpers beside it, and a model folder per kind.
void layOutSpeechKit(const std::string& data) {
  namespace fs = std::filesystem;
  // The folder names have to be the ones under which the core looks for an installed kit; a
  // differing name would leave the kit unfound.
  const std::string lib = data + "/speech/runtime/sherpa-onnx-linux-x64-shared/lib";
  fs::create_directories(lib);
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/speech/runtime/" SPEECH_RUNTIME_MARKER, "", 0644));
  fs::copy_file(SPEECH_STANDIN_LIB, lib + "/libsherpa-onnx-c-api.so");
  fs::copy_file(DUVRA_ASR_PATH, lib + "/duvra-asr");
  fs::copy_file(DUVRA_TTS_PATH, lib + "/duvra-tts");
  const std::string asr = data + "/speech/asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/";
  const std::string tts = data + "/speech/tts/kokoro-int8-multi-lang-v1_1/";
  for (const std::string f : {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer/vocab.json",
                              "tokenizer/merges.txt", "tokenizer/tokenizer_config.json"}) {
    // Some names contain a folder, such as tokenizer/vocab.json, so the parent is made for each
    // file before it is written.
    fs::create_directories(fs::path(asr + f).parent_path());
    ASSERT_TRUE(base::fs::WriteAtomic(asr + f, "", 0644));
  }
  for (const std::string f : {"model.onnx", "voices.bin", "tokens.txt", "lexicon-zh.txt", "lexicon-us-en.txt",
                              "espeak-ng-data/phontab", "espeak-ng-data/phonindex", "espeak-ng-data/phondata",
                              "espeak-ng-data/intonations", "dict/jieba.dict.utf8"}) {
    fs::create_directories(fs::path(tts + f).parent_path());
    ASSERT_TRUE(base::fs::WriteAtomic(tts + f, "", 0644));
  }
}

// The processes running the program at `path`.
std::vector<pid_t> running(const std::string& path) {
  std::vector<pid_t> out;
  // Each process has a folder in /proc named by its number, whose "exe" link points to its program
  // file. Comparing the full path finds the helpers of this test's folder and not those of another
  // one.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Names with anything but digits in them are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process may end during the walk, or its link may not be readable. The error goes into ec,
    // the path comes back empty, and the entry simply does not match.
    if (std::filesystem::read_symlink(e.path() / "exe", ec) == path) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

TEST(Core, TerminateSignalEndsTheSpeechHelpersWithTheCore) {
  base::fs::TempDir home;
  const std::string data = home.Path("d");
  // The kit is laid out before the start, so the core finds it complete.
  layOutSpeechKit(data);
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", data, "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(core.proc);
  EXPECT_TRUE(core.Line().starts_with("page "));
  EXPECT_EQ(core.Line(), "auto-update on");
  EXPECT_EQ(core.Line(), "health-ok");
  const std::string setCookie = call(port, "GET", "/").header.Get("Set-Cookie");
  const std::vector<std::pair<std::string, std::string>> session = {{"Cookie", setCookie.substr(0, setCookie.find(';'))},
                                                                    {"X-Tamsel", "1"}};
  // Three samples of 16 kHz 16-bit mono WAV.
  auto le = [](std::string& out, uint32_t v, int bytes) {
    // Appends the lowest byte first, as WAV wants it: 16000 is 0x3E80, so with four bytes it
    // becomes 80 3E 00 00.
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
  };
  std::string wav = "RIFF";
  // The size in the RIFF header counts what follows it: 4 bytes for "WAVE", 24 for the format
  // chunk, 8 for the data chunk's header and 6 for the samples, 42 in all.
  le(wav, 42, 4);
  wav += "WAVEfmt ";
  // The format chunk: its size of 16, PCM, one channel, 16000 samples a second, 32000 bytes a
  // second (16000 times 2), 2 bytes a frame, 16 bits a sample.
  for (auto [v, n] : std::vector<std::pair<uint32_t, int>>{{16, 4}, {1, 2}, {1, 2}, {16000, 4}, {32000, 4}, {2, 2}, {16, 2}}) {
    le(wav, v, n);
  }
  wav += "data";
  // Three samples of two bytes each make the 6.
  le(wav, 6, 4);
  for (uint32_t v : {1, 2, 3}) le(wav, v, 2);
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wav +
                           "\r\n--b--\r\n";
  // Works on a copy of the session's fields, so the type set for one request does not stay for the
  // next.
  auto withType = [&](const std::string& type) {
    auto f = session;
    f.emplace_back("Content-Type", type);
    return f;
  };
  Reply heard = call(port, "POST", "/v1/audio/transcriptions", withType("multipart/form-data; boundary=b"), form);
  EXPECT_EQ(heard.status, 200) << heard.body;
  EXPECT_TRUE(heard.body.starts_with(R"({"text":"samples=3 rate=16000 )")) << heard.body;
  Reply spoken = call(port, "POST", "/v1/audio/speech", withType("application/json"), R"({"input":"hello"})");
  EXPECT_EQ(spoken.status, 200) << spoken.body;
  const std::string lib = data + "/speech/runtime/sherpa-onnx-linux-x64-shared/lib";
  // Taken while the core still runs: both requests have been answered, so each helper must be
  // there exactly once, and its pid is needed for the check after the core's end.
  const std::vector<pid_t> asr = running(lib + "/duvra-asr"), tts = running(lib + "/duvra-tts");
  ASSERT_EQ(asr.size(), 1u);
  ASSERT_EQ(tts.size(), 1u);

  ASSERT_TRUE(core.proc->Kill(SIGTERM));
  base::proc::ExitStatus st = core.proc->Wait();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.signal, 0);
  // Stopping the core has to stop the processes it started, too. They are looked up by the pids
  // noted before the signal.
  EXPECT_TRUE(coretest::waitGone(asr[0]));
  EXPECT_TRUE(coretest::waitGone(tts[0]));
}

// The speech kit as its install leaves it, with the real speech library and its onnxruntime
// from the build, both helpers beside them, and the tiny speech models in the kit's model
// folders.
std::string layOutRealSpeechKit(const std::string& data) {
  namespace fs = std::filesystem;
  const std::string lib = data + "/speech/runtime/sherpa-onnx-linux-x64-shared/lib";
  fs::create_directories(lib);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(base::fs::WriteAtomic(data + "/speech/runtime/" SPEECH_RUNTIME_MARKER, "", 0644));
  // The speech library needs onnxruntime at run time, so both are put into the same folder, next
  // to the helpers that load them.
  for (const char* f : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
    fs::copy_file(std::string(SPEECH_REAL_LIB_DIR) + "/" + f, lib + "/" + f);
  }
  fs::copy_file(DUVRA_ASR_PATH, lib + "/duvra-asr");
  fs::copy_file(DUVRA_TTS_PATH, lib + "/duvra-tts");
  fs::create_directories(data + "/speech/asr");
  fs::create_directories(data + "/speech/tts");
  // The tiny models are copied under the folder names of the full ones, which are the names that
  // the core looks for.
  fs::copy(std::string(SPEECH_MODELS) + "/qwen3-asr", data + "/speech/asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25",
           fs::copy_options::recursive);
  fs::copy(std::string(SPEECH_MODELS) + "/kokoro", data + "/speech/tts/kokoro-int8-multi-lang-v1_1",
           fs::copy_options::recursive);
  return lib;
}

// The core starts each helper once, on demand, on the real library, and answers with what
// the tiny models give.
TEST(CoreSpeech, TheRealLibraryAnswersThroughTheCore) {
  base::fs::TempDir home;
  const std::string data = home.Path("d");
  // The returned folder is the one the helpers run from; it is used below to find their processes.
  const std::string lib = layOutRealSpeechKit(data);
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", data, "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(core.proc);
  const std::string cookie = coretest::desktopSession(core, port);
  ASSERT_FALSE(cookie.empty());
  auto fields = [&](const std::string& type) {
    return std::vector<std::pair<std::string, std::string>>{{"Cookie", cookie}, {"X-Tamsel", "1"}, {"Content-Type", type}};
  };
  // Neither helper may run before the first request. The counts at the end of the test build on
  // this.
  EXPECT_TRUE(running(lib + "/duvra-tts").empty());
  EXPECT_TRUE(running(lib + "/duvra-asr").empty());

  // Chinese text without a voice takes the client's Chinese voice, 3.
  struct Row {
    std::string body;
    int status;
  };
  std::map<std::string, uint32_t> samples;
  // Voice "102" is accepted and 103 is refused, so 102 is the highest voice of this model. The
  // voice may be given as text or as a number.
  for (const Row& row : std::vector<Row>{{R"({"input":"你好世界"})", 200},
                                         {R"({"input":"Hello world."})", 200},
                                         {R"({"input":"Hello world.","voice":"102","speed":0.5})", 200},
                                         {R"({"input":"Hello world.","voice":103})", 400}}) {
    SCOPED_TRACE(row.body);
    Reply r = call(port, "POST", "/v1/audio/speech", fields("application/json"), row.body);
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.status != 200) {
      // The body is compared in full: the helper's message has to reach the caller as the helper
      // wrote it, with status 400.
      EXPECT_EQ(r.body, R"({"error":{"message":"voice is out of range"}})");  // the helper's own
      continue;
    }
    EXPECT_EQ(r.header.Get("Content-Type"), "audio/wav");
    // A WAV header of the plain form takes 44 bytes, so the reply must be longer than that to hold
    // any sound.
    ASSERT_GT(r.body.size(), 44u);
    uint32_t rate = 0, bytes = 0;
    // In such a header the sample rate lies at byte 24 and the size of the data at byte 40, each
    // as four bytes, lowest first.
    std::memcpy(&rate, r.body.data() + 24, 4);
    std::memcpy(&bytes, r.body.data() + 40, 4);
    EXPECT_EQ(rate, 24000u);
    // The size in the header and the 44 bytes before the data must add up to the whole body, so
    // nothing is cut off or added.
    EXPECT_EQ(bytes + 44, r.body.size());
    // Two bytes make one 16-bit sample. The count is kept under the request's body for the
    // comparison of speeds below.
    samples[row.body] = bytes / 2;
    // This one answer is also saved, because the transcription below listens to it.
    if (row.body == R"({"input":"Hello world."})") {
      ASSERT_TRUE(base::fs::WriteAtomic(home.Path("hello.wav"), r.body, 0644));
    }
  }
  // Half the speed must give exactly twice the samples of the same text: 10000 at normal speed
  // would be 20000 here.
  EXPECT_EQ(samples[R"({"input":"Hello world.","voice":"102","speed":0.5})"], 2 * samples[R"({"input":"Hello world."})"]);

  // What duvra-tts said, at the 16 kHz duvra-asr takes.
  base::proc::Command sox{.path = "sox", .args = {home.Path("hello.wav"), "-r", "16000", home.Path("hello16k.wav")}};
  // The speech comes at 24000 samples a second. The sox program converts it, so it has to be
  // installed where this test runs.
  ASSERT_EQ(base::proc::Run(base::Background(), sox).status.code, 0);
  const std::string audio = *base::fs::ReadFile(home.Path("hello16k.wav"));
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nqwen3-asr-0.6b\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"voice.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" + audio + "\r\n--b--\r\n";
  Reply heard = call(port, "POST", "/v1/audio/transcriptions", fields("multipart/form-data; boundary=b"), form);
  EXPECT_EQ(heard.status, 200) << heard.body;
  EXPECT_EQ(heard.body, R"({"text":"tiny speech model"})");
  // Makes sure that the data chunk directly follows the 36 bytes before it, as the size read from
  // byte 40 is meaningless if sox wrote another chunk in between.
  ASSERT_EQ(audio.substr(36, 4), "data");
  uint32_t bytes16k = 0;
  std::memcpy(&bytes16k, audio.data() + 40, 4);
  // The bytes are halved to samples and then divided by the rate: 48000 bytes are 24000 samples,
  // which is "1.500" seconds.
  EXPECT_EQ(heard.header.Get("X-Audio-Seconds"), fmt::format("{:.3f}", bytes16k / 2 / 16000.0));
  EXPECT_FALSE(heard.header.Get("X-Engine-Seconds").empty());
  // A second request with the same upload has to give the same text, and the count below shows
  // that it started no second helper.
  Reply again = call(port, "POST", "/v1/audio/transcriptions", fields("multipart/form-data; boundary=b"), form);
  EXPECT_EQ(again.body, heard.body);

  // One process of each, started by the first request and kept for the next.
  EXPECT_EQ(running(lib + "/duvra-tts").size(), 1u);
  EXPECT_EQ(running(lib + "/duvra-asr").size(), 1u);
  // Each helper's output goes to a log of its own in the data folder, where it names the model it
  // has loaded.
  EXPECT_NE(base::fs::ReadFile(data + "/tts-engine.log").value_or("").find("duvra-tts: kokoro-int8-multi-lang-v1_1 loaded (cpu, "),
            std::string::npos);
  EXPECT_NE(base::fs::ReadFile(data + "/asr-engine.log")
                .value_or("")
                .find("duvra-asr: sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25 loaded (cpu, "),
            std::string::npos);
  core.proc->CloseInput();
  EXPECT_EQ(core.proc->Wait().code, 0);
}

// "login" from the program: the key goes to the platform (the gateway stand-in, plain
// http on this computer), and the account it names is kept with the key.
TEST(CoreCommands, LoginAsksThePlatformAndKeepsTheKey) {
  auto gateway = standin::Start(GATEWAY_STANDIN, {});
  ASSERT_TRUE(gateway) << gateway.error().message();
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  ASSERT_TRUE(base::fs::MkdirAll(d));
  // The gateway's address comes from the settings here, so the command is run without the -gateway
  // flag.
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/config.json", "{\"gateway\": \"" + gateway->url + "\"}"));
  auto o = runCore(home, {"-data", d, "login", "--key", "sk-typed"});
  EXPECT_EQ(o.code, 0) << o.out;
  // A client of this user may be running on the usual ports, which adds a line.
  EXPECT_TRUE(o.out.starts_with("已登录：acct-sk-typed\n")) << o.out;
  // The key is stored with a line break at its end, the same form in which other tests place it.
  EXPECT_EQ(*base::fs::ReadFile(d + "/api.key"), "sk-typed\n");
  EXPECT_NE(base::fs::ReadFile(d + "/config.json")->find("\"account\": \"acct-sk-typed\""), std::string::npos);
  auto keys = runCore(home, {"-data", d, "key"});
  EXPECT_EQ(keys.code, 0);
  // The "key" command prints the stored key and nothing else.
  EXPECT_EQ(keys.out, "sk-typed\n");
}

// Polls the core's health until it answers with `status` (a core of another user
// refuses this one with 403); false when it never does.
bool waitServing(const std::string& listen, int status = 200) {
  base::http::ClientOptions opts;
  opts.timeout = base::kSecond;
  base::http::Client client(opts);
  // Up to 1500 tries with 20 ms between them, so it gives up after half a minute at the earliest.
  for (int tries = 0; tries < 1500; ++tries) {
    auto r = client.Get(base::Background(), "http://" + listen + "/healthz");
    // The mark is required besides the status, so another program that answers on this port is not
    // taken for the core.
    if (r && r->status() == status && r->header().Has("X-Duvra")) return true;
    base::Background().Wait(base::kMillisecond * 20);
  }
  return false;
}

// Reads the consent from the file on disk. A missing file counts as an empty object, and text that
// does not parse as "not an object", so both give null instead of an exception.
nlohmann::json consentIn(const std::string& data) {
  auto cfg = nlohmann::json::parse(base::fs::ReadFile(data + "/config.json").value_or("{}"), nullptr, false);
  return cfg.is_object() ? cfg.value("consent", nlohmann::json()) : nlohmann::json();
}

// The share commands against a serving core: the consent and the switch reach its
// routes, and the core, which owns the settings, records them.
TEST(CoreCommands, ShareGoesThroughTheRunningCore) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  ASSERT_TRUE(base::fs::MkdirAll(d));
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/api.key", "sk-1\n"));
  const std::string listen = "127.0.0.1:" + std::to_string(standin::FreePort());
  // Started without -desktop, so no lines tell when it is ready; waitServing finds that out over
  // HTTP.
  Core core(home, {"-no-browser", "-data", d, "-listen", listen});
  ASSERT_TRUE(core.proc);
  ASSERT_TRUE(waitServing(listen));

  // The test opens the same folder as the core, as a command would. The change itself is asked of
  // the running core, and the checks read it back from the core's file.
  auto store = client::OpenStore(d, "https://gateway.example");
  ASSERT_TRUE(store);
  // The path of nvidia-smi does not exist and the root is an empty place in the test's home, so
  // the hardware of the computer running the test has no part in the result.
  const client::cliReach reach{.tools = {.nvidiaSMI = home.Path("no/nvidia-smi"), .root = home.Path("root")}};
  // Calls the command inside the test process and keeps its output and its errors apart; a run as
  // a program would mix the two.
  auto share = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = client::cliShare(**store, args, out, err, reach);
    return std::tuple{code, out.str(), err.str()};
  };

  auto [code, out, err] = share({"on", "--yes", "--always", "--cpu"});
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(out.ends_with("\n\n已同意，客户端（http://" + listen + "）开始共享；tembra share status 看状态。\n")) << out;
  nlohmann::json c = consentIn(d);
  EXPECT_EQ(c["version"], 2) << c;
  EXPECT_EQ(c["share"], true);
  // "--always" is stored as idle_only being false, and "--cpu" as share_cpu being true.
  EXPECT_EQ(c["idle_only"], false);
  EXPECT_EQ(c["share_cpu"], true);
  // That date is the zero time, which would be left in place if nobody had filled in the moment of
  // the consent.
  EXPECT_NE(c["at"], "0001-01-01T00:00:00Z") << "the core dates it";

  // The names are already bound by the first call, so tie assigns the new results to them.
  std::tie(code, out, err) = share({"status"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("\n客户端：运行中（http://" + listen + "），节点状态 "), std::string::npos) << out;

  // The number is well formed but far too large. The command reports that as an error with 1 and
  // writes it to the error output.
  std::tie(code, out, err) = share({"on", "--yes", "--disk-gib", "200000"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "出错： 有个数字超出了范围\n");

  std::tie(code, out, err) = share({"off"});
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "已停止共享。\n");
  // Switching off keeps the consent's record in the file and changes its "share" to false.
  EXPECT_EQ(consentIn(d)["share"], false);

  ASSERT_TRUE(core.proc->Kill(SIGTERM));
  EXPECT_EQ(core.proc->Wait().code, 0);
}

// `-data D local on` while D's client serves on an address of its own choosing: the
// command reaches that client, which switches the local API on at once.
TEST(CoreCommands, LocalOnReachesTheClientOfItsFolder) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  const int port = standin::FreePort();
  // The usual ports are excluded because a client there might be found by trying them. On any
  // other port it can be found just through its data folder.
  ASSERT_TRUE(port < 18650 || port > 18699) << "the usual ports are not the test's";
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Core core(home, {"-desktop", "-data", d, "-listen", listen});
  ASSERT_TRUE(core.proc);
  while (core.Line() != "health-ok") {
  }

  auto on = runCore(home, {"-data", d, "local", "on"});
  EXPECT_EQ(on.code, 0) << on.out;
  EXPECT_TRUE(on.out.starts_with("本机接口：开（客户端 http://" + listen + "，地址 ")) << on.out;
  // Asks the core itself for its state, since the command's own words would not prove that the
  // running client has changed.
  const std::string setCookie = call(port, "GET", "/").header.Get("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  Reply state = call(port, "GET", "/api/localapi", {{"Cookie", cookie}});
  EXPECT_NE(state.body.find("\"on\":true"), std::string::npos) << "on in the running client: " << state.body;

  // Another folder's command does not take this client for its own.
  auto other = runCore(home, {"-data", home.Path("e"), "local", "on"});
  // The switch is saved in the other folder, and the message says that it takes effect at the next
  // start there.
  EXPECT_EQ(other.out, "本机接口：开（客户端没有在运行，启动后生效）\n");

  core.proc->CloseInput();
  EXPECT_EQ(core.proc->Wait().code, 0);
}

// Every entry under `dir`, with its modification time and a file's content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    // lstat looks at a link itself and not at its target. An entry that has disappeared in the
    // meantime is left out.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    // The time is kept down to the nanosecond, so writing a file again with the same content still
    // shows as a change.
    std::string v = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " " + base::fs::ReadFile(e.path()).value_or("?");
    out[e.path()] = v;
  }
  return out;
}

// One client per data folder: a second start on a folder whose client serves elsewhere
// (another address, so the page's port cannot tell) hands over to that client, never
// serves beside it and leaves the folder as it was.
TEST(CoreFolder, ASecondStartHandsOverToTheFoldersClientAndWritesNothingThere) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  // Gives a new free port at each call, so the later starts cannot meet the first one on its
  // address and have to notice it by the folder.
  auto address = [] { return "127.0.0.1:" + std::to_string(standin::FreePort()); };
  const std::string listen = address();
  const std::string page = "http://" + listen + "/";
  Core first(home, {"-desktop", "-data", d, "-listen", listen});
  ASSERT_TRUE(first.proc);
  EXPECT_EQ(first.Line(), "page " + page);
  while (first.Line() != "health-ok") {
  }
  // The heartbeat keeps its id as it starts, beside the serving: wait for that write too.
  for (int i = 0; i < 3000 && !base::fs::Exists(base::fs::Join(d, "anon-heartbeat-id")); i++) {
    // With 3000 rounds of 10 ms this waits for about half a minute at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken once the last expected write of the first core is done. Any difference later on would
  // come from one of the other starts.
  const auto before = snapshot(d);

  // A browser that tells where it was sent.
  const std::string sent = home.Path("browser.fifo");
  // A named pipe lets the test wait for the browser script and read the address it was given,
  // without looking for a file again and again.
  ASSERT_EQ(::mkfifo(sent.c_str(), 0600), 0);
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("bin")));
  // The script is called xdg-open and lies first in PATH, so a start that wants to open the page
  // runs it instead of a real browser.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("bin/xdg-open"), "#!/bin/sh\necho \"$1\" > " + sent + "\n", 0755));
  auto start = [&](std::vector<std::string> args) {
    base::proc::Command cmd{.path = CORE_PATH, .args = std::move(args)};
    cmd.extraEnv = coretest::isolatedEnv(home);
    cmd.extraEnv.push_back("PATH=" + home.Path("bin") + ":" + std::getenv("PATH"));
    cmd.output = base::proc::Output::kCombined;
    // A start that serves beside the first never ends by itself.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 30);
    // After 30 seconds the run is given up, so a start that wrongly serves fails the checks
    // instead of hanging the test.
    auto r = base::proc::Run(ctx, cmd);
    cancel();
    return coretest::Outcome{r.output, r.status.code};
  };

  // A word after the flags is a command (here a misspelt one), never a start.
  auto word = start({"-no-browser", "-data", d, "-listen", address(), "foo"});
  EXPECT_EQ(word.code, 2) << word.out;
  EXPECT_TRUE(word.out.starts_with("不认识的命令：foo\n")) << word.out;
  // A start says where the running client's page is, and opens it unless told not to.
  auto quiet = start({"-no-browser", "-data", d, "-listen", address()});
  EXPECT_EQ(quiet.code, 0) << quiet.out;
  // The address in the message is that of the first core, not the one this start was told to
  // listen on.
  EXPECT_EQ(quiet.out, "Tembra 已经在运行：" + page + "\n");
  auto shown = start({"-data", d, "-listen", address()});
  EXPECT_EQ(shown.code, 0) << shown.out;
  EXPECT_EQ(shown.out, "Tembra 已经在运行：" + page + "\n");
  // Opened without blocking, so the open returns even if no script has come yet. Without the flag
  // it would wait for a writer, and a missing browser would hang the test.
  int fd = ::open(sent.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // Waits up to 30 seconds for the script to write.
  ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the browser was not started";
  char buf[256] = {};
  // One byte less than the buffer is read, which leaves the zero at its end in place.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  // A failed read gives -1, which is raised to 0, so the comparison fails on an empty text instead
  // of on a huge length.
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), page + "\n") << "the first client's page";

  // Inside the desktop program the holder's page is announced while the core waits for
  // the folder; once the holder ends, the waiting core takes it and serves.
  const std::string later = address();
  // The third kind of start: in desktop mode the core does not end beside a running client but
  // stays and waits.
  Core waiting(home, {"-desktop", "-data", d, "-listen", later});
  ASSERT_TRUE(waiting.proc);
  EXPECT_EQ(waiting.Line(), "page " + page);
  // Compared while the waiting core runs, so this covers the two hand-overs, the misspelt word and
  // the waiting itself.
  EXPECT_EQ(snapshot(d), before) << "the folder is as the first client keeps it";

  first.proc->CloseInput();
  EXPECT_EQ(first.proc->Wait().code, 0);
  // The second "page" line names its own address. The desktop program therefore has to expect a
  // new address after the first.
  EXPECT_EQ(waiting.Line(), "page http://" + later + "/");
  while (waiting.Line() != "health-ok") {
  }
  waiting.proc->CloseInput();
  EXPECT_EQ(waiting.proc->Wait().code, 0);
}

// A core that another user runs on this computer answers like a client, but commands
// hand it nothing: its listening socket is not this user's.
TEST(CoreCommands, ACoreOfAnotherUserIsNotTheRunningClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a core as another user";
  base::fs::TempDir home;
  // The home belongs to the test's user, root. It is given to the other user, so that the core run
  // by that user can make its data folder there.
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(standin::FreePort());
  // setpriv changes the user and then becomes the core in the same process, so the pid the test
  // holds, and the signal sent to it at the end, are the core's.
  base::proc::Command cmd{.path = "/usr/bin/setpriv",
                          .args = {"--reuid=65534", "--regid=65534", "--clear-groups", CORE_PATH, "-no-browser",
                                   "-data", home.Path("d"), "-listen", listen}};
  cmd.extraEnv = coretest::isolatedEnv(home);
  auto foreign = base::proc::Start(cmd);
  ASSERT_TRUE(foreign) << foreign.error().message();
  // Waits for 403 and not 200, because the test asks as root while the core belongs to user 65534.
  ASSERT_TRUE(waitServing(listen, 403));
  Reply root = call(std::stoi(listen.substr(listen.rfind(':') + 1)), "GET", "/");
  EXPECT_EQ(root.header.Get("X-Duvra"), "1");
  EXPECT_EQ(root.status, 403);
  // The core answers with the client's mark, so the answer alone would make it look like a running
  // client. The owner of the listening socket is what tells them apart, as the next two checks
  // show.
  EXPECT_FALSE(client::runningClient({listen})) << "a client of someone else";
  EXPECT_FALSE(client::listenerIsOwnedBy(listen, ::geteuid()));
  EXPECT_TRUE(client::listenerIsOwnedBy(listen, 65534));
  // Nor does a start of this user's on that address hand over to it.
  base::fs::TempDir mine;
  auto second = runCore(mine, {"-no-browser", "-data", mine.Path("d"), "-listen", listen});
  // With an own client on that address the start would have handed over and ended with 0. Here it
  // tries to listen, finds the address taken and ends with 1.
  EXPECT_EQ(second.code, 1) << second.out;
  EXPECT_NE(second.out.find("cannot listen on " + listen), std::string::npos) << second.out;

  ASSERT_TRUE((*foreign)->Kill(SIGTERM));
  EXPECT_EQ((*foreign)->Wait().code, 0);
}

TEST(CoreChildren, TiedChildrenEndWithTheClientFreeOnesDoNot) {
  base::fs::TempDir tmp;
  const std::string fifo = tmp.Path("free.pid");
  // The pipe has to exist before the probe starts, since its free child writes the pid there.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The probe gets a pipe as its input and reads from it until it closes. The test keeps it open,
  // so the probe lives until it is killed.
  base::proc::Command cmd{.path = CHILDREN_PROBE_PATH, .args = {fifo}, .input = base::proc::Input::kPipe};
  auto probe = base::proc::Start(cmd);
  ASSERT_TRUE(probe) << probe.error().message();
  // Read byte by byte up to the line break, which needs no knowledge of how long the number is.
  std::string line;
  char c;
  while (::read((*probe)->outputFd(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t tied = pid_t(std::atoi(line.c_str()));
  // Text that is not a number becomes 0, and 0 or 1 would stand for the own process group or the
  // system's first process. Neither may be used as the child's pid.
  ASSERT_GT(tied, 1) << line;
  // Opening blocks until the free child opens it to write its pid.
  auto freeText = base::fs::ReadFile(fifo);
  ASSERT_TRUE(freeText);
  const pid_t freeChild = pid_t(std::atoi(freeText->c_str()));
  // The same guard matters more here, because this pid is sent SIGKILL below; with 0 the signal
  // would hit the test's own group.
  ASSERT_GT(freeChild, 1) << *freeText;

  // SIGKILL cannot be caught, so no code of the probe runs at its end. The tied child has to go
  // without the probe's help.
  ASSERT_TRUE((*probe)->Kill(SIGKILL));
  EXPECT_EQ((*probe)->Wait().signal, SIGKILL);
  EXPECT_TRUE(coretest::waitGone(tied)) << "the engine-like child ended with the client";
  // Signal 0 sends nothing and just reports whether the process exists.
  EXPECT_EQ(::kill(freeChild, 0), 0) << "the free child still runs";
  ::kill(freeChild, SIGKILL);
  // The free child would go on sleeping for up to five minutes, so the test ends it and waits
  // until it is gone.
  EXPECT_TRUE(coretest::waitGone(freeChild));
}

}  // namespace

// The terminal chat of "run" on a pseudo-terminal: the history goes with each question,
// and Ctrl+C during an answer ends the chat with 130.
TEST(CoreCommands, TerminalChatOnAPseudoTerminal) {
  auto gateway = standin::Start(GATEWAY_STANDIN, {});
  ASSERT_TRUE(gateway) << gateway.error().message();
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  ASSERT_TRUE(base::fs::MkdirAll(d));
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/config.json", "{\"gateway\": \"" + gateway->url + "\"}"));
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/api.key", "sk-t\n"));
  base::http::Client http;
  auto chats = [&] {
    std::vector<nlohmann::json> got;
    auto r = http.Get(base::Background(), gateway->url + "/standin/requests");
    auto doc = nlohmann::json::parse(r ? r->ReadAll(1 << 24).value_or("") : "", nullptr, false);
    if (!doc.is_object()) return got;
    for (const auto& q : doc["requests"]) {
      if (q["path"] == "/v1/chat/completions") got.push_back(nlohmann::json::parse(q["body"].get<std::string>()));
    }
    return got;
  };

  // Prepared before the fork, so the child has little left to do before it becomes the core.
  std::vector<std::string> env = coretest::isolatedEnv(home);
  int master = -1;
  // The child gets a new terminal as its input and output, and the test holds the other end in
  // master. Through plain pipes the program would not see a terminal.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // putenv keeps the pointer and makes no copy; the strings live in env, which is still there
    // when the program is started.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execl(CORE_PATH, CORE_PATH, "-data", d.c_str(), "run", "stand-in-model", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  // Reads until `text` has appeared `times` times in all; false at the end of the output.
  auto until = [&](const std::string& text, size_t times) {
    for (;;) {
      // Counts from the beginning of the collected output each time, so a text that arrived in two
      // pieces is still found.
      size_t n = 0;
      for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1)) ++n;
      if (n >= times) return true;
      pollfd p{master, POLLIN, 0};
      // Gives up when nothing at all has arrived for two minutes. Each piece of output starts the
      // wait anew.
      if (::poll(&p, 1, 120'000) != 1) return false;
      char buf[4096];
      ssize_t got = ::read(master, buf, sizeof buf);
      // On Linux, reading this end fails once the child has closed the terminal, so an error
      // counts as the end of the output.
      if (got <= 0) return false;
      seen.append(buf, size_t(got));
    }
  };
  auto say = [&](const std::string& line) { ASSERT_EQ(::write(master, line.data(), line.size()), ssize_t(line.size())); };
  ASSERT_TRUE(until(">>> ", 1)) << seen;
  EXPECT_NE(seen.find("和 stand-in-model 聊天。"), std::string::npos) << seen;
  say("first\n");
  // A second prompt means that the first answer is complete. Without this wait the next question
  // could be typed into the answer.
  ASSERT_TRUE(until(">>> ", 2)) << seen;
  say("second\n");
  ASSERT_TRUE(until(">>> ", 3)) << seen;
  say("/clear\n");
  ASSERT_TRUE(until("已清空。", 1)) << seen;

  // Tells the gateway to start the next chat answer and then hold it open, so the interruption
  // surely falls within an answer.
  auto held = http.Post(base::Background(), gateway->url + "/standin/script", "application/json",
                        R"({"path":"/v1/chat/completions","action":"stream","hold":true,"count":1})");
  ASSERT_TRUE(held);
  (void)held->ReadAll();
  say("third\n");
  while (chats().size() < 3) base::Background().Wait(base::kMillisecond * 20);
  // This is the byte that Ctrl+C produces. It is sent after the gateway has received the third
  // question, since sooner it might interrupt the prompt instead.
  say("\x03");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The number can never be reached, so this reads on until the output ends.
  until("\n", 1000000);  // the rest of the output
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << seen;
  // 130 is 128 plus 2, the number of SIGINT, the usual exit code after Ctrl+C.
  EXPECT_EQ(WEXITSTATUS(status), 130) << seen;
  EXPECT_NE(seen.find("出错： "), std::string::npos) << seen;
  const auto sent = chats();
  ASSERT_EQ(sent.size(), 3u);
  // The three messages are the first question, its answer and the second question.
  EXPECT_EQ(sent[1]["messages"].size(), 3u) << "the second question carries the first turn: " << sent[1].dump();
  // "/clear" was not sent as a question, since there are three requests in all, and it emptied the
  // history, so the last one carries just its own question.
  EXPECT_EQ(sent[2]["messages"].size(), 1u) << "after /clear: " << sent[2].dump();
}

// Started by hand from a terminal, the client says once where its page and its log are.
TEST(Core, AForegroundStartOnATerminalNamesItsPageAndLog) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  std::vector<std::string> env = coretest::isolatedEnv(home);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execl(CORE_PATH, CORE_PATH, "-data", d.c_str(), "-no-browser", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  // The terminal turns each line break into a carriage return and a line feed. Waiting for the
  // path with both means that the line has arrived whole.
  const std::string logName = d + "/client.log\r\n";
  while (seen.find(logName) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    // A timeout leaves the loop without failing here. The process is still stopped below, and the
    // check of the text then shows what was received.
    if (::poll(&p, 1, 120'000) != 1) break;
    char buf[4096];
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) break;
    seen.append(buf, size_t(got));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // Waiting for the process before the log is read makes sure that it has finished writing.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  // The message has to stand at the very start of the output. No address was given, so the port
  // may be any number.
  EXPECT_TRUE(std::regex_search(seen, std::regex("^Tembra：页面 http://127\\.0\\.0\\.1:[0-9]+/ ，日志 " + d + "/client\\.log\r\n")))
      << seen;
  const std::string log = base::fs::ReadFile(d + "/client.log").value_or("");
  EXPECT_NE(log.find(" page=http://127.0.0.1:"), std::string::npos) << "the same address as the log's start line";
}

// The data folder holds the account's key, tokens, logs, caches and models: whatever the
// core makes there, in server mode or command mode, by whichever road, is its user's alone.
TEST(Core, EveryFileOfTheDataFolderIsTheUsersAlone) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  const std::string listen = "127.0.0.1:" + std::to_string(standin::FreePort());
  Core core(home, {"-no-browser", "-data", d, "-listen", listen});
  ASSERT_TRUE(core.proc);
  ASSERT_TRUE(waitServing(listen));
  const std::string file = home.Path("x.gguf");
  // The source lies outside the data folder and can be read by others, so a copy that kept its
  // mode would be caught below.
  ASSERT_TRUE(base::fs::WriteAtomic(file, base::fs::ReadFile(TEST_MODEL).value_or(""), 0644));
  // Runs as a command beside the serving core, which brings in the files that are made this way.
  auto created = runCore(home, {"-data", d, "create", "mine", file});
  ASSERT_EQ(created.code, 0) << created.out;
  // A model the user put into the models folder, which the client hashes, and the engine.
  ASSERT_TRUE(base::fs::MkdirAll(d + "/models"));
  // The test places this file with 0600 itself, so it does not count as too open in the scan.
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/models/put.gguf", base::fs::ReadFile(TEST_MODEL).value_or(""), 0600));
  ASSERT_TRUE(base::fs::MkdirAll(d + "/llama/cpu"));
  std::filesystem::create_directory_symlink(LLAMA_BIN, d + "/llama/cpu/bin");

  // Gives the address and the session cookie of the client that serves this folder, which the
  // requests below need.
  auto running = client::runningClientOf(d);
  ASSERT_TRUE(running);
  // Returns the status, or -1 when no answer came, so a failed connection cannot pass as a 200.
  auto send = [&](const std::string& method, const std::string& path, const nlohmann::json& body) {
    base::http::ClientRequest req{.method = method, .url = running->base + path, .body = body.dump()};
    req.header.Set("X-Tamsel", "1");
    req.header.Set("Cookie", running->cookie);
    req.header.Set("Content-Type", "application/json");
    auto resp = base::http::Client().Do(base::Background(), req);
    if (!resp) return -1;
    (void)resp->ReadAll(1 << 20);
    return resp->status();
  };
  // These requests make the core write different files: the API token, presets, spaces and
  // projects. The more ways of writing are used, the more the scan below covers.
  EXPECT_EQ(send("POST", "/api/localapi", {{"on", true}}), 200);
  EXPECT_EQ(send("POST", "/api/presets", {{"name", "p1"}, {"base", "auto"}, {"system", "hi"}}), 200);
  EXPECT_EQ(send("POST", "/api/spaces", {{"name", "s1"}}), 200);
  EXPECT_EQ(send("POST", "/api/projects", {{"name", "pr"}}), 200);
  // Outside the data folder, the session's own desktop entry keeps the usual mode.
  EXPECT_EQ(send("POST", "/api/autostart", {{"on", true}}), 200);
  struct stat entry {};
  ASSERT_EQ(::stat(home.Path("config/autostart/Tembra.desktop").c_str(), &entry), 0);
  // The mask includes the special bits as well, so exactly 0644 is accepted.
  EXPECT_EQ(entry.st_mode & 07777, 0644u);
  // The engine's start may take long on a busy computer: no time limit here.
  const nlohmann::json ask = {{"model", "put"}, {"prompt", "hi"}, {"stream", false}, {"options", {{"num_predict", 4}}}};
  // An answer from the model makes the core start the engine, so its files are in the folder
  // before the scan.
  EXPECT_EQ(send("POST", "/api/generate", ask), 200);
  // The digest of the model put there is worked out in the background.
  for (int tries = 0; tries < 1500 && !base::fs::Exists(d + "/local-hashes.json"); ++tries) {
    (void)send("GET", "/api/localmodels", nullptr);
    // Up to 1500 rounds of 20 ms. Asking for the list of models is repeated in each round until
    // the file of digests appears.
    base::Background().Wait(base::kMillisecond * 20);
  }
  // The core is stopped before the scan, so no file appears or disappears while the folders are
  // walked.
  EXPECT_EQ(send("POST", "/api/quit", nlohmann::json::object()), 200);
  EXPECT_EQ(core.proc->Wait().code, 0);

  std::vector<std::string> open;
  std::set<std::string> seen;
  for (auto it = std::filesystem::recursive_directory_iterator(d); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    if (S_ISLNK(st.st_mode)) {
      // The links lead to the engine's own folder outside the data folder, and the mode of a link
      // says nothing about access, so they are neither judged nor entered.
      it.disable_recursion_pending();
      continue;
    }
    seen.insert(std::filesystem::relative(it->path(), d).string());
    // Any permission for the group or for others counts: 0644 leaves 044 under the mask and is
    // listed, 0600 leaves 0.
    if ((st.st_mode & 077) != 0) open.push_back(fmt::format("{:o} {}", st.st_mode & 07777, it->path().string()));
  }
  std::string listed;
  // The offending files are joined into one text, so a failure shows their modes and paths
  // together.
  for (const std::string& o : open) listed += o + "\n";
  EXPECT_TRUE(open.empty()) << listed;
  for (const char* made : {"config.json", "client.log", "local-api.token", "presets.json", "local-hashes.json",
                           "local-speed.json", "local-engine.log"}) {
    // Guards against an empty success: a file that was never made cannot be too open, so the
    // important ones must have been seen.
    EXPECT_TRUE(seen.count(made)) << made << " was not made, so not looked at";
  }
}

// "create", "show", "ps" and "stop" against a serving core of the same folder.
TEST(CoreCommands, ModelCommandsThroughTheRunningCore) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  ASSERT_TRUE(base::fs::MkdirAll(d));
  const std::string listen = "127.0.0.1:" + std::to_string(standin::FreePort());
  Core core(home, {"-no-browser", "-data", d, "-listen", listen});
  ASSERT_TRUE(core.proc);
  ASSERT_TRUE(waitServing(listen));
  // The ending is written in capitals on purpose; the command has to accept it as a model file.
  const std::string file = home.Path("x.GGUF");
  ASSERT_TRUE(base::fs::WriteAtomic(file, base::fs::ReadFile(TEST_MODEL).value_or(""), 0644));

  auto first = runCore(home, {"-data", d, "create", "mine", file});
  EXPECT_EQ(first.code, 0) << first.out;
  // The first creation computes the digest, copies the file and then names the model. The second,
  // from the same file, leaves out the copying.
  EXPECT_EQ(first.out, "正在计算 sha256 ……\n正在复制到Tembra的模型目录 ……\n已创建 mine\n");
  auto again = runCore(home, {"-data", d, "create", "mine2", file});
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(again.out, "正在计算 sha256 ……\n已创建 mine2\n") << "the client has the blob already";

  auto show = runCore(home, {"-data", d, "show", "mine"});
  EXPECT_EQ(show.code, 0) << show.out;
  EXPECT_TRUE(show.out.starts_with("  模型\n")) << show.out;
  EXPECT_NE(show.out.find("    format                 gguf\n"), std::string::npos) << show.out;

  auto ps = runCore(home, {"-data", d, "ps"});
  EXPECT_EQ(ps.code, 0) << ps.out;
  EXPECT_EQ(ps.out, "没有加载的模型。\n");
  auto stop = runCore(home, {"-data", d, "stop", "nosuch"});
  // Stopping a model that is not there is reported but is not an error, so the exit code stays 0.
  EXPECT_EQ(stop.code, 0) << stop.out;
  EXPECT_EQ(stop.out, "nosuch 不是本机模型，没有可卸载的\n");

  // A short answer from the real llama-server loads the model.
  ASSERT_TRUE(base::fs::MkdirAll(d + "/llama/cpu"));
  // The engine is put in place while the core already runs, so the core has to look for it when a
  // model is needed and not just at its start.
  std::filesystem::create_directory_symlink(LLAMA_BIN, d + "/llama/cpu/bin");
  auto running = client::runningClientOf(d);
  ASSERT_TRUE(running);
  // Four tokens are enough to load the model, which is what the test needs, and keep the answer
  // short.
  const nlohmann::json ask = {{"model", "mine"}, {"prompt", "hi"}, {"stream", false}, {"options", {{"num_predict", 4}}}};
  // The engine's start may take long on a busy computer: no time limit here.
  base::http::ClientRequest req{.method = "POST", .url = running->base + "/api/generate", .body = ask.dump()};
  req.header.Set("X-Tamsel", "1");
  req.header.Set("Cookie", running->cookie);
  req.header.Set("Content-Type", "application/json");
  auto asked = base::http::Client().Do(base::Background(), req);
  ASSERT_TRUE(asked) << asked.error().message();
  // The body is read here only for the message of a failed check; otherwise the next line reads
  // it.
  ASSERT_EQ(asked->status(), 200) << asked->ReadAll(1 << 20).value_or("");
  (void)asked->ReadAll(1 << 20);
  auto loaded = runCore(home, {"-data", d, "ps"});
  EXPECT_EQ(loaded.code, 0) << loaded.out;
  // Matches the whole table: the heading with its fixed gaps, then one row with the name, the
  // size, the context and the time of unloading. A second loaded model would not fit.
  EXPECT_TRUE(std::regex_match(loaded.out, std::regex("模型 {34} {9}大小 {6}上下文  卸载时间\nmine {32} +[0-9]+ [KMG]B +[0-9]+  "
                                                       "[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
      << loaded.out;
  auto unload = runCore(home, {"-data", d, "stop", "mine"});
  EXPECT_EQ(unload.code, 0) << unload.out;
  EXPECT_EQ(unload.out, "已卸载 mine\n");
  EXPECT_EQ(runCore(home, {"-data", d, "ps"}).out, "没有加载的模型。\n") << "its llama-server is gone";

  // "run" beside the client answers through it: the model is loaded in the client after
  // the answer, where a llama-server of the command's own would have ended with it.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("Modelfile"), "FROM mine\nPARAMETER num_predict 4\n"));
  // The new name "short" is a preset on top of "mine", with the answer limited to four tokens, so
  // it brings no model file of its own.
  auto preset = runCore(home, {"-data", d, "create", "short", "-f", home.Path("Modelfile")});
  ASSERT_EQ(preset.code, 0) << preset.out;
  auto answered = runCore(home, {"-data", d, "run", "short", "hi"});
  EXPECT_EQ(answered.code, 0) << answered.out;
  // The list shows "mine" and not "short", because the engine loads the model that the preset is
  // built on.
  EXPECT_TRUE(std::regex_search(runCore(home, {"-data", d, "ps"}).out, std::regex("\nmine ")))
      << "the client's engine answered";

  // The model is still loaded at this point, so the core also has to end with 0 while its engine
  // runs.
  ASSERT_TRUE(core.proc->Kill(SIGTERM));
  EXPECT_EQ(core.proc->Wait().code, 0);
}
