// The gateway embedder against the gateway stand-in: the request it sends, the vectors it
// places, and the answers it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tools/gateway_media.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "testing/engine/engine.h"
#include "testing/gateway/gateway.h"

namespace agent {
namespace {

using nlohmann::json;

// Built once and shared by the tests below; nothing here cancels it, so no call ends early because
// of its context.
const base::Context kCtx = base::Background();

struct embedGateway {
  embedGateway() : srv(standin.handler()) {
    // Port 0 lets the system pick a free port, which is why url is built only after Listen has
    // succeeded.
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    url = "http://127.0.0.1:" + std::to_string(srv.port());
    // The trailing slash exercises the trimming in post: if it were kept, the path would be
    // "/v1//embeddings", which requests() does not count.
    media.BaseURL = url + "/v1/";
    media.Key = "task-key";
    media.Class = "batch";
    media.Tries = 2;
    // A millisecond keeps the retried case short; the default first wait would be 2 s.
    media.Backoff = base::kMillisecond;
  }
  ~embedGateway() { (void)srv.Shutdown(base::kSecond); }
  void script(const json& s) {
    base::http::Client http;
    auto r = http.Post(kCtx, url + "/standin/script", "application/json", s.dump());
    ASSERT_TRUE(r && r->status() == 200);
  }
  std::vector<json> requests() {
    base::http::Client http;
    auto r = http.Get(kCtx, url + "/standin/requests");
    std::vector<json> out;
    // Parsed without exceptions: a failed or unreadable reply gives a value that is no object,
    // hence an empty list, and the callers' size checks fail.
    const json doc = json::parse(r ? r->ReadAll().value_or("") : "", nullptr, false);
    if (!doc.is_object()) return out;
    for (const auto& q : doc["requests"]) {
      if (q["path"] == "/v1/embeddings") out.push_back(q);
    }
    return out;
  }
  standin::gateway::Gateway standin;
  base::http::Server srv;
  std::string url;
  GatewayMedia media;
};

std::vector<float> standinVector(const std::string& text) {
  auto v = standin::engine::EmbeddingOf(text);
  return {v.begin(), v.end()};
}

TEST(GatewayEmbed, RequestAndVectors) {
  embedGateway g;
  auto v = g.media.Embed(kCtx, {"alpha", "beta"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<std::vector<float>>{standinVector("alpha"), standinVector("beta")}));
  auto reqs = g.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  // Compared as text, so the order of the members counts as well: "model" before "input".
  EXPECT_EQ(reqs[0]["body"], R"({"model":"auto","input":["alpha","beta"]})");
  EXPECT_EQ(reqs[0]["header"]["Authorization"], "Bearer task-key");
  EXPECT_EQ(reqs[0]["header"]["X-Service-Class"], "batch");
  EXPECT_EQ(reqs[0]["header"]["Content-Type"], "application/json");

  // Listed last to first, the vectors are put back by their index.
  g.script({{"path", "/v1/embeddings"}, {"action", "reverse"}});
  auto back = g.media.Embed(kCtx, {"one", "two", "three"});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (std::vector<std::vector<float>>{standinVector("one"), standinVector("two"), standinVector("three")}));
}

TEST(GatewayEmbed, Refusals) {
  const std::string big(300, 'b');
  struct refusalCase {
    std::string name;
    json script;
    std::string err;
    size_t requests;
  };
  // With two texts, indexes 0, 2 and -1 fill only the first slot, so the second stays empty and
  // Embed refuses. In the case without an index, [2] lands in slot 0 and the later null embedding
  // empties it again. A 503 scripted twice uses up both tries; a 400 stops after one.
  const std::vector<refusalCase> cases = {
      {"an index left out", {{"action", "drop"}}, "the embedding model left a text out", 1},
      {"a vector too few", {{"action", "short"}}, "the embedding model left a text out", 1},
      {"indexes outside the texts", {{"body", R"({"data":[{"index":0,"embedding":[1]},{"index":2,"embedding":[1]},)"
                                               R"({"index":-1,"embedding":[1]}]})"}},
       "the embedding model left a text out", 1},
      {"an empty vector", {{"body", R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[]}]})"}},
       "the embedding model left a text out", 1},
      {"an element without an index is the first text's", {{"body", R"({"data":[{"index":1,"embedding":[1]},{"embedding":[2]},)"
                                                                   R"({"index":0,"embedding":null}]})"}},
       "the embedding model left a text out", 1},
      {"not JSON", {{"body", "<html>"}}, "embedding reply: ", 1},
      {"a vector of words", {{"body", R"({"data":[{"index":0,"embedding":["x"]}]})"}}, "embedding reply: ", 1},
      {"unavailable, tried twice", {{"status", 503}, {"body", big}, {"count", 2}},
       "503 Service Unavailable: " + big.substr(0, 200) + "...", 2},
      {"refused at once", {{"status", 400}, {"body", "bad input"}}, "400 Bad Request: bad input", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    embedGateway g;
    json s = c.script;
    s["path"] = "/v1/embeddings";
    g.script(s);
    auto v = g.media.Embed(kCtx, {"x", "y"});
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message().starts_with(c.err)) << v.error().message();
    EXPECT_EQ(g.requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace agent
