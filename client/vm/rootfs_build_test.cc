// Making the sandbox's root here: how mmdebstrap's output becomes progress, and the
// refusals that stop a build before or while it runs and leave nothing behind. The real
// build, cached once per tree, is in made_here_test.cc.
#include "client/vm/rootfs_build.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_rig_test.h"
#include "client/vm/rootfs_setup.h"

namespace client {
namespace {

// Lines as mmdebstrap 1.3.5 prints them with --verbose, a few of each kind.
constexpr const char* kOutput[] = {
    "I: chroot architecture amd64 is equal to the host's architecture",
    "I: running apt-get update...",
    "Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]",
    "Get:4 http://deb.debian.org/debian bookworm/main amd64 Packages [8790 kB]",
    "I: downloading packages with apt...",
    "0 upgraded, 3 newly installed, 0 to remove and 0 not upgraded.",
    "Need to get 2500 kB of archives.",
    "Get:1 http://deb.debian.org/debian bookworm/main amd64 gcc-12-base amd64 12.2.0-14+deb12u1 [37.6 kB]",
    "Get:2 http://deb.debian.org/debian bookworm/main amd64 libc6 amd64 2.36-9+deb12u15 [2.46 MB]",
    "Get:3 http://deb.debian.org/debian bookworm/main amd64 mawk amd64 1.3.4.20200120-3.1 [2400 B]",
    "I: extracting archives...",
    "I: installing essential packages...",
    "Unpacking gcc-12-base:amd64 (12.2.0-14+deb12u1) ...",
    "Setting up gcc-12-base:amd64 (12.2.0-14+deb12u1) ...",
    "I: installing remaining packages inside the chroot...",
    "0 upgraded, 1 newly installed, 0 to remove and 0 not upgraded.",
    "Need to get 7264 kB of archives.",
    "Get:1 http://deb.debian.org/debian bookworm/main amd64 git amd64 1:2.39.5-0+deb12u3 [7264 kB]",
    "I: cleaning package lists and apt cache...",
    "I: success in 137.8423 seconds",
};

TEST(RootfsBuild, OutputBecomesProgress) {
  std::vector<SetupStep> got;
  rootfsProgress p([&](const SetupStep& s) { got.push_back(s); });
  for (const char* line : kOutput) p.Line(line);
  std::vector<std::string> texts;
  for (const auto& s : got) texts.push_back(s.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "正在读取软件源的索引…",
                       "正在下载软件包…",
                       "已下载 1 / 3 个软件包（0.0 / 2.5 MB）",
                       "已下载 2 / 3 个软件包（2.5 / 2.5 MB）",
                       "已下载 3 / 3 个软件包（2.5 / 2.5 MB）",
                       "正在解开基础软件包…",
                       "正在安装基础软件包…",
                       "已解包 1 / 3 个软件包",
                       "正在安装其余软件包…",
                       "已下载 4 / 4 个软件包（9.8 / 9.8 MB）",
                       "正在清理下载的软件包…",
                   }));
  // The index files are not packages; the bytes are the packages' own, against what apt
  // said it needs.
  EXPECT_EQ(got[4].Done, 37600 + 2460000 + 2400);
  EXPECT_EQ(got[4].Total, 2500000);
  EXPECT_EQ(got[9].Done, 37600 + 2460000 + 2400 + 7264000);
  EXPECT_EQ(got[9].Total, 2500000 + 7264000);
}

