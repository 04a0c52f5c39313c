/*
 * Runs the installed-app lookup, the installer call and the parsing of an "Exec" value against
 * real files and shell scripts in temporary folders. The lookup cases go through `Home`, which
 * points XDG_DATA_HOME at a fresh folder, so what the machine has installed plays no part. Parsing
 * is also checked against `execArg`, the writer of the sign-in entry, so that the two stay inverse
 * to each other.
 */
#include "client/update/app_system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/fs.h"
#include "client/update/autostart.h"

namespace client {
namespace {

// Two layers are undone in order. In `"/opt/\\$x/t"` the value's escapes turn the double backslash
// into one, then the quoting turns `\$` into `$`. A `\s` is a space by the time arguments are
// split: inside quotes it stays in the path, outside it ends the argument at "/opt/a". A lone
// field code, an unclosed quote and blanks all give an empty program.
TEST(AppSystem, ExecProgramFollowsTheEntryRules) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"/opt/tembra/tembramesh %U", "/opt/tembra/tembramesh"},
      {R"("/opt/Tembra App/tembramesh" --hidden)", "/opt/Tembra App/tembramesh"},
      {R"("/opt/a\sb/t" x)", "/opt/a b/t"},
      {R"(/opt/a\sb/t)", "/opt/a"},
      {R"("/opt/\\$x/t")", "/opt/$x/t"},
      {R"("/opt/50%%/t")", "/opt/50%/t"},
      {"/opt/%f", ""},
      {R"("/opt/open)", ""},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(execProgram(c.value), c.want) << c.value;
  // What the sign-in entry writes reads back as the same program.
  for (const std::string p : {"/opt/Tembra App/t", R"(/o"p`t$x\y)", "/o/50%/t"}) {
    // The extra argument shows that reading stops at the closing quote. A backslash in the path is
    // written as four and must come back as one.
    EXPECT_EQ(execProgram(execArg(p, true) + " -no-browser"), p);
  }
}

// A data home of its own.
struct Home {
  // The variable belongs to the whole process, so two of these must not live at once.
  base::fs::TempDir dir;
  Home() { ::setenv("XDG_DATA_HOME", dir.Path("share").c_str(), 1); }
  ~Home() { ::unsetenv("XDG_DATA_HOME"); }
  // A failed assertion here leaves only this helper; the calling test goes on.
  void file(const std::string& rel, const std::string& text, mode_t mode = 0755) {
    const std::string path = dir.Path("share/" + rel);
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.find_last_of('/'))));
    ASSERT_TRUE(base::fs::WriteAtomic(path, text, mode));
  }
  std::string path(const std::string& rel) const { return dir.Path("share/" + rel); }
};

// The entry wins over the data home while its program exists. When that program is gone, its
// version goes with it: the fallback is reported without the "1". The "9" belongs to another group
// of the entry and must not replace 0.4.31.
TEST(AppSystem, InstalledFromTheEntryElseTheDataHome) {
  struct Case {
    std::string what;
    std::string entry;  // the desktop entry's text; its program is "prog/tembramesh" in the data home
    bool program, fallback;
    installedApp want;  // with paths relative to the data home
  } cases[] = {
      {"an entry with a version",
       "[Desktop Entry]\nType=Application\nExec=\"@/prog/tembramesh\" %U\nX-Tembra-Version=0.4.31\n"
       "[Desktop Action x]\nX-Tembra-Version=9\n",
       true, true, {"prog/tembramesh", "0.4.31"}},
      {"an entry without one", "[Desktop Entry]\nExec=@/prog/tembramesh\n", true, false, {"prog/tembramesh", ""}},
      {"an entry whose program is gone", "[Desktop Entry]\nExec=@/prog/tembramesh\nX-Tembra-Version=1\n", false, true,
       {"tembramesh/tembramesh", ""}},
      {"an entry with a relative program", "[Desktop Entry]\nExec=tembramesh\nX-Tembra-Version=1\n", true, false, {}},
      {"the data home only", "", false, true, {"tembramesh/tembramesh", ""}},
      {"nothing", "", false, false, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so that no file of an earlier case can satisfy a later one.
    Home h;
    if (!c.entry.empty()) {
      const std::string at = h.path("");
      std::string text = c.entry;
      // The last character of `at` is dropped because the text after the "@" brings its own slash.
      if (size_t i = text.find('@'); i != std::string::npos) text.replace(i, 1, at.substr(0, at.size() - 1));
      h.file("applications/tembramesh.desktop", text, 0644);
    }
    if (c.program) h.file("prog/tembramesh", "#!/bin/sh\n");
    if (c.fallback) h.file("tembramesh/tembramesh", "#!/bin/sh\n");
    installedApp got = linuxApps().installed("tembramesh");
    // An empty expectation stays empty instead of becoming the data home's own path.
    EXPECT_EQ(got.program, c.want.program.empty() ? "" : h.path(c.want.program));
    EXPECT_EQ(got.version, c.want.version);
  }
}

TEST(AppSystem, RunInstallerQuietlyAndSayWhatFailed) {
  base::fs::TempDir d;
  struct Case {
    std::string script, err;
  } cases[] = {
      {"[ \"$*\" = --quiet ] && touch " + d.Path("ran"), ""},
      {"echo '  no room  '; exit 3", "exit status 3: no room"},
      {"exit 4", "exit status 4"},
      {"sleep 1000 & echo $! > " + d.Path("left"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Written without the execute bit; the mode check below shows that the run itself adds it.
    ASSERT_TRUE(base::fs::WriteAtomic(d.Path("setup"), "#!/bin/sh\n" + c.script + "\n", 0600));
    auto r = linuxApps().runInstaller(base::Background(), d.Path("setup"));
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
    struct stat st{};
    ASSERT_EQ(::stat(d.Path("setup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Exists only if "--quiet" was the sole argument.
  EXPECT_TRUE(base::fs::Exists(d.Path("ran")));
  // What the installer left running is the test's to end.
  const int left = std::atoi(base::fs::ReadFile(d.Path("left")).value_or("").c_str());
  EXPECT_GT(left, 0);
  // A missing or unreadable number gives 0, and a kill of 0 would signal the test's own process
  // group.
  if (left > 0) (void)::kill(left, SIGKILL);

  // The end of the context ends the installer.
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("setup"), "#!/bin/sh\nexec sleep 1000\n", 0700));
  // Cancelled before the call, so the outcome hangs on no timing; the error must be the context's,
  // not an exit status.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = linuxApps().runInstaller(ctx, d.Path("setup"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled)) << r.error().message();
}

}  // namespace
}  // namespace client
