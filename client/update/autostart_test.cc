/*
 * Checks the sign-in entry by its effects on a temporary folder: the exact text written, the
 * switch on and off, and the handover from the earlier product's entry. Most cases set `Dir`,
 * which takes precedence over the environment, so the user's real autostart folder is not touched.
 */
#include "client/update/autostart.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

// Only the presence of this entry matters: `MoveOld` builds the new one from `command()` and reads
// nothing from here.
constexpr const char* kOldText = "[Desktop Entry]\nType=Application\nName=Duvra\nExec=/opt/duvra/duvra -no-browser\n";

// The program is quoted in any case, the data path because of its blank. "50%" holds no reserved
// character, so it stays bare, yet its percent sign is doubled to keep it from being read as a
// field code.
TEST(Autostart, EntryStartsTheProgramQuoted) {
  base::fs::TempDir tmp;
  Autostart a{.Exe = "/opt/Tembra App/tembra", .Args = {"-data", "/home/ann/my data", "50%"}, .Dir = tmp.Path("autostart")};
  EXPECT_FALSE(a.Enabled());
  ASSERT_TRUE(a.Enable());
  EXPECT_TRUE(a.Enabled());
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("autostart/Tembra.desktop")),
            "[Desktop Entry]\nType=Application\nName=Tembra\n"
            "Exec=\"/opt/Tembra App/tembra\" -no-browser -data \"/home/ann/my data\" 50%%\n");
  ASSERT_TRUE(a.Enable()) << "again: the same entry";
  ASSERT_TRUE(a.Disable());
  EXPECT_FALSE(a.Enabled());
  EXPECT_TRUE(a.Disable()) << "nothing to remove";
}

// Quoting puts one backslash before a double quote or a dollar sign, and the string rules double
// it, hence two. A backslash itself goes from one to two to four. An apostrophe forces quotes but
// gets no escape, and an empty argument needs its quotes to remain an argument at all.
TEST(Autostart, ExecQuotingFollowsTheEntryRules) {
  struct Case {
    std::string arg, want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"", "\"\""},
           {"a\"b", R"("a\\"b")"},
           {"$HOME", R"("\\$HOME")"},
           {R"(c:\x)", R"("c:\\\\x")"},
           {"it's", "\"it's\""},
       }) {
    EXPECT_EQ(execArg(c.arg, false), c.want) << c.arg;
  }
  EXPECT_EQ(execArg("/usr/bin/tembra", true), "\"/usr/bin/tembra\"");
}

TEST(Autostart, TheEarlierProductsEntry) {
  base::fs::TempDir tmp;
  const std::string dir = tmp.Path("autostart");
  // With `Exe` empty the entry names the running test program, so the expected line is built from
  // `command()`.
  Autostart a{.Dir = dir};
  ASSERT_TRUE(base::fs::MkdirAll(dir));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/Duvra.desktop", kOldText));
  EXPECT_TRUE(a.Enabled()) << "the old entry counts as on";
  ASSERT_TRUE(a.MoveOld());
  EXPECT_FALSE(base::fs::Exists(dir + "/Duvra.desktop"));
  auto entry = base::fs::ReadFile(dir + "/Tembra.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"" + a.command()[0] + "\" -no-browser\n"), std::string::npos) << *entry;
  EXPECT_FALSE(a.command()[0].empty());
  // Without an old entry this returns before writing anything.
  ASSERT_TRUE(a.MoveOld()) << "nothing left to move";

  // Ours is still there from the move, so switching off now has to remove both.
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/Duvra.desktop", kOldText));
  ASSERT_TRUE(a.Disable());
  EXPECT_FALSE(base::fs::Exists(dir + "/Duvra.desktop"));
  EXPECT_FALSE(base::fs::Exists(dir + "/Tembra.desktop"));
}

// A plain file in the folder's place makes the creation fail whatever rights the test runs with,
// which a read-only folder would not do for root.
TEST(Autostart, AFolderThatCannotBeMadeFailsAndChangesNothing) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("autostart"), "a file where the folder goes"));
  Autostart a{.Exe = "/opt/tembra", .Dir = tmp.Path("autostart")};
  auto r = a.Enable();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("autostart: ")) << r.error().message();
  EXPECT_FALSE(a.Enabled());
  // The XDG place, for a sign-in start without a folder of its own.
  setenv("XDG_CONFIG_HOME", tmp.Path("conf").c_str(), 1);
  EXPECT_EQ(Autostart{}.folder(), tmp.Path("conf/autostart"));
  unsetenv("XDG_CONFIG_HOME");
  // `Home` counts only once XDG_CONFIG_HOME is gone, since an absolute value there comes first.
  EXPECT_EQ(Autostart{.Home = "/home/ann"}.folder(), "/home/ann/.config/autostart");
}

}  // namespace
}  // namespace client
