/*
 * Tests the exact JSON that catalog entries turn into, the role derived from their fields, and the
 * rules that refuse a bad entry. The tables of checks start each case from a fresh entry that
 * passes, change it and compare the whole message, so rewording an error in the checks means
 * changing it here too. A case that breaks two rules at once pins down their order. Designated
 * initialisers must follow the order of the fields in the struct, so moving a field there can stop
 * these tests from compiling.
 */
#include "garnock/records/catalog_model.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace garnock {
namespace {

// Well formed, but not the hash of anything here; the digest rule looks at length and characters
// only.
const std::string kDigest(64, 'a');

// Comparing the serialised text rather than parsed JSON makes the order of the keys part of each
// test.
std::string wire(const CatalogModel& m) { return base::json::Canonical(m.ToJSON()); }

TEST(CatalogModel, OnlyTheAlwaysKeysOfAnEmptyEntry) {
  EXPECT_EQ(wire(CatalogModel{}), R"({"name":"","file":"","vram_gib":0,"cpu_ok":false,"replicas":0})");
  // own is true and still leaves no key, so the flag cannot reach a catalog file through ToJSON.
  EXPECT_EQ(wire(CatalogModel{.own = true, .Name = "m", .File = "m.gguf", .VRAMGiB = 4.5, .Replicas = 2}),
            R"({"name":"m","file":"m.gguf","vram_gib":4.5,"cpu_ok":false,"replicas":2})");
  // Nested records keep their own always-written keys.
  EXPECT_EQ(base::json::Canonical(WarmWindow{}.ToJSON()), R"({"from":"","to":"","replicas":0})");
  EXPECT_EQ(base::json::Canonical(AuxFile{}.ToJSON()), R"({"role":"","file":"","sha256":"","size":0})");
  EXPECT_EQ(base::json::Canonical(SDParams{}.ToJSON()), "{}");
  EXPECT_EQ(base::json::Canonical(VideoDefaults{}.ToJSON()), "{}");
}

// Decodes a text that gives every key a non-empty value and expects the same bytes back, which
// catches a key that is missing from the reader or the writer, misspelt in one of them or out of
// order. A new field is covered only once it is added to this text. The entry need not obey the
// rules: it is a bundle of kind "sdcpp", which checkBundleEntry refuses.
TEST(CatalogModel, EveryKeyRoundTripsInOrder) {
  const std::string full =
      R"({"name":"wan","file":"wan.gguf","url":"https://h/wan","mirrors":["https://m/wan"],"vram_gib":12.5,)"
      R"("gpus":2,"cpu_ok":true,"replicas":1,"nodes":["n1"],"target":0.999,"max_replicas":4,)"
      R"("warm_schedule":[{"from":"08:00","to":"18:00","replicas":2}],"class":"internal","sha256":")" +
      kDigest + R"(","size":42,"encrypted":true,"plain_sha256":")" + kDigest +
      R"(","wrapped_dek":"AAEC","split":2,"max_split":3,"min_device_gib":8,)"
      R"("manifest":{"body":"e30=","signature":"AA=="},"kind":"sdcpp","workflow":[1, {"a":null}],)"
      R"("requires":["vae.safetensors"],"min_vram_gib":6,)"
      R"("aux":[{"role":"vae","file":"vae","url":"https://h/vae","sha256":")" +
      kDigest +
      R"(","size":7}],"sd":{"cfg":7.5,"steps":30,"max_side":1024,"mode":"video","max_seconds":5,)"
      R"("frames":"wan","flow_shift":3,"negative":"blurry \u003cb\u003e","keep_on_gpu":true,"flash_attn":true},)"
      R"("volunteer_ok":true,"embed":true,"pooling":"mean","bundle":true,"serves":["chat"],"quality":3,)"
      R"("level":"L2","ctx":4096,"parallel":4,"split_mode":"row","engine_args":["-b","512"],)"
      R"("video":{"fps":16,"steps":8,"size":"832x480"},"license":"apache-2.0","license_url":"https://l",)"
      R"("license_checked":"2026-01-02","attribution":"x","excluded_territories":["EU","US"],)"
      R"("source":"hf","role":"video","runtime":"sd.cpp","stage":"eval"})";
  CatalogModel m;
  ASSERT_TRUE(base::json::Decode(full, m));
  EXPECT_EQ(wire(m), full);
  // The length is given because the first byte is zero: from the literal alone std::string would
  // stop there and be empty.
  EXPECT_EQ(m.WrappedDEK, std::string("\x00\x01\x02", 3));
  // The blank after the comma survives only if the workflow is kept as raw text; parsing and
  // writing it again would drop it.
  EXPECT_EQ(m.Workflow.bytes(), R"([1, {"a":null}])");
  EXPECT_FALSE(m.own);

  std::vector<CatalogModel> catalog;
  ASSERT_TRUE(base::json::Decode("[" + full + "," + wire(CatalogModel{.Name = "b"}) + "]", catalog));
  ASSERT_EQ(catalog.size(), 2u);
  // The defaulted operator== compares every field, own included, so a value that is read
  // differently inside an array shows up.
  EXPECT_EQ(catalog[0], m);
}

