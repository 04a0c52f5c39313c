/*
 * Checks how the gateway's address list is read, cleaned, replaced and turned into a try order,
 * and how the signal for an early site ranking behaves. The file tests write "endpoints.json" in a
 * temporary folder and open it anew, so they cover what survives a restart. The order and signal
 * tests build `Endpoints` with an empty path and touch no disk. The last test covers the version
 * comparison `versionNewer` on its own.
 */
#include "client/platform/endpoints.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/update/version_order.h"

namespace client {
namespace {

const std::vector<std::string> kBuiltIn = {"https://gateway.tembra.net"};

TEST(Endpoints, FileIsCleanedAndFallsBackToTheBuiltInList) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("endpoints.json"), R"({"version":"1.4.0","urls":[
      "http://plain.example", "https://gw.example/v1", "HTTPS://GW.Example:8443/", " https://gw.example:8443 ",
      "https://user@gw.example", "https://gw.example?x=1"]})"));
  auto eps = OpenEndpoints(dir.path(), kBuiltIn);
  EXPECT_EQ(eps->Version(), "1.4.0");
  EXPECT_EQ(eps->URLs(), std::vector<std::string>{"https://gw.example:8443"});

  for (std::string bad : {R"({"version":"2","urls":["http://a.example"]})", "not json", ""}) {
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("endpoints.json"), bad));
    auto e = OpenEndpoints(dir.path(), kBuiltIn);
    EXPECT_EQ(e->URLs(), kBuiltIn) << bad;
    EXPECT_EQ(e->Version(), bad.starts_with("{") ? "2" : "") << "the version read stays";
  }
  base::fs::TempDir empty;
  EXPECT_EQ(OpenEndpoints(empty.path(), kBuiltIn)->URLs(), kBuiltIn);
}

TEST(Endpoints, LearnKeepsTheNewestListOnDisk) {
  base::fs::TempDir dir;
  auto eps = OpenEndpoints(dir.path(), kBuiltIn);
  const std::string file = dir.Path("endpoints.json");

  eps->Learn("1.2.0", {"https://a.example", "http://b.example"});
  EXPECT_EQ(eps->URLs(), std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(*base::fs::ReadFile(file), R"({"version":"1.2.0","urls":["https://a.example"]})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  eps->Learn("1.1.9", {"https://old.example"});  // older: nothing changes
  EXPECT_EQ(eps->URLs(), std::vector<std::string>{"https://a.example"});
  // Storing 9.9.9 without a usable address would make every later list below that version look
  // old, so a refused list must leave the version alone too.
  eps->Learn("9.9.9", {"http://only-plain.example"});  // nothing valid: nothing changes
  EXPECT_EQ(eps->Version(), "1.2.0");
  eps->Learn("1.2.0", {"https://c.example"});  // the same version replaces the list
  EXPECT_EQ(eps->URLs(), std::vector<std::string>{"https://c.example"});
  EXPECT_EQ(*base::fs::ReadFile(file), R"({"version":"1.2.0","urls":["https://c.example"]})");
  EXPECT_EQ(OpenEndpoints(dir.path(), kBuiltIn)->URLs(), std::vector<std::string>{"https://c.example"});
}

TEST(Endpoints, OrderPutsStickyAndSitesBeforeTheHostAndTheKnownOnes) {
  Endpoints eps("", "", {"https://p.example", "https://a.example"});
  eps.SetPrimary("https://p.example/");
  EXPECT_EQ(eps.order("p.example"), (std::vector<std::string>{"p.example", "a.example"}));
  // `setSites` makes s1 sticky and `worked` then hands that place to s2, so the expected order
  // depends on this sequence of calls. A host that is both sticky and a site, or both asked for
  // and known, is still listed once.
  eps.setSites({"s1.example", "s2.example"});
  eps.worked("s2.example");
  EXPECT_EQ(eps.order("p.example"), (std::vector<std::string>{"s2.example", "s1.example", "p.example", "a.example"}));
  EXPECT_EQ(eps.order("a.example"), (std::vector<std::string>{"s2.example", "s1.example", "a.example", "p.example"}));
  EXPECT_TRUE(eps.order("huggingface.co").empty()) << "not a gateway host";

  eps.SetPrimary("::not a url");
  EXPECT_EQ(eps.primary(), "p.example");
  EXPECT_TRUE(Endpoints("", "", {}).order("p.example").empty());
}

TEST(Endpoints, FailedFirstSignalsOncePendingAndNeverBlocks) {
  Endpoints eps("", "", kBuiltIn);
  eps.failedFirst();  // no site ranking yet: dropped
  auto kick = eps.kick();
  EXPECT_FALSE(kick->TryTake());
  eps.failedFirst();
  eps.failedFirst();
  EXPECT_TRUE(kick->TryTake());
  EXPECT_FALSE(kick->TryTake()) << "the second signal was dropped";

  // With nothing pending, an ended context makes `Wait` return false instead of blocking.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(kick->Wait(ctx));
  // A signal sent before anyone waits is kept. If it were lost, the next line would hang, as the
  // background context does not end.
  eps.failedFirst();
  EXPECT_TRUE(kick->Wait(base::Background()));
}

TEST(VersionOrder, NumbersFromTheLeft) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  // Parts compare as numbers, so 1.10 is above 1.9, a leading "v" does not count, and a missing
  // part equals zero, which makes 1.2 and 1.2.0 the same. An empty version, or one with a part
  // that is no number, ranks below a proper one.
  for (const Case& c : std::vector<Case>{{"1.10.0", "1.9.9", true},
                                          {"v2", "1.99", true},
                                          {"1.2", "1.2.0", false},
                                          {"1.2.1", "1.2", true},
                                          {"1.2", "1.2.1", false},
                                          {"0.0.1", "", true},
                                          {"", "0.0.1", false},
                                          {"1.x", "0.1", false},
                                          {"0.1", "1.x", true}}) {
    EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace client
