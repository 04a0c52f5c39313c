#include "client/cli/cli_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "client/cli/account_test_rig.h"
#include "client/cli/cli.h"
#include "client/platform/install.h"

namespace client {
namespace jointest {

using accountrig::ClientPage;
using accountrig::Folder;
using accountrig::json;
using accountrig::Ran;
using accountrig::StandIn;

// Only `input` can feed the command, and as a string stream it stands for a pipe.
Ran join(Folder& f, const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = cliJoin(*f.store, args, in, out, err);
  return {code, out.str(), err.str()};
}

// Gives 0 for a file that can't be read, which never equals the expected 0600. The mask drops the
// file type bits and leaves the permissions.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(JoinCommand, AnAddressAndACodeInstallThisComputer) {
  StandIn gw;
  // The slash at the end of the gateway must not show up as a double slash in the request path
  // checked below.
  Folder f(gw.url + "/");
  std::istringstream in;
  std::ostringstream out, err;
  // The address as the first word stands for "join"; its capitals do not count.
  const int code = runCommand({"/opt/tembramesh-core", "-data", f.dir(), "A@B.C", "123456"}, in, out, err);
  ASSERT_EQ(code, 0) << err.str();
  EXPECT_EQ(out.str(), "已加入账户 acct-a@b.c（a@b.c），这台机器叫 " + machineName() + "。\n恢复码已存到 " + f.dir() +
                           "/recovery-code.txt，请收好。\n");
  EXPECT_EQ(err.str(), "");
  json seen = gw.requests();
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  EXPECT_EQ(seen[0]["path"], "/v1/install") << "no code mail when the code is given";
  json body = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(body["email"], "a@b.c");
  EXPECT_EQ(body["code"], "123456");
  EXPECT_EQ(body["name"], machineName());
  const std::string device = body["device"];
  // The ID is newly made on each install, so only its form can be checked: 32 lowercase hex
  // digits.
  EXPECT_EQ(device.size(), 32u);
  EXPECT_EQ(device.find_first_not_of("0123456789abcdef"), std::string::npos) << device;

