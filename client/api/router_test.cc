// The router's decisions and helpers: where a request runs, the engine wishes of an
// Ollama request, the error text of a gateway answer, and the model names of the Ollama
// listings.
#include "client/api/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/api/api_rig_test.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// Serves a fixed string as an answer body. at_ marks how far reading has come, so a body can be
// read through once, and a test needs a new one for every answer it builds.
class stringBody : public answerBody {
 public:
  explicit stringBody(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Cutting n to what is left keeps at_ at or below s_.size(), so this unsigned subtraction
    // cannot wrap. At the end n becomes 0, and Read returns 0 without copying.
    n = std::min(n, s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string s_;
  size_t at_ = 0;
};

LocalAnswer answerOf(int status, std::string body) {
  return LocalAnswer(status, {}, std::make_unique<stringBody>(std::move(body)));
}

TEST(LocalReqFrom, ReadsContextAndKeepAlive) {
  struct row {
    const char* request;
    int numCtx;
    std::optional<int64_t> keepNanos;
  };
  const int64_t s = 1000'000'000;
  // A bare number, or a string holding one, counts as seconds: "90" gives 90 s and 1.5 gives
  // 1500'000'000 ns. Negative values keep their sign. Text that is no duration, an empty string
  // and a boolean leave KeepAlive unset, which differs from the explicit zero of "0". A num_ctx of
  // 4096.7 is cut to 4096, while zero, a negative number, a string or options that are no object
  // give 0.
  const row rows[] = {
      {R"({"options":{"num_ctx":4096.7},"keep_alive":30})", 4096, 30 * s},
      {R"({"keep_alive":"5m"})", 0, 300 * s},
      {R"({"keep_alive":"1h30m"})", 0, 5400 * s},
      {R"({"keep_alive":"-1s"})", 0, -s},
      {R"({"keep_alive":"0"})", 0, 0},
      {R"({"keep_alive":"90"})", 0, 90 * s},
      {R"({"keep_alive":"-1"})", 0, -s},
      {R"({"keep_alive":-1})", 0, -s},
      {R"({"keep_alive":1.5})", 0, 1500'000'000},
      {R"({"keep_alive":"soon"})", 0, std::nullopt},
      {R"({"keep_alive":""})", 0, std::nullopt},
      {R"({"keep_alive":true})", 0, std::nullopt},
      {R"({"options":{"num_ctx":0}})", 0, std::nullopt},
      {R"({"options":{"num_ctx":-5}})", 0, std::nullopt},
      {R"({"options":{"num_ctx":"4096"}})", 0, std::nullopt},
      {R"({"options":[1]})", 0, std::nullopt},
  };
  for (const row& r : rows) {
    const localReq got = localReqFrom(json::parse(r.request));
    EXPECT_EQ(got.NumCtx, r.numCtx) << r.request;
    // This has to stop the test on a mismatch, because the comparison below dereferences
    // got.KeepAlive whenever the row expects a value.
    ASSERT_EQ(got.KeepAlive.has_value(), r.keepNanos.has_value()) << r.request;
    if (r.keepNanos) {
      EXPECT_EQ(got.KeepAlive->nanoseconds(), *r.keepNanos) << r.request;
    }
  }
}

TEST(PlatformError, TakesTheMessageOrTheTrimmedStart) {
  // The body is longer than the error text may be. The wanted 198 characters are the first 200
  // without the two leading spaces, which fits a cut made before the trimming. An error object
  // without a message falls back to the body itself, and a blank body gives an empty text.
  const std::string html = "  <html>" + std::string(300, 'x') + "</html>";
  struct row {
    std::string body, want;
  } rows[] = {
      {R"({"error":{"message":"quota used up","type":"x"}})", "quota used up"},
      {R"({"error":"no such model"})", "no such model"},
      {R"({"error":{"code":5}})", R"({"error":{"code":5}})"},
      {html, html.substr(2, 198)},
      {"  \n", ""},
  };
  for (const row& r : rows) {
    // The answer is built anew for every row, since its body can be read through once.
    LocalAnswer a = answerOf(500, r.body);
    EXPECT_EQ(platformError(a), r.want) << r.body;
  }
}

TEST(NowRFC, IsUTCWithTrimmedFraction) {
  const std::string t = nowRFC();
  ASSERT_TRUE(base::ParseRFC3339(t)) << t;
  EXPECT_TRUE(t.ends_with("Z")) << t;
  // The character before the final Z is the last digit of the fraction, if there is one. A time
  // without a dot may well end in 0, as 10:00:00Z does, so the dot is looked for first.
  EXPECT_FALSE(t.find(".") != std::string::npos && t[t.size() - 2] == '0') << t;
}

// Where a request runs, for a local model "tiny" with a digest, under the catalogs the
// gateway hands out.
TEST(LocalModel, LocalCopiesGiveWayToNetworkModelsWithAnotherFile) {
  const std::string mine(64, 'a');
  // With no catalog, or with equal digests in any letter case, "tiny" runs locally and keeps its
  // plain name. A digest missing on either side counts as a different file: the plain name then
  // goes to the network and the copy is listed as "local/tiny". The listed name does not depend on
  // the request, so the rows refused for their method, path or model still list "tiny".
  struct row {
    const char* what;
    bool signedIn;
    json catalog;  // the gateway's "data"; null: the gateway fails
    std::string modelSHA;
    std::string method, path, name;
    bool local;
    std::string listed;
  } rows[] = {
      {"signed out, other letter case", false, nullptr, mine, "POST", "/v1/chat/completions", "TINY", true, "tiny"},
      {"same digest", true, json::array({{{"id", "tiny"}, {"sha256", std::string(64, 'A')}}}), mine, "POST",
       "/v1/chat/completions", "tiny", true, "tiny"},
      {"other digest", true, json::array({{{"id", "tiny"}, {"sha256", std::string(64, 'b')}}}), mine, "POST",
       "/v1/chat/completions", "tiny", false, "local/tiny"},
      {"other digest, local/ name", true, json::array({{{"id", "tiny"}, {"sha256", std::string(64, 'b')}}}), mine,
       "POST", "/v1/completions", "local/tiny", true, "local/tiny"},
      {"no digest listed", true, json::array({{{"id", "tiny"}}}), mine, "POST", "/v1/embeddings", "tiny", false,
       "local/tiny"},
      {"not hashed yet", true, json::array({{{"id", "tiny"}, {"sha256", mine}}}), "", "POST", "/infill", "tiny",
       false, "local/tiny"},
      {"gateway down", true, nullptr, mine, "POST", "/v1/chat/completions", "tiny", true, "tiny"},
      {"a GET", false, nullptr, mine, "GET", "/v1/chat/completions", "tiny", false, "tiny"},
      {"another path", false, nullptr, mine, "POST", "/v1/responses", "tiny", false, "tiny"},
      {"unknown model", false, nullptr, mine, "POST", "/v1/chat/completions", "other", false, "tiny"},
  };
  apiRig rig(LLAMA_STANDIN);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(rig.store->SetKey(r.signedIn ? "sk-1" : ""));
    // The digest is captured by value, so the scan does not depend on the row. The rescan that
    // follows replaces the list left by the previous row before the router asks for it.
    rig.runner->Scan = [sha = r.modelSHA] { return std::vector<LocalModel>{{.Name = "tiny", .SHA256 = sha}}; };
    rig.runner->rescan();
    if (r.catalog.is_null()) {
      testing::Script(rig.gateway, {{"path", "/v1/models"}, {"status", 503}, {"body", "down"}});
    } else {
      testing::Script(rig.gateway, {{"path", "/v1/models"}, {"body", json{{"data", r.catalog}}.dump()}});
    }
    // A router keeps the catalog it fetched, even over a failed refresh. A new one per row keeps
    // the "gateway down" row from answering with the catalog of the row before it.
    Router router(*rig.store, rig.router->platform, rig.runner);
    const auto choice = router.localModel(r.method, r.path, json{{"model", r.name}}.dump());
    EXPECT_EQ(choice.local, r.local);
    EXPECT_EQ(router.localNames(router.catalog()), std::vector<std::string>{r.listed});
    (void)testing::Call(rig.gateway, "GET", "/v1/models");  // drops a script no one took
  }
}

TEST(Catalog, AFailedRefreshKeepsTheOldMapAndWaitsAMinute) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  base::FakeClock clock;
  // The fake clock is set before the first fetch, so that the age of the catalog is counted in the
  // same time that Advance moves.
  rig.router->Clock = &clock;
  // The entry with a numeric id and the bare string are passed over without spoiling the rest, and
  // the digest "AB" is stored as "ab".
  testing::Script(rig.gateway, {{"path", "/v1/models"}, {"body", R"({"data":[{"id":"a","sha256":"AB"},{"id":5},"x"]})"}});
  Catalog first = rig.router->catalog();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::map<std::string, std::string>{{"a", "ab"}}));
  testing::Script(rig.gateway, {{"path", "/v1/models"}, {"status", 500}, {"count", 5}});
  clock.Advance(base::kMinute * 2);
  // Two minutes on, a refresh is due and gets the 500. Catalogs compare as pointers here, so this
  // asks for the very same map and not merely an equal one.
  EXPECT_EQ(rig.router->catalog(), first) << "a failure keeps the map";
  const size_t asked = rig.seen("/v1/models").size();
  // Thirty seconds after the failed attempt is still inside the minute, so the request count must
  // stand still.
  clock.Advance(base::kSecond * 30);
  EXPECT_EQ(rig.router->catalog(), first);
  EXPECT_EQ(rig.seen("/v1/models").size(), asked) << "the failed attempt counts as a refresh";
  ASSERT_TRUE(rig.store->SetKey(""));
  EXPECT_FALSE(rig.router->catalog()) << "signed out, nothing conflicts";
}

