// Making the sandbox's root here: how mmdebstrap's output becomes progress, and the
// refusals that stop a build before or while it runs and leave nothing behind. The real
// build, cached once per tree, is in made_here_test.cc.
#include "client/vm/rootfs_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_rig_test.h"
#include "client/vm/rootfs_setup.h"
#include "testing/standin/closed_port.h"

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
       "软件源 http://127.0.0.1:9/debian bookworm 的索引读取失败：连不上这个服务器。请检查这个软件源和这台电脑的网络（或代理）"
       "后再试。（Could not connect to 127.0.0.1:9"},
      {"a name that does not resolve",
       "Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]\n"
       "Err:2 https://dead.example.org/repo bookworm InRelease\n"
       "  Could not resolve 'dead.example.org'\n",
       "软件源 https://dead.example.org/repo bookworm 的索引读取失败：找不到这个网址的服务器（域名解析失败）。"},
      {"no Release file",
       "E: The repository 'http://deb.debian.org/debian bookwarm Release' does not have a Release file.\n",
       "软件源 http://deb.debian.org/debian bookwarm 的索引读取失败：这个软件源没有 Release 文件。"},
      {"a proxy that wants a password",
       "Err:1 http://deb.debian.org/debian bookworm InRelease\n  407  Proxy Authentication Required [IP: 10.0.0.1 3128]\n",
       "软件源 http://deb.debian.org/debian bookworm 的索引读取失败：代理要求登录（407）。"},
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
  const standin::ClosedPort refusing;
  const int port = refusing.port();
  ASSERT_TRUE(base::fs::WriteAtomic(apt.Path("closed/sources.list.d/debian.sources"),
                                    fmt::format("Types: deb\nURIs: http://127.0.0.1:{}/debian\nSuites: bookworm\n"
                                                "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n",
                                                port)));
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
      {"no network", offline,
       fmt::format("软件源 http://127.0.0.1:{}/debian bookworm 的索引读取失败：连不上这个服务器。", port)},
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

// A folder standing for a computer's root: its os-release, its apt sources, and fakes of
// mmdebstrap (which records its arguments, one a line, and prints what the test asks)
// and apt-config (which prints a dump).
struct fakeHost {
  base::fs::TempDir dir;
  rootfsBuild b;

  explicit fakeHost(const std::string& osRelease, const std::string& dump = "") {
    EXPECT_TRUE(base::fs::MkdirAll(dir.Path("etc/apt/sources.list.d")));
    EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("etc/os-release"), osRelease));
    write("mmdebstrap",
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
          "[ -f \"$(dirname \"$0\")/says\" ] && cat \"$(dirname \"$0\")/says\" && exit 1\nexit 0\n");
    write("apt-config", "#!/bin/sh\n[ \"$1\" = dump ] && cat <<'EOF'\n" + dump + "EOF\n");
    ::chmod(dir.Path("mmdebstrap").c_str(), 0755);
    ::chmod(dir.Path("apt-config").c_str(), 0755);
    b.Program = dir.Path("mmdebstrap");
    b.AptConfig = dir.Path("apt-config");
    b.AptDir = dir.Path("etc/apt");
    b.OSRelease = dir.Path("etc/os-release");
    b.DebianKeyring = dir.Path("debian-archive-keyring.gpg");
    b.Root = true;  // the fake needs no user namespace
  }
  void write(const std::string& rel, const std::string& text) { EXPECT_TRUE(base::fs::WriteAtomic(dir.Path(rel), text)); }
  void source(const std::string& rel, const std::string& text) { write("etc/apt/" + rel, text); }

  // The run's error text (empty for success), the steps it reported and the arguments the
  // fake was given.
  struct ran {
    std::string err;
    std::vector<std::string> steps, args;
  };
  ran run() {
    ran r;
    auto ok = b.Run(hiverig::ctx(), dir.Path("rootfs.tar"), [&](const SetupStep& s) { r.steps.push_back(s.Text); });
    if (!ok) r.err = ok.error().message();
    for (auto a : base::Split(base::fs::ReadFile(dir.Path("args")).value_or(""), "\n")) {
      if (!a.empty()) r.args.emplace_back(a);
    }
    return r;
  }
  // The source arguments: those after the suite and the tar.
  std::vector<std::string> sourcesGiven(const ran& r) {
    auto tar = std::find(r.args.begin(), r.args.end(), dir.Path("rootfs.tar"));
    return tar == r.args.end() ? std::vector<std::string>{} : std::vector<std::string>(tar + 1, r.args.end());
  }
};

