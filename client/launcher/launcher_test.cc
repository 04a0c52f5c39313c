// `tembra` as a terminal runs it: a job in a process group of its own, with a fake core
// script or the built core beside it, its input and output in the test's hands, and the
// interrupt sent to the whole group as a terminal's Ctrl+C is.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"

extern char** environ;

namespace {

// Stands in for the client core: shows each argument in brackets, then does what the first
// one asks and ends with $CORE_EXIT.
constexpr std::string_view kFakeCore = R"(#!/bin/sh
for a in "$@"; do printf '[%s]\n' "$a"; done
case "$1" in
  cat) exec cat ;;
  warn) printf '%s\n' "$2" >&2 ;;
  wait)
    trap 'echo interrupted; exit 7' INT QUIT
    echo ready
    read -r line
    echo "not interrupted" ;;
esac
exit "${CORE_EXIT:-0}"
)";

// An install folder: the launcher copied into "bin/", the core (when there is one) above it.
class FakeInstall {
 public:
  explicit FakeInstall(bool withCore = true, mode_t coreMode = 0755) {
    EXPECT_TRUE(base::fs::MkdirAll(dir_.Path("bin")));
    std::filesystem::copy_file(LAUNCHER_PATH, launcher());
    if (withCore) {
      EXPECT_TRUE(base::fs::WriteAtomic(core(), kFakeCore, coreMode));
    }
  }
  std::string launcher() const { return dir_.Path("bin/tembra"); }
  std::string core() const { return dir_.Path("tembramesh-core"); }
  const base::fs::TempDir& dir() const { return dir_; }

 private:
  base::fs::TempDir dir_;
};

struct JobOptions {
  std::vector<std::string> env{};  // "KEY=value" entries in place of the test's own
  // Started with SIGINT and SIGQUIT ignored, as a shell starts a job in the background.
  bool interruptsIgnored = false;
};

