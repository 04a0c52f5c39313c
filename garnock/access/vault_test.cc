// The tenants' vaults: resolving the account, the size limits, reads of missing, corrupt
// and unreadable files, memory without a state file, and one winner among writers of
// one revision.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// The answer for a tenant with no usable record, whether nothing was written or the file is
// corrupt. Its revision of 0 is what the first write has to name, and it has no "updated" member.
const std::string kEmpty = "{\"rev\":0,\"blob\":\"\"}\n";
// One text for three refusals, all with status 413: a blob over its limit, a body over its limit
// and a body that does not parse.
const std::string kTooLarge = "the vault is too large or malformed\n";

// `rev` is the revision the writer believes is current, not the one it wants to make: a PUT with 0
// on an empty vault answers 1.
std::string put(int64_t rev, const std::string& blob) { return nlohmann::json{{"rev", rev}, {"blob", blob}}.dump(); }

// One row of the table: prepare the rig, send a single request, compare the answer, then look at
// what is left on disk or in memory.
struct vaultCase {
  std::string name;
  std::function<void(ledgerRig&)> setup;  // may be empty
  std::string method, tenant, body;
  int status;
  std::string answer;  // empty: not compared
  std::function<void(ledgerRig&)> check;  // may be empty
};

TEST(Vault, Cases) {
  // 524288 is 512 * 1024, exactly the blob limit. The JSON around it adds 19 bytes, so the row
  // with one byte more sends 524308 bytes, still under the body limit of 516 KiB (528384). That
  // row therefore tests the blob limit alone, while the row with 540000 bytes passes the body
  // limit.
  const std::string big(524288, 'v');
  auto alice = [](ledgerRig& rig) { rig.account("alice"); };
  auto file = [](ledgerRig& rig) { return rig.dir.Path("vault/alice.json"); };
  const std::vector<vaultCase> cases = {
      {"a blob of 512 KiB", alice, "PUT", "alice", put(0, big), 200, "{\"rev\":1}\n",
       [&](ledgerRig& rig) {
         // Only the blob is compared, since the record also carries its revision and time.
         auto got = nlohmann::json::parse(rig.call("GET", "/v1/tenants/alice/vault").body());
         EXPECT_EQ(got["blob"], big);
       }},
      {"one byte more", alice, "PUT", "alice", put(0, big + "v"), 413, kTooLarge, nullptr},
      {"a body over 516 KiB", alice, "PUT", "alice", put(0, std::string(540000, 'v')), 413, kTooLarge, nullptr},
      {"not JSON", alice, "PUT", "alice", "rev=0", 413, kTooLarge, nullptr},
      {"a capital", alice, "GET", "Alice", "", 400, "bad account name\n", nullptr},
      {"unknown", alice, "PUT", "bob", put(0, "x"), 404, "no such account\n", nullptr},
      {"a key's tenant only",
       [](ledgerRig& rig) { rig.c->apiKeys["k1"] = APIKey{.ID = "k1", .Tenant = "carol", .Disabled = true}; }, "PUT",
       "carol", put(0, "x"), 200, "{\"rev\":1}\n", nullptr},
      {"never written", alice, "GET", "alice", "", 200, kEmpty,
       [&](ledgerRig& rig) { EXPECT_FALSE(base::fs::Exists(rig.dir.Path("vault"))) << "a read writes nothing"; }},
      {"corrupt",
       [&](ledgerRig& rig) {
         alice(rig);
         ASSERT_TRUE(base::fs::MkdirAll(rig.dir.Path("vault")));
         // The string and the object are never closed, so the file does not parse although a
         // revision of 7 can be seen in it.
         ASSERT_TRUE(base::fs::WriteAtomic(file(rig), R"({"rev":7,"blob":"torn)"));
         // The read reports revision 0, not 7, which is why the PUT of this row names 0 and gets 1
         // rather than 8.
         EXPECT_EQ(rig.call("GET", "/v1/tenants/alice/vault").body(), kEmpty);
       },
       "PUT", "alice", put(0, "new"), 200, "{\"rev\":1}\n",
       [&](ledgerRig& rig) {
         // The file holds the record without the line break that ends the HTTP answers.
         EXPECT_EQ(*base::fs::ReadFile(file(rig)), R"({"rev":1,"blob":"new","updated":"2025-12-06T05:46:40Z"})");
       }},
      {"unreadable",
       [&](ledgerRig& rig) {
         alice(rig);
         ASSERT_TRUE(base::fs::MkdirAll(file(rig)));  // a folder where the file should be
         auto a = rig.call("GET", "/v1/tenants/alice/vault");
         // Unlike a corrupt file, an unreadable one must not pass for an empty vault: a client
         // told revision 0 would go on to overwrite a record that may still be there.
         EXPECT_EQ(a.status(), 500);
         EXPECT_EQ(a.body(), "could not read the vault\n");
       },
       "PUT", "alice", put(0, "x"), 500, "could not read the vault\n",
       [&](ledgerRig& rig) {
         struct stat st;
         EXPECT_TRUE(::stat(file(rig).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "left as it was";
       }},
      {"a merged name",
       [](ledgerRig& rig) {
         rig.account("alice");
         rig.account("old").MergedInto = "alice";
         // A chain of two merges, older to old to alice. The write goes in under "older" and the
         // row reads it under "old", so both names have to end at the same account.
         rig.account("older").MergedInto = "old";
         EXPECT_EQ(rig.call("PUT", "/v1/tenants/older/vault", put(0, "shared")).status(), 200);
       },
       "GET", "old", "", 200, "{\"rev\":1,\"blob\":\"shared\",\"updated\":\"2025-12-06T05:46:40Z\"}\n",
       [&](ledgerRig& rig) {
         EXPECT_TRUE(base::fs::Exists(file(rig)));
         // The record is kept under the final account's name only; a file for a merged name would
         // split the vault.
         EXPECT_FALSE(base::fs::Exists(rig.dir.Path("vault/old.json")));
       }},
      {"without a state file",
       [](ledgerRig& rig) {
         // Cleared before the first request, so that both writes of this row go to memory.
         rig.c->StatePath.clear();
         rig.account("alice");
         EXPECT_EQ(rig.call("PUT", "/v1/tenants/alice/vault", put(0, "mem")).body(), "{\"rev\":1}\n");
       },
       "PUT", "alice", put(1, "mem2"), 200, "{\"rev\":2}\n",
       [](ledgerRig& rig) {
         // The second write named revision 1 and was accepted, so the first was remembered between
         // requests without a file.
         EXPECT_EQ(rig.c->vaultMem.at("alice").Blob, "mem2");
         EXPECT_FALSE(base::fs::Exists(rig.dir.Path("vault")));
       }},
  };
  for (const vaultCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each row, so no account, file or revision carries over to the next.
    ledgerRig rig(false);
    // Calling an empty std::function throws, hence the test. A failed ASSERT inside a setup leaves
    // only that lambda; the row's request is still sent.
    if (tc.setup) tc.setup(rig);
    auto w = rig.call(tc.method, "/v1/tenants/" + tc.tenant + "/vault", tc.body);
    EXPECT_EQ(w.status(), tc.status);
    if (!tc.answer.empty()) {
      EXPECT_EQ(w.body(), tc.answer);
    }
    if (tc.check) tc.check(rig);
  }
}

TEST(Vault, StaleWritesGetTheCurrentRecord) {
  ledgerRig rig(false);
  rig.account("alice");
  ASSERT_EQ(rig.call("PUT", "/v1/tenants/alice/vault", put(0, "one")).status(), 200);
  // One second later, so the times tell the writes apart: the refused write must leave 05:46:40 in
  // the record, and the accepted one sets 05:46:41.
  rig.now = rig.now + base::kSecond;
  auto w = rig.call("PUT", "/v1/tenants/alice/vault", put(0, "two"));
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  // The refusal carries the whole current record, so a client can merge and try again with
  // revision 1 without another read.
  EXPECT_EQ(w.body(), "{\"rev\":1,\"blob\":\"one\",\"updated\":\"2025-12-06T05:46:40Z\"}\n");
  EXPECT_EQ(rig.call("PUT", "/v1/tenants/alice/vault", put(2, "two")).status(), 409) << "ahead is stale too";
  ASSERT_EQ(rig.call("PUT", "/v1/tenants/alice/vault", put(1, "two")).body(), "{\"rev\":2}\n");
  EXPECT_EQ(rig.call("GET", "/v1/tenants/alice/vault").body(),
            "{\"rev\":2,\"blob\":\"two\",\"updated\":\"2025-12-06T05:46:41Z\"}\n");
}

TEST(Vault, OneOfSixteenWritersOfOneRevisionWins) {
  ledgerRig rig(false);
  rig.account("alice");
  (void)rig.call("GET", "/v1/balances");  // makes the router before the writers share it
  // A starting line: each writer counts itself in and spins until all 16 are there, so that the
  // requests overlap as much as possible.
  std::atomic<int> ready{0};
  // Each thread writes only the slot of its own index, and the slots are read after the joins, so
  // no lock is needed.
  std::vector<int> status(16);
  std::vector<std::string> body(16);
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&, i] {
      auto req = base::http::NewRequest("PUT", "/v1/tenants/alice/vault", put(0, "w" + std::to_string(i)));
      base::http::ResponseRecorder w(req.get());
      ready++;
      while (ready < 16) std::this_thread::yield();
      rig.handler(w, *req);
      status[i] = w.status();
      body[i] = w.body();
    });
  }
  for (auto& t : writers) t.join();
  int won = 0;
  std::string winner;
  for (int i = 0; i < 16; ++i) {
    if (status[i] == 200) {
      ++won;
      winner = "w" + std::to_string(i);
      EXPECT_EQ(body[i], "{\"rev\":1}\n");
    } else {
      EXPECT_EQ(status[i], 409);
      // A loser is shown revision 1, the winner's, and never the empty record from before it.
      EXPECT_EQ(nlohmann::json::parse(body[i])["rev"], 1);
    }
  }
  EXPECT_EQ(won, 1);
  // A second pass, because the winner is known only after the first: writer 0 may have lost to
  // writer 5.
  for (int i = 0; i < 16; ++i) {
    if (status[i] == 409) {
      EXPECT_EQ(nlohmann::json::parse(body[i])["blob"], winner);
    }
  }
}

}  // namespace
}  // namespace garnock
