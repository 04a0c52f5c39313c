// The autopilot routes against a running `tembramesh-core` with the page session: the
// settings, a verified model move, the plan with the nvidia-smi stand-in, the clean-up on
// real files, the status and the doctor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "tests/core_support.h"

namespace {

using coretest::Core;
using coretest::PageAnswer;
using nlohmann::json;

// A file of `text`, modified `hours` ago.
std::string putAged(const std::string& path, const std::string& text, int hours = 0) {
  // The parent folder is made first, so callers can name files in folders that do not exist yet.
  EXPECT_TRUE(base::fs::MkdirAll(path.substr(0, path.find_last_of('/'))));
  EXPECT_TRUE(base::fs::WriteAtomic(path, text, 0644));
  if (hours > 0) {
    // The time is set after the write, which would otherwise reset it. With 30 hours the file is
    // dated 108000 seconds back; with 0 it keeps the time of writing.
    const time_t at = ::time(nullptr) - time_t(hours) * 3600;
    timespec times[2] = {{at, 0}, {at, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  return path;
}

// Reads the section from the file on disk, so a test compares what was stored and not just what
// the route answered. A missing file or section gives null.
json storedAutopilot(const std::string& data) {
  auto bytes = base::fs::ReadFile(data + "/config.json");
  if (!bytes) return nullptr;
  return json::parse(*bytes, nullptr, false).value("autopilot", json());
}

// Each test gets its own folder, port and core process. SetUp lays out the data folder and the
// graphics card description before the core starts, because the core's environment points at them,
// and then opens the page session that the tests send through.
class AutopilotRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    data = home.Path("d");
    ASSERT_TRUE(base::fs::MkdirAll(data));
    // One 24 GiB card makes the top tier whatever the memory of the machine running the test.
    ASSERT_TRUE(base::fs::MkdirAll(home.Path("bin")));
    ASSERT_EQ(::symlink(NVIDIA_SMI_STANDIN, home.Path("bin/nvidia-smi").c_str()), 0);
    putAged(home.Path("machine.json"),
        R"({"gpus": [{"name": "NVIDIA GeForce RTX 4090", "memory_mib": 24576, "compute_cap": "8.9", "driver": "570.86.15"}]})");
    port = standin::FreePort();
    core = std::make_unique<Core>(home,
                                  std::vector<std::string>{"-desktop", "-data", data, "-listen",
                                                           "127.0.0.1:" + std::to_string(port)},
                                  0,
                                  std::vector<std::string>{"TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off",
                                                           "PATH=" + home.Path("bin") + ":" + std::getenv("PATH"),
                                                           "NVIDIA_SMI_STANDIN=" + home.Path("machine.json")});
    // A fatal failure in SetUp keeps the test body from running, so the tests may use core and
    // page without checking them.
    ASSERT_TRUE(core->proc);
    page = coretest::PageSession{port, coretest::desktopSession(*core, port)};
    ASSERT_FALSE(page.cookie.empty());
  }

  // Members are destroyed in reverse order, so the core object goes before the folder it works in.
  base::fs::TempDir home;
  std::string data;
  int port = 0;
  std::unique_ptr<Core> core;
  coretest::PageSession page{};
};

TEST_F(AutopilotRoutes, PolicyStoresTheWholeSectionWithDefaults) {
  // The mode is given with spaces and in capitals; it must come back and be stored as "auto", with
  // the numbers that were not sent filled in.
  PageAnswer a = page.post("/api/autopilot/policy", {{"mode", " AUTO "}, {"pinned_models", {"qwen3:8b"}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const json want = {{"mode", "auto"},          {"system_reserve_gib", 20}, {"system_reserve_pct", 12},
                     {"idle_unload_minutes", 10}, {"cold_model_days", 14},   {"pinned_models", {"qwen3:8b"}}};
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["policy"], want);
  EXPECT_EQ(storedAutopilot(data), want);

  // The whole section is replaced: no "pinned_models", no pins.
  PageAnswer turbo = page.post("/api/autopilot/policy", {{"mode", "turbo"}});
  ASSERT_EQ(turbo.status, 200) << turbo.body.dump();
  // An unknown mode is not an error: it becomes "assisted" and the request still gets 200.
  EXPECT_EQ(turbo.body["policy"]["mode"], "assisted");
  EXPECT_FALSE(storedAutopilot(data).contains("pinned_models"));

  // The file's exact bytes are kept to show that none of the refusals below changes the settings.
  const std::string before = base::fs::ReadFile(data + "/config.json").value_or("");
  for (const std::string& bad : {std::string("/"), std::string("relative/models"), home.path(), std::string("/etc/"),
                                 home.Path("missing")}) {
    PageAnswer refused = page.post("/api/autopilot/policy", {{"primary_vault", bad}});
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body["error"]["message"], "模型库要用一个单独的文件夹：" + bad);
    // Here the bad folder stands second in the list, so checking the first entry alone would not
    // be enough.
    PageAnswer extra = page.post("/api/autopilot/policy", {{"extra_vaults", {home.Path("bin"), bad}}});
    EXPECT_EQ(extra.status, 400) << bad;
  }
  EXPECT_EQ(base::fs::ReadFile(data + "/config.json").value_or(""), before);
  EXPECT_EQ(page.post("/api/autopilot/policy", json::array()).status, 400);
  // A value of the wrong type refuses the request instead of falling back to the default of 14
  // days.
  PageAnswer wrongType = page.post("/api/autopilot/policy", {{"cold_model_days", "soon"}});
  EXPECT_EQ(wrongType.status, 400);
  EXPECT_EQ(wrongType.body["error"]["message"], "请求的内容读不懂（格式不对或太长）");
}

TEST_F(AutopilotRoutes, MigrateMovesModelFilesAndRemembersTheVault) {
  const std::string src = putAged(data + "/models/first.gguf", "GGUF one");
  const std::string vault = home.Path("big/TembraModels");
  PageAnswer m = page.post("/api/autopilot/migrate", {{"src_path", src}, {"dst_dir", vault}});
  ASSERT_EQ(m.status, 200) << m.body.dump();
  EXPECT_EQ(m.body["src_path"], src);
  EXPECT_EQ(m.body["dst_path"], vault + "/first.gguf");
  // "GGUF one" is 8 bytes long, and a SHA-256 written in hex has 64 characters.
  EXPECT_EQ(m.body["size_bytes"], 8);
  EXPECT_EQ(m.body["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(m.body["removed_src"], true);
  EXPECT_FALSE(base::fs::Exists(src));
  EXPECT_EQ(base::fs::ReadFile(vault + "/first.gguf").value_or(""), "GGUF one");
  const json stored = storedAutopilot(data);
  EXPECT_EQ(stored["primary_vault"], vault);
  // The move stores a whole section: the new vault together with the defaults.
  EXPECT_EQ(stored["system_reserve_gib"], 20);

  const std::string second = putAged(data + "/models/second.gguf", "GGUF two");
  // The same vault with a slash at its end must leave the stored section equal to the first one,
  // and keep_src leaves the source in place.
  PageAnswer again = page.post("/api/autopilot/migrate", {{"src_path", second}, {"dst_dir", vault + "/"}, {"keep_src", true}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["removed_src"], false);
  EXPECT_TRUE(base::fs::Exists(second));
  EXPECT_EQ(storedAutopilot(data), stored);

  struct refusal {
    json body;
    const char* message;
  };
  putAged(home.Path("notes.txt"), "mine");
  // The link's name ends in .gguf but its target is a text file, so a check of the name alone
  // would let it through.
  ASSERT_EQ(::symlink(home.Path("notes.txt").c_str(), home.Path("link.gguf").c_str()), 0);
  const std::vector<refusal> refusals = {
      {{{"src_path", "/etc/hosts"}, {"dst_dir", vault}}, "只能移动模型文件（.gguf）"},
      {{{"src_path", home.Path("link.gguf")}, {"dst_dir", vault}}, "只能移动模型文件（.gguf）"},
      {{{"src_path", " "}, {"dst_dir", vault}}, "要给出模型文件（src_path）和目标文件夹（dst_dir）"},
      {{{"src_path", second}, {"dst_dir", "/usr"}}, "模型库要用一个单独的文件夹：/usr"},
      {{{"src_path", second}, {"dst_dir", vault}}, nullptr},  // already there: the move's own error
  };
  // A null message means that only the status is compared. That row names second.gguf, which the
  // move above has already copied into the vault.
  for (const refusal& r : refusals) {
    PageAnswer no = page.post("/api/autopilot/migrate", r.body);
    EXPECT_EQ(no.status, 400) << r.body.dump();
    if (r.message != nullptr) {
      EXPECT_EQ(no.body["error"]["message"], r.message) << no.body.dump();
    }
  }
  EXPECT_TRUE(base::fs::Exists("/etc/hosts"));
  EXPECT_EQ(base::fs::ReadFile(home.Path("notes.txt")).value_or(""), "mine");
}

TEST_F(AutopilotRoutes, PlanCountsModelsLyingDirectlyInAVault) {
  const std::string vault = home.Path("vault");
  // The file name without .gguf is the model's name in the plan, colon included.
  putAged(vault + "/qwen3-coder:30b.gguf", "GGUF");
  putAged(vault + "/sub/qwen3.6:35b-a3b.gguf", "GGUF");
  ASSERT_EQ(page.post("/api/autopilot/policy", {{"primary_vault", vault}}).status, 200);
  PageAnswer p = page.get("/api/autopilot/plan");
  ASSERT_EQ(p.status, 200) << p.body.dump();
  EXPECT_EQ(p.body["hardware_tier"], "tier3-workstation");
  EXPECT_EQ(p.body["best_vault"], vault);
  std::map<std::string, bool> installed;
  for (const json& m : p.body["models"]) installed[m["name"]] = m["installed"];
  // Indexing the map adds false for a missing name, so this also fails when the plan does not list
  // the model.
  EXPECT_EQ(installed["qwen3-coder:30b"], true) << p.body.dump();
  // The plan need not list this model. If it does, the file one folder further down must not count
  // as installed.
  if (installed.count("qwen3.6:35b-a3b")) {
    EXPECT_EQ(installed["qwen3.6:35b-a3b"], false);
  }
  EXPECT_TRUE(p.body["summary"].get<std::string>().ends_with("| 0.0 MiB reclaimable")) << p.body["summary"];
}

TEST_F(AutopilotRoutes, CleanStatusAndDoctor) {
  // One file is 30 hours old and the other 1 hour; the clean-up's age limit has to fall between
  // them.
  const std::string stale = putAged(data + "/tmp/old.part", "xx", 30);
  const std::string fresh = putAged(data + "/tmp/new.part", "yy", 1);
  PageAnswer dry = page.post("/api/autopilot/clean", {{"dry_run", true}});
  ASSERT_EQ(dry.status, 200) << dry.body.dump();
  EXPECT_EQ(dry.body["dry_run"], true);
  // Just the two bytes of the older file are counted, and a dry run leaves it on the disk.
  EXPECT_EQ(dry.body["reclaimed_bytes"], 2);
  EXPECT_TRUE(base::fs::Exists(stale));

  // A clean-up without a body is a real one.
  PageAnswer real = page.call("POST", "/api/autopilot/clean");
  ASSERT_EQ(real.status, 200) << real.body.dump();
  EXPECT_EQ(real.body["dry_run"], false);
  ASSERT_EQ(real.body["actions"].size(), 1u);
  EXPECT_EQ(real.body["actions"][0]["path"], stale);
  EXPECT_EQ(real.body["actions"][0]["deleted"], true);
  EXPECT_FALSE(base::fs::Exists(stale));
  EXPECT_TRUE(base::fs::Exists(fresh));
  // With nothing left to remove, "actions" is null and not an empty list.
  EXPECT_TRUE(page.call("POST", "/api/autopilot/clean").body["actions"].is_null());

  PageAnswer status = page.get("/api/autopilot/status");
  ASSERT_EQ(status.status, 200) << status.body.dump();
  EXPECT_EQ(status.body["policy"]["mode"], "assisted");
  // These are the two bytes of new.part, which the clean-up kept.
  EXPECT_EQ(status.body["usage"]["temp_logs_bytes"], 2);
  EXPECT_FALSE(status.body["governor"]["reasons"].empty());
  EXPECT_TRUE(status.body["vault_decision"].contains("candidates"));

  PageAnswer doctor = page.get("/api/autopilot/doctor");
  ASSERT_EQ(doctor.status, 200) << doctor.body.dump();
  EXPECT_TRUE(doctor.body["health_score"].is_number_integer());
  EXPECT_EQ(doctor.body["network"]["dns_probes"].size(), 3u);

  // Without the page's session nothing is answered.
  base::http::Client plain;
  auto bare = plain.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port) + "/api/autopilot/status");
  // A reply must arrive at all, so that the next check sees a refusal and not a failed connection.
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->status(), 200);
}

}  // namespace