TEST(PlatformModels, FallsBackToLocalNamesAndMergesTheCatalog) {
  apiRig rig(LLAMA_STANDIN);
  rig.runner->Scan = [] { return std::vector<LocalModel>{{.Name = "tiny", .SHA256 = std::string(64, 'a')}}; };
  rig.signIn();
  // The gateway's "tiny" has no digest, so the local copy moves to "local/tiny" and both stay
  // reachable. Local names come first, followed by the gateway's in sorted order although it sent
  // zeta, tiny, alpha.
  testing::Script(rig.gateway,
                  {{"path", "/v1/models"}, {"body", R"({"data":[{"id":"zeta"},{"id":"tiny"},{"id":"alpha"}]})"},
                   {"count", 1}});
  auto names = rig.router->platformModels(base::Background());
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.names, (std::vector<std::string>{"local/tiny", "alpha", "tiny", "zeta"}));

  testing::Script(rig.gateway, {{"path", "/v1/models"}, {"status", 401}, {"body", R"({"error":"bad key"})"}, {"count", 9}});
  names = rig.router->platformModels(base::Background());
  // Status 0 means success: one local name is enough to hide the gateway's 401.
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.names.size(), 1u);
  // Once no local model is left to list, the gateway's own status and message come through.
  rig.runner->Scan = [] { return std::vector<LocalModel>{}; };
  rig.runner->rescan();
  names = rig.router->platformModels(base::Background());
  EXPECT_EQ(names.status, 401);
  EXPECT_EQ(names.message, "bad key");

  // Nothing is expected to answer at this address, so there is no status to pass on and the result
  // is 502 with a message of its own.
  rig.router->platform->SetBase("https://127.0.0.1:1");
  names = rig.router->platformModels(base::Background());
  EXPECT_EQ(names.status, 502);
  EXPECT_FALSE(names.message.empty());
}

}  // namespace
}  // namespace client
