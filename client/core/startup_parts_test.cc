// The small pieces of the start-up: the listen address, the flags, the probe text, the
// shutdown order, the stop signal, versioned installs and the log file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/core/flags.h"
#include "client/pages/listen_addr.h"
#include "client/settings/logfile.h"
#include "client/core/probe.h"
#include "client/core/shutdown.h"
#include "client/system/stop_signal.h"
#include "client/update/update_startup.h"

namespace client {
namespace {

TEST(ListenAddr, OnlyLoopbackHostsWithAPort) {
  for (const char* ok : {"127.0.0.1:18650", "localhost:18650", "[::1]:18650", "127.0.0.1:0"}) {
    EXPECT_TRUE(loopbackAddress(ok)) << ok;
  }
  for (const char* bad : {"192.168.1.5:18650", ":18650", "localhost", "127.0.0.1", "::1:18650", "[::1]",
                          "LOCALHOST:18650", "0.0.0.0:18650", "[127.0.0.1]x:1", "127.0.0.2:18650", ""}) {
    EXPECT_FALSE(loopbackAddress(bad)) << bad;
  }
  // Splitting takes the brackets off an IPv6 host and joining puts them back, while a host without
  // colons gets none.
  EXPECT_EQ(splitHostPort("[::1]:18650")->first, "::1");
  EXPECT_EQ(splitHostPort("127.0.0.1:18651")->second, "18651");
  EXPECT_EQ(joinHostPort("::1", "18651"), "[::1]:18651");
  EXPECT_EQ(joinHostPort("localhost", "18651"), "localhost:18651");
}

TEST(Flags, DefaultsDashesAndDesktop) {
  std::ostringstream out;
  auto none = parseCoreFlags("core", {}, base::flag::ErrorPolicy::kContinueOnError, &out);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->listen, "127.0.0.1:18650");
  // listenGiven stays false although listen holds an address, so a caller can tell the default
  // from a choice.
  EXPECT_FALSE(none->listenGiven || none->noBrowser || none->desktop);

  // One and two dashes are mixed here, as are values after "=" and values in the next word.
  auto f = parseCoreFlags("core", {"--data", "/d", "-listen=127.0.0.1:18650", "-desktop", "--app", "/a/tembramesh"},
                          base::flag::ErrorPolicy::kContinueOnError, &out);
  ASSERT_TRUE(f) << out.str();
  EXPECT_EQ(f->data, "/d");
  EXPECT_TRUE(f->listenGiven);  // given, even with the default value
  // No -no-browser was passed: -desktop alone turns noBrowser on.
  EXPECT_TRUE(f->desktop && f->noBrowser);
  EXPECT_EQ(f->app, "/a/tembramesh");

  // Parsing stops at a word that is not a flag (one that is not a command).
  auto stray = parseCoreFlags("core", {"nosuch", "-version"}, base::flag::ErrorPolicy::kContinueOnError, &out);
  // The parse still succeeds, and -version behind the stray word stays unread.
  ASSERT_TRUE(stray);
  EXPECT_FALSE(stray->version);
}

TEST(Flags, UsageListsEveryFlagWithItsText) {
  std::ostringstream out;
  auto h = parseCoreFlags("core", {"-h"}, base::flag::ErrorPolicy::kContinueOnError, &out);
  // Asking for help gives no flags: it comes back as the error ErrHelp, with the usage text
  // written to the stream.
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(base::flag::ErrHelp));
  // The -gateway and -update-url entries stop where their default address begins, so the test
  // holds for whatever address is built in.
  for (const char* text : {"用法：tembra [选项] [命令 …]      （命令见 tembra help）\n",
                           "  -gateway 地址\n    \t平台网关的地址（会保存下来；默认 https://",
                           "  -data 文件夹\n    \t客户端放设置、密钥和下载的文件夹（默认：用户的配置文件夹）\n",
                           "  -listen 地址\n    \t本机网页的地址（只能是本机的回环地址）（默认：127.0.0.1:18650）\n",
                           "  -garnock 路径\n    \tgarnock 的路径（默认：和这个程序放在一起的那个）\n",
                           "  -update-url 地址\n    \t签名的版本清单的地址（默认：", "  -no-browser\n    \t不在浏览器里打开页面\n",
                           "  -version\n    \t打印版本号\n",
                           "  -probe\n    \t打印这台电脑能提供什么（显卡、会用哪个引擎、别的程序占了多少显卡）然后退出\n",
                           "  -desktop\n    \t在桌面应用里运行：不开浏览器，把页面地址打印到标准输出，标准输入关闭时停下，更新交给桌面应用\n",
                           "  -app 程序\n    \t和 -desktop 一起用：桌面应用的程序（开机登录时启动的就是它）\n"}) {
    EXPECT_NE(out.str().find(text), std::string::npos) << text;
  }
  // A fresh stream is needed, as starts_with must see this parse's output and not the help printed
  // above.
  std::ostringstream bad;
  auto unknown = parseCoreFlags("core", {"-nope"}, base::flag::ErrorPolicy::kContinueOnError, &bad);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(bad.str().starts_with("没有 -nope 这个选项。\n用法：tembra [选项]")) << bad.str();
  // The error carries the first line only; the usage goes to the stream alone.
  EXPECT_EQ(unknown.error().message(), "没有 -nope 这个选项。");
}