constexpr const char* kArchiveKey = "/usr/share/keyrings/debian-archive-keyring.gpg";

// Only the distribution's own archive for the running suite reaches mmdebstrap, from both
// formats of apt's sources; a third party's entry (its own keyring, its own component, its
// own suite, its key inline), a cdrom, deb-src and a commented line are left out, and the
// host's proxies from apt.conf.d are forwarded.
TEST(RootfsBuild, OnlyTheArchiveAndTheProxyReachTheBuild) {
  fakeHost h("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_CODENAME=bookworm\n",
             "APT::Architecture \"amd64\";\n"
             "Acquire::http::Proxy \"http://proxy.example:3128/\";\n"
             "Acquire::https::Proxy::deb.debian.org \"DIRECT\";\n"
             "Acquire::http::Proxy-Auto-Detect \"/usr/bin/auto-apt-proxy\";\n"
             "Acquire::ftp::Proxy \"\";\n"
             "Acquire::Languages \"none\";\n");
  h.source("sources.list",
           "deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1 20240210-11:28]/ bookworm main\n"
           "deb http://deb.debian.org/debian bookworm main contrib non-free-firmware\n"
           "deb-src http://deb.debian.org/debian bookworm main\n"
           "deb http://security.debian.org/debian-security bookworm-security main # security\n"
           "# deb http://deb.debian.org/debian bookworm-backports main\n"
           "deb http://deb.debian.org/debian bullseye main\n");
  h.source("sources.list.d/docker.list",
           "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.gpg] https://download.docker.com/linux/debian bookworm "
           "stable\n");
  h.source("sources.list.d/pgdg.list", "deb http://apt.postgresql.org/pub/repos/apt bookworm-pgdg main\n");
  h.source("sources.list.d/debian.sources",
           std::string("Types: deb deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\n"
                       "Components: main non-free-firmware\nSigned-By: ") +
               kArchiveKey +
               "\n\n"
               "Types: deb\nURIs: https://dead.example.org/repo\nSuites: bookworm\nComponents: main\nSigned-By:\n"
               " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBF...\n -----END PGP PUBLIC KEY BLOCK-----\n\n"
               "Enabled: no\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-proposed-updates\n"
               "Components: main\n");
  h.source("sources.list.d/old.list.save", "deb http://deb.debian.org/debian bookworm main\n");

  EXPECT_EQ(h.b.suite(), "bookworm");
  auto r = h.run();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(h.sourcesGiven(r), (std::vector<std::string>{
                                   "deb http://deb.debian.org/debian bookworm main contrib non-free-firmware",
                                   "deb http://security.debian.org/debian-security bookworm-security main",
                                   std::string("deb [signed-by=") + kArchiveKey +
                                       "] http://deb.debian.org/debian bookworm-updates main non-free-firmware",
                               }));
  std::vector<std::string> proxies;
  for (const auto& a : r.args) {
    if (a.starts_with("--aptopt=")) proxies.push_back(a);
  }
  EXPECT_EQ(proxies, (std::vector<std::string>{"--aptopt=Acquire::http::Proxy \"http://proxy.example:3128/\"",
                                               "--aptopt=Acquire::https::Proxy::deb.debian.org \"DIRECT\""}));
  EXPECT_NE(std::find(r.args.begin(), r.args.end(), "bookworm"), r.args.end()) << "the suite is the host's";
}

