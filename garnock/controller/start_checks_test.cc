/*
 * Feeds the start-up checks valid inputs and inputs that break a rule, and compares the whole
 * error text, so a reworded message shows up here. Catalog cases go through the picture-engine
 * check and then the scaling check; profiles cases go through a file on disk. The last test is of
 * another kind: it lets an attestation run out on a controller and looks at what is released and
 * what is kept.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log_capture.h"
#include "garnock/test_support/controller_testing.h"
#include "garnock/catalog/manifests.h"
#include "garnock/sched/profiles.h"
#include "garnock/controller/start_checks.h"

namespace garnock {
namespace {

TEST(StartChecks, Fronts) {
  // Covers blanks around items, an item of blanks alone, which is skipped, an IPv6 address whose
  // own colons must not be taken for the port, and a trailing "=", which gives an empty site just
  // as leaving it out does.
  auto f = parseFronts(" 10.0.0.1:443=eu , ,[2001:db8::1]:8443,10.0.0.2:443= ");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, (std::vector<Front>{{"10.0.0.1:443", "eu"}, {"[2001:db8::1]:8443", ""}, {"10.0.0.2:443", ""}}));
  // One bad item fails the whole list, even after a good one, and the message quotes that item.
  auto bad = parseFronts("10.0.0.1:443,nohost");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "front \"nohost\": address nohost: missing port in address");
}

// edit runs last, so a case can override or clear the defaults set here.
CatalogModel entry(std::function<void(CatalogModel&)> edit) {
  CatalogModel m;
  m.Name = "m";
  m.File = "m.gguf";
  m.Replicas = 1;
  edit(m);
  return m;
}

TEST(StartChecks, CatalogRules) {
  auto sd = [](std::function<void(CatalogModel&)> edit) {
    return entry([&](CatalogModel& m) {
      m.Kind = "sdcpp";
      m.SHA256 = std::string(64, 'a');
      edit(m);
    });
  };
  // Incomplete by itself: it has the vae but no llm or t5xxl. Used alone it is the failing case,
  // and the others add the missing role.
  auto video = [](CatalogModel& m) {
    m.SD = SDParams{.Mode = "video"};
    m.Aux = {{.Role = "vae", .File = "v", .SHA256 = "s", .Size = 1}};
  };
  struct tc {
    CatalogModel m;
    std::string err;  // empty: passes
  };
  const tc cases[] = {
      {sd([](CatalogModel&) {}), ""},
      {sd([](CatalogModel& m) { m.Encrypted = true; }),
       "m: sdcpp models cannot be encrypted (the server needs the file on disk)"},
      {sd([](CatalogModel& m) { m.SHA256.clear(); }), "m: an sdcpp model needs file and sha256"},
      {sd([](CatalogModel& m) { m.SD = SDParams{.Mode = "gif"}; }), "m: sd.mode must be image or video"},
      {sd([](CatalogModel& m) { m.SD = SDParams{.Frames = "x"}; }), "m: sd.frames must be empty or wan"},
      {sd(video), "m: a video model needs aux files with the roles vae and llm (or t5xxl)"},
      {sd([&](CatalogModel& m) {
         // The role is a known one; the Size of 0 is what makes the file incomplete.
         video(m);
         m.Aux.push_back({.Role = "t5xxl", .File = "t", .SHA256 = "s", .Size = 0});
       }),
       "m: aux file \"t5xxl\" is incomplete or its role is unknown"},
      // Complete, but of a role that no engine argument takes.
      {sd([&](CatalogModel& m) {
         video(m);
         m.Aux.push_back({.Role = "t5xxl", .File = "t", .SHA256 = "s", .Size = 1});
         m.Aux.push_back({.Role = "clip_vision", .File = "c", .SHA256 = "s", .Size = 1});
       }),
       "m: aux file \"clip_vision\" is incomplete or its role is unknown"},
      {sd([&](CatalogModel& m) {
         // llm serves in place of t5xxl, and audio_vae is accepted as an extra role.
         video(m);
         m.Aux.push_back({.Role = "llm", .File = "l", .SHA256 = "s", .Size = 1});
         m.Aux.push_back({.Role = "audio_vae", .File = "a", .SHA256 = "s", .Size = 1});
       }),
       ""},
      {entry([](CatalogModel& m) { m.Target = 1; }), "m: target must be in [0, 1), say 0.999"},
      {entry([](CatalogModel& m) {
         m.Target = 0.99;
         m.Split = 2;
       }),
       "m: target is for whole llama.cpp models (not split models or image and video runtimes)"},
      {entry([](CatalogModel& m) { m.MaxReplicas = 4; }), ""},
      {entry([](CatalogModel& m) {
         // A ceiling of 4 under a goal of 5 fails, while the case before, with 1 replica under the
         // same ceiling, passes.
         m.Replicas = 5;
         m.MaxReplicas = 4;
       }),
       "m: max_replicas is below replicas"},
      {entry([](CatalogModel& m) {
         m.Kind = "comfyui";
         m.WarmSchedule = {{"08:00", "18:00", 2}};
       }),
       "m: only whole llama.cpp models can be scaled (not split models or image and video runtimes)"},
      {entry([](CatalogModel& m) { m.WarmSchedule = {{"25:00", "18:00", 2}}; }), "m: warm_schedule from must be HH:MM"},
      {entry([](CatalogModel& m) { m.WarmSchedule = {{"08:00", "08:00", 2}}; }),
       "m: warm_schedule to must be HH:MM, different from from"},
      {entry([](CatalogModel& m) { m.WarmSchedule = {{"08:00", "18:00", 65}}; }),
       "m: warm_schedule replicas must be 1 to 64"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.err);
    auto sdOK = validateSDModel(t.m);
    auto scaleOK = validateScaling({t.m});
    // The message of the picture-engine check wins when both fail, so a scaling case needs an
    // entry that the first check lets through.
    std::string got = !sdOK ? sdOK.error().message() : !scaleOK ? scaleOK.error().message() : "";
    EXPECT_EQ(got, t.err);
  }
}

TEST(StartChecks, Profiles) {
  base::fs::TempDir dir;
  struct tc {
    std::string text;
    std::string err;  // "" passes; the path stands before it
  };
  // Leaves the scales array open; each case that starts with it closes the array and the object
  // itself.
  const std::string ok = R"({"kind":"quorvel-pro-profiles","scales":[)";
  const tc cases[] = {
      {ok + R"({"scale":{"Name":"small","MaxNodes":10},"use":{"max_hot":2}},{"scale":{"Name":"big"},"use":{"max_hot":3}}]})", ""},
      {R"({"kind":"quorvel-pro-profiles","scales":[]})", "not a profiles file (kind quorvel-pro-profiles, at least one scale)"},
      {ok + R"({"scale":{"Name":"s"},"use":{"max_hot":17}}]})", "scale s: max_hot must be 1 to 16"},
      {ok + R"({"scale":{"Name":"a"},"use":{"max_hot":1}},{"scale":{"Name":"b"},"use":{"max_hot":1}}]})",
       "only the last scale may have no upper bound"},
      {ok + R"({"scale":{"Name":"a"},"use":{"max_hot":1}}],"site_avail":1.5})", "site_avail must be in (0, 1]"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.err);
    const std::string path = dir.Path("p.json");
    ASSERT_TRUE(base::fs::WriteAtomic(path, t.text));
    auto p = LoadProfiles(path);
    if (t.err.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      // The file gives no site_avail, so this is the value a missing member gets. A scale without
      // MaxNodes has no upper bound, which is allowed here because it is the last one.
      EXPECT_DOUBLE_EQ((*p)->SiteAvail, 0.995);
      EXPECT_EQ((*p)->Scales.size(), 2u);
      EXPECT_EQ((*p)->Scales[0].MaxNodes, 10);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), path + ": " + t.err);
    }
  }
}

TEST(StartChecks, ManifestsUnderASingleTierCA) {
  testing::tlsRig rig(false);
  CatalogModel comfy = entry([](CatalogModel& m) { m.Kind = "comfyui"; });
  CatalogModel hashed = entry([](CatalogModel& m) {
    m.SHA256 = std::string(64, 'a');
    m.Size = 10;
  });
  // comfy passes with neither hash nor size because its kind is exempt. hashed passes on those two
  // alone, with no signed manifest, since the CA has a single tier.
  EXPECT_TRUE(checkCatalogManifests({comfy, hashed}, *rig.ca));
  CatalogModel bare = entry([](CatalogModel&) {});
  auto r = checkCatalogManifests({hashed, bare}, *rig.ca);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model m has no sha256/size; with mTLS every model needs them (run: garnock manifest -in m.gguf)");
}

TEST(StartChecks, ALapsedAttestationReleasesWhatItCleared) {
  const base::Time now = base::Time::Unix(1'781'000'000);
  auto c = NewController({entry([](CatalogModel& m) { m.Class = "confidential"; })});
  c->Now = [&] { return now; };
  // Until equals the clock, so this also fixes the boundary: an attestation that ends now has
  // already lapsed.
  c->attestRefs["r1"] = {.Ref = "r1", .Since = now - base::kHour, .Until = now};
  c->attestCur["n"] = "r1";
  // Ended 31 days ago and is removed by the same call, while r1, which ended just now, stays on
  // record although it no longer clears anything.
  c->attestRefs["old"] = {.Ref = "old", .Until = now - base::kHour * 24 * 31};
  // n has no descriptor in nodes, so a placement after the release has no node to give m to.
  c->assigned["n"] = {.Model = "m"};
  base::log::CapturedDefaultLog log;
  c->lapseAttestationsLocked(now);
  EXPECT_FALSE(c->assigned.count("n"));
  EXPECT_EQ(log.count("reason=\"attestation lapsed; "), 1);
  EXPECT_FALSE(c->attestRefs.count("old"));
  EXPECT_TRUE(c->attestRefs.count("r1"));
}

}  // namespace
}  // namespace garnock
