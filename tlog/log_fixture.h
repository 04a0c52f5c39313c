// The stand-in transparency log as the tlog tests start it, with a reader of what it got.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/json_loose.h"
#include "testing/standin/child.h"

namespace tlog::testing {

struct StandinLog {
  standin::Child child;
  base::http::Client http;

  explicit StandinLog(std::vector<std::string> args = {}) {
    auto c = standin::Start(TLOG_STANDIN, std::move(args));
    if (!c) ADD_FAILURE() << c.error().message();
    else child = std::move(*c);
  }
  const std::string& url() const { return child.url; }

  // What the log received: {"received":[…],"stray":[…],"entries":N}.
  nlohmann::json received() {
    auto resp = http.Get(base::Context(), url() + "/standin/received");
    if (!resp) {
      ADD_FAILURE() << resp.error().message();
      return {};
    }
    return base::json::ParseLoose(resp->ReadAll().value_or(""));
  }

  // The next `count` appends get `status` with exactly `body`.
  void answer(int status, const std::string& body, int count = 1) {
    nlohmann::json j{{"status", status}, {"count", count}, {"body", body}};
    auto resp = http.Post(base::Context(), url() + "/standin/answer", "application/json", j.dump());
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_EQ(resp->status(), 204);
  }
};

}  // namespace tlog::testing
