/*
 * Drives the autopilot command through its public entry point and checks exit codes, printed text,
 * JSON and the files left on disk. The plain tests use a temporary settings folder with no client,
 * so a mode change goes straight to the config file. The fixture at the end holds the folder as a
 * client would and records its page address, which sends the mode change over HTTP instead. It
 * then has two stores on one folder, the client's and the command's, and each check depends on
 * which one it reads.
 */
#include "client/cli/cli_autopilot.h"

#include <sys/time.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "client/cli/account_test_rig.h"
#include "client/test_support/gpu_rig.h"
#include "client/test_support/page_server_rig.h"

namespace client {
namespace autopilottest {

using accountrig::Folder;
using accountrig::json;
using accountrig::Ran;

// Hands the rig's tools to the command, so the machine reading in "plan" goes through the rig and
// not through the tools of the computer that runs the test.
Ran autopilot(Store& store, const std::vector<std::string>& args) {
  client::testing::GPURig rig(NVIDIA_SMI_STANDIN);
  rig.NoSMI();
  std::ostringstream out, err;
  int code = cliAutopilot(store, args, out, err, cliReach{.tools = rig.tools});
  return {code, out.str(), err.str()};
}

TEST(AutopilotCommand, StatusAndPlan) {
  Folder f;
  // The spaces and capitals check that the subcommand is trimmed and lowercased before it is
  // matched.
  Ran st = autopilot(*f.store, {" STATUS "});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_TRUE(st.out.starts_with("自动管理模式：assisted（智能建议）\n推荐的模型位置：")) << st.out;
  EXPECT_NE(st.out.find("\n本机占用：0.00 GiB（模型 0.00，共享 0.00，虚拟机 0.00，空间和应用 0.00，日志和临时文件 "
                        "0.00）\n磁盘：\n"),
            std::string::npos)
      << st.out;
  // Sizes and medium differ between machines, so only the shape is checked. The eight spaces after
  // "/" are seven of padding and one separator.
  EXPECT_TRUE(std::regex_search(st.out, std::regex(R"(\n  / {8}(固态|机械|未知)  可用 +[0-9]+\.[0-9] / +[0-9]+\.[0-9] GiB \[系统盘\]\n)")))
      << st.out;
  // Both outcomes pass, since the machine running the test may have no disk with enough room.
  EXPECT_TRUE(std::regex_search(st.out, std::regex(R"(推荐的模型位置：(/\S+（可用 [0-9]+\.[0-9] GiB）|没有（.*）)\n)")))
      << st.out;
  // None of the English words from the records may leak into the text meant for people.
  for (const char* english : {"Autopilot", "Vault", "Footprint", "Volumes", "free", "SYSTEM", "selected"}) {
    EXPECT_EQ(st.out.find(english), std::string::npos) << english << " in " << st.out;
  }

  ASSERT_TRUE(f.store->Update([](Config& c) { c.Autopilot = AutopilotConfig{.Mode = "auto"}; }));
  Ran plan = autopilot(*f.store, {"plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  // Checks the text before parsing it, because key order and the two-space indent are lost once it
  // is a JSON object.
  EXPECT_TRUE(plan.out.starts_with("{\n  \"mode\": \"auto\",\n")) << plan.out;
  EXPECT_TRUE(plan.out.ends_with("\n}\n"));
  // With exceptions off, text that isn't JSON gives a discarded value, which the is_object check
  // turns into a test failure.
  json p = json::parse(plan.out, nullptr, false);
  ASSERT_TRUE(p.is_object());
  for (const char* k : {"hardware_tier", "best_vault", "vault_decision", "models", "gc_preview", "summary"}) {
    EXPECT_TRUE(p.contains(k)) << k;
  }
}

TEST(AutopilotCommand, ModeWithoutAClientWritesTheWholeSection) {
  Folder f;
  Ran set = autopilot(*f.store, {"mode", " Manual "});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "自动管理模式已设为 manual（手动模式）\n");
  // Only the mode was given, yet the other four settings must be in the file too, because the
  // effective section is saved whole.
  EXPECT_EQ(f.config()["autopilot"], (json{{"mode", "manual"},
                                          {"system_reserve_gib", 20},
                                          {"system_reserve_pct", 12},
                                          {"idle_unload_minutes", 10},
                                          {"cold_model_days", 14}}));
  EXPECT_TRUE(autopilot(*f.store, {"status"}).out.starts_with("自动管理模式：manual（手动模式）\n"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every case must end with 2 and exactly this text. In the last one "--from" has no word after
  // it, so it isn't taken as a switch and the source stays empty although a target was given.
  for (const Case& c : std::vector<Case>{
           {{}, "用法：tembra autopilot <status|plan|clean|migrate|mode|doctor|netcheck>\n"},
           {{"mode"}, "用法：tembra autopilot mode <auto|assisted|manual>\n"},
           {{"mode", "x"}, "没有 \"x\" 这个模式（可选 auto、assisted、manual）\n"},
           {{"Bogus"}, "未知子命令：bogus（可用 status、plan、clean、migrate、mode、doctor、netcheck）\n"},
           {{"migrate", "--from", "a.gguf"}, "用法：tembra autopilot migrate --from <模型.gguf> --to <目标文件夹> [--keep-src]\n"},
           {{"migrate", "--to", "v", "--from"}, "用法：tembra autopilot migrate --from <模型.gguf> --to <目标文件夹> [--keep-src]\n"},
       }) {
    Ran r = autopilot(*f.store, c.args);
    EXPECT_EQ(r.code, 2) << accountrig::shown(c.args);
    EXPECT_EQ(r.err, c.err) << accountrig::shown(c.args);
  }
  // Holds because the mode word is checked before anything is saved; the case with "x" ran against
  // this same store.
  EXPECT_EQ(f.config()["autopilot"]["mode"], "manual") << "a refused mode changes nothing";
}

TEST(AutopilotCommand, CleanAndMigrate) {
  Folder f;
  const std::string stale = f.dir() + "/tmp/old.part";
  ASSERT_TRUE(base::fs::MkdirAll(f.dir() + "/tmp"));
  // Exactly 1048576 bytes, so that the report reads 1.00 MiB.
  ASSERT_TRUE(base::fs::WriteAtomic(stale, std::string(1048576, 'p')));
  // Sets both the access and the modification time three days back, 3 * 86400 = 259200 seconds, so
  // that the clean-up finds an old file.
  const struct timeval old[2] = {{::time(nullptr) - 3 * 86400, 0}, {::time(nullptr) - 3 * 86400, 0}};
  ASSERT_EQ(::utimes(stale.c_str(), old), 0);

  // The stray "x" shows that the switch is found at any position and that other words are passed
  // over.
  Ran dry = autopilot(*f.store, {"clean", "x", "--dry-run"});
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.out, "试算，没有删除：可以腾出 1.00 MiB（1 项；跳过固定的 0 个、正在用的 0 个）\n");
  EXPECT_TRUE(base::fs::Exists(stale));
  // Works on the file that the dry run left in place, so the same 1.00 MiB is now really freed.
  Ran spelled = autopilot(*f.store, {"clean", "--dry-run=true"});
  EXPECT_EQ(spelled.out, "已腾出 1.00 MiB（1 项；跳过固定的 0 个、正在用的 0 个）\n")
      << "only the exact switch makes a dry run";
  EXPECT_FALSE(base::fs::Exists(stale));

  const std::string src = f.tmp.Path("qwen.gguf");
  // 1572864 bytes, one and a half MiB, to show that the report keeps the fraction.
  const std::string bytes(3 * 1048576 / 2, 'q');
  ASSERT_TRUE(base::fs::WriteAtomic(src, bytes));
  const std::string vault = f.tmp.Path("vault");
  // "--from" is given twice and the last one wins: the file that moves is `src`, not "x".
  Ran moved = autopilot(*f.store, {"migrate", "--from", "x", "--from", src, "--to", vault});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.out, "已移动：" + src + " -> " + vault + "/qwen.gguf（1.5 MiB，sha256=" +
                           base::HexEncode(base::crypto::SHA256(bytes)).substr(0, 12) + "，原文件已删除）\n");
  EXPECT_FALSE(base::fs::Exists(src));
  EXPECT_EQ(base::fs::ReadFile(vault + "/qwen.gguf").value_or(""), bytes);

  // The move above deleted the source, so it is written again for the next two runs.
  ASSERT_TRUE(base::fs::WriteAtomic(src, bytes));
  // Goes to another folder, because the first vault already holds a qwen.gguf.
  Ran kept = autopilot(*f.store, {"migrate", "--keep-src", "--from", src, "--to", f.tmp.Path("other")});
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_TRUE(kept.out.ends_with("，原文件保留）\n")) << kept.out;
  EXPECT_TRUE(base::fs::Exists(src));

  // The file in the vault has the same bytes and name, and the move is still refused.
  Ran failed = autopilot(*f.store, {"migrate", "--from", src, "--to", vault});
  EXPECT_EQ(failed.code, 1) << "a file is already there";
  EXPECT_TRUE(failed.err.starts_with("没能移动模型文件：")) << failed.err;
  EXPECT_EQ(failed.out, "");
}

// The running client owns the settings: the mode goes through it and takes effect at once.
class AutopilotModeWithAClient : public client::testing::PageServer {
 protected:
  // A fatal failure in the base SetUp only leaves that function, so it has to be asked for here
  // before its parts are used.
  void SetUp() override {
    PageServer::SetUp();
    if (HasFatalFailure()) return;
    auto held = HoldFolder(tmp.Path("data"));
    // Checks for two failures: an error, and a success that carries no lock.
    ASSERT_TRUE(held && *held);
    lock = std::move(*held);
    // This address is where the command sends the mode once it finds the folder held by a client.
    ASSERT_TRUE(lock->Record("http://127.0.0.1:" + port + "/"));
    // The command opens the folder's settings on its own, as the command-line process does.
    auto s = OpenStore(tmp.Path("data"), "https://gateway.tembra.net");
    ASSERT_TRUE(s);
    cliStore = std::move(*s);
  }
  // A member, not a local of SetUp, so the folder stays held for the whole test.
  std::unique_ptr<FolderLock> lock;
  // The command's own view of the folder, apart from the `store` that the client's page works on.
  std::unique_ptr<Store> cliStore;
};

TEST_F(AutopilotModeWithAClient, TheClientTakesTheMode) {
  Ran set = autopilot(*cliStore, {"mode", "manual"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "自动管理模式已设为 manual（手动模式）\n");
  // Asks the client itself, which shows the change took effect there without a restart.
  client::testing::Reply status = get("/api/autopilot/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(asJSON(status)["policy"]["mode"], "manual");
  EXPECT_EQ(store->Get().Autopilot->SystemReserveGiB, 20) << "the whole section, defaults written out";
  // The client's next save of its settings keeps the mode.
  ASSERT_TRUE(store->Update([](Config& c) { c.Account = "acct-1"; }));
  // Reads the file after the client has written its settings again for an unrelated change.
  EXPECT_EQ(json::parse(base::fs::ReadFile(tmp.Path("data/config.json")).value_or("{}"))["autopilot"]["mode"], "manual");

  // A section the client refuses is not saved.
  ASSERT_TRUE(cliStore->Update([](Config& c) { c.Autopilot = AutopilotConfig{.PrimaryVault = "/proc/nope"}; }));
  Ran refused = autopilot(*cliStore, {"mode", "auto"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "没能保存设置：模型库要用一个单独的文件夹：/proc/nope\n");
  // Reads the client's store: it keeps the mode set earlier in this test, not "auto".
  EXPECT_EQ(store->Get().Autopilot->Mode, "manual");
}

}  // namespace autopilottest
}  // namespace client
