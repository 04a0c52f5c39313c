// Creating agents: the cell table, the record and the master key, on a real data folder.
#include "client/agents/hive_agent.h"

#include <gtest/gtest.h>

#include "agent/store/keyring.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_rig_test.h"

namespace client {
namespace {

using hiverig::Hive;
using hiverig::json;
using hiverig::PathWith;

// The hive error code of a failed result, or the value.
template <typename T>
std::string outcome(const base::Result<T>& r) {
  if (r) return "ok";
  auto h = AsHiveError(r.error());
  // A hive error reads "code: Chinese / English", so one comparison covers all three of its texts.
  // The prefix "plain: " keeps an ordinary error from being mistaken for one.
  return h ? h->Code + ": " + h->Message + " / " + h->MessageEn : "plain: " + r.error().message();
}

// chooseCellFor gets the system, the processor and what is installed as arguments, so each
// platform's answer can be checked on whatever machine runs the test.
TEST(HiveCells, ChooseCellForEveryRow) {
  struct row {
    std::string os, arch;
    bool runsc, rootfs, vm, image, unsafe;
    std::string want;  // a cell kind, or "code: message"
  };
  // The flags stand in the order runsc, rootfs, vm, image, unsafe. The first row has nothing
  // installed and still gets "process", because unsafe is enough by itself. The freebsd row has
  // everything but unsafe and is still refused.
  const std::vector<row> rows = {
      {"windows", "arm64", false, false, false, false, true, "process"},
      {"linux", "amd64", true, true, false, false, false, "gvisor"},
      {"linux", "amd64", true, false, false, false, false,
       "no_rootfs: 还没有安装沙箱用的 Linux 环境（约 220 MB）。在 Bots 页面点“安装沙箱环境”，或运行 tembra agent setup 安装。"},
      {"linux", "amd64", false, true, true, true, false, "no_runsc: 没有找到 gVisor（runsc），还不能用安全沙箱运行智能体。"},
      {"darwin", "arm64", false, false, true, true, false, "vm"},
      {"darwin", "arm64", false, false, true, false, false, "no_vm_image: 还没有下载本机 Linux 镜像。"},
      {"darwin", "arm64", false, false, false, true, false, "no_vm: 没有找到本机虚拟机助手（tembra-vm）。"},
      {"darwin", "amd64", true, true, true, true, false,
       "not_supported: Intel Mac 不支持本地 Bot 电脑（仅支持 Apple 芯片 Mac）。"},
      {"windows", "amd64", false, false, true, true, false, "vm"},
      {"windows", "amd64", false, false, true, false, false,
       "no_vm_image: 还没有下载 Windows WSL2 用的 Linux 镜像（wsl-root.tar.gz）。"},
      {"windows", "amd64", false, false, false, true, false,
       "wsl_feature_off: Windows 还没有开启“虚拟机平台”（WSL2）。需要管理员权限开启一次（可能需要重启电脑）。"},
      {"windows", "386", false, false, true, true, false, "not_supported: 暂不支持这台 Windows 电脑的处理器架构。"},
      {"freebsd", "amd64", true, true, true, true, false, "not_linux: 这台电脑不是 Linux，还不能用安全沙箱运行智能体。"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.os + "/" + r.arch + " " + r.want);
    auto got = chooseCellFor(r.os, r.arch, r.runsc, r.rootfs, r.vm, r.image, r.unsafe);
    // A cell returned where a refusal was wanted fails here too, since "vm" never equals a "code:
    // message" text.
    if (got) {
      EXPECT_EQ(*got, r.want);
      continue;
    }
    auto h = AsHiveError(got.error());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Code + ": " + h->Message, r.want);
    // The loop only asks that there is some English text; the two checks after it pin the wording
    // where it matters.
    EXPECT_FALSE(h->MessageEn.empty());
  }
  // Intel Macs and this Windows processor share the code not_supported, and the table's English
  // for that code speaks of Macs. This refusal therefore has to bring its own English text.
  EXPECT_EQ(AsHiveError(chooseCellFor("windows", "386", false, false, true, true, false).error())->MessageEn,
            "This Windows computer's processor architecture is not supported yet.");
  // With both runsc and the root file system absent, runsc is the one reported.
  EXPECT_EQ(AsHiveError(chooseCellFor("linux", "amd64", false, false, false, false, false).error())->MessageEn,
            "gVisor (runsc) was not found; cannot run agents in a sandbox.");
}

TEST(HiveCells, IDsAndTaskTexts) {
  // A valid ID is "agent-" and exactly twelve lower-case hex digits. The bad ones have capitals in
  // the digits, eleven digits, thirteen digits, a capital in the prefix, a path, and nothing. The
  // ID becomes part of a folder's path, so a slash or dots must not get through.
  for (std::string_view bad : {"agent-0123456789AB", "agent-0123456789a", "agent-0123456789abc", "Agent-0123456789ab",
                               "agent-../../etc/x", ""}) {
    EXPECT_EQ(AsHiveError(validID(bad).error())->Code, "bad_id") << bad;
  }
  EXPECT_TRUE(validID("agent-0123456789ab"));
  auto id = newHiveID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(validID(*id)) << *id;
  EXPECT_NE(*newHiveID(), *id);

  // Without a template the task is the person's text with the outer blanks removed.
  EXPECT_EQ(*hiveTaskText("", "  整理  "), "整理");
  // The trimmed text is set into the template's sentence, while "general" below hands it back
  // unchanged.
  EXPECT_EQ(*hiveTaskText("write_letter", " 给房东 "),
            "请帮我写一封信。要求：给房东。把成稿保存为 output/信.txt，并在回复里给出全文。");
  EXPECT_EQ(*hiveTaskText("general", "x"), "x");
  // Blank is judged after trimming, so a space and a line break count as no task.
  EXPECT_EQ(outcome(hiveTaskText("general", " \n ")), "no_task: 请用一句话描述要做的事。 / Please describe what you want the bot to do.");
  EXPECT_EQ(outcome(hiveTaskText("nope", "x")), "no_template: 没有这个场景。 / No such scenario.");
}

TEST(HiveNew, RecordFromTheRequest) {
  struct createCase {
    std::string name;
    HiveStart req;
    json want;  // the members of agent.json to compare; absent ones must be left out
  };
  // One credit stands for 500000 tokens, and the smaller of that and MaxTokens is stored: 1 credit
  // with a limit of 100000 stays at 100000, with 900000 it becomes 500000. A millionth of a credit
  // comes to half a token and is stored as 1, not 0. The highest value, 500000000000000000, is
  // what 1000000000000 credits come to, and 1e300 credits end there.
  const std::vector<createCase> cases = {
      {"credits with no token limit", {.Task = "t", .Unsafe = true, .MaxCredits = 1}, {{"max_tokens", 500000}}},
      {"credits above a lower limit", {.Task = "t", .Unsafe = true, .MaxTokens = 100000, .MaxCredits = 1},
       {{"max_tokens", 100000}}},
      {"credits below a higher limit", {.Task = "t", .Unsafe = true, .MaxTokens = 900000, .MaxCredits = 1},
       {{"max_tokens", 500000}}},
      {"0.7 credits", {.Task = "t", .Unsafe = true, .MaxCredits = 0.7}, {{"max_tokens", 350000}}},
      {"0.2 credits", {.Task = "t", .Unsafe = true, .MaxCredits = 0.2}, {{"max_tokens", 100000}}},
      {"a millionth of a credit", {.Task = "t", .Unsafe = true, .MaxCredits = 0.000001}, {{"max_tokens", 1}}},
      // Ten billion credits and more: the product of credits and tokens would pass 64 bits.
      {"ten billion credits", {.Task = "t", .Unsafe = true, .MaxCredits = 1e10}, {{"max_tokens", 5000000000000000}}},
      {"credits beyond the cap", {.Task = "t", .Unsafe = true, .MaxCredits = 1e300},
       {{"max_tokens", 500000000000000000}}},
      {"no credits", {.Task = "t", .Unsafe = true, .MaxTokens = 7}, {{"max_tokens", 7}}},
      {"network mode", {.Task = "t", .ModelMode = " network ", .Unsafe = true}, {{"model_mode", "network"}}},
      {"unknown mode", {.Task = "t", .ModelMode = "gpu", .Unsafe = true}, {{"model_mode", "auto"}}},
      {"negative wake", {.Task = "t", .WakeMinutes = -5, .Unsafe = true}, {{"model_mode", "auto"}}},
      {"names trimmed",
       {.Name = " 房东 ", .Task = "t", .Template = "general", .FromMarket = " m1 ", .WakeMinutes = 30, .Unsafe = true,
        .MaxSteps = 9},
       {{"name", "房东"}, {"template", "general"}, {"from_market", "m1"}, {"wake_minutes", 30}, {"max_steps", 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hive h;
    // Keeps runsc off PATH, so the "process" cell in these records comes from Unsafe alone and not
    // from what the machine has installed.
    PathWith path(false);
    auto a = HiveNew(*h.store, c.req);
    ASSERT_TRUE(a) << a.error().message();
    // The file is compared, not the returned record, because the file is what a later open reads.
    auto saved = json::parse(h.read(h.agentFile(a->ID, "agent.json")));
    EXPECT_EQ(saved["model"], "auto");
    EXPECT_EQ(saved["cell"], "process");
    EXPECT_EQ(saved["model_mode"], c.want.value("model_mode", "auto"));
    // Each key is checked both ways: equal when wanted, absent when not. That is how the -5
    // minutes case is tested, since its wake_minutes must not appear at all, neither as -5 nor as
    // 0.
    for (const char* key : {"name", "template", "from_market", "wake_minutes", "max_steps", "max_tokens"}) {
      if (c.want.contains(key)) {
        EXPECT_EQ(saved[key], c.want[key]) << key;
      } else {
        EXPECT_FALSE(saved.contains(key)) << key;
      }
    }
  }
}

TEST(HiveNew, FilesAndRefusals) {
  {
    Hive h;
    PathWith path(false);
    auto a = HiveNew(*h.store, {.Task = " 写个文件 ", .Unsafe = true});
    ASSERT_TRUE(a) << a.error().message();
    const std::string key = h.read(h.dir.Path("hive.key"));
    EXPECT_EQ(hiverig::modeOf(h.dir.Path("hive.key")), 0600);
    ASSERT_EQ(key.size(), 65u);
    // 64 hex digits for 32 bytes, then a line break: the first character outside the digits is at
    // index 64, the last of the 65.
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(key.back(), '\n');
    const std::string file = h.agentFile(a->ID, "agent.json");
    EXPECT_EQ(hiverig::modeOf(file), 0600);
    EXPECT_EQ(hiverig::modeOf(hiveAgentDir(h.dir.path(), a->ID)), 0700);
    const std::string text = h.read(file);
    // rfind with position 0 is a test for a prefix. It holds the order of the members and the
    // two-space indent, which a parsed comparison would not see.
    EXPECT_EQ(text.rfind("{\n  \"id\": \"" + a->ID + "\",\n  \"task\": \"写个文件\",\n  \"model\": \"auto\",\n", 0), 0u)
        << text;
    EXPECT_EQ(json::parse(text)["created"], a->Created.RFC3339());
    // A second agent keeps the key.
    ASSERT_TRUE(HiveNew(*h.store, {.Task = "again", .Unsafe = true}));
    // A fresh key here would shut out the first agent, whose data can only be opened with the key
    // it was made under.
    EXPECT_EQ(h.read(h.dir.Path("hive.key")), key);
  }

  struct refusal {
    std::string name;
    bool signedIn;
    std::string key;  // "hive.key" beforehand; empty: none
    bool runsc;
    bool rootfs;
    bool unsafe;
    std::string want;  // "ok <cell>", or the hive error's code, or "plain: <text>"
    std::string mode = "";
  };
  // The three rows without an account differ only in the mode. Local passes, while network and an
  // unset mode are refused, so leaving the mode out counts as possibly needing the account.
  const std::vector<refusal> cases = {
      {"not signed in", false, "", true, true, true, "not_signed_in"},
      // A Bot on the local engine uses no account; only the network's models need one.
      {"local mode without an account", false, "", true, true, true, "ok process", "local"},
      {"network mode without an account", false, "", true, true, true, "not_signed_in", "network"},
      {"malformed key", true, "xyz", false, false, true, "plain: master key: <dir>/hive.key is not a 32-byte hex key"},
      {"no isolation without runsc", true, "", false, false, true, "ok process"},
      {"no runsc", true, "", false, true, false, "no_runsc"},
      {"runsc without a root file system", true, "", true, false, false, "no_rootfs"},
      {"gvisor", true, "", true, true, false, "ok gvisor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hive h;
    // The rig starts out signed in; taking api.key away is what makes it signed out.
    if (!c.signedIn) {
      ASSERT_TRUE(base::fs::Remove(h.dir.Path("api.key")));
    }
    if (!c.key.empty()) {
      ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("hive.key"), c.key));
    }
    if (c.rootfs) {
      ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("hive/rootfs/etc")));
      // The second line is there to show that text after the release line does no harm.
      ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("hive/rootfs/etc/hive-release"), "hive-rootfs 2026.11.27 amd64\nx\n"));
    }
    PathWith path(c.runsc);
    auto a = HiveNew(*h.store, {.Task = "t", .ModelMode = c.mode, .Unsafe = c.unsafe});
    std::string got;
    if (a) {
      got = "ok " + a->Cell;
    } else if (auto he = AsHiveError(a.error())) {
      got = he->Code;
    } else {
      got = "plain: " + a.error().message();
      const std::string d = h.dir.path();
      // The data folder is a new temporary one for each case, so its path is replaced before
      // comparing.
      if (auto at = got.find(d); at != std::string::npos) got.replace(at, d.size(), "<dir>");
    }
    EXPECT_EQ(got, c.want);
    // A refusal leaves no trace: no key is made where there was none, a malformed one is not
    // overwritten, and the agents folder does not appear. read gives "<missing>" for a file that
    // is not there.
    if (!a) {
      EXPECT_EQ(h.read(h.dir.Path("hive.key")), c.key.empty() ? "<missing>" : c.key);
      EXPECT_FALSE(base::fs::Exists(h.dir.Path("hive/agents")));
    }
  }
}