// An Ubuntu derivative draws from Ubuntu's archive under Ubuntu's code name; a PPA is
// left out. With nothing but third-party sources there is nothing to build from, and the
// refusal says so.
TEST(RootfsBuild, AnUbuntuDerivativeAndNoArchiveAtAll) {
  fakeHost mint("ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_CODENAME=virginia\nUBUNTU_CODENAME=jammy\n");
  mint.source("sources.list.d/official-package-repositories.list",
              "deb http://packages.linuxmint.com virginia main upstream import backport\n"
              "deb http://archive.ubuntu.com/ubuntu jammy main restricted universe multiverse\n"
              "deb http://archive.ubuntu.com/ubuntu jammy-updates main restricted universe multiverse\n"
              "deb http://security.ubuntu.com/ubuntu/ jammy-security main restricted universe multiverse\n");
  mint.source("sources.list.d/deadsnakes-ppa.list", "deb https://ppa.launchpadcontent.net/deadsnakes/ppa/ubuntu/ jammy main\n");
  auto r = mint.run();
  EXPECT_EQ(r.err, "");
  // The PPA's "main" under "jammy" looks like the archive's, and a PPA added by
  // add-apt-repository names no keyring: Launchpad's PPA host tells it apart.
  EXPECT_EQ(mint.sourcesGiven(r),
            (std::vector<std::string>{"deb http://archive.ubuntu.com/ubuntu jammy main restricted universe multiverse",
                                      "deb http://archive.ubuntu.com/ubuntu jammy-updates main restricted universe multiverse",
                                      "deb http://security.ubuntu.com/ubuntu/ jammy-security main restricted universe multiverse"}));

  fakeHost thirdOnly("ID=debian\nVERSION_CODENAME=bookworm\n");
  thirdOnly.source("sources.list", "deb cdrom:[Debian 12]/ bookworm main\n");
  thirdOnly.source("sources.list.d/docker.list",
                   "deb [signed-by=/etc/apt/keyrings/docker.gpg] https://download.docker.com/linux/debian bookworm stable\n");
  auto none = thirdOnly.run();
  EXPECT_TRUE(none.err.starts_with("这台电脑的 apt 软件源里没有 Debian bookworm 本身的软件源（第三方的软件源和光盘不能用来制作）"))
      << none.err;
  EXPECT_TRUE(none.args.empty()) << "mmdebstrap was not started";
}

// A source that still fails is named with the reason, in Chinese, and leaves no tar.
TEST(RootfsBuild, AFailedIndexIsNamed) {
  fakeHost h("ID=debian\nVERSION_CODENAME=bookworm\n");
  h.source("sources.list", "deb http://mirror.example.org/debian bookworm main\n");
  h.write("says",
          "I: running apt-get update...\nGet:1 http://mirror.example.org/debian bookworm InRelease [151 kB]\n"
          "Err:2 http://mirror.example.org/debian bookworm-updates InRelease\n"
          "  404  Not Found [IP: 192.0.2.7 80]\n"
          "E: apt-get update -oAPT::Status-Fd=<$fd> -oDpkg::Use-Pty=false --error-on=any failed\n");
  auto r = h.run();
  EXPECT_TRUE(r.err.starts_with("软件源 http://mirror.example.org/debian bookworm-updates 的索引读取失败："
                                "服务器上没有这个版本的索引（404）。"))
      << r.err;
  EXPECT_FALSE(base::fs::Exists(h.dir.Path("rootfs.tar")));
}

// On a system outside Debian's family the root comes from Debian's own archive: said
// plainly, with what it needs when that is missing, and said as a step when it is there.
TEST(RootfsBuild, ASystemOutsideDebiansFamily) {
  fakeHost h("NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=41\n");
  auto refused = h.run();
  EXPECT_TRUE(refused.err.starts_with("这台电脑不是 Debian 或 Ubuntu。沙箱用的 Linux 环境要从 Debian 的软件源（deb.debian.org）制作，需要："))
      << refused.err;
  EXPECT_TRUE(refused.args.empty());

  h.write("debian-archive-keyring.gpg", "key");
  auto r = h.run();
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.steps.empty());
  EXPECT_EQ(r.steps.front(), "这台电脑不是 Debian 或 Ubuntu：沙箱用的 Linux 环境从 Debian 的软件源（deb.debian.org）制作。");
  const std::string key = h.dir.Path("debian-archive-keyring.gpg");
  EXPECT_EQ(h.sourcesGiven(r),
            (std::vector<std::string>{"deb [signed-by=" + key + "] http://deb.debian.org/debian bookworm main",
                                      "deb [signed-by=" + key + "] http://deb.debian.org/debian bookworm-updates main",
                                      "deb [signed-by=" + key + "] http://deb.debian.org/debian-security bookworm-security main"}));
}

}  // namespace
}  // namespace client
