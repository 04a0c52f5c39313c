#include "client/cli/cli_service.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"

namespace client {
namespace {

// The core as the command line runs it, with systemctl stood in by a user manager that
// this test plays (its state in "systemd-state"), and the user's folders in `home`.
class ServiceCommand : public ::testing::Test {
 protected:
  ServiceCommand() {
    EXPECT_TRUE(base::fs::MkdirAll(home.Path("bin")));
    EXPECT_TRUE(base::fs::MkdirAll(home.Path("systemd-state")));
    EXPECT_EQ(::symlink(SYSTEMCTL_STANDIN, home.Path("bin/systemctl").c_str()), 0);
  }
  struct ran {
    int code;
    std::string out;
  };
  ran service(const std::string& word, const std::string& path = "") {
    base::proc::Command cmd{.path = CORE_PATH, .args = {"-data", data, "service", word}};
    cmd.extraEnv = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.Path("config"),
                    "SYSTEMCTL_STANDIN=" + home.Path("systemd-state"),
                    "PATH=" + (path.empty() ? home.Path("bin") + ":" + std::getenv("PATH") : path)};
    // Both streams arrive as one text, so a message on the wrong stream would not be noticed here.
    cmd.output = base::proc::Output::kCombined;
    auto r = base::proc::Run(base::Background(), cmd);
    return {r.status.code, r.output};
  }
  // The record holds one call per line. A missing file reads as empty, so no calls gives an empty
  // list.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const std::string text = base::fs::ReadFile(home.Path("systemd-state/calls")).value_or("");
    for (std::string_view l : base::Split(text, "\n")) {
      if (!l.empty()) out.emplace_back(l);
    }
    return out;
  }

  // Must stay the first member: `data`, `unit` and `wants` are initialized from it, and members
  // are built in the order they are declared.
  base::fs::TempDir home;
  // systemd reads "%" and "$" in a command line as its own; a folder may hold them.
  std::string data = home.Path("my data 100%$HOME");
  std::string unit = home.Path("config/systemd/user/tembra.service");
  std::string wants = home.Path("config/systemd/user/default.target.wants/tembra.service");
};

TEST_F(ServiceCommand, InstallStatusUninstall) {
  // Not being installed is an answer, not a failure, so the code is 0.
  ran none = service("status");
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "没有装成服务（tembra service install 装上后，登录就会自动启动客户端）。\n");

  ran installed = service("install");
  // ASSERT, because everything after this point needs the installed unit.
  ASSERT_EQ(installed.code, 0) << installed.out;
  EXPECT_EQ(installed.out, "已装成 systemd 用户服务 tembra.service（" + unit +
                               "）：登录后自动启动客户端，出错退出会自动重启。现在已经启动。\n"
                               "看状态：tembra service status；卸载：tembra service uninstall\n"
                               "没有人登录时也要运行（服务器）：loginctl enable-linger\n");
  // The unit names the core by its resolved path, so the expected text has to resolve CORE_PATH
  // too.
  const std::string core = std::filesystem::canonical(CORE_PATH).string();
  // The folder "my data 100%$HOME" has to appear with both signs doubled and its blanks inside the
  // quotes.
  EXPECT_EQ(base::fs::ReadFile(unit).value_or(""),
            "[Unit]\n"
            "Description=Tembra 客户端\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"" + core + "\" -no-browser -data \"" + home.Path("my data 100%%$$HOME") + "\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // The first probe comes from the status call above, which found no unit file and asked nothing
  // more. The other three are the install, with the reload ahead of the enable.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment", "--user show-environment",
                                               "--user daemon-reload", "--user enable --now tembra.service"}));
  EXPECT_TRUE(std::filesystem::is_symlink(wants)) << "enabled for the user's default target";

  ran running = service("status");
  EXPECT_EQ(running.code, 0);
  EXPECT_EQ(running.out, "已装成服务：" + unit + "\n正在运行。\n");
  // Stops the service without going through the client. The unit file remains, so the next status
  // must say installed but not running.
  ASSERT_EQ(std::system(("SYSTEMCTL_STANDIN=" + home.Path("systemd-state") + " " + SYSTEMCTL_STANDIN +
                         " --user stop tembra.service")
                            .c_str()),
            0);
  EXPECT_EQ(service("status").out,
            "已装成服务：" + unit + "\n没有在运行（inactive；systemctl --user status tembra.service 看原因）。\n");

  ran removed = service("uninstall");
  EXPECT_EQ(removed.code, 0) << removed.out;
  EXPECT_EQ(removed.out, "已停止并卸载 tembra.service，登录后不再自动启动客户端。\n");
  EXPECT_FALSE(base::fs::Exists(unit));
  EXPECT_FALSE(std::filesystem::is_symlink(wants));
  const std::vector<std::string> all = calls();
  // Compares the last three calls only, leaving out those of the status runs in between. Disable
  // has to come before the reload.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"--user show-environment", "--user disable --now tembra.service",
                                      "--user daemon-reload"}));
  // Uninstalling again finds no unit file and says so instead of failing.
  EXPECT_EQ(service("uninstall").out, "没有装成服务，不用卸载。\n");
  EXPECT_EQ(service("status").code, 0);
}

