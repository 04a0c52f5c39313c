// A new recovery code, a recovery or an install whose save fails is taken back whole: the
// code or key it made was never delivered, so the account keeps the code it has, its keys
// stay on, the device stays free, and the identical request works once saves work again.
#include <functional>

#include <gtest/gtest.h>

#include "garnock/access/signup_testing.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

struct failCase {
  std::string name, path;
  // Sets up what the request needs and gives its body.
  std::function<std::string(signupRig&)> setup;
  int again;  // the status of the same request after the retry that succeeded
};

std::string emailCode(signupRig& rig, const std::string& email) {
  return rig.gw("POST", "/v1/email/code", nlohmann::json{{"email", email}}.dump()).json()["code"];
}

TEST(RecoverySaves, TakeTheWholeRequestBack) {
  const std::string device(40, 'c');
  auto installBody = [device](signupRig& rig, const std::string& email) {
    return nlohmann::json{{"device", device}, {"email", email}, {"code", emailCode(rig, email)}}.dump();
  };
  const std::vector<failCase> cases = {
      {"new code", "/v1/tenants/bob/recovery",
       [](signupRig& rig) {
         rig.account("bob", 0, 60);
         rig.c->newRecoveryLocked("bob");
         return std::string();
       },
       200},
      {"recover", "/v1/recover",
       [](signupRig& rig) {
         rig.account("bob", 0, 60);
         rig.account("bob", 0, 60);
         const std::string code = rig.c->newRecoveryLocked("bob");
         return nlohmann::json{{"account", "bob"}, {"code", code}}.dump();
       },
       401},
      {"install, new account", "/v1/install",
       [installBody](signupRig& rig) { return installBody(rig, "alice@example.org"); }, 409},
      {"install, joining", "/v1/install",
       [installBody](signupRig& rig) {
         rig.account("bob", 0, 60);
         rig.c->emails["bob@example.org"] = "bob";
         return installBody(rig, "bob@example.org");
       },
       409},
  };
  for (const failCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    signupRig rig;
    const std::string body = tc.setup(rig);
    rig.breakSaves();
    const std::string before = rig.memory();
    answer a = rig.gw("POST", tc.path, body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "could not persist\n");
    EXPECT_EQ(rig.memory(), before) << "codes, keys, installs, addresses and next_uid as they were";
    EXPECT_FALSE(rig.log.has("account journal not writable")) << "nothing was journalled before the save";
    EXPECT_TRUE(rig.log.has("saving controller state failed"));

    rig.mendSaves();
    EXPECT_TRUE(rig.files().empty());
    a = rig.gw("POST", tc.path, body);
    ASSERT_EQ(a.status, 200) << a.body;
    if (tc.name == "install, new account") {
      EXPECT_EQ(a.json()["account"], "u1") << "the user number did not move";
      const std::string files = rig.files();
      EXPECT_NE(files.find(R"("kind":"gift")"), std::string::npos);
      EXPECT_EQ(files.find(R"("kind":"gift")"), files.rfind(R"("kind":"gift")")) << "journalled once";
    }
    EXPECT_EQ(rig.gw("POST", tc.path, body).status, tc.again);
  }
}

}  // namespace
}  // namespace garnock
