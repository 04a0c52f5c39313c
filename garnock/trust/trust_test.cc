/*
 * Checks the clearance, refusal and territory rules by direct calls, without the HTTP routes. The
 * first test builds one controller with a fixed clock and keeps changing it, so its later
 * expectations rest on the earlier steps. The second needs no controller, only tables of countries
 * and exclusions.
 */
#include "garnock/trust/trust.h"

#include <gtest/gtest.h>

#include "garnock/controller/controller.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);

TEST(Trust, ClearanceAndWhyNot) {
  auto c = NewController({});
  c->Now = [] { return kNow; };
  c->trust = {{"vol", "volunteer"}, {"partner", "partner"}, {"owned", "owned"}};
  // This record runs an hour to either side of the clock, while "old" ends exactly at it, which
  // tests the excluded end of the period.
  c->attestRefs["r1"] = {.Ref = "r1", .Claims = {.Class = "secret"}, .Since = kNow - base::kHour, .Until = kNow + base::kHour};
  c->attestRefs["old"] = {.Ref = "old", .Claims = {.Class = "secret"}, .Since = kNow - base::kHour, .Until = kNow};
  c->attestCur = {{"partner", "r1"}, {"vol", "old"}};
  EXPECT_EQ(c->clearanceLocked("partner"), "secret") << "a valid attestation raises the clearance";
  EXPECT_EQ(c->effectiveTrustLocked("partner"), "tee");
  EXPECT_EQ(c->attestRefNowLocked("partner"), "r1");
  EXPECT_EQ(c->clearanceLocked("vol"), "public") << "a record that ends now is no longer valid";
  EXPECT_EQ(c->effectiveTrustLocked("vol"), "volunteer");
  EXPECT_EQ(c->attestRefNowLocked("vol"), "");
  EXPECT_EQ(c->clearanceLocked("owned"), "internal");
  EXPECT_EQ(c->clearanceLocked("nobody"), "public");
  // Stays on for the rest of the test, so in the table below "owned" has clearance "confidential".
  c->OwnedConfidential = true;
  EXPECT_EQ(c->clearanceLocked("owned"), "confidential");

  // Lets a row set only the fields it is about; the rest keep the defaults of CatalogModel.
  auto m = [](auto f) {
    CatalogModel x;
    x.Name = "m";
    f(x);
    return x;
  };
  struct tc {
    const char* node;
    CatalogModel model;
    std::string why;
  };
  // "top" has no rank and is refused even on the owned node. "nobody" has no stored level, so the
  // volunteer rule on repeatable engines passes it by.
  const tc cases[] = {
      {"partner", m([](CatalogModel& x) { x.Class = "secret"; }), ""},
      {"partner", m([](CatalogModel& x) { x.Encrypted = true; }), "encrypted models stay on owned nodes"},
      {"owned", m([](CatalogModel& x) { x.Encrypted = true; }), ""},
      {"vol", m([](CatalogModel& x) { x.Class = "internal"; }), "not cleared for internal"},
      {"owned", m([](CatalogModel& x) { x.Class = "top"; }), "not cleared for top"},
      {"vol", m([](CatalogModel&) {}), ""},
      {"vol", m([](CatalogModel& x) { x.Runtime = "vllm-x"; }),
       "this engine's answers are not repeatable, so spot checks cannot vouch for them and volunteer nodes do not get "
       "it"},
      {"vol", m([](CatalogModel& x) {
         // Same engine as the row before; the flag alone turns the refusal into an admission.
         x.Runtime = "vllm-x";
         x.VolunteerOK = true;
       }),
       ""},
      {"nobody", m([](CatalogModel& x) { x.Runtime = "vllm-x"; }), ""},
      {"vol", m([](CatalogModel& x) { x.Kind = "comfyui"; }),
       "image and video output is not spot-checked, so volunteer nodes do not get it"},
  };
  for (const tc& t : cases) EXPECT_EQ(c->whyNotLocked(t.node, t.model), t.why) << t.node << " " << t.model.Runtime;

  // A volunteer whose own engine report says its answers are exact may take the engine.
  c->nodes["vol"].Engines = {{.ID = "vllm-x", .Determinism = "exact"}};
  // Index 6 is the "vllm-x" row that was refused above, so a row added before it would shift this
  // check to another model.
  EXPECT_EQ(c->whyNotLocked("vol", cases[6].model), "");

  // "partner" stays in through its attestation. "vol" lacks the clearance, and "q" is out twice
  // over: quarantined, and with no level cleared for public only.
  nodeMap live = {{"vol", {}}, {"partner", {}}, {"q", {}}};
  c->quarantined["q"] = {};
  nodeIDSet excluded;
  c->excludeUnclearedLocked(live, excluded, m([](CatalogModel& x) { x.Class = "internal"; }));
  EXPECT_EQ(excluded, (nodeIDSet{"q", "vol"}));
}

TEST(Trust, Territories) {
  struct tc {
    const char* country;
    std::vector<std::string> excluded;
    bool out;
  };
  // "UK" against "gb" matches because both normalise to one code, and " us " because spaces and
  // case do not count. "USA" is excluded as an invalid country, not as a match for "US".
  const tc cases[] = {
      {"", {}, false},       {"de", {"EU"}, true},   {"GR", {"EU"}, true}, {"", {"EU"}, true},
      {"GB", {"EU"}, false}, {"uk", {"EU"}, false},  {"UK", {"gb"}, true}, {" us ", {"US"}, true},
      {"USA", {"US"}, true}, {"FR", {"DE", "CH"}, false},
  };
  for (const tc& t : cases) EXPECT_EQ(territoryExcluded(t.country, t.excluded), t.out) << "'" << t.country << "'";

  CatalogModel ok, bad;
  ok.Name = "a";
  // Both forms need normalising before they pass.
  ok.ExcludedTerritories = {" eu", "gb"};
  bad.Name = "b";
  bad.ExcludedTerritories = {"US", "USA"};
  EXPECT_TRUE(validateTerritories({ok}));
  // The valid model and the valid "US" come first, so the check has to go past them to find "USA".
  auto r = validateTerritories({ok, bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model b: excluded territory \"USA\" is not an ISO country code or EU");
}

}  // namespace
}  // namespace garnock
