/*
 * Starts from one accepted manifest, alters a field or two and checks what the validator, the
 * domain filter, the permission lines and the JSON form make of it. Error texts are compared
 * whole, so their wording, number format and quoting are fixed here along with the rules
 * themselves. Domains are tested twice: through ValidateTAppManifest, which has to look at the
 * whole list, and directly through isUnsafeDomain. The JSON test pins the exact text of the
 * baseline manifest and then decodes a sparse one.
 */
#include "agent/catalog/tapp_spec.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace agent {
namespace {

// The baseline that breaks no rule: each case alters a fresh copy, so an error can come only from
// the alteration. Its values are also spelled out in the expected JSON and in the first set of
// permission lines (caps 1.00 and 5.00), so a change here must be carried over to both.
TAppManifest valid() {
  TAppManifest m;
  m.Schema = "tembra.app/v1";
  m.ID = "note-app";
  m.Version = "1.0.0";
  m.Publisher = "Duvra";
  m.Name = {"笔记", "Notes"};
  m.Summary = {"记笔记", "Take notes"};
  m.Category = "general";
  m.Face.Entry = "ui/index.html";
  m.Face.Sandbox = "allow-scripts";
  m.Brain.Mode = "chat";
  m.Brain.ModelTier = "fast";
  m.Permissions.MaxCreditsPerRun = 1;
  m.Permissions.MaxCreditsPerDay = 5;
  m.Commerce.Pricing = "free";
  return m;
}

// Success becomes the empty string, which lets a table row give one expected text for both
// outcomes.
std::string errorOf(const TAppManifest& m) {
  auto r = ValidateTAppManifest(m);
  return r ? "" : r.error().message();
}

TEST(TAppManifest, Rules) {
  using Change = std::function<void(TAppManifest&)>;
  const std::string readonly = "browser_policy=readonly_with_approval requires both \"login\" and \"payment\" in require_approval_ops";
  struct Case {
    Change change;
    std::string want;  // empty: passes
  };
  // These builders return a change that runs later, in the loop, so the inner lambda captures by
  // value; a reference to the parameter would dangle by then.
  auto id = [](std::string v) { return [v](TAppManifest& m) { m.ID = v; }; };
  auto version = [](std::string v) { return [v](TAppManifest& m) { m.Version = v; }; };
  auto entry = [](std::string v) { return [v](TAppManifest& m) { m.Face.Entry = v; }; };
  // Both caps are set together because the daily cap's lower bound is the per-run cap: run 10 with
  // day 5 is refused on the day cap, although 5 is far below 200.
  auto caps = [](double run, double day) {
    return [=](TAppManifest& m) {
      m.Permissions.MaxCreditsPerRun = run;
      m.Permissions.MaxCreditsPerDay = day;
    };
  };
  // The tested domain stands second, after a good one, so a check that looked only at the first
  // entry would fail these tests.
  auto domain = [](std::string v) { return [v](TAppManifest& m) { m.Permissions.NetworkDomains = {"ok.example.com", v}; }; };
  auto approval = [](std::string policy, std::vector<std::string> ops) {
    return [=](TAppManifest& m) {
      m.Body.BrowserPolicy = policy;
      m.Permissions.RequireApprovalOps = ops;
    };
  };
  const std::string badEntry = "invalid face.entry path";
  // Limits are tested on both sides: ids of 3 and 48 characters pass while 2 and 49 fail, and a
  // per-run cap of 50 passes while 50.01 fails. The newline case expects a backslash and an n, as
  // the id is quoted with escapes. The last entry path is built with length 14 (9 characters, a
  // NUL, then 4 more) because a plain literal would end at the NUL and look like a good path.
  const std::vector<Case> cases = {
      {[](TAppManifest&) {}, ""},
      {[](TAppManifest& m) { m.Schema = "tembra.app/v2"; }, R"(unsupported schema "tembra.app/v2" (want "tembra.app/v1"))"},
      {id("abc"), ""},
      {id("a-1"), ""},
      {id("abc-"), ""},
      {id("ab"), R"(invalid app id "ab")"},
      {id("-abc"), R"(invalid app id "-abc")"},
      {id("Abc"), R"(invalid app id "Abc")"},
      {id(std::string(48, 'a')), ""},
      {id(std::string(49, 'a')), "invalid app id \"" + std::string(49, 'a') + "\""},
      {id("abc\n"), R"(invalid app id "abc\n")"},
      {version("1.2.3-beta.1"), ""},
      {version("1.0"), R"(invalid semver version "1.0")"},
      {version("v1.0.0"), R"(invalid semver version "v1.0.0")"},
      {version("1.0.0+build"), R"(invalid semver version "1.0.0+build")"},
      {[](TAppManifest& m) { m.Publisher = "  "; }, "publisher is required"},
      {[](TAppManifest& m) { m.Name.Zh = " "; }, "bilingual name (zh and en) is required"},
      {[](TAppManifest& m) { m.Summary.En = "\t"; }, "bilingual summary (zh and en) is required"},
      {entry("../x.html"), badEntry},
      {entry("ui/..html"), badEntry},
      {entry(" "), badEntry},
      {entry("/etc/passwd"), badEntry},
      {entry("C:x.html"), badEntry},
      {entry("ui\\x.html"), badEntry},
      {entry(std::string("ui/x.html\0.txt", 14)), badEntry},
      {[](TAppManifest& m) { m.Face.Sandbox = "allow-scripts allow-forms"; },
       R"(face.sandbox must be "allow-scripts" (got "allow-scripts allow-forms"))"},
      {[](TAppManifest& m) { m.Brain.Mode = "Chat"; }, R"(invalid brain.mode "Chat")"},
      {caps(50, 50), ""},
      {caps(50.01, 100), "permissions.max_credits_per_run 50.01 out of bounds (0, 50]"},
      {caps(0, 5), "permissions.max_credits_per_run 0.00 out of bounds (0, 50]"},
      {caps(1, 200), ""},
      {caps(1, 200.5), "permissions.max_credits_per_day 200.50 out of bounds [per_run, 200]"},
      {caps(10, 5), "permissions.max_credits_per_day 5.00 out of bounds [per_run, 200]"},
      {approval("readonly_with_approval", {" Login ", "PAYMENT"}), ""},
      {approval("readonly_with_approval", {"login"}), readonly},
      {approval("none", {}), ""},
      {[](TAppManifest& m) { m.Commerce.CreatorBPS = -1; }, "commerce.creator_bps -1 out of bounds [0, 9500]"},
      {[](TAppManifest& m) { m.Commerce.CreatorBPS = 9500; }, ""},
      {[](TAppManifest& m) { m.Commerce.CreatorFeeCredits = 20; }, ""},
      {[](TAppManifest& m) { m.Commerce.CreatorFeeCredits = 20.01; }, "commerce.creator_fee_credits 20.01 out of bounds [0, 20]"},
      // Only the first broken rule speaks.
      {[](TAppManifest& m) {
         // Three rules are broken at once (schema, id and zero caps), and only the schema text is
         // expected, which fixes that the schema is checked first.
         m.Schema = "";
         m.ID = "X";
         m.Permissions = {};
       },
       R"(unsupported schema "" (want "tembra.app/v1"))"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TAppManifest m = valid();
    cases[i].change(m);
    EXPECT_EQ(errorOf(m), cases[i].want) << "case " << i;
  }
  // The message must quote the domain just as the manifest wrote it.
  for (const char* bad : {"10.1.2.3", "::1", "*.a.com", "a.com:443", "https://a.com", "a.com/x", "localhost", "x.internal"}) {
    TAppManifest m = valid();
    domain(bad)(m);
    EXPECT_EQ(errorOf(m), "unsafe or wildcard network domain \"" + std::string(bad) + "\" rejected");
  }
  // Capitals and surrounding blanks are tolerated, and an address literal passes when it is
  // public. The bare word "internal" passes while "x.internal" above does not: the ending counts
  // only together with its dot.
  for (const char* good : {" A.COM ", "203.0.113.5", "internal"}) {
    TAppManifest m = valid();
    domain(good)(m);
    EXPECT_EQ(errorOf(m), "") << good;
  }
}

TEST(TAppManifest, UnsafeDomains) {
  for (const char* d : {"", "*", "*.a.com", "a.*", "a.local", "x.INTERNAL", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                        "127.0.0.1", "169.254.0.1", "0.0.0.0", "[::1]", "fe80::1"}) {
    EXPECT_TRUE(isUnsafeDomain(d)) << d;
  }
  for (const char* d : {"example.com", "172.32.0.1", "8.8.8.8", "local", "a.localhost.example"}) {
    EXPECT_FALSE(isUnsafeDomain(d)) << d;
  }
}

// The lines for files, domains and caps appear even when nothing is granted; background running
// and approvals add a line only when set, which takes the count from three to five.
TEST(TAppManifest, PermissionLines) {
  TAppManifest m = valid();
  EXPECT_EQ(SummarizePermissions(m), (std::vector<std::string>{"本地文件：无访问权限（纯沙箱隔离）",
                                                                "外网域名：无（仅调用本机/Tembra 推理）",
                                                                "积分硬上限：单次 ≤ 1.00 积分，每日 ≤ 5.00 积分"}));
  // The blanks around "notes" must survive into the line: entries are shown as written, not
  // trimmed.
  m.Permissions.LocalFiles = {"~/Documents", " notes "};
  m.Permissions.NetworkDomains = {"a.com", "b.com"};
  m.Permissions.MaxCreditsPerRun = 2.5;
  m.Permissions.MaxCreditsPerDay = 20;
  m.Brain.AlwaysOn = true;
  m.Permissions.RequireApprovalOps = {"login", "payment"};
  EXPECT_EQ(SummarizePermissions(m),
            (std::vector<std::string>{"本地文件：~/Documents、 notes ", "外网白名单：a.com, b.com",
                                      "积分硬上限：单次 ≤ 2.50 积分，每日 ≤ 20.00 积分",
                                      "后台常驻：支持关机 90 秒云端自动接管与 Tembra 简报推送",
                                      "人工审批门：login / payment 强制弹窗或手机一键确认"}));
}

// Pins key order and which fields are left out: an unset optional such as "signature" disappears,
// while required flags are written even when false and an empty body stays as {}.
TEST(TAppManifest, JSONKeysAndLeftOutOptionals) {
  const std::string text = base::json::Canonical(valid().ToJSON());
  EXPECT_EQ(text,
            R"({"schema":"tembra.app/v1","id":"note-app","version":"1.0.0","publisher":"Duvra","name":{"zh":"笔记","en":"Notes"},)"
            R"("summary":{"zh":"记笔记","en":"Take notes"},"category":"general","face":{"entry":"ui/index.html","sandbox":"allow-scripts",)"
            R"("allow_user_remix":false},"brain":{"mode":"chat","model_tier":"fast"},"body":{},)"
            R"("permissions":{"max_credits_per_run":1,"max_credits_per_day":5},"commerce":{"pricing":"free","auto_refund_on_error":false}})");
  // Decoding is not validation: the unknown key is passed over and the missing id, name and face
  // raise no error here. Callers need ValidateTAppManifest for that.
  TAppManifest back;
  ASSERT_TRUE(base::json::Decode(R"({"schema":"tembra.app/v1","unknown":1,"brain":{"mode":"dag","dag_steps":["a","b"],"always_on":true},)"
                                 R"("permissions":{"network_domains":["a.com"],"max_credits_per_run":2},"commerce":{"creator_bps":100}})",
                                 back));
  EXPECT_EQ(back.Brain.DAGSteps, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(back.Brain.AlwaysOn);
  EXPECT_EQ(back.Permissions.NetworkDomains, std::vector<std::string>{"a.com"});
  EXPECT_EQ(back.Commerce.CreatorBPS, 100);
}

}  // namespace
}  // namespace agent
