/*
 * Drives cliApp directly, without the command line around it, against a temporary data folder, and
 * compares exit codes, both output streams and the files left behind. Packages are made with init
 * itself, beside the data folder and not in it, and then go through validate, install, list and
 * rm. The repeated check that "apps" does not exist shows that a refused install stopped before it
 * wrote; it needs a data folder into which nothing was installed earlier.
 */
#include "client/cli/cli_app.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/strings.h"
#include "client/cli/account_test_rig.h"
#include "client/spaces/spaces.h"
#include "client/spaces/tapps.h"

namespace client {
namespace apptest {

using accountrig::Folder;
using accountrig::json;
using accountrig::Ran;

// Arguments start at the subcommand, as cliApp takes them. The two streams are kept apart so that
// a test can tell a result from an error message.
Ran app(Folder& f, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = cliApp(*f.store, args, out, err);
  return {code, out.str(), err.str()};
}

// Compared byte for byte with what init writes, so key order, the two-space indent and the final
// newline count. The id is the one made from a folder called "My App".
constexpr std::string_view kScaffold = R"({
  "schema": "tembra.app/v1",
  "id": "my-app",
  "version": "0.1.0",
  "publisher": "local-dev",
  "name": {
    "zh": "我的Tembra应用",
    "en": "My Tembra App"
  },
  "summary": {
    "zh": "基于 Tembra 分布式 AI OS 的跨端活应用",
    "en": "Cross-device living app on Tembra Distributed AI OS"
  },
  "category": "general",
  "face": {
    "entry": "ui/index.html",
    "sandbox": "allow-scripts",
    "allow_user_remix": true
  },
  "brain": {
    "mode": "bot",
    "model_tier": "fast",
    "prompt_file": "brain/system.md"
  },
  "body": {
    "vm_runtime": "python3",
    "browser_policy": "none"
  },
  "permissions": {
    "max_credits_per_run": 1,
    "max_credits_per_day": 5
  },
  "commerce": {
    "pricing": "free",
    "creator_bps": 8000,
    "auto_refund_on_error": true
  }
}
)";

TEST(AppCommand, InitWritesAPackageThatValidates) {
  Folder f;
  // Neither "x" nor the folder in it exists yet, so init has to make both. The space and the
  // capitals show that the path is kept as typed while the id becomes "my-app".
  const std::string pkg = f.tmp.Path("x/My App");
  Ran init = app(f, {"init", pkg, "ignored"});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(init.out, "已创建 .tapp 应用脚手架：" + pkg + "\n下一步：\n  tembra app validate " + pkg +
                          "\n  tembra app install " + pkg + "\n");
  EXPECT_EQ(base::fs::ReadFile(pkg + "/tapp.json").value_or(""), kScaffold);
  EXPECT_EQ(base::fs::ReadFile(pkg + "/ui/index.html").value_or(""), defaultSpaceHTML("default", "我的Tembra应用"));
  EXPECT_EQ(base::fs::ReadFile(pkg + "/brain/system.md").value_or(""),
            "# My Tembra App\n\nDescribe what this Tembra AI OS app does.\n");
  // A second init replaces the files.
  ASSERT_TRUE(base::fs::WriteAtomic(pkg + "/tapp.json", "{}"));
  // The trailing slash must not change the id: the folder name is still "My App", so the manifest
  // comes out the same.
  EXPECT_EQ(app(f, {"init", pkg + "/"}).code, 0);
  EXPECT_EQ(base::fs::ReadFile(pkg + "/tapp.json").value_or(""), kScaffold);

  // The 1.00 and 5.00 here are the credit limits that scaffoldManifest sets for one run and one
  // day.
  const std::string summary =
      "  · 本地文件：无访问权限（纯沙箱隔离）\n  · 外网域名：无（仅调用本机/Tembra 推理）\n"
      "  · 积分硬上限：单次 ≤ 1.00 积分，每日 ≤ 5.00 积分\n";
  // The folder and the manifest inside it must give the same answer, and the upper-case word shows
  // that the subcommand ignores case.
  for (const std::string& path : {pkg, pkg + "/tapp.json"}) {
    Ran v = app(f, {"VALIDATE", path});
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out, "校验通过：my-app v0.1.0 (我的Tembra应用)\n" + summary) << path;
  }
  EXPECT_FALSE(base::fs::Exists(f.dir() + "/apps")) << "init and validate write nothing into the data folder";
}