TEST(CatalogModel, RoleNameFollowsTheOtherFields) {
  EXPECT_EQ((CatalogModel{.Role = "asr"}).RoleName(), "asr");
  // Both fields are set, and Embed has to win over Kind.
  EXPECT_EQ((CatalogModel{.Kind = "sdcpp", .Embed = true}).RoleName(), "embedding");
  EXPECT_EQ((CatalogModel{.Kind = "sdcpp"}).RoleName(), "image");
  EXPECT_EQ((CatalogModel{.Kind = "sdcpp", .SD = SDParams{.Mode = "video"}}).RoleName(), "video");
  // Mode is matched exactly, so a capital letter falls back to the picture role.
  EXPECT_EQ((CatalogModel{.Kind = "sdcpp", .SD = SDParams{.Mode = "Video"}}).RoleName(), "image");
  EXPECT_EQ((CatalogModel{.Kind = "comfyui"}).RoleName(), "image");
  EXPECT_EQ((CatalogModel{.Kind = "comfyui", .Video = VideoDefaults{}}).RoleName(), "video");
  EXPECT_EQ(CatalogModel{}.RoleName(), "chat");
}

// An entry on the edge of several limits: 1024 GiB, 64 replicas and a size of 1 byte are the last
// values that pass, and the name uses each punctuation mark allowed. The slash in File is
// something a folder model may not have.
CatalogModel good() {
  return CatalogModel{.Name = "llama-3.1:8b_Q4-K", .File = "models/llama.gguf", .URL = "https://h/llama.gguf",
                      .VRAMGiB = 1024, .Replicas = 64, .SHA256 = kDigest, .Size = 1};
}

