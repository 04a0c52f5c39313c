/*
 * Holds the text form of the settings record to one fixture, in both directions. The fixture
 * exists twice, as literal file text and as a record built in code: one test encodes the record
 * and compares bytes, the next decodes the text and compares records. The other tests give the
 * decoder small loose or damaged inputs, and check the rules for consent, sharing and updates on
 * records built by hand. Nothing here touches the disk, so a failure points at the conversion or
 * the rules and not at the store. A new key needs a change to the text and to the record together.
 */
#include "client/settings/config.h"

#include <gtest/gtest.h>


namespace client {
namespace {

// The file as the store writes it, byte for byte.
constexpr std::string_view kFullFile = R"({
  "gateway": "https://gw.example/base",
  "account": "acct-1",
  "email": "a@example.com",
  "install_id": "inst-9",
  "node_name": "desk \u003cone\u003e \u0026 two",
  "consent": {
    "version": 2,
    "at": "2026-03-04T05:06:07.25Z",
    "share": true,
    "share_vram_gib": 11.5,
    "idle_only": false,
    "idle_minutes": 0,
    "max_disk_gib": 20,
    "share_cpu": true,
    "cpu_threads": 6
  },
  "autostart": true,
  "auto_update_off": true,
  "local_api": true,
  "tor": true,
  "ollama_port": true,
  "tor_socks": "127.0.0.1:9150",
  "gpu_split": "each",
  "hive": {
    "store": "https://store.example",
    "vm_memory_mib": 8192,
    "vm_share_idle": true,
    "sync_peer_url": "http://10.0.0.2:18650"
  },
  "own_models": [
    "qwen3:8b"
  ],
  "shared_models": [
    "qwen3:8b",
    "gemma3:4b"
  ],
  "model_discounts": {
    "a-model": 1,
    "b-model": 0.75
  },
  "autopilot": {
    "mode": "auto",
    "extra_vaults": [
      "/mnt/d"
    ],
    "system_reserve_pct": 12.5,
    "cold_model_days": 14
  }
})";

// The same settings as kFullFile, field by field. The members left out here are those whose keys
// the text lacks, such as "holder" in the hive section.
Config fullConfig() {
  Config c;
  c.Gateway = "https://gw.example/base";
  c.Account = "acct-1";
  c.Email = "a@example.com";
  c.InstallID = "inst-9";
  c.NodeName = "desk <one> & two";
  // Designated initializers must follow the order of declaration. The time is given here with
  // ".250" and stands in the file as ".25", so the writer drops trailing zeros of the fraction.
  // ShareSearch is false and has no key in the text, while IdleOnly is false and has one.
  c.Consent = Consent{.Version = 2,
                      .At = *base::ParseRFC3339("2026-03-04T05:06:07.250Z"),
                      .Share = true,
                      .ShareVRAMGiB = 11.5,
                      .IdleOnly = false,
                      .IdleMinutes = 0,
                      .MaxDiskGiB = 20,
                      .ShareSearch = false,
                      .ShareCPU = true,
                      .CPUThreads = 6};
  c.Autostart = true;
  c.AutoUpdateOff = true;
  c.LocalAPI = true;
  c.Tor = true;
  c.OllamaPort = true;
  c.TorSocks = "127.0.0.1:9150";
  c.GPUSplit = "each";
  c.Hive = HiveConfig{.Store = "https://store.example", .VMMemoryMiB = 8192, .VMShareIdle = true,
                      .SyncPeerURL = "http://10.0.0.2:18650"};
  c.OwnModels = {"qwen3:8b"};
  c.SharedModels = {"qwen3:8b", "gemma3:4b"};
  // Given in reverse on purpose of the check: std::map sorts by name, so "a-model" comes first in
  // the file. The discount 1 is written without a fraction.
  c.ModelDiscounts = {{"b-model", 0.75}, {"a-model", 1}};
  c.Autopilot = AutopilotConfig{.Mode = "auto", .ExtraVaults = {"/mnt/d"}, .SystemReservePct = 12.5,
                                .ColdModelDays = 14};
  return c;
}