TEST(AppCommand, IdsFromFolderNames) {
  Folder f;
  for (const auto& [folder, id] : std::vector<std::pair<std::string, std::string>>{
           {"My App", "my-app"}, {"snake_case app", "snake-case-app"}, {"ab", "my-tembra-app"},
           {"My.App", "my.app"}, {"abc", "abc"}}) {
    // "ab" with 2 bytes gets the fixed id and "abc" with 3 keeps its own, which pins the limit
    // from both sides. A dot is left as it is.
    EXPECT_EQ(scaffoldAppID("/some/where/" + folder), id) << folder;
  }
  // init does not check the id it derives, so this package is written with "my.app", and validate
  // is the step that refuses it.
  const std::string pkg = f.tmp.Path("My.App");
  ASSERT_EQ(app(f, {"init", pkg}).code, 0);
  Ran v = app(f, {"validate", pkg});
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.err, "校验未通过： invalid app id \"my.app\"\n");

  ASSERT_TRUE(base::fs::WriteAtomic(f.tmp.Path("broken.json"), "{\"id\": "));
  Ran broken = app(f, {"validate", f.tmp.Path("broken.json")});
  EXPECT_EQ(broken.code, 1);
  // Just the prefix is compared, since the rest of the message comes from the JSON decoder.
  EXPECT_TRUE(broken.err.starts_with("JSON 格式错误： ")) << broken.err;
  Ran missing = app(f, {"validate", f.tmp.Path("nowhere")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("读取失败： ")) << missing.err;
}

// A scaffolded package under `name` whose page holds `page` (none: no page file).
std::string package(Folder& f, const std::string& name, std::optional<std::string> page) {
  const std::string pkg = f.tmp.Path(name);
  // The id follows from `name`, so a package called "pkg" is later found under "apps/pkg". EXPECT
  // is used because ASSERT cannot return from a function that has a result.
  EXPECT_EQ(app(f, {"init", pkg}).code, 0);
  if (page) {
    EXPECT_TRUE(base::fs::WriteAtomic(pkg + "/ui/index.html", *page));
  } else {
    // init has already written a page, so a package without one is made by deleting it.
    EXPECT_TRUE(base::fs::Remove(pkg + "/ui/index.html"));
  }
  return pkg;
}