// One program started as a terminal's job: the leader of a new process group.
class Job {
 public:
  Job(const std::string& program, const std::vector<std::string>& args, JobOptions opts = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    errPath_ = tmp_.Path("stderr");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // Whatever the test runner was started with, the job starts with the interrupts at
    // their default, or ignored when the case asks for that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (!opts.interruptsIgnored) {
      sigaddset(&defaults, SIGINT);
      sigaddset(&defaults, SIGQUIT);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // An added entry replaces the test's own, since a lookup takes the first of a name.
    std::vector<std::string> envText = opts.env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto sameName = [&](const std::string& added) { return added.substr(0, added.find('=')) == entry.substr(0, entry.find('=')); };
      if (std::none_of(opts.env.begin(), opts.env.end(), sameName)) envText.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    // An ignored disposition is the one thing a spawn cannot set, only inherit.
    struct sigaction ignore {}, oldInt {}, oldQuit {};
    ignore.sa_handler = SIG_IGN;
    if (opts.interruptsIgnored) {
      ::sigaction(SIGINT, &ignore, &oldInt);
      ::sigaction(SIGQUIT, &ignore, &oldQuit);
    }
    int rc = posix_spawnp(&pid_, program.c_str(), &files, &attr, argv.data(), envp.data());
    if (opts.interruptsIgnored) {
      ::sigaction(SIGINT, &oldInt, nullptr);
      ::sigaction(SIGQUIT, &oldQuit, nullptr);
    }
    EXPECT_EQ(rc, 0) << program << ": " << std::strerror(rc);
    if (rc != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~Job() {
    CloseInput();
    ::close(out_);
    if (pid_ > 0 && !waited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(size_t(n));
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The job's standard output up to and including the next line end.
  std::string Line() {
    std::string line;
    char c;
    while (read(&c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  std::string Rest() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    return all;
  }
  // To the whole group, the way a terminal sends Ctrl+C and Ctrl+\.
  void Interrupt(int sig) { EXPECT_EQ(::kill(-pid_, sig), 0) << std::strerror(errno); }
  // "exit N" or "signal N", so a failed case shows how the job really ended.
  std::string Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
  }
  // Standard error, once the job has ended.
  std::string Err() const { return base::fs::ReadFile(errPath_).value_or(std::string()); }

 private:
  ssize_t read(char* buf, size_t n) {
    ssize_t got;
    while ((got = ::read(out_, buf, n)) < 0 && errno == EINTR) {
    }
    return got;
  }

  base::fs::TempDir tmp_;
  std::string errPath_;
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  bool waited_ = false;
};

struct Ended {
  std::string out, err, how;
};

Ended runToEnd(Job& job, std::string_view input = {}) {
  job.Write(input);
  job.CloseInput();
  Ended e;
  e.out = job.Rest();
  e.how = job.Wait();
  e.err = job.Err();
  return e;
}

TEST(Launcher, HandsTheCoreItsArgumentsStreamsAndEnvironmentAndEndsWithItsCode) {
  using namespace std::string_literals;
  const std::string binary = "in\0out\n\xff no line end"s;
  struct Case {
    std::vector<std::string> args;
    std::string coreExit, input;
    std::string out, err, how;
  } cases[] = {
      {{}, "", "", "[help]\n", "", "exit 0"},
      {{"status"}, "3", "", "[status]\n", "", "exit 3"},
      {{"status"}, "0", "", "[status]\n", "", "exit 0"},
      {{"status"}, "255", "", "[status]\n", "", "exit 255"},
      {{"a b", "q\"t", ""}, "", "", "[a b]\n[q\"t]\n[]\n", "", "exit 0"},
      // Only a bare call means help: an empty argument is an argument.
      {{""}, "", "", "[]\n", "", "exit 0"},
      {{"-data", "/x y", "models", "--", "*"}, "", "", "[-data]\n[/x y]\n[models]\n[--]\n[*]\n", "", "exit 0"},
      {{"cat"}, "", binary, "[cat]\n" + binary, "", "exit 0"},
      {{"warn", "to the error stream"}, "", "", "[warn]\n[to the error stream]\n", "to the error stream\n", "exit 0"},
  };
  FakeInstall install;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Job job(install.launcher(), c.args, {.env = {"CORE_EXIT=" + c.coreExit}});
    Ended e = runToEnd(job, c.input);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.how, c.how);
  }
}

TEST(Launcher, NamesTheCoreItCannotStartAndTriesNothingElse) {
  FakeInstall missing(false);
  // A core on the search path must not stand in for the missing one.
  FakeInstall onPath;
  Job noCore(missing.launcher(), {"status"}, {.env = {"PATH=" + onPath.dir().path() + ":/usr/bin:/bin"}});
  Ended e = runToEnd(noCore);
  EXPECT_EQ(e.err, "tembra: cannot start " + missing.core() + ": No such file or directory\n");
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.how, "exit 1");

  FakeInstall notExecutable(true, 0644);
  Job denied(notExecutable.launcher(), {});
  e = runToEnd(denied);
  EXPECT_EQ(e.err, "tembra: cannot start " + notExecutable.core() + ": Permission denied\n");
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.how, "exit 1");
}

// A link elsewhere (say in ~/.local/bin) runs the core of the install it points into.
TEST(Launcher, FindsTheCoreFromItsOwnFileNotTheNameItWasCalledBy) {
  FakeInstall install;
  base::fs::TempDir elsewhere;
  ASSERT_TRUE(base::fs::MkdirAll(elsewhere.Path("bin")));
  std::filesystem::create_symlink(install.launcher(), elsewhere.Path("bin/tembra"));
  Job job(elsewhere.Path("bin/tembra"), {"via link"});
  Ended e = runToEnd(job);
  EXPECT_EQ(e.out, "[via link]\n");
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.how, "exit 0");
}

