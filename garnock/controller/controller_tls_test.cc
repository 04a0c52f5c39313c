// The controller's TLS set-up: the static join-token list, the CA and key it keeps in its
// folder, and the warnings about an intermediate CA that is running out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "pki/root.h"

namespace garnock {
namespace {

using ::testing::HasSubstr;


// Runs enableTLS against temporary folders and checks what it leaves in the controller, the server
// options and the captured log. The folder carries the CA and the controller key from one start to
// the next, while a new controller takes the place of each restart. For the two-tier case the test
// writes root.pem, ca.pem and ca.key beforehand, so that enableTLS loads an intermediate instead
// of creating a CA of its own.
const char kTokenMessage[] = "mTLS needs -join-tokens (at least operator=..., to issue one-time tokens)";

TEST(EnableTLS, ReadsTheJoinTokenList) {
  using tokens = std::map<std::string, std::string>;
  struct tc {
    std::string list;
    tokens want;
    std::string err;
  };
  // A piece is cut at its first '=', so operator=x=y gives the token x=y. Pieces without '='
  // (junk) or with nothing after it (gateway=) are skipped without an error, and a repeated role
  // keeps its last token. A list that ends up with no token at all is refused.
  const tc cases[] = {
      {" operator=a , node=b ", {{"operator", "a"}, {"node", "b"}}, ""},
      {"operator=a,operator=b", {{"operator", "b"}}, ""},
      {"junk,gateway=,operator=x=y", {{"operator", "x=y"}}, ""},
      // Only the two ends of a piece are trimmed.
      {"operator = t", {{"operator ", " t"}}, ""},
      {"node=", {}, kTokenMessage},
      {"", {}, kTokenMessage},
      {"operator=a,controller=c", {}, "-join-tokens: a token for the role controller is not allowed"},
  };
  for (const tc& t : cases) {
    base::fs::TempDir dir;
    auto c = NewController({});
    base::http::ServerOptions opts;
    auto ok = c->enableTLS(opts, dir.path(), t.list);
    if (!t.err.empty()) {
      ASSERT_FALSE(ok) << t.list;
      EXPECT_THAT(ok.error().message(), HasSubstr(t.err)) << t.list;
      // server.tls is assigned after the token list has passed, so a refused list leaves the
      // options without TLS although the CA and identity are already set.
      EXPECT_FALSE(opts.tls) << t.list;
      continue;
    }
    ASSERT_TRUE(ok) << t.list << ": " << ok.error().message();
    EXPECT_EQ(c->JoinTokens, t.want) << t.list;
    EXPECT_TRUE(opts.tls) << t.list;
  }
}

TEST(EnableTLS, KeepsItsKeyAndCAAndKnowsTheRevoked) {
  base::log::CapturedDefaultLog log;
  base::fs::TempDir dir;
  std::string firstID;
  // Both starts use one folder, so the second has to load controller.key again; a regenerated key
  // would give another ID.
  for (int start = 0; start < 2; ++start) {
    auto c = NewController({});
    // Has to be set before enableTLS, which copies the IDs in revoked into the new identity.
    c->revoked[std::string(32, 'e')] = c->Now();
    base::http::ServerOptions opts;
    ASSERT_TRUE(c->enableTLS(opts, dir.path(), "operator=x"));
    ASSERT_TRUE(c->CA && c->tlsID);
    EXPECT_EQ(c->tlsID->Self.Role, "controller");
    EXPECT_TRUE(c->tlsID->Revoked(std::string(32, 'e')));
    if (start == 0) firstID = c->tlsID->Self.ID;
    EXPECT_EQ(c->tlsID->Self.ID, firstID) << "controller.key is kept";
    const auto& leaf = c->tlsID->Cert()->leaf;
    // 24 * 365 = 8760 hours; rounding absorbs a difference of less than half an hour between the
    // two times.
    EXPECT_EQ((leaf.notAfter() - leaf.notBefore()).Round(base::kHour), base::kHour * 8760);
  }
  EXPECT_TRUE(base::fs::Exists(dir.Path("controller.key")));
  EXPECT_TRUE(log.has("controller CA ready ca=" + dir.Path("ca.pem") + " controller_id=" + firstID));
  EXPECT_FALSE(log.has("two-tier"));
}

// A two-tier folder whose intermediate lives `lifetime`.
void twoTierFolder(const base::fs::TempDir& dir, base::Duration lifetime) {
  auto root = pki::NewRoot(3, 2, base::kHour * 24 * 3650);
  ASSERT_TRUE(root);
  // Two of the three shares, 0 and 2, are enough to issue the intermediate. The shares stay out of
  // the folder; it gets the root's certificate alone.
  auto inter = pki::NewIntermediate({root->shares[0], root->shares[2]}, root->pem, lifetime);
  ASSERT_TRUE(inter);
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("root.pem"), root->pem, 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("ca.pem"), inter->pem, 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("ca.key"), inter->key, 0600));
}

TEST(EnableTLS, WarnsAboutAnIntermediateRunningOut) {
  struct tc {
    base::Duration lifetime;
    bool warn;
  };
  // The warning starts below 7 days, which is 168 hours: 48 hours is inside that, 30 days (720
  // hours) is not.
  for (const tc& t : {tc{base::kHour * 48, true}, tc{base::kHour * 24 * 30, false}}) {
    base::log::CapturedDefaultLog log;
    base::fs::TempDir dir;
    twoTierFolder(dir, t.lifetime);
    auto c = NewController({});
    base::http::ServerOptions opts;
    ASSERT_TRUE(c->enableTLS(opts, dir.path(), "operator=x"));
    EXPECT_TRUE(c->CA->TwoTier);
    EXPECT_TRUE(log.has("INFO two-tier CA: issuing with an intermediate under an offline root "
                                      "intermediate_expires=" +
                                      c->CA->Cert.notAfter().RFC3339()));
    // A moment has passed since the intermediate was issued, so slightly less than 48 hours is
    // left; enableTLS rounds to the hour, which makes the text predictable.
    const std::string warning =
        "WARN intermediate CA expires soon; issue the next one (garnock intermediate) left=48h0m0s";
    if (t.warn) {
      EXPECT_TRUE(log.has(warning));
    } else {
      EXPECT_FALSE(log.has("expires soon"));
    }
  }
}

}  // namespace
}  // namespace garnock