TEST(AppCommand, InstallListAndRemove) {
  Folder f;
  const std::string pkg = package(f, "my-app", "<p>mine</p>");
  Ran in = app(f, {"INSTALL", pkg, "ignored"});
  ASSERT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(in.out, "已安装 Tembra App：my-app v0.1.0（我的Tembra应用）\n");
  EXPECT_EQ(base::fs::ReadFile(f.dir() + "/apps/my-app/ui/index.html").value_or(""), "<p>mine</p>");

  Ran list = app(f, {"list"});
  ASSERT_EQ(list.code, 0);
  // Without the trim, the last newline would add an empty entry and the count below would be one
  // too high.
  const std::vector<std::string_view> lines = base::Split(base::TrimSpace(list.out), "\n");
  const std::vector<InstalledTApp> builtin = builtinTApps();
  ASSERT_EQ(lines.size(), 1 + builtin.size()) << list.out;
  // The id is padded to 24 and the version to 8 characters: "my-app" is followed by 18 spaces of
  // padding and one separator. The installed app stands before the built-in ones.
  EXPECT_EQ(lines[0], "my-app                   v0.1.0    [user   ] 我的Tembra应用 — 基于 Tembra 分布式 AI OS 的跨端活应用");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find(" [builtin] "), std::string_view::npos) << lines[i];

  // Ids that are not an app's are refused before anything is deleted.
  for (const auto& [id, why] : std::vector<std::pair<std::string, std::string>>{
           {"ab", "编号要有 3 到 48 个字符"}, {std::string(49, 'a'), "编号要有 3 到 48 个字符"},
           {"My-app", "编号只能用小写字母、数字和减号"}, {"my/app", "编号只能用小写字母、数字和减号"},
           {"../data", "编号只能用小写字母、数字和减号"}}) {
    // "ab" and the 49 letters lie just outside the 3 to 48 characters allowed; the ids with a
    // slash would name a path deeper than "apps" or outside it.
    Ran rm = app(f, {"rm", id});
    EXPECT_EQ(rm.code, 2) << id;
    EXPECT_EQ(rm.err, "无效 id：" + why + "\n") << id;
  }
  EXPECT_TRUE(base::fs::Exists(f.dir() + "/apps/my-app/tapp.json"));
  // Removing an app that is not there succeeds, so rm can be repeated.
  Ran absent = app(f, {"rm", "not-installed"});
  EXPECT_EQ(absent.code, 0);
  EXPECT_EQ(absent.out, "已卸载 Tembra App：not-installed\n");
  EXPECT_EQ(app(f, {"rm", "my-app"}).out, "已卸载 Tembra App：my-app\n");
  EXPECT_FALSE(base::fs::Exists(f.dir() + "/apps/my-app"));
}

TEST(AppCommand, ThePageOfAnInstall) {
  struct Case {
    std::string name;
    std::optional<std::string> page;
    int code;
    std::string err;
    std::optional<std::string> installed;  // the page installed, when installed
  };
  // The pair built from this pins the limit: a page of exactly this size is installed unchanged,
  // one byte more is refused. The second case works because entryPage reads one byte past the
  // limit instead of cutting the page to fit.
  const std::string limit(kTAppPageLimit, 'x');
  for (const Case& c : std::vector<Case>{
           {"at the limit", limit, 0, "", limit},
           {"one byte more", limit + "x", 1, "安装失败： 应用页面超过了 512 KB 的上限\n", std::nullopt},
           {"missing", std::nullopt, 0, "", defaultSpaceHTML("default", "我的Tembra应用")},
           {"blank", " \n", 0, "", defaultSpaceHTML("default", "我的Tembra应用")},
       }) {
    // A new data folder for each case, since an "apps" folder left by an earlier install would
    // break the check that nothing is written.
    Folder f;
    const std::string pkg = package(f, "pkg", c.page);
    Ran r = app(f, {"install", pkg});
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.installed) {
      EXPECT_EQ(base::fs::ReadFile(f.dir() + "/apps/pkg/ui/index.html").value_or(""), *c.installed) << c.name;
    } else {
      EXPECT_FALSE(base::fs::Exists(f.dir() + "/apps")) << c.name << ": nothing is written";
    }
  }
}