  EXPECT_EQ(f.file("api.key"), "sk-install\n");
  // The key and the recovery code are secrets, so only the owner may read or write them.
  EXPECT_EQ(modeOf(f.dir() + "/api.key"), 0600u);
  EXPECT_EQ(f.file("recovery-code.txt"), "rc-install\n");
  EXPECT_EQ(modeOf(f.dir() + "/recovery-code.txt"), 0600u);
  json cfg = f.config();
  EXPECT_EQ(cfg["account"], "acct-a@b.c");
  EXPECT_EQ(cfg["email"], "a@b.c");
  // The ID kept on disk must be the one the platform was given, or a later rotation would name
  // another device.
  EXPECT_EQ(cfg["install_id"], device);
}

TEST(JoinCommand, AComputerInstalledBeforeRotatesItsKey) {
  StandIn gw;
  Folder f(gw.url);
  // A fixed ID, so that the rotation request can be checked for it.
  ASSERT_TRUE(f.store->Update([](Config& c) { c.InstallID = "0123456789abcdef0123456789abcdef"; }));
  // This refusal leads to a key rotation. The message matters as well as the status, since the
  // other 409 below is a plain failure.
  gw.script({{"path", "/v1/install"}, {"status", 409}, {"body", R"({"error":{"message":"this device is installed already"}})"}});
  // "--code=123456" carries its own value, so the word after it is still read as a flag.
  Ran r = join(f, {"a@b.c", "--code=123456", "--name", "box"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已加入账户 acct-a@b.c（a@b.c），这台机器叫 box。\n") << "no recovery line after a rotation";
  EXPECT_FALSE(base::fs::Exists(f.dir() + "/recovery-code.txt"));
  EXPECT_EQ(f.store->Key(), "sk-rotated");
  json seen = gw.requests();
  // The refused install comes first, then the rotation.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["path"], "/v1/key/rotate");
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>())["device"], "0123456789abcdef0123456789abcdef");

  // Another conflict is a failure, and the key stays.
  gw.script({{"path", "/v1/install"}, {"status", 409}, {"body", R"({"error":{"message":"e-mail taken"}})"}});
  Ran conflict = join(f, {"a@b.c", "123456"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_EQ(conflict.err, "没能加入： e-mail taken\n");
  // Still the key from the rotation: a failed join must not touch a working sign-in.
  EXPECT_EQ(f.store->Key(), "sk-rotated");
}

TEST(JoinCommand, WithoutACodeOnAPipeTheCodeIsMailedAndNothingKept) {
  StandIn gw;
  Folder f(gw.url);
  // The waiting "654321" must not be taken as the code, because the input isn't a terminal.
  Ran r = join(f, {"a@b.c"}, "654321\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "验证码已发到 a@b.c。\n收到后运行：tembra a@b.c 验证码\n");
  json seen = gw.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/email/code");
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), (json{{"lang", "zh"}, {"email", "a@b.c"}}));
  EXPECT_FALSE(base::fs::Exists(f.dir() + "/api.key"));
  // The device ID is made only once there is a code, so a run that just mails one leaves the
  // settings as they were.
  EXPECT_EQ(f.config().value("install_id", ""), "") << "not even a device ID";

  // The platform's own message must reach the user, with exit code 1.
  gw.script({{"path", "/v1/email/code"}, {"status", 429}, {"body", R"({"error":{"message":"slow down"}})"}});
  Ran refused = join(f, {"a@b.c"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "没能发出验证码： slow down\n");
}

TEST(JoinCommand, WordsFlagsAndFailures) {
  StandIn gw;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string name;  // the name sent; empty: the host name
    std::string err;   // the start of standard error
  };
  const std::string usage = "用法：tembra 你的邮箱      （收到验证码后按提示输入；没有键盘的服务器：tembra 你的邮箱 验证码）\n";
  // The first two cases put the flag before and after the words. Code 000000 is refused by the
  // platform, while the cases with code 2 end before any request is sent.
  for (const Case& c : std::vector<Case>{
           {{"--name", "box", "a@b.c", "123456"}, 0, "box", ""},
           {{"a@b.c", "123456", "--name", " box "}, 0, "box", ""},
           // The flag parser stops at a third word, so the name after it is not read.
           {{"a@b.c", "123456", "third", "--name", "box"}, 0, "", ""},
           {{"a@b.c", "000000"}, 1, "", "没能加入： wrong code\n"},
           {{"Name <a@b.c>", "123456"}, 2, "", usage},
           {{}, 2, "", usage},
           {{"a@b.c", "--bogus"}, 2, "", "没有 -bogus 这个选项。\n" + usage + "  -code 验证码\n"},
       }) {
    // A new folder for each case, so no key or device ID carries over from the one before.
    Folder f(gw.url);
    Ran r = join(f, c.args);
    EXPECT_EQ(r.code, c.code) << accountrig::shown(c.args) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << accountrig::shown(c.args) << r.err;
    // Asking for the requests also clears them, as the count of one in each passing case shows. It
    // therefore comes before the `continue`, or a refused request would be counted in the next
    // case.
    json seen = gw.requests();
    if (c.code != 0) {
      EXPECT_FALSE(base::fs::Exists(f.dir() + "/api.key")) << accountrig::shown(c.args);
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["name"], c.name.empty() ? machineName() : c.name)
        << accountrig::shown(c.args);
  }

  Folder f(gw.url);
  gw.stop();
  Ran down = join(f, {"a@b.c", "123456"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err, "没能加入： 连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它\n");
}

TEST(JoinCommand, ARunningClientIsToldToRestart) {
  StandIn gw;
  Folder f(gw.url);
  // Stands for a client running on the same folder; it has to live until the join is over.
  ClientPage client(f.dir());
  Ran r = join(f, {"a@b.c", "123456", "--name", "box"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("请收好。\n客户端正在运行，要重新启动它才会用新的密钥。\n")) << r.out;
}

// The client core run as the command line in a terminal: its standard input is a
// terminal that `typed` is typed into; what it printed and its exit code.
Ran inTerminal(const std::vector<std::string>& args, const std::string& typed) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {-1, "", "no terminal"};
  const std::string slaveName = ::ptsname(master);
  const int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
  int out[2];
  if (slave < 0 || ::pipe(out) != 0) return {-1, "", "no terminal"};
  std::vector<std::string> words = {CORE_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, which must not change or go away before the
  // exec.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The argument list is built before the fork, so the child only has to redirect its streams and
  // exec. Both output streams go to the one pipe.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out[1]);
  // The terminal keeps the line until the program reads it.
  EXPECT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  std::string printed;
  char buf[4096];
  // Reads until the end of the pipe, which comes only when no process holds its write end; that is
  // why the parent closed its own copy first. Reading before the wait also keeps a child with much
  // output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  // A child ended by a signal gives -1. Standard error is mixed into the printed text, so the last
  // field stays empty.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed, ""};
}

TEST(JoinCommand, InATerminalTheCodeIsAskedFor) {
  StandIn gw;
  Folder f(gw.url);
  // The spaces around the typed code check that it is trimmed before it is sent.
  Ran typed = inTerminal({"-data", f.dir(), "a@b.c", "--name", "box"}, " 123456 \n");
  EXPECT_EQ(typed.code, 0) << typed.out;
  // The success line follows the prompt directly, because the echo of the typed line goes to the
  // terminal and not into the pipe.
  EXPECT_EQ(typed.out, "验证码已发到 a@b.c。\n验证码：已加入账户 acct-a@b.c（a@b.c），这台机器叫 box。\n恢复码已存到 " +
                           f.dir() + "/recovery-code.txt，请收好。\n");
  json seen = gw.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/v1/email/code");
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>())["code"], "123456");

  Folder other(gw.url);
  // A bare Enter gives an empty code, which ends the run before any install request.
  Ran empty = inTerminal({"-data", other.dir(), "a@b.c"}, "\n");
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.out, "验证码已发到 a@b.c。\n验证码：") << "an empty answer ends without a word";
  EXPECT_FALSE(base::fs::Exists(other.dir() + "/api.key"));
}

TEST(StatusCommand, WhatThisComputerIsSignedInAs) {
  Folder f("https://gateway.example");
  std::ostringstream none;
  EXPECT_EQ(cliStatus(*f.store, none), 1);
  EXPECT_EQ(none.str(), "没有登录。用 tembra join <邮箱> 加入账户。\n");

  // A key with no account or address already counts as signed in, and the missing fields print as
  // dashes.
  ASSERT_TRUE(f.store->SetKey("sk-1"));
  std::ostringstream bare;
  EXPECT_EQ(cliStatus(*f.store, bare), 0);
  EXPECT_EQ(bare.str(), "账户：—\n邮箱：—\n这台机器：" + machineName() + "\n网关：https://gateway.example\n");

  ASSERT_TRUE(f.store->Update([](Config& c) {
    c.Account = "acct-7";
    c.Email = "a@b.c";
  }));
  std::ostringstream full;
  EXPECT_EQ(cliStatus(*f.store, full), 0);
  EXPECT_EQ(full.str(), "账户：acct-7\n邮箱：a@b.c\n这台机器：" + machineName() + "\n网关：https://gateway.example\n");
}

}  // namespace jointest
}  // namespace client