TEST(CatalogCheck, EachRuleWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(CatalogModel&)> change;
    std::string want;  // empty: passes
  };
  // Limits are tested from both sides, with 64 and 65 characters and with 8 and 9 mirrors. The two
  // cases about comfyui swap in a bare entry, so that file, digest and size are missing together.
  const std::vector<Case> cases = {
      {"good", [](CatalogModel&) {}, ""},
      {"64-character name", [](CatalogModel& m) { m.Name = std::string(64, 'n'); }, ""},
      {"65-character name", [](CatalogModel& m) { m.Name = std::string(65, 'n'); },
       "model name \"" + std::string(65, 'n') + "\": letters, digits and . _ : - only, up to 64"},
      {"name starts with punctuation", [](CatalogModel& m) { m.Name = "-x"; },
       R"(model name "-x": letters, digits and . _ : - only, up to 64)"},
      {"name with a blank", [](CatalogModel& m) { m.Name = "a b\n"; },
       R"(model name "a b\n": letters, digits and . _ : - only, up to 64)"},
      {"vram too large", [](CatalogModel& m) { m.VRAMGiB = 1024.5; },
       "llama-3.1:8b_Q4-K: vram_gib, replicas or max_replicas out of range"},
      {"negative replicas", [](CatalogModel& m) { m.Replicas = -1; },
       "llama-3.1:8b_Q4-K: vram_gib, replicas or max_replicas out of range"},
      {"max replicas 65", [](CatalogModel& m) { m.MaxReplicas = 65; },
       "llama-3.1:8b_Q4-K: vram_gib, replicas or max_replicas out of range"},
      {"engine args", [](CatalogModel& m) { m.EngineArgs = {"--port", "1"}; },
       R"(llama-3.1:8b_Q4-K: engine_args: "--port" is not an argument that may be set here)"},
      {"split mode", [](CatalogModel& m) { m.SplitMode = "Row"; },
       R"(llama-3.1:8b_Q4-K: split_mode is layer, row or tensor (or empty for the engine's default), not "Row")"},
      {"no file", [](CatalogModel& m) { m.File = ""; },
       "llama-3.1:8b_Q4-K: file is the name the nodes keep the weights under (no ..)"},
      {"dots inside the file", [](CatalogModel& m) { m.File = "a..b.gguf"; },
       "llama-3.1:8b_Q4-K: file is the name the nodes keep the weights under (no ..)"},
      {"upper-case digest", [](CatalogModel& m) { m.SHA256 = std::string(64, 'A'); },
       "llama-3.1:8b_Q4-K: sha256 (64 hex digits) and size are needed: a node checks the file against them"},
      {"no size", [](CatalogModel& m) { m.Size = 0; },
       "llama-3.1:8b_Q4-K: sha256 (64 hex digits) and size are needed: a node checks the file against them"},
      {"comfyui needs no file", [](CatalogModel& m) { m = CatalogModel{.Name = "c", .Kind = "comfyui"}; }, ""},
      {"ComfyUI in other case needs one", [](CatalogModel& m) { m = CatalogModel{.Name = "c", .Kind = "ComfyUI"}; },
       "c: file is the name the nodes keep the weights under (no ..)"},
      {"eight mirrors", [](CatalogModel& m) { m.Mirrors.assign(8, "https://m/x"); }, ""},
      {"nine mirrors", [](CatalogModel& m) { m.Mirrors.assign(9, "https://m/x"); },
       "llama-3.1:8b_Q4-K: at most 8 mirrors"},
      {"mirrors without url before empty mirror",
       [](CatalogModel& m) {
         // The missing url and the empty mirror each break a rule, and the message must be that of
         // the url, which is tested first.
         m.URL = "";
         m.Mirrors = {""};
       },
       "llama-3.1:8b_Q4-K: mirrors without a url"},
      {"empty mirror", [](CatalogModel& m) { m.Mirrors = {"https://m/x", ""}; },
       "llama-3.1:8b_Q4-K: an empty mirror"},
      {"scheme in capitals", [](CatalogModel& m) { m.URL = "HTTPS://h/x"; }, ""},
      {"plain http", [](CatalogModel& m) { m.URL = "http://h/x"; },
       R"(llama-3.1:8b_Q4-K: "http://h/x" is not an https address)"},
      {"no host", [](CatalogModel& m) { m.URL = "https:///x"; },
       R"(llama-3.1:8b_Q4-K: "https:///x" is not an https address)"},
      {"bad mirror", [](CatalogModel& m) { m.Mirrors = {"https://m/x", "ftp://m/x"}; },
       R"(llama-3.1:8b_Q4-K: "ftp://m/x" is not an https address)"},
      {"bad aux address",
       [](CatalogModel& m) { m.Aux = {{.Role = "vae", .File = "v", .URL = "https://h:x/v", .SHA256 = kDigest, .Size = 1}}; },
       R"(llama-3.1:8b_Q4-K: "https://h:x/v" is not an https address)"},
      {"aux without digest", [](CatalogModel& m) { m.Aux = {{.Role = "vae", .File = "v.st", .Size = 1}}; },
       "llama-3.1:8b_Q4-K: aux file v.st needs sha256 and size"},
      {"aux without size", [](CatalogModel& m) { m.Aux = {{.Role = "vae", .File = "v.st", .SHA256 = kDigest}}; },
       "llama-3.1:8b_Q4-K: aux file v.st needs sha256 and size"},
  };
  for (const Case& c : cases) {
    CatalogModel m = good();
    c.change(m);
    auto r = checkCatalogEntry(m);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // ASSERT ends the whole test if the entry passed, before error() is read from a result that
      // has none; the remaining cases are then not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST(CatalogCheck, FolderModels) {
  // Starts from good() and changes what a folder model needs: the flag, a file name without a
  // slash and a runtime other than llama.cpp. The checks do not look the runtime up, so an
  // invented name will do.
  auto bundle = [] {
    CatalogModel m = good();
    m.Bundle = true;
    m.File = "qwen-folder";
    m.Runtime = "vllm-like";
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(CatalogModel&)> change;
    std::string want;
  };
  const std::string n = "llama-3.1:8b_Q4-K";
  const std::vector<Case> cases = {
      {"good", [](CatalogModel&) {}, ""},
      {"embedding", [](CatalogModel& m) { m.Embed = true; },
       n + ": a folder model is a plain chat model, not kind \"\""},
      {"kind", [](CatalogModel& m) { m.Kind = "comfyui"; },
       n + ": a folder model is a plain chat model, not kind \"comfyui\""},
      {"llama.cpp", [](CatalogModel& m) { m.Runtime = "llama.cpp"; },
       n + ": a folder model needs a runtime that names a described engine (llama.cpp loads one file)"},
      {"no runtime", [](CatalogModel& m) { m.Runtime = ""; },
       n + ": a folder model needs a runtime that names a described engine (llama.cpp loads one file)"},
      {"slash", [](CatalogModel& m) { m.File = "a/b"; }, n + ": a folder model's file is the folder's plain name, not a path"},
      {"colon", [](CatalogModel& m) { m.File = "c:x"; }, n + ": a folder model's file is the folder's plain name, not a path"},
      {"marker", [](CatalogModel& m) { m.File = ".bundle-complete"; },
       n + ": a folder model's file is the folder's plain name, not a path"},
      {"no url", [](CatalogModel& m) { m.URL = ""; }, n + ": a folder model needs the address of its index (url)"},
      {"split", [](CatalogModel& m) { m.Split = 2; }, n + ": a folder model is not encrypted, split or given aux files"},
      {"encrypted", [](CatalogModel& m) { m.Encrypted = true; },
       n + ": a folder model is not encrypted, split or given aux files"},
  };
  for (const Case& c : cases) {
    CatalogModel m = bundle();
    c.change(m);
    auto r = checkCatalogEntry(m);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
      // Asking checkBundleEntry directly must give the same text, which shows that
      // checkCatalogEntry passes the refusal on unchanged and that no earlier rule caught the
      // case.
      EXPECT_EQ(checkBundleEntry(m).error().message(), c.want) << c.name;
    }
  }
}

TEST(CatalogCheck, Stage) {
  EXPECT_TRUE(checkStage(CatalogModel{.Name = "m", .Replicas = 5}));
  EXPECT_TRUE(checkStage(CatalogModel{.Name = "m", .Replicas = 1, .MaxReplicas = 1, .Stage = "eval"}));
  EXPECT_EQ(checkStage(CatalogModel{.Name = "m", .Stage = "Eval"}).error().message(),
            R"(model m: stage "Eval" is not eval (or empty for a live model))");
  EXPECT_EQ(checkStage(CatalogModel{.Name = "m", .Serves = {"chat"}, .Stage = "eval"}).error().message(),
            "model m: a model under evaluation has no serves aliases or quality; set them when it goes live");
  EXPECT_EQ(checkStage(CatalogModel{.Name = "m", .Quality = 1, .Stage = "eval"}).error().message(),
            "model m: a model under evaluation has no serves aliases or quality; set them when it goes live");
  const std::string once = "model m: a model under evaluation runs at most one replica, with no warm schedule";
  EXPECT_EQ(checkStage(CatalogModel{.Name = "m", .Replicas = 2, .Stage = "eval"}).error().message(), once);
  // Replicas and MaxReplicas stay at 0 here, so only the schedule can cause the refusal.
  EXPECT_EQ(checkStage(CatalogModel{.Name = "m", .WarmSchedule = {{"08:00", "09:00", 1}}, .Stage = "eval"})
                .error()
                .message(),
            once);
}

TEST(CatalogCheck, HTTPSAddresses) {
  // Covers the parts that may be present: query and fragment, port, user part, bracketed host,
  // mixed-case scheme and a percent escape.
  for (const char* ok : {"https://h", "https://h/x?y#z", "HTTPS://H:443/x", "https://u:p@h/x", "https://[::1]:8/x",
                         "hTTps://h.example/%41"}) {
    EXPECT_TRUE(isHTTPSAddress(ok)) << ok;
  }
  for (const char* bad : {"", "h/x", "//h/x", "https:", "https:h", "https:///x", "https://:443/x", "http://h",
                          "https://h:port/x", "https://h x/", "https://h/\x01", "https://h/%zz", "ftp://h",
                          "https://[::1/x", "://h"}) {
    EXPECT_FALSE(isHTTPSAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace garnock