TEST(AppCommand, AnEntryOutsideThePackageIsRefused) {
  for (bool walk : {false, true}) {
    // Runs the same cases with the walk forced and not forced, as the two differ in how they treat
    // links. The setting outlives the test, so it is put back after the loop.
    base::fs::ForceRootWalk(walk);
    Folder f;
    ASSERT_TRUE(f.store->SetKey("sk-secret"));
    // The entry names a file outside the package: by its absolute path, or by a link.
    const std::string absolute = package(f, "absolute", "<p>a</p>");
    std::string manifest = base::fs::ReadFile(absolute + "/tapp.json").value_or("");
    // 15 is the length of "ui/index.html" with its two quotes, so the whole JSON string is
    // replaced.
    manifest.replace(manifest.find("\"ui/index.html\""), 15, "\"" + f.dir() + "/api.key\"");
    ASSERT_TRUE(base::fs::WriteAtomic(absolute + "/tapp.json", manifest));
    const std::string linked = package(f, "linked", std::nullopt);
    ASSERT_EQ(::symlink((f.dir() + "/api.key").c_str(), (linked + "/ui/index.html").c_str()), 0);
    const std::string climbing = package(f, "climbing", std::nullopt);
    // Resolved from the package's "ui" folder: one step up is the package, two steps is the
    // temporary folder, and "data/api.key" below it is the same file the absolute link names.
    ASSERT_EQ(::symlink("../../data/api.key", (climbing + "/ui/index.html").c_str()), 0);

    for (const std::string& pkg : {absolute, linked, climbing}) {
      Ran r = app(f, {"install", pkg});
      EXPECT_EQ(r.code, 1) << pkg << " walk=" << walk;
      EXPECT_EQ(r.err, "安装失败： invalid face.entry path\n") << pkg << " walk=" << walk;
      EXPECT_FALSE(base::fs::Exists(f.dir() + "/apps")) << pkg << ": nothing is written";
    }
    // A link that stays inside the package is followed where the kernel can check it.
    const std::string inside = package(f, "inside", "<p>in</p>");
    ASSERT_TRUE(base::fs::WriteAtomic(inside + "/page.html", "<p>linked</p>"));
    // The page must go first, because symlink fails when the name is taken. This install comes
    // after the refused ones, as it may create the "apps" folder they check for.
    ASSERT_TRUE(base::fs::Remove(inside + "/ui/index.html"));
    ASSERT_EQ(::symlink("../page.html", (inside + "/ui/index.html").c_str()), 0);
    Ran r = app(f, {"install", inside});
    if (walk) {
      EXPECT_EQ(r.err, "安装失败： invalid face.entry path\n") << "a link the walk cannot check";
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(base::fs::ReadFile(f.dir() + "/apps/inside/ui/index.html").value_or(""), "<p>linked</p>");
    }
  }
  base::fs::ForceRootWalk(false);
}

TEST(AppCommand, WordsAndOperands) {
  Folder f;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "用法：tembra app <init <目录> | validate <目录或tapp.json> | list | install <目录> | rm <id>>\n"},
           {{"Nope"}, "未知子命令：nope\n"},
           {{"init"}, "用法：tembra app init <目录>\n"},
           {{"validate"}, "用法：tembra app validate <目录或tapp.json>\n"},
           {{"install"}, "用法：tembra app install <目录>\n"},
           {{"RM"}, "用法：tembra app rm <id>\n"},
       }) {
    // These are mistakes in the command line and end with 2; the installs below are well formed
    // but fail at their work and end with 1.
    Ran r = app(f, c.args);
    EXPECT_EQ(r.code, 2) << accountrig::shown(c.args);
    EXPECT_EQ(r.err, c.err) << accountrig::shown(c.args);
  }
  // The folder was not created, so reading its manifest is the step that fails.
  Ran noManifest = app(f, {"install", f.tmp.Path("empty")});
  EXPECT_EQ(noManifest.code, 1);
  EXPECT_TRUE(noManifest.err.starts_with("找不到 tapp.json： ")) << noManifest.err;
  ASSERT_TRUE(base::fs::MkdirAll(f.tmp.Path("bad")));
  ASSERT_TRUE(base::fs::WriteAtomic(f.tmp.Path("bad/tapp.json"), "[1,"));
  Ran badManifest = app(f, {"install", f.tmp.Path("bad")});
  EXPECT_EQ(badManifest.code, 1);
  EXPECT_TRUE(badManifest.err.starts_with("解析 tapp.json 失败： ")) << badManifest.err;
  // Replaces the broken manifest with one that decodes but names another schema, so the install
  // gets past decoding and stops at the manifest check.
  ASSERT_TRUE(base::fs::WriteAtomic(f.tmp.Path("bad/tapp.json"), R"({"schema":"tembra.app/v2"})"));
  Ran rule = app(f, {"install", f.tmp.Path("bad")});
  EXPECT_EQ(rule.err, "安装失败： unsupported schema \"tembra.app/v2\" (want \"tembra.app/v1\")\n");
  EXPECT_FALSE(base::fs::Exists(f.dir() + "/apps"));
}

}  // namespace apptest
}  // namespace client
