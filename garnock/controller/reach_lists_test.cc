// The signed front and relay lists and the relay registry behind them.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "garnock/records/signed_list.h"
#include "garnock/test_support/controller_testing.h"
#include "pki/certs.h"

namespace garnock {
namespace {

using testing::component;
using testing::inProcess;
using testing::tlsRig;

struct answer {
  int status;
  std::string body;
};

// Builds a fresh handler for each request and runs it in the calling thread, so the recorder holds
// the whole answer on return. A null `as` sends the request without a component behind it.
answer call(Controller& c, const std::string& method, const std::string& path, const component* as,
            std::string body = "") {
  const auto h = c.Handler();
  auto req = inProcess(method, path, as, std::move(body));
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  return {w.status(), w.body()};
}

// The envelope's body after its signature checked out against the rig's CA.
template <typename T>
T openSigned(const tlsRig& rig, const std::string& answerBody) {
  // One envelope type serves for both lists, because only Chain, Body and Signature are read here.
  // The checks are EXPECT, since gtest's ASSERT macros can't be used in a function that returns a
  // value.
  SignedRelayList env;
  EXPECT_TRUE(base::json::Decode(answerBody, env));
  EXPECT_TRUE(pki::VerifyChainSigned(rig.ca->PEM, env.Chain, env.Body, env.Signature));
  T list;
  EXPECT_TRUE(base::json::Decode(env.Body, list)) << env.Body;
  return list;
}

TEST(ReachLists, FrontListIsSignedInTheGivenOrderForADay) {
  tlsRig rig(false);
  const base::Time t0 = base::Time::Unix(1'800'000'000);
  rig.c->Now = [t0] { return t0; };
  auto node = rig.member("node");
  EXPECT_EQ(call(*rig.c, "GET", "/v1/fronts", &node).status, 404) << "no fronts given";

  // The .6 address comes before .5 on purpose: an answer that sorted the fronts would fail the
  // comparison at the end.
  rig.c->Fronts = {{"203.0.113.6:8443", ""}, {"203.0.113.5:443", "hk"}};
  answer a = call(*rig.c, "GET", "/v1/fronts", &node);
  ASSERT_EQ(a.status, 200) << a.body;
  auto raw = base::json::Parse(a.body);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->contains("chain")) << "a single-tier CA signs alone";
  FrontList list = openSigned<FrontList>(rig, a.body);
  // The clock is frozen at t0, so the times can be compared exactly instead of within a tolerance.
  EXPECT_EQ(list.Issued, t0);
  EXPECT_EQ(list.Expires, t0 + base::kHour * 24);
  EXPECT_EQ(list.Fronts, rig.c->Fronts);
}

TEST(ReachLists, RelayRegistryListsRecentUnrevokedRelaysByID) {
  base::log::CapturedDefaultLog log;
  tlsRig rig(false);
  base::Time now = base::Time::Unix(1'800'000'000);
  rig.c->Now = [&now] { return now; };
  auto node = rig.member("node");
  std::vector<component> relays;
  for (int i = 0; i < 4; ++i) relays.push_back(rig.member("relay"));
  // Sorted by descending ID: relays[0] has the highest ID and relays[3] the lowest, so a list in
  // ID order runs opposite to the order of registration.
  std::sort(relays.begin(), relays.end(), [](const component& a, const component& b) { return a.id > b.id; });
  auto reg = [&](const component& r, const std::string& addr) {
    return call(*rig.c, "POST", "/v1/relays", &r, nlohmann::json{{"addr", addr}}.dump());
  };

  // relays[0] goes stale, relays[1] is revoked, relays[2] and [3] register in reverse ID order.
  ASSERT_EQ(reg(relays[0], "10.0.0.1:443").status, 204);
  // Puts relays[0]'s registration 61 s in the past, while the other three register at the new
  // time. That age alone has to keep it out of the list below.
  now = now + base::kSecond * 61;
  ASSERT_EQ(reg(relays[1], "10.0.0.2:443").status, 204);
  ASSERT_EQ(reg(relays[2], "10.0.0.3:443").status, 204);
  ASSERT_EQ(reg(relays[3], "10.0.0.4:443").status, 204);
  ASSERT_EQ(reg(relays[3], "10.0.0.5:443").status, 204) << "a new address replaces the old";
  rig.c->revoked[relays[1].id] = now;  // registered a moment ago, revoked since

  answer a = call(*rig.c, "GET", "/v1/relays", &node);
  ASSERT_EQ(a.status, 200) << a.body;
  RelayList list = openSigned<RelayList>(rig, a.body);
  EXPECT_EQ(list.Expires, now + base::kMinute * 10);
  // relays[3] comes first although it registered last, and it shows its second address. The stale
  // relays[0] and the revoked relays[1] are both absent.
  EXPECT_EQ(list.Relays, (std::vector<relay::RelayInfo>{{relays[3].id, "10.0.0.5:443"}, {relays[2].id, "10.0.0.3:443"}}));
  EXPECT_EQ(log.count("relay registered id=" + relays[3].id), 1) << "logged at the first registration only";

  // Registered again: listed once more.
  ASSERT_EQ(reg(relays[0], "10.0.0.1:443").status, 204);
  list = openSigned<RelayList>(rig, call(*rig.c, "GET", "/v1/relays", &node).body);
  // The three are relays[3], relays[2] and relays[0]. The revoked relay stays out, and relays[0]
  // is last because its ID is the highest.
  EXPECT_EQ(list.Relays.size(), 3u);
  EXPECT_EQ(list.Relays.back().ID, relays[0].id);
}

TEST(ReachLists, RelayRegistrationNeedsAShortAddress) {
  tlsRig rig(false);
  auto r = rig.member("relay");
  struct tc {
    std::string body;
    int status;
  };
  // The limit is inclusive: 255 characters pass and 256 do not. The last body has a good short
  // address, so its 413 can only come from the size of the whole body.
  const tc cases[] = {
      {nlohmann::json{{"addr", std::string(255, 'a')}}.dump(), 204},
      {nlohmann::json{{"addr", std::string(256, 'a')}}.dump(), 400},
      {R"({"addr":""})", 400},
      {"{}", 400},
      {"not json", 400},
      {nlohmann::json{{"addr", "10.0.0.1:443"}, {"pad", std::string(5000, 'x')}}.dump(), 413},
  };
  // The cases share one controller and one relay, and the accepted one runs first, so each later
  // refusal has a stored address that it must leave alone.
  for (const tc& t : cases) {
    answer a = call(*rig.c, "POST", "/v1/relays", &r, t.body);
    EXPECT_EQ(a.status, t.status) << t.body.substr(0, 40);
    if (t.status == 400) {
      EXPECT_EQ(a.body, "need addr\n");
    }
  }
  std::lock_guard lock(rig.c->mu);
  // A refused body that was stored anyway would have replaced the address under the same relay's
  // ID, so the size and the address are both checked.
  ASSERT_EQ(rig.c->relays.size(), 1u);
  EXPECT_EQ(rig.c->relays.begin()->second.Addr, std::string(255, 'a'));
}

TEST(ReachLists, WithoutACABothListsAre404) {
  auto c = NewController({});
  // Fronts are given so that the 404 comes from the absent CA and not from an empty front list.
  c->Fronts = {{"203.0.113.5:443", ""}};
  for (const char* path : {"/v1/fronts", "/v1/relays"}) {
    answer a = call(*c, "GET", path, nullptr);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

}  // namespace
}  // namespace garnock