// Where no user manager answers, or there is no systemctl at all, every word says so,
// ends with 1 and leaves nothing behind.
TEST_F(ServiceCommand, NoUserInstanceIsSaidPlainly) {
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("systemd-state/no-bus"), ""));
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("nothing")));
  const std::string tail = "），tembra service 用不了。有桌面时用客户端自己的“开机自启”；也可以直接运行 tembra -no-browser。\n";
  // Each word runs twice, once with a manager that does not answer and once with an empty folder
  // as the whole PATH. The two messages differ in the reason and share `tail`.
  for (const char* word : {"install", "status", "uninstall"}) {
    ran noBus = service(word);
    EXPECT_EQ(noBus.code, 1) << word;
    EXPECT_EQ(noBus.out, "没有 systemd 用户实例（systemctl --user 连不上：Failed to connect to bus: No medium found" + tail)
        << word;
    ran noTool = service(word, home.Path("nothing"));
    EXPECT_EQ(noTool.code, 1) << word;
    EXPECT_EQ(noTool.out, "没有 systemd 用户实例（这台电脑上没有 systemctl" + tail) << word;
  }
  // Install must have stopped before creating its unit folder.
  EXPECT_FALSE(base::fs::Exists(home.Path("config/systemd")));
  EXPECT_EQ(calls(), std::vector<std::string>(3, "--user show-environment"));
}

TEST(ServiceUnit, StartsTheInstalledCoreAndQuotesForSystemd) {
  base::fs::TempDir tmp;
  const std::string base = tmp.Path("app");
  // Built on disk as a real versioned install: a release folder and a "current" link pointing to
  // it.
  ASSERT_TRUE(base::fs::MkdirAll(base + "/releases/2.0.0"));
  ASSERT_EQ(::symlink("releases/2.0.0", (base + "/current").c_str()), 0);
  EXPECT_EQ(installedCore(base + "/releases/2.0.0/tembramesh-core"), base + "/current/tembramesh-core")
      << "an update moves the link, not the unit";
  // A core already started through the link keeps its path.
  EXPECT_EQ(installedCore(base + "/current/tembramesh-core"), base + "/current/tembramesh-core");
  // Outside a versioned install there is no link to prefer, so the path comes back unchanged.
  EXPECT_EQ(installedCore("/opt/tembra/tembramesh-core"), "/opt/tembra/tembramesh-core");

  // Pairs of plain argument and expected quoting: blanks, quotes with a backslash, systemd's two
  // special signs, and control characters. In the last row the newline has a short escape while
  // the byte 1 takes the hex form.
  for (const auto& [arg, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a b/c", "\"/a b/c\""},
           {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
           {"50%$USER", "\"50%%$$USER\""},
           {"line\nbreak\x01", "\"line\\nbreak\\x01\""},
       }) {
    EXPECT_EQ(unitArg(arg), want) << arg;
  }
}

}  // namespace
}  // namespace client