TEST(HiveNew, RootfsReleaseLine) {
  struct rel {
    std::string text;
    bool ready;
  };
  // The file must begin with the expected name and version followed by a space. What comes after
  // the space is not looked at, so the second row is ready without a processor name, while the
  // third has a line break where the space belongs. An older version or a leading empty line does
  // not count.
  for (const auto& c : std::vector<rel>{{"hive-rootfs 2026.11.27 amd64\n", true},
                                        {"hive-rootfs 2026.11.27 ", true},
                                        {"hive-rootfs 2026.11.27\n", false},
                                        {"hive-rootfs 2026.11.26 amd64\n", false},
                                        {"\nhive-rootfs 2026.11.27 amd64\n", false}}) {
    base::fs::TempDir d;
    ASSERT_TRUE(base::fs::MkdirAll(d.Path("hive/rootfs/etc")));
    ASSERT_TRUE(base::fs::WriteAtomic(d.Path("hive/rootfs/etc/hive-release"), c.text));
    EXPECT_EQ(hiveRootfsReady(d.path()), c.ready) << c.text;
  }
  // A data folder with no release file is simply not ready, which is no error.
  base::fs::TempDir none;
  EXPECT_FALSE(hiveRootfsReady(none.path()));
}

}  // namespace
}  // namespace client