// The command line shows every step and, of each run of counts, at least the last.
TEST(RootfsBuild, PrinterKeepsTheLastCountOfEachKind) {
  std::ostringstream out;
  rootfsProgress p(SetupPrinter(out));
  for (const char* line : {
           "I: installing remaining packages inside the chroot...",
           "0 upgraded, 2 newly installed, 0 to remove and 0 not upgraded.",
           "Need to get 2000 kB of archives.",
           "Get:1 http://deb.debian.org/debian bookworm/main amd64 git amd64 1:2.39.5 [1000 kB]",
           "Get:2 http://deb.debian.org/debian bookworm/main amd64 socat amd64 1.7.4.4-2 [1000 kB]",
           "Unpacking git (1:2.39.5) ...",
           "Unpacking socat (1.7.4.4-2) ...",
           "I: cleaning package lists and apt cache...",
       }) {
    p.Line(line);
  }
  EXPECT_EQ(out.str(),
            "正在安装其余软件包…\n已下载 2 / 2 个软件包（2.0 / 2.0 MB）\n已解包 2 / 2 个软件包\n正在清理下载的软件包…\n");
}

TEST(RootfsBuild, FailuresSayWhy) {
  struct row {
    const char* why;
    std::string output;
    std::string starts;
  };
  const std::vector<row> rows = {
      {"connection refused",
       "I: running apt-get update...\n"
       "Err:1 http://127.0.0.1:9/debian bookworm InRelease\n"
       "  Could not connect to 127.0.0.1:9 (127.0.0.1). - connect (111: Connection refused)\n"
       "E: apt-get update -oAPT::Status-Fd=<$fd> -oDpkg::Use-Pty=false --error-on=any failed\n",
       "连不上软件源，下载不了软件包。请检查这台电脑的网络（或代理）后再试。（Could not connect to 127.0.0.1:9"},
      {"no name service",
       "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving "
       "'deb.debian.org'\n",
       "连不上软件源"},
      {"no user namespace",
       "E: unshare(CLONE_NEWUSER) failed: Operation not permitted\n",
       "这台电脑不允许普通用户使用用户命名空间（user namespace）"},
      {"no subordinate ids", "I: using unshare mode\nE: failed to parse /etc/subuid and /etc/subgid\n",
       "这个用户在 /etc/subuid 和 /etc/subgid 里没有可用的子用户编号"},
      {"anything else", "I: running apt-get update...\nE: unable to find suite xyz\n",
       "制作沙箱用的 Linux 环境失败（mmdebstrap exit status 1）：E: unable to find suite xyz"},
      {"nothing printed", "", "制作沙箱用的 Linux 环境失败（mmdebstrap exit status 1）：exit status 1"},
  };
  for (const row& r : rows) {
    const std::string msg = rootfsBuildFailure(r.output, "exit status 1").message();
    EXPECT_TRUE(msg.starts_with(r.starts)) << r.why << ": " << msg;
  }
}