// The launcher outlives every interrupt and ends with what the core made of it; a code the
// core chose in its handler can only arrive if the launcher was still waiting for it.
TEST(Launcher, LeavesTheInterruptToTheCoreAndPassesOnHowItEnded) {
  struct Case {
    std::string name, mode;
    int sig;
    bool ignoredAtStart;
    std::string ready, out, how;
  } cases[] = {
      {"caught SIGINT", "wait", SIGINT, false, "ready\n", "[wait]\nready\ninterrupted\n", "exit 7"},
      {"caught SIGQUIT", "wait", SIGQUIT, false, "ready\n", "[wait]\nready\ninterrupted\n", "exit 7"},
      // The core must not inherit the launcher's own ignore, or Ctrl+C could not stop it.
      {"SIGINT at its default", "cat", SIGINT, false, "[cat]\n", "[cat]\n", "exit 130"},
      {"SIGQUIT at its default", "cat", SIGQUIT, false, "[cat]\n", "[cat]\n", "exit 131"},
      // Nor may it lose an ignore the launcher was started with.
      {"SIGINT ignored from the start", "cat", SIGINT, true, "[cat]\n", "[cat]\n", "exit 0"},
  };
  // SIGQUIT's default action writes a core dump, which is not what these cases are about.
  rlimit dumps{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &dumps), 0);
  dumps.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &dumps), 0);
  FakeInstall install;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job(install.launcher(), {c.mode}, {.interruptsIgnored = c.ignoredAtStart});
    std::string out;
    while (!out.ends_with(c.ready)) {
      std::string line = job.Line();
      ASSERT_FALSE(line.empty()) << "the core ended before it was ready: " << out;
      out += line;
    }
    job.Interrupt(c.sig);
    // A core that missed the signal now reads the end of its input and ends with 0 instead
    // of waiting forever. One that got it has it pending before its read can return, so
    // the end of input never wins over the signal.
    job.CloseInput();
    out += job.Rest();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(job.Wait(), c.how);
    EXPECT_EQ(job.Err(), "");
  }
}

// With /proc hidden, the launcher cannot know where it lives. It is hidden by a preloaded
// library as the launcher's own code starts, after a sanitizer runtime has read its options
// and its name there; only that runtime's leak check, which lists the threads under /proc
// to stop them, cannot run, so a sanitized launcher is told to leave it out.
TEST(Launcher, ReportsAnOwnPathItCannotRead) {
  Job probe("unshare", {"-rm", "sh", "-c", "mount -t tmpfs none /proc"});
  Ended p = runToEnd(probe);
  if (p.how != "exit 0") GTEST_SKIP() << "no user and mount namespace to hide /proc in: " << p.err;

  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string noLeakCheck = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
  FakeInstall install;
  Job job("unshare", {"-rm", "env", std::string("LD_PRELOAD=") + HIDE_PROC, "ASAN_OPTIONS=" + noLeakCheck,
                      install.launcher(), "status"});
  Ended e = runToEnd(job);
  EXPECT_EQ(e.err, "tembra: readlink /proc/self/exe: No such file or directory\n");
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.how, "exit 1");
}

// The build's own layout: the copy in the core's "bin/" starts the built core, which answers
// exactly as it does when started directly.
TEST(Launcher, BuiltCopyRunsTheBuiltCore) {
  base::fs::TempDir home;
  const JobOptions isolated{.env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.Path("config")}};
  struct Case {
    std::vector<std::string> launcherArgs, coreArgs;
  } cases[] = {
      {{}, {"help"}},
      {{"-version"}, {"-version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.launcherArgs));
    Job viaLauncher(INSTALLED_LAUNCHER_PATH, c.launcherArgs, isolated);
    Ended launched = runToEnd(viaLauncher);
    Job direct(CORE_PATH, c.coreArgs, isolated);
    Ended core = runToEnd(direct);
    EXPECT_NE(core.out + core.err, "");
    EXPECT_EQ(launched.out, core.out);
    EXPECT_EQ(launched.err, core.err);
    EXPECT_EQ(launched.how, core.how);
  }
}

}  // namespace