TEST(Probe, TextFormat) {
  EXPECT_EQ(probeText(probeFacts()),
            "gpus: []\nengine: \"\"\ngpu use by other programs: 0% (known: false, per program: false, busiest: \"\")\n");
  // 37.6 is printed rounded, as 38%. The GPU texts appear as given, parted by a space, while
  // quotes inside the busiest program's name are escaped.
  ProbeFacts f{.gpus = {"{Name:A}", "{Name:B}"}, .engine = "cuda-12", .otherGPUUsePct = 37.6,
               .useKnown = true, .usePerProgram = true, .busiest = "game \"x\""};
  EXPECT_EQ(probeText(f), "gpus: [{Name:A} {Name:B}]\nengine: \"cuda-12\"\ngpu use by other programs: 38% "
                          "(known: true, per program: true, busiest: \"game \\\"x\\\"\")\n");
}

TEST(Shutdown, StepsRunInOrderAndAbsentOnesAreSkipped) {
  std::vector<std::string> ran;
  // The inner lambda copies the name, because step's parameter is gone by the time Shutdown calls
  // it; ran is held by reference so that all steps write to one list.
  auto step = [&](const char* name) { return [&ran, name] { ran.push_back(name); }; };
  Shutdown(ShutdownSteps{.sharing = step("sharing"), .engines = step("engines"), .mlx = {},
                         .speechRecognition = step("asr"), .speechSynthesis = step("tts"),
                         .pictures = step("pictures"), .virtualMachines = step("vms"), .pageServer = step("server")});
  // Comparing the whole list proves the order, that each given step ran once, and that the empty
  // mlx step left no trace.
  EXPECT_EQ(ran, (std::vector<std::string>{"sharing", "engines", "asr", "tts", "pictures", "vms", "server"}));
}

TEST(StopSignal, TerminateEndsTheContextUntilStopped) {
  // The object must exist before the raise: with the default action SIGTERM would end the test
  // process.
  StopSignal stop;
  EXPECT_FALSE(stop.Context().Done());
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Waiting first keeps the next check independent of how soon the signal reaches the context.
  stop.Context().Wait();
  EXPECT_TRUE(stop.Context().Done());
  stop.Stop();
  // A null new action makes sigaction only report the current one. Stop must have put the default
  // back, so that a later SIGTERM ends the process again.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);

  // Fire ends the context without any signal being sent.
  StopSignal fired;
  fired.Fire();
  EXPECT_TRUE(fired.Context().Done());
}

TEST(UpdateStartup, ReleasesBaseOfAVersionedInstall) {
  base::fs::TempDir tmp;
  const std::string base = tmp.Path("opt");
  // A versioned install has a releases folder with one folder per version, and an entry named
  // current beside it.
  ASSERT_TRUE(base::fs::MkdirAll(base + "/releases/1.2.0"));
  ASSERT_TRUE(base::fs::MkdirAll(base + "/current"));
  EXPECT_EQ(DetectReleasesBase(base + "/releases/1.2.0/tembramesh-core"), base);
  EXPECT_EQ(DetectReleasesBase(base + "/current/tembramesh-core"), base);
  // Both entries exist here, yet a program outside them does not count as part of the install.
  EXPECT_EQ(DetectReleasesBase(base + "/other/tembramesh-core"), "");
  // The folder has to go first, as symlink fails when the name is already taken.
  ASSERT_TRUE(base::fs::Remove(base + "/current"));
  ASSERT_EQ(::symlink("releases/nowhere", (base + "/current").c_str()), 0);  // dangling still counts
  EXPECT_EQ(DetectReleasesBase(base + "/releases/1.2.0/tembramesh-core"), base);
  // With current gone, a path under releases is no longer enough and the answer is empty.
  ASSERT_TRUE(base::fs::Remove(base + "/current"));
  EXPECT_EQ(DetectReleasesBase(base + "/releases/1.2.0/tembramesh-core"), "");
}

TEST(LogFile, AppendsAndRollsOverPast8MiB) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("client.log");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "old\n", 0644));
  auto fd = openLog(path);
  ASSERT_TRUE(fd) << fd.error().message();
  // The descriptor belongs to the caller, who closes it. The old line surviving below shows that
  // the file is opened for appending, not truncated.
  ASSERT_EQ(::write(*fd, "new\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(*base::fs::ReadFile(path), "old\nnew\n");

  // One byte past the limit is enough to roll the log over at the next open.
  ASSERT_TRUE(base::fs::WriteAtomic(path, std::string(kLogRollBytes + 1, 'x')));
  ASSERT_TRUE(base::fs::WriteAtomic(path + ".1", "older"));
  fd = openLog(path);
  ASSERT_TRUE(fd);
  ::close(*fd);
  // The new log starts empty, and the size of the ".1" file shows that the full log replaced the
  // older one there.
  EXPECT_EQ(base::fs::ReadFile(path)->size(), 0u);
  EXPECT_EQ(base::fs::ReadFile(path + ".1")->size(), size_t(kLogRollBytes + 1));

  // The log is removed so that openLog has to create it. The mask then drops the file type bits,
  // leaving the permissions: read and write for the owner alone.
  ASSERT_TRUE(base::fs::Remove(path));
  fd = openLog(path);
  ASSERT_TRUE(fd);
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace client
