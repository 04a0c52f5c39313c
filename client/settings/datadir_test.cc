/*
 * Checks the choice of folders against a changed environment and real temporary folders. Each
 * block sets up its own variables or its own folder, so no block depends on what an earlier one
 * left on disk. Only the counter of callback calls is shared between blocks.
 */
#include "client/settings/datadir.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/test_support/scoped_env.h"

namespace client {
namespace {

using testing::ScopedEnv;

TEST(DataDir, UserConfigFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(*userConfigDir(), "/x/conf");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(*userConfigDir(), "/home/u/.config");
  }
  {
    // A relative path is an error in itself; there is no fall back to $HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "rel/conf");
    EXPECT_EQ(userConfigDir().error().message(), "path in $XDG_CONFIG_HOME is relative");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(userConfigDir());
  }
}

TEST(DataDir, OldFolderIsMovedUnlessTheOldClientRuns) {
  int asked = 0;
  auto running = [&](bool answer) {
    return [&asked, answer] {
      asked++;
      return answer;
    };
  };
  {
    base::fs::TempDir cfg;
    EXPECT_EQ(defaultDataDir(cfg.path(), running(true)), cfg.Path("Tembra"));
    EXPECT_FALSE(base::fs::Exists(cfg.Path("Tembra")));  // chosen, not made
  }
  {
    base::fs::TempDir cfg;
    ASSERT_TRUE(base::fs::MkdirAll(cfg.Path("Duvra")));
    // A file inside the old folder shows that the contents move with the rename.
    ASSERT_TRUE(base::fs::WriteAtomic(cfg.Path("Duvra/config.json"), "{}"));
    EXPECT_EQ(defaultDataDir(cfg.path(), running(false)), cfg.Path("Tembra"));
    EXPECT_TRUE(base::fs::Exists(cfg.Path("Tembra/config.json")));
    EXPECT_FALSE(base::fs::Exists(cfg.Path("Duvra")));
  }
  {
    base::fs::TempDir cfg;
    ASSERT_TRUE(base::fs::MkdirAll(cfg.Path("Duvra")));
    EXPECT_EQ(defaultDataDir(cfg.path(), running(true)), cfg.Path("Duvra"));
    EXPECT_TRUE(base::fs::Exists(cfg.Path("Duvra")));
    EXPECT_FALSE(base::fs::Exists(cfg.Path("Tembra")));
    EXPECT_EQ(defaultDataDir(cfg.path(), nullptr), cfg.Path("Tembra"));  // no test: not running
  }
  {
    base::fs::TempDir cfg;
    ASSERT_TRUE(base::fs::MkdirAll(cfg.Path("Duvra")));
    ASSERT_TRUE(base::fs::MkdirAll(cfg.Path("Tembra")));
    // Earlier blocks have raised the counter. With both folders present the new one wins without
    // the question being asked.
    asked = 0;
    EXPECT_EQ(defaultDataDir(cfg.path(), running(true)), cfg.Path("Tembra"));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(base::fs::Exists(cfg.Path("Duvra")));
  }
}

}  // namespace
}  // namespace client
