// For the credit ledger's and tenant access's tests: a controller with a state file in a
// temporary folder, a fixed clock and billing on, called in-process through its router.
//
//   ledgerRig rig;                                    // billing on, default 2 credits per M in
//   auto w = rig.call("POST", "/v1/usage", R"([...])");
//   EXPECT_EQ(w.status(), 200);
#pragma once

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "garnock/controller/controller.h"

namespace garnock::testing {

class ledgerRig {
 public:
  explicit ledgerRig(bool billing = true) {
    c = NewController({});
    c->StatePath = dir.Path("s.json");
    c->Now = [this] { return now; };
    if (billing) {
      auto p = std::make_shared<garnock::Prices>();
      p->Default.InPerM = 2;
      c->Prices = p;
    }
  }
  base::http::ResponseRecorder call(const std::string& method, const std::string& target, std::string body = "",
                                    const std::string& header = "", const std::string& value = "") {
    auto req = base::http::NewRequest(method, target, std::move(body));
    if (!header.empty()) req->header().Set(header, value);
    base::http::ResponseRecorder w(req.get());
    if (!handler) handler = c->Handler();
    handler(w, *req);
    return w;
  }
  Account& account(const std::string& tenant) {
    std::lock_guard lock(c->mu);
    return c->accountLocked(tenant);
  }
  std::string read(const std::string& suffix) {
    auto b = base::fs::ReadFile(c->StatePath + suffix);
    return b ? *b : "";
  }

  base::fs::TempDir dir;
  base::Time now = base::Time::Unix(1765000000);
  std::unique_ptr<Controller> c;
  base::http::Handler handler;
};

}  // namespace garnock::testing
