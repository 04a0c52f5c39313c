// The check that a llama.cpp server we started answers only its starter: without its key a
// request gets 401 and nothing of the model, from this user's programs and from another
// user's, and a page of a foreign origin is allowed to read nothing, not even the public
// health route; with the key it answers. A page that reaches the port under a name of its
// own (DNS rebinding: its Host and Origin are foreign, and the browser calls the answer
// its own) gets the same 401 or 404 everywhere, health included: `base` is the address
// with the path of the engine's routes.
//
//   auto p = runner.ensure(ctx, {}, false, model);
//   standin::ExpectKeyedOnly((*p)->base, (*p)->key);
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http/client.h"
#include "testing/http_probe/other_user.h"

namespace standin {

inline void ExpectKeyedOnly(const std::string& base, const std::string& key) {
  ASSERT_EQ(key.size(), 64u) << "a fresh 32-byte key in hex";
  struct probe {
    std::string method, path;
    std::vector<std::string> fields;
  };
  const std::string chat = "/v1/chat/completions";
  const std::vector<probe> keyless = {
      {"POST", chat, {"Content-Type: application/json"}},
      {"GET", "/props", {}},
      {"GET", "/slots", {}},
      {"GET", "/v1/models", {}},
      {"POST", chat, {"Authorization: Bearer not-the-key"}},
      {"POST", chat, {"X-Api-Key: not-the-key"}},
      // A page's simple request: no preflight, and it cannot add the key.
      {"POST", chat, {"Origin: http://evil.example", "Content-Type: text/plain"}},
      // A page of a rebound name, which reads whatever comes back.
      {"GET", "/health", {"Host: evil.example", "Origin: http://evil.example"}},
      {"GET", "/v1/health", {"Host: evil.example"}},
      {"GET", "/v1/models", {"Host: evil.example"}},
  };
  base::http::Client http;
  auto asOwner = [&](const probe& p) -> base::Result<ProbeReply> {
    base::http::ClientRequest req{.method = p.method, .url = base + p.path};
    for (const std::string& f : p.fields) req.header.Add(f.substr(0, f.find(": ")), f.substr(f.find(": ") + 2));
    if (p.method == "POST") req.body = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})";
    auto resp = http.Do(base::Background(), std::move(req));
    if (!resp) return resp.error();
    ProbeReply r{.status = resp->status(), .header = resp->header()};
    r.body = resp->ReadAll(1 << 20).value_or("");
    return r;
  };
  const bool other = CanActAsAnotherUser();
  if (!other) {
    ADD_FAILURE() << "runs as root with setpriv to try as another user";
  }
  for (const probe& p : keyless) {
    for (bool owner : {true, false}) {
      if (!owner && !other) continue;
      SCOPED_TRACE((owner ? "owner " : "uid 65534 ") + p.method + " " + p.path);
      auto r = owner ? asOwner(p) : CallAsAnotherUser(p.method, base + p.path, p.fields);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 401) << r->body;
      EXPECT_EQ(r->body.find("model_path"), std::string::npos) << r->body;
      EXPECT_EQ(r->body.find("tiny"), std::string::npos) << r->body;
      EXPECT_NE(r->header.Get("Access-Control-Allow-Origin"), "http://evil.example");
      EXPECT_NE(r->header.Get("Access-Control-Allow-Origin"), "*");
    }
  }
  // At the bare address, where the server keeps its health open to all, a rebound page
  // finds no route at all.
  const std::string bare = base.substr(0, base.find('/', base.find("//") + 2));
  for (const std::string path : {"/health", "/v1/health", "/", "/v1/models", "/props"}) {
    if (bare == base) break;
    SCOPED_TRACE("bare " + path);
    base::http::ClientRequest req{.method = "GET", .url = bare + path};
    req.header.Set("Host", "evil.example");
    req.header.Set("Origin", "http://evil.example");
    auto resp = http.Do(base::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    const std::string body = resp->ReadAll(1 << 20).value_or("");
    EXPECT_TRUE(resp->status() == 404 || resp->status() == 401) << resp->status() << " " << body;
    EXPECT_EQ(body.find("\"status\""), std::string::npos) << body;
    EXPECT_EQ(body.find("tiny"), std::string::npos) << body;
  }
  // A preflight, and the one route open without a key: nothing a foreign page may read.
  for (const probe& p : std::vector<probe>{
           {"OPTIONS", chat,
            {"Origin: http://evil.example", "Access-Control-Request-Method: POST",
             "Access-Control-Request-Headers: authorization"}},
           {"GET", "/health", {"Origin: http://evil.example"}},
       }) {
    SCOPED_TRACE(p.method + " " + p.path);
    auto r = asOwner(p);
    ASSERT_TRUE(r) << r.error().message();
    const std::string allowed = r->header.Get("Access-Control-Allow-Origin");
    EXPECT_TRUE(allowed != "http://evil.example" && allowed != "*") << allowed;
  }
  // The key opens it.
  auto props = asOwner({"GET", "/props", {"Authorization: Bearer " + key}});
  ASSERT_TRUE(props) << props.error().message();
  EXPECT_EQ(props->status, 200) << props->body;
}

}  // namespace standin