// A port nothing listens on: bound once, then closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// `agent setup` with no archive named: each refusal is said in Chinese on the command
// line, and hive/ keeps no root, no staging folder and no half-made tar.
TEST(RootfsBuild, RefusalsLeaveNothing) {
  const asset savedAsset = hiveRootfsAsset();
  const rootfsBuild savedBuild = hiveRootfsBuild();
  hiveRootfsAsset() = asset{};
  base::fs::TempDir apt;
  ASSERT_TRUE(base::fs::MkdirAll(apt.Path("empty/sources.list.d")));
  ASSERT_TRUE(base::fs::MkdirAll(apt.Path("closed/sources.list.d")));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("empty/sources.list"), "# deb http://deb.debian.org/debian bookworm main\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("empty/sources.list.d/off.list.disabled"), "deb http://x/ y main\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("closed/sources.list.d/debian.sources"),
                                    fmt::format("Types: deb\nURIs: http://127.0.0.1:{}/debian\nSuites: bookworm\n"
                                                "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n",
                                                closedPort())));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("os-release"), "ID=debian\nVERSION_ID=\"12\"\n"));

  struct row {
    const char* why;
    rootfsBuild build;
    std::string message;
  };
  rootfsBuild missing = savedBuild;
  missing.Program = "mmdebstrap-is-not-here";
  rootfsBuild noSources = savedBuild;
  noSources.AptDir = apt.Path("empty");
  rootfsBuild noSuite = savedBuild;
  noSuite.OSRelease = apt.Path("os-release");
  rootfsBuild offline = savedBuild;
  offline.AptDir = apt.Path("closed");
  const std::vector<row> rows = {
      {"no mmdebstrap", missing,
       "没有找到 mmdebstrap，无法在这台电脑上制作沙箱用的 Linux 环境。请先安装 Debian 的 mmdebstrap 软件包"
       "（sudo apt-get install mmdebstrap）后再试。\n"},
      {"no apt sources", noSources,
       fmt::format("这台电脑没有 apt 软件源（{}/sources.list 和 {}/sources.list.d 里都没有），无法制作沙箱用的 Linux 环境。\n",
                   apt.Path("empty"), apt.Path("empty"))},
      {"no code name", noSuite,
       fmt::format("读不出这台电脑的 Debian 版本代号（{} 里没有 VERSION_CODENAME），无法制作沙箱用的 Linux 环境。\n",
                   apt.Path("os-release"))},
      // A real mmdebstrap run that cannot reach its only source.
      {"no network", offline, "连不上软件源，下载不了软件包。请检查这台电脑的网络（或代理）后再试。（"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    if (r.build.AptDir == apt.Path("closed") && !base::proc::LookPath("mmdebstrap")) {
      ADD_FAILURE() << "mmdebstrap is not installed: run scripts/install-deps";
      continue;
    }
    hiveRootfsBuild() = r.build;
    hiverig::Hive h;
    std::ostringstream out, err;
    EXPECT_EQ(HiveSetupCommand(*h.store, {}, out, err), 1);
    EXPECT_TRUE(err.str().starts_with(r.message)) << err.str();
    EXPECT_FALSE(hiveRootfsReady(h.dir.path()));
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(h.dir.Path("hive"), ec)) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "no root, staging folder or tar left";
  }
  hiveRootfsBuild() = savedBuild;
  hiveRootfsAsset() = savedAsset;
}

// Stopped on the way (the person closes the set-up, the program ends), the build ends its
// mmdebstrap, which cleans up after itself, and hive/ keeps nothing.
TEST(RootfsBuild, AStoppedBuildLeavesNothing) {
  ASSERT_TRUE(base::proc::LookPath("mmdebstrap")) << "mmdebstrap is not installed: run scripts/install-deps";
  const asset savedAsset = hiveRootfsAsset();
  hiveRootfsAsset() = asset{};
  hiverig::Hive h;
  auto [c, cancel] = base::WithCancel(hiverig::ctx());
  std::vector<std::string> steps;
  auto done = HiveInstallRootfs(c, h.dir.path(), [&, stop = cancel](const SetupStep& s) {
    steps.push_back(s.Text);
    stop();
  });
  hiveRootfsAsset() = savedAsset;
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(base::ErrCanceled)) << done.error().message();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "正在读取软件源的索引…");
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(h.dir.Path("hive"), ec)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_FALSE(hiveRootfsReady(h.dir.path()));
}

TEST(RootfsBuild, SourcesAndSuiteOfThisComputer) {
  base::fs::TempDir apt;
  ASSERT_TRUE(base::fs::MkdirAll(apt.Path("sources.list.d")));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("sources.list"), "deb http://deb.debian.org/debian bookworm main\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("sources.list.d/b.sources"), "Types: deb\nURIs: http://b/\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("sources.list.d/a.list"), "deb http://a/ bookworm main\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("sources.list.d/c.sources.disabled-by-farm"), "URIs: http://c/\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("sources.list.d/d.list"), "# deb http://d/ bookworm main\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("os-release"), "ID=debian\nVERSION_CODENAME=\"bookworm\"\n"));
  rootfsBuild b;
  b.AptDir = apt.path();
  b.OSRelease = apt.Path("os-release");
  EXPECT_EQ(b.sources(), (std::vector<std::string>{apt.Path("sources.list"), apt.Path("sources.list.d/a.list"),
                                                   apt.Path("sources.list.d/b.sources")}));
  EXPECT_EQ(b.suite(), "bookworm");
}

}  // namespace
}  // namespace client