TEST(Config, FileFormatKeyOrderAndOmissions) {
  // Every key in its place; the consent's always-written members even when false or zero.
  EXPECT_EQ(EncodeConfig(fullConfig()), kFullFile);

  // Only "gateway" and "autostart" are written for an empty record.
  EXPECT_EQ(EncodeConfig(Config{}), "{\n  \"gateway\": \"\",\n  \"autostart\": false\n}");

  // Sections that are present but empty are still written.
  Config sections;
  // An optional that holds a default value is not the same as an empty one: the first gives
  // "hive": {}, the second no key at all.
  sections.Hive = HiveConfig{};
  sections.Autopilot = AutopilotConfig{};
  sections.Consent = Consent{};
  // The consent keeps seven members even at their defaults, and its zero time is written as the
  // first day of year 1.
  EXPECT_EQ(EncodeConfig(sections),
            "{\n  \"gateway\": \"\",\n  \"consent\": {\n    \"version\": 0,\n"
            "    \"at\": \"0001-01-01T00:00:00Z\",\n    \"share\": false,\n    \"share_vram_gib\": 0,\n"
            "    \"idle_only\": false,\n    \"idle_minutes\": 0,\n    \"max_disk_gib\": 0\n  },\n"
            "  \"autostart\": false,\n  \"hive\": {},\n  \"autopilot\": {}\n}");
}

TEST(Config, DecodeReadsWhatEncodeWrites) {
  auto back = DecodeConfig(kFullFile);
  ASSERT_TRUE(back) << back.error().message();
  // The defaulted comparison covers every field of the record, so a field added to the struct is
  // compared here without a change to this test.
  EXPECT_EQ(*back, fullConfig());
  EXPECT_EQ(EncodeConfig(*back), kFullFile);
}

TEST(Config, DecodeIsTolerantOfCaseUnknownMembersAndNull) {
  // "TOR" and "tor" name the same field and are taken in file order, so true is replaced by false.
  // A null leaves the email empty, and the consent lists just two of its members.
  auto c = DecodeConfig(R"({"GateWay": "https://a", "TOR": true, "unknown": {"x": [1]},
      "email": null, "Consent": {"VERSION": 2, "Share": true}, "hive": {"Vm_Cpus": 4},
      "model_discounts": {"Mixed-Case": 0.5}, "tor": false})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Gateway, "https://a");
  EXPECT_FALSE(c->Tor);  // the last of the two spellings wins
  EXPECT_EQ(c->Email, "");
  ASSERT_TRUE(c->Consent);
  EXPECT_EQ(c->Consent->Version, 2);
  EXPECT_TRUE(c->Consent->Share);
  ASSERT_TRUE(c->Hive);
  EXPECT_EQ(c->Hive->VMCPUs, 4);
  EXPECT_EQ(c->ModelDiscounts.count("Mixed-Case"), 1u);  // map keys are names, not members

  // A lone null counts as an empty record, while the empty text and "[]" in the next test are
  // damage.
  auto empty = DecodeConfig("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Config{});
}

TEST(Config, DamagedFilesNameTheProblem) {
  // In order: no text, an object cut short, a member of the wrong type, an array at the top, text
  // after the object, a section that is no object, and a time that does not parse.
  for (const char* text : {"", "{", "{\"gateway\": 1}", "[]", "{} x", "{\"consent\": 3}",
                           "{\"consent\": {\"at\": \"yesterday\"}}"}) {
    // Puts the input into a failure message, since all inputs share the same assertions.
    SCOPED_TRACE(text);
    auto c = DecodeConfig(text);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with("config.json is damaged: ")) << c.error().message();
    // The prefix alone would satisfy the check above; this one demands a reason after it.
    EXPECT_GT(c.error().message().size(), std::string_view("config.json is damaged: ").size());
  }
}

TEST(Config, DerivedRules) {
  struct Case {
    std::optional<Consent> consent;
    bool current, sharing;
  };
  Consent v1 = DefaultConsent();
  v1.Version = 1;
  Consent noShare = DefaultConsent();
  noShare.Share = false;
  // The second row has Share set but version 1, so an outdated agreement shares nothing. The last
  // row is current and still does not share, which shows that the two rules are separate.
  for (const Case& c : std::vector<Case>{{std::nullopt, false, false},
                                         {v1, false, false},
                                         {DefaultConsent(), true, true},
                                         {noShare, true, false}}) {
    Config cfg;
    cfg.Consent = c.consent;
    EXPECT_EQ(consentCurrent(cfg), c.current);
    EXPECT_EQ(sharing(cfg), c.sharing);
  }
  Config cfg;
  // The setting is stored as a refusal, so a default record allows updates.
  EXPECT_TRUE(autoUpdate(cfg));
  cfg.AutoUpdateOff = true;
  EXPECT_FALSE(autoUpdate(cfg));

  Consent d = DefaultConsent();
  EXPECT_EQ(d.Version, 2);
  // The proposal carries no time of agreement.
  EXPECT_TRUE(d.At.IsZero());
  EXPECT_TRUE(d.Share && d.IdleOnly);
  EXPECT_EQ(d.IdleMinutes, 5);
  EXPECT_EQ(d.MaxDiskGiB, 20);
  EXPECT_FALSE(d.ShareSearch || d.ShareCPU);
}

}  // namespace
}  // namespace client
