// The node's side of the signed front and relay lists, against a real controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "garnock/node/reach/lists.h"
#include "garnock/records/signed_list.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

using ::testing::StartsWith;

// One fixed instant serves as the controller's clock and as the `now` of the checks, so the expiry
// sums do not depend on when the test runs.
const base::Time kT0 = base::Time::Unix(1'800'000'000);

// A controller with two fronts and a settable clock. The Now callback captures `this`, so a
// listRig must stay where it was built.
struct listRig {
  testing::tlsRig rig;
  // Built from `rig`, so it has to be declared after it.
  testing::component node = rig.member("node");
  base::Time now = kT0;
  listRig() {
    rig.c->Now = [this] { return now; };
    rig.c->Fronts = {{"203.0.113.5:443", "hk"}, {"203.0.113.6:8443", ""}};
  }
};

TEST(FrontList, FetchedListExpiresButItsCacheDoesNot) {
  listRig t;
  base::fs::TempDir dir;
  const std::string cache = dir.Path("node.fronts.json");
  // The extra slash on the URL exercises the trimming in listURL.
  auto got = fetchFronts(base::Background(), *t.node.client, t.rig.url + "/", t.rig.ca->PEM, kT0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->fronts, t.rig.c->Fronts);
  ASSERT_TRUE(saveFronts(cache, got->raw));
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*base::fs::ReadFile(cache), got->raw) << "the answer is cached byte for byte";

  // The same bytes a day and an hour later: refused when fetched, accepted from the cache.
  SignedRelayList env;
  ASSERT_TRUE(base::json::Decode(got->raw, env));
  auto late = verifyFrontList(env.Body, env.Signature, env.Chain, t.rig.ca->PEM, kT0 + base::kHour * 25, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "front list expired");
  // loadFronts takes no time argument; it accepts the list whatever the system clock says.
  auto cached = loadFronts(cache, t.rig.ca->PEM);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(*cached, t.rig.c->Fronts);
}

TEST(FrontList, RefusesWhatTheCADidNotSign) {
  listRig t;
  FrontList good{kT0, kT0 + base::kHour * 24, {{"203.0.113.5:443", ""}}};
  const std::string body = base::json::Canonical(good.ToJSON());
  FrontList empty{kT0, kT0 + base::kHour * 24, {}};
  const std::string nodePEM = t.node.pem;  // a certificate that is no CA
  auto sig = t.rig.ca->SignChained(body);
  ASSERT_TRUE(sig);
  std::string changed = body;
  // The 11 characters of the old address give way to another address, so the body is still valid
  // JSON and only the signature can give the change away.
  changed.replace(changed.find("203.0.113.5"), 11, "198.51.100.7");
  testing::tlsRig other;  // another network's CA

  struct tc {
    const char* name;
    std::string body, signature, chain, ca;
    // Only the start is compared, because the rest of a signature error is worded by the pki code.
    std::string err;  // a prefix
  };
  // Each of the first three rows spoils one input of the signature check. The last is properly
  // signed by the right CA, so it gets past that check and fails on emptiness instead.
  const tc cases[] = {
      {"body changed after signing", changed, sig->signature, "", t.rig.ca->PEM, "front list: "},
      {"chain that is no CA", body, sig->signature, nodePEM, t.rig.ca->PEM, "front list: "},
      {"another CA", body, sig->signature, "", other.ca->PEM, "front list: "},
      {"no fronts", base::json::Canonical(empty.ToJSON()), *t.rig.ca->Sign(base::json::Canonical(empty.ToJSON())), "",
       t.rig.ca->PEM, "front list empty"},
  };
  for (const tc& c : cases) {
    auto got = verifyFrontList(c.body, c.signature, c.chain, c.ca, kT0, false);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.err)) << c.name;
  }
  // The control: the same body, signature and CA pass when nothing is altered, so the refusals
  // above come from what each row changed.
  ASSERT_TRUE(verifyFrontList(body, sig->signature, "", t.rig.ca->PEM, kT0, false));

  // A cache file holding a changed body does not load.
  base::fs::TempDir dir;
  // The envelope itself is well formed, so loadFronts decodes it and fails only at the signature
  // of the body inside.
  SignedRelayList env{changed, sig->signature, ""};
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("c.json"), base::json::Canonical(env.ToJSON())));
  auto bad = loadFronts(dir.Path("c.json"), t.rig.ca->PEM);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("front list: "));
  EXPECT_FALSE(loadFronts(dir.Path("missing.json"), t.rig.ca->PEM));
}

TEST(FrontList, AControllerWithoutFrontsAnswers404) {
  listRig t;
  t.rig.c->Fronts.clear();
  auto got = fetchFronts(base::Background(), *t.node.client, t.rig.url, t.rig.ca->PEM, kT0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "front list: 404 Not Found");
}

TEST(RelayList, FetchedVerifiedAndExpired) {
  listRig t;
  auto r = t.rig.member("relay");
  auto ctx = base::Background();
  auto none = fetchRelays(ctx, *t.node.client, t.rig.url, t.rig.ca->PEM, kT0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty()) << "an empty list is valid";

  // Seen at kT0, which is also the controller's current time, so the entry is fresh enough to be
  // listed.
  t.rig.c->relays[r.id] = {"10.0.0.1:443", kT0};
  auto got = fetchRelays(ctx, *t.node.client, t.rig.url, t.rig.ca->PEM, kT0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<relay::RelayInfo>{{r.id, "10.0.0.1:443"}}));

  // The controller's clock still stands at kT0 and only the verifying side is 11 minutes ahead, so
  // the controller lists the relay as before and the refusal comes from the list's expiry.
  auto late = fetchRelays(ctx, *t.node.client, t.rig.url, t.rig.ca->PEM, kT0 + base::kMinute * 11);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "relay list expired");

  RelayList list{kT0, kT0 + base::kMinute * 10, {{r.id, "10.0.0.1:443"}}};
  const std::string body = base::json::Canonical(list.ToJSON());
  auto sig = t.rig.ca->Sign(body);
  ASSERT_TRUE(sig);
  // A trailing space means nothing to JSON but changes the signed bytes, which shows that the
  // check covers the bytes and not the parsed content.
  auto forged = verifyRelayList(body + " ", *sig, "", t.rig.ca->PEM, kT0);
  ASSERT_FALSE(forged);
  EXPECT_THAT(forged.error().message(), StartsWith("relay list: "));
}

}  // namespace
}  // namespace garnock
