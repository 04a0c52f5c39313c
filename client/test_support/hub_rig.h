// The model hosts' stand-in (testing/hub) as the pull tests start it: HTTPS on 127.0.0.1
// under its own authority, steered over its "/standin/" routes. Needs HUB_STANDIN.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json_loose.h"
#include "testing/standin/child.h"

namespace client::testing {

struct Hub {
  standin::Child child;
  std::string url;  // "https://127.0.0.1:<port>"
  std::string caPEM;
};

inline Hub StartHub(const base::fs::TempDir& tmp) {
  static int n = 0;
  const std::string ca = tmp.Path("hub-ca-" + std::to_string(++n) + ".pem");
  auto child = standin::Start(HUB_STANDIN, {"-tls", "-ca-out", ca});
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return {};
  Hub h;
  h.child = std::move(*child);
  h.url = "https://127.0.0.1:" + std::to_string(h.child.port);
  h.caPEM = base::fs::ReadFile(ca).value_or("");
  return h;
}

inline base::http::ClientOptions TrustingHubs(const std::vector<const Hub*>& hubs) {
  base::http::ClientOptions o;
  base::http::TLSClientConfig tls;
  for (const Hub* h : hubs) tls.rootsPEM += h->caPEM;
  o.tls = tls;
  return o;
}

// A steering call; the stand-in's answer as JSON.
inline nlohmann::json Steer(const Hub& h, const std::string& what, const nlohmann::json& body = nullptr) {
  base::http::Client c(TrustingHubs({&h}));
  base::http::ClientRequest req;
  req.method = body.is_null() ? "GET" : "POST";
  req.url = h.url + "/standin/" + what;
  if (!body.is_null()) req.body = body.dump();
  auto resp = c.Do(base::Background(), req);
  if (!resp) return nullptr;
  return base::json::ParseLoose(resp->ReadAll(1 << 24).value_or(""));
}

// The Range header of the last request for `path`; listings of the other base can still be
// arriving after a download, so the last request of all may be another.
inline std::string LastRange(const Hub& h, const std::string& path) {
  std::string range = "(no request)";
  const nlohmann::json seen = Steer(h, "requests");
  for (const auto& r : seen["requests"]) {
    if (r["path"] == path) range = r["range"].get<std::string>();
  }
  return range;
}

}  // namespace client::testing
