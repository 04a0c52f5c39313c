// Install keys: new accounts by e-mail with their gift and user numbers, machines joining
// an account, the bound install, the machine limit and the refusals.
#include <gtest/gtest.h>

#include "garnock/access/email.h"
#include "garnock/access/signup_testing.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

// Moves the rig's clock on each call, so one test can ask for several codes in a row. A refused
// request is recorded as a failed check and gives an empty code back; the caller then goes on with
// that instead of failing while it parses an error body.
std::string askCode(signupRig& rig, const std::string& email) {
  rig.now = rig.now + base::kSecond * 61;  // past the resend pause of the last code
  answer a = rig.gw("POST", "/v1/email/code", nlohmann::json{{"email", email}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200 ? a.json()["code"].get<std::string>() : "";
}

// Asks for a fresh code for the same address before it installs, so each call also moves the clock
// on by 61 seconds. An empty name leaves the field out of the body, which tests the request as a
// client without a name would send it.
answer install(signupRig& rig, const std::string& device, const std::string& email, const std::string& name = "") {
  nlohmann::json body = {{"device", device}, {"email", email}, {"code", askCode(rig, email)}};
  if (!name.empty()) body["name"] = name;
  return rig.gw("POST", "/v1/install", body.dump());
}

// 32 characters is the shortest device id the handler takes. The letter must be a lowercase hex
// digit, which is why the tests stay within a to e.
std::string dev(char c) { return std::string(32, c); }

// Each case starts from a new rig in which a good code is waiting, so a refusal comes from the one
// thing that is wrong in the body and not from a missing code.
TEST(InstallKeys, RefusalsBindNothing) {
  const std::string badDevice = "need a device id of 32-64 lowercase hex digits\n";
  struct tc {
    std::string name;
    std::string body;  // "<code>" stands for a good code of a@example.org
    int status;
    std::string answer;
  };
  const std::vector<tc> cases = {
      {"31 digits", R"({"device":")" + std::string(31, 'a') + R"(","email":"a@example.org","code":"<code>"})", 400,
       badDevice},
      {"65 digits", R"({"device":")" + std::string(65, 'a') + R"(","email":"a@example.org","code":"<code>"})", 400,
       badDevice},
      {"upper case", R"({"device":")" + std::string(32, 'A') + R"(","email":"a@example.org","code":"<code>"})", 400,
       badDevice},
      {"not JSON", "device=aaaa", 400, badDevice},
      {"no address", R"({"device":")" + dev('a') + R"(","email":"nobody","code":"<code>"})", 400,
       "need a valid e-mail address\n"},
      {"wrong code", R"({"device":")" + dev('a') + R"(","email":"a@example.org","code":"x"})", 403,
       "the code is wrong\n"},
      {"no code asked", R"({"device":")" + dev('a') + R"(","email":"b@example.org","code":"<code>"})", 403,
       "the code has expired; ask for a new one\n"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    signupRig rig;
    const std::string code = askCode(rig, "a@example.org");
    std::string body = t.body;
    // Bodies without the placeholder, such as the one that is not JSON, are sent as they stand.
    // The 6 is the length of "<code>".
    if (auto at = body.find("<code>"); at != std::string::npos) body.replace(at, 6, code);
    answer a = rig.gw("POST", "/v1/install", body);
    EXPECT_EQ(a.status, t.status);
    EXPECT_EQ(a.body, t.answer);
    EXPECT_TRUE(rig.c->installs.empty());
    EXPECT_TRUE(rig.c->apiKeys.empty());
    EXPECT_TRUE(rig.c->accounts.empty());
    // The handler lifts the counter to 1 only after the code has passed and the address has turned
    // out to be new, so 0 shows that no refusal got as far as using up a user number.
    EXPECT_EQ(rig.c->nextUID, 0);
  }
}

TEST(InstallKeys, NewAddressesMakeAccountsKnownOnesJoin) {
  signupRig rig;
  // The spaces and capitals are deliberate: the account and the address index must both hold the
  // normalized form, which is checked further down.
  answer a = install(rig, dev('a'), " Alice@Example.org ", "desk");
  ASSERT_EQ(a.status, 200) << a.body;
  auto got = a.json();
  EXPECT_EQ(got["account"], "u1");
  EXPECT_EQ(got["credits"], 1000);
  EXPECT_EQ(got["class"], "public");
  EXPECT_EQ(got["rpm"], 30);
  EXPECT_TRUE(got["recovery_code"].get<std::string>().starts_with("rc-"));
  const APIKey& first = rig.c->apiKeys[got["key_id"]];
  EXPECT_EQ(first.Note, "first key of an installed client");
  EXPECT_EQ(first.Device, deviceBinding(dev('a')));
  EXPECT_EQ(first.Name, "desk");
  const Account& u1 = *rig.c->accounts["u1"];
  EXPECT_EQ(u1.UID, 1);
  EXPECT_EQ(u1.Email, "alice@example.org");
  EXPECT_EQ(u1.Gift, 1000);
  EXPECT_EQ(rig.c->installs[deviceBinding(dev('a'))], "u1");
  EXPECT_EQ(rig.c->emails["alice@example.org"], "u1");
  EXPECT_TRUE(rig.c->recovery.count("u1"));
  auto journal = base::fs::ReadFile(rig.c->StatePath + ".accounts.jsonl");
  ASSERT_TRUE(journal);
  // Parsing the whole file as one JSON value works only while the journal holds a single line, so
  // this also shows that the install wrote one entry and no more.
  auto line = nlohmann::json::parse(*journal);
  EXPECT_EQ(line["tenant"], "u1");
  EXPECT_EQ(line["entry"]["kind"], "gift");
  EXPECT_EQ(line["entry"]["credits"], 1000);
  EXPECT_EQ(line["entry"]["note"], "registration by e-mail");
  // The entry names the peer whose certificate made the call, here the gateway, and not the new
  // account.
  EXPECT_EQ(line["entry"]["by"], rig.gateway.id);
  EXPECT_TRUE(rig.log.has("account made by install"));
  EXPECT_TRUE(rig.log.has("gift=1000"));

  // A second machine of the same address joins, its name tidied.
  const std::string longName = "Work  station   " + std::string(34, 'x');
  // 4 letters, 2 spaces, 7 letters, 3 spaces and 34 x make 50. Runs of spaces shrink to one, which
  // leaves "Work station " with 13 characters, and the cut at 40 then leaves room for 27 x.
  ASSERT_EQ(longName.size(), 50u);
  a = install(rig, dev('b'), "alice@example.org", longName);
  ASSERT_EQ(a.status, 200) << a.body;
  got = a.json();
  EXPECT_EQ(got["account"], "u1");
  EXPECT_EQ(got["credits"], 0);
  // A joining machine gets no new recovery code: the handler leaves it empty on that path, and the
  // answer then lacks the field.
  EXPECT_FALSE(got.contains("recovery_code"));
  const std::string tidy = "Work station " + std::string(27, 'x');
  const APIKey& second = rig.c->apiKeys[got["key_id"]];
  EXPECT_EQ(second.Name, tidy);
  EXPECT_EQ(second.Note, "client on " + tidy);
  EXPECT_EQ(second.Device, deviceBinding(dev('b')));
  EXPECT_EQ(rig.c->accounts["u1"]->Gift, 1000) << "no second gift";
  EXPECT_TRUE(rig.log.has("machine joined an account by e-mail"));

  // The same device never gets a second key here, even with a fresh code.
  a = install(rig, dev('a'), "alice@example.org");
  // The bound install is looked up before the code is checked, so a good code does not change the
  // answer.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "this install already has its key; change it with the e-mail code\n");

  // User numbers grow and skip names that are taken.
  EXPECT_EQ(install(rig, dev('c'), "bob@example.org").json()["account"], "u2");
  // Takes the name u3 before the counter reaches it. The next install tries 3, finds the name in
  // use, goes on to 4 and leaves the counter at 5.
  rig.account("u3", 0, 10);
  EXPECT_EQ(install(rig, dev('d'), "carol@example.org").json()["account"], "u4");
  EXPECT_EQ(rig.c->nextUID, 5);
  EXPECT_EQ(rig.c->accounts["u4"]->UID, 4);

  // An address whose account was merged joins the account it was merged into.
  rig.account("main", 0, 10);
  // The address index still says u2 for bob. The handler follows the merge mark from there, so the
  // new key and the install binding both go to main.
  rig.c->accounts["u2"]->MergedInto = "main";
  a = install(rig, dev('e'), "bob@example.org");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["account"], "main");
  EXPECT_EQ(rig.c->installs[deviceBinding(dev('e'))], "main");
}

// 200 active device-bound keys is the most: disabled ones and keys without a device do not
// count, and the code a refused install used stays used.
TEST(InstallKeys, TwoHundredMachinesAtMost) {
  signupRig rig;
  // Ties the address to alice directly, so the installs below join her account instead of making a
  // new one.
  rig.c->emails["alice@example.org"] = "alice";
  rig.account("alice", 0, 10);  // no device
  for (int i = 0; i < 200; ++i) {
    const std::string id = rig.account("alice", 0, 30);
    rig.c->apiKeys[id].Device = deviceBinding(std::to_string(i));
    // One disabled key leaves 199 that count, so the next install is the 200th and still passes,
    // while the one after it is refused.
    if (i == 0) rig.c->apiKeys[id].Disabled = true;
  }
  ASSERT_EQ(install(rig, dev('a'), "alice@example.org").status, 200);

  // Asked for here and not through install(), because the same body with the same code has to be
  // sent twice.
  const std::string code = askCode(rig, "alice@example.org");
  const std::string body =
      nlohmann::json{{"device", dev('b')}, {"email", "alice@example.org"}, {"code", code}}.dump();
  answer a = rig.gw("POST", "/v1/install", body);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "this account already has the most machines it can have; remove one first\n");
  EXPECT_FALSE(rig.c->installs.count(deviceBinding(dev('b'))));
  // One key without a device, 200 from the loop and one from the install that passed make 202, so
  // the refused install left no key behind.
  EXPECT_EQ(rig.c->apiKeys.size(), 202u);
  // The code check runs before the machines are counted. The second try therefore stops at the
  // code, which shows that the first refusal did not give it back.
  EXPECT_EQ(rig.gw("POST", "/v1/install", body).body, "the code has expired; ask for a new one\n");
}

}  // namespace
}  // namespace garnock
