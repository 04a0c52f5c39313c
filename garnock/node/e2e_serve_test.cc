#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "e2e/keys.h"
#include "e2e/test_sender.h"
#include "garnock/node/e2e_endpoint.h"
#include "garnock/node/metering_proxy.h"
#include "receipt/receipt.h"
#include "testing/engine/engine.h"
#include "testing/peers/e2e_peer.h"
#include "testing/standin/child.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kModel = "qwen3-8b";
constexpr std::string_view kChat = "/v1/chat/completions";
// These counts come back as the trailer "7,3".
const std::string kUsageAnswer = R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})";

// An engine in this process, so each case chooses its answer and sees what reached it.
struct FakeEngine {
  // The handler holds this while it answers, so a test must let go of it before posting: the proxy
  // waits for the engine, and the engine would wait for the test.
  std::mutex mu;
  std::string got;     // the last body it was sent
  std::string gotType; // and its Content-Type
  int status = 200;
  std::string answer = kUsageAnswer;
  bool breakOff = false;  // cut the answer off after its first piece
  base::http::Server srv{[this](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    got = body ? *body : "";
    gotType = r.header().Get("Content-Type");
    // Set so that the tests can see the proxy drop it.
    w.header().Set("X-Engine", "leaks");
    w.WriteHeader(status);
    (void)w.Write(answer);
    // The flush sends the first bytes on their way, so the proxy has already begun its own answer
    // when the connection breaks.
    if (breakOff) {
      (void)w.Flush();
      w.Abort();
    }
  }};
};

// What the sender sees. A broken answer still has status 200, since that was sent before the
// break; aborted tells the two apart.
struct Got {
  int status = 0;
  std::string body;
  base::http::Header header, trailer;
  bool aborted = false;
};

class E2EServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 takes a free port. This has to come before proxyFor, which builds the engine's URL
    // from the port.
    ASSERT_TRUE(engine_.srv.Listen("127.0.0.1:0"));
    key1_ = std::make_unique<e2e::GeneratedKey>(*e2e::GenerateKey(0x20));
    // The replay table test counts on these 2 hours.
    endpoint_->SetKey(key1_->priv, "att-1", clock_.Now() + base::kHour * 2);
    proxy_ = proxyFor(endpoint_);
  }
  void TearDown() override { (void)engine_.srv.Shutdown(base::kSecond); }

  // The empty ledger URL means that serveE2E submits no receipts here. The class given to
  // setMaxClass is the one that post puts on its requests.
  std::shared_ptr<MeteringProxy> proxyFor(std::shared_ptr<E2EEndpoint> e) {
    auto p = MeteringProxy::New(engineURL(), base::crypto::Ed25519GenerateKey(), "llama-b1", "", &log_.logger);
    EXPECT_TRUE(p);
    (*p)->setMaxClass("secret");
    (*p)->setE2E(std::move(e));
    return *p;
  }
  std::string engineURL() { return "http://127.0.0.1:" + std::to_string(engine_.srv.port()); }

  // An envelope of `body` sealed to `key` under `ref`, as posted.
  std::string envelope(const e2e::GeneratedKey& key, std::string_view ref, std::string_view body,
                       std::string_view path = kChat, e2e::ResponseKeys* keys = nullptr) {
    // Sealing the same body twice gives two different envelopes, so a test can post one after
    // another without the second counting as a replay. The model is fixed to kModel, which is why
    // a different model header makes the opening fail.
    auto s = e2e::SealForTest(key.pub, 2, ref, kModel, path, body);
    EXPECT_TRUE(s);
    if (keys) *keys = std::move(s->keys);
    return base::json::Canonical(s->envelope.ToJSON());
  }

  Got post(MeteringProxy& proxy, std::string body, const Headers& extra = {}, std::string method = "POST") {
    auto r = base::http::NewRequest(method, "/v1/e2e", std::move(body));
    r->header().Set("X-Data-Class", "secret");
    r->header().Set("X-Duvra-Model", std::string(kModel));
    r->header().Set("X-Duvra-Path", std::string(kChat));
    // Set after the defaults, so a case can replace the model, the path or the class.
    for (const auto& [k, v] : extra) r->header().Set(k, v);
    base::http::ResponseRecorder w(r.get());
    // Calls the proxy on the test's own thread, with no server in between; only the call to the
    // engine goes over a socket.
    proxy.ServeHTTP(w, *r);
    return {w.status(), w.body(), w.sentHeader(), w.trailer(), w.aborted()};
  }
  Got post(std::string body, const Headers& extra = {}, std::string method = "POST") {
    return post(*proxy_, std::move(body), extra, std::move(method));
  }

  // The endpoint keeps a reference to this clock and is built from it, so the clock must be
  // declared first.
  base::FakeClock clock_;
  std::shared_ptr<E2EEndpoint> endpoint_ = std::make_shared<E2EEndpoint>(clock_);
  std::unique_ptr<e2e::GeneratedKey> key1_;
  FakeEngine engine_;
  // The proxy logs through a pointer to this logger, so it is declared before proxy_ and destroyed
  // after it.
  base::log::CapturedLog log_;
  std::shared_ptr<MeteringProxy> proxy_;
};

// With a cap of 512, a max_tokens of 4096 becomes 512, 256 stays, a missing one is added, and a
// max_completion_tokens of 0 becomes 512. A capped body is written anew with sorted keys, while a
// cap of "0" or "0x10" counts as none and leaves the bytes alone, down to the space after a comma.
// 1001 nested arrays are refused only when there is a cap to apply.
TEST_F(E2EServeTest, RefusalsAndTheAnswerCap) {
  const std::string other = envelope(*key1_, "att-1", "{}");
  // A case gives either a body to post as it stands or a plain text to seal first. The oversized
  // body is 16781313 bytes, one more than serveE2E reads.
  struct Case {
    const char* name;
    std::string body;  // posted as is; empty: an envelope of `plain`
    std::string plain;
    Headers headers;
    std::string method = "POST";
    int engineStatus = 200;
    int status = 200;
    std::string text;    // the refusal's whole answer
    std::string toEngine; // what the engine must get, when a case reaches it
  } cases[] = {
      {"not a post", other, "", {}, "GET", 200, 405, "POST only\n", ""},
      {"path not allowed", "", "{}", {{"X-Duvra-Path", "/v1/images/generations"}}, "POST", 200, 400,
       "path not allowed for encrypted requests\n", ""},
      {"body too large", std::string(16781313, 'x'), "", {}, "POST", 200, 413, "request too large\n", ""},
      {"not an envelope", "{\"v\":", "", {}, "POST", 200, 400, "bad envelope\n", ""},
      {"unknown reference", "", "{}", {}, "POST", 200, 409, "unknown or expired attestation reference\n", ""},
      {"other model", "", "{}", {{"X-Duvra-Model", "llama"}}, "POST", 200, 400, "cannot decrypt\n", ""},
      {"engine refuses", "", "{}", {}, "POST", 400, 502, "engine returned 400\n", ""},
      {"embeddings", "", R"({"input":"x"})", {{"X-Duvra-Path", "/v1/embeddings"}}, "POST", 200, 200, "",
       R"({"input":"x"})"},
      {"cap lowers max_tokens", "", R"({"max_tokens":4096,"messages":[]})", {{"X-Duvra-Max-Tokens", "512"}}, "POST",
       200, 200, "", R"({"max_tokens":512,"messages":[]})"},
      {"cap keeps a lower one", "", R"({"max_tokens":256})", {{"X-Duvra-Max-Tokens", "512"}}, "POST", 200, 200, "",
       R"({"max_tokens":256})"},
      {"cap adds a missing one, not max_completion_tokens", "", R"({"stream":true})",
       {{"X-Duvra-Max-Tokens", "512"}}, "POST", 200, 200, "", R"({"max_tokens":512,"stream":true})"},
      {"cap raises zero max_completion_tokens", "", R"({"max_completion_tokens":0,"max_tokens":100.7})",
       {{"X-Duvra-Max-Tokens", "512"}}, "POST", 200, 200, "", R"({"max_completion_tokens":512,"max_tokens":100.7})"},
      {"capped body is a generic map", "", R"({"z":{"b":1,"a":2.50},"a":"<&>","max_tokens":1e9})",
       {{"X-Duvra-Max-Tokens", "7"}}, "POST", 200, 200, "",
       R"({"a":"\u003c\u0026\u003e","max_tokens":7,"z":{"a":2.5,"b":1}})"},
      {"no cap header", "", R"({"z":1, "max_tokens":99999})", {}, "POST", 200, 200, "", R"({"z":1, "max_tokens":99999})"},
      {"cap zero", "", R"({"z":1, "max_tokens":99999})", {{"X-Duvra-Max-Tokens", "0"}}, "POST", 200, 200, "",
       R"({"z":1, "max_tokens":99999})"},
      {"cap not a number", "", R"({"z":1, "max_tokens":99999})", {{"X-Duvra-Max-Tokens", "0x10"}}, "POST", 200, 200,
       "", R"({"z":1, "max_tokens":99999})"},
      {"body not an object", "", R"([1, 2])", {{"X-Duvra-Max-Tokens", "5"}}, "POST", 200, 200, "", R"([1, 2])"},
      {"too deep to cap", "", R"({"max_tokens":99999,"x":)" + std::string(1001, '[') + std::string(1001, ']') + "}",
       {{"X-Duvra-Max-Tokens", "5"}}, "POST", 200, 400, "request cannot be held to the answer cap\n", ""},
      {"deep without a cap", "", R"({"x":)" + std::string(1001, '[') + std::string(1001, ']') + "}", {}, "POST", 200,
       200, "", R"({"x":)" + std::string(1001, '[') + std::string(1001, ']') + "}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path(kChat);
    for (auto& [k, v] : c.headers) {
      // The path is sealed into the envelope as well as sent in the header, and the two must agree
      // for the envelope to open.
      if (k == "X-Duvra-Path") path = v;
    }
    // A filler value that envelope replaces for the cases that seal; the cases that reach the
    // reader below are all of that kind.
    e2e::ResponseKeys keys{*base::crypto::AESGCM::New(std::string(32, 'k')), ""};
    std::string body = c.body;
    if (body.empty()) {
      // "att-0" was not installed, so the lookup fails although the envelope itself is sealed to a
      // good key.
      body = envelope(*key1_, std::string(c.name) == "unknown reference" ? "att-0" : "att-1", c.plain, path, &keys);
    }
    {
      std::lock_guard lock(engine_.mu);
      engine_.status = c.engineStatus;
      // A marker that no case sends, so that an engine left uncalled can be told from one that got
      // an empty body.
      engine_.got = "<nothing>";
    }
    Got g = post(body, c.headers, c.method);
    EXPECT_EQ(g.status, c.status);
    std::lock_guard lock(engine_.mu);
    if (c.status != 200) {
      EXPECT_EQ(g.body, c.text);
      EXPECT_EQ(g.header.Get("Content-Type"), "text/plain; charset=utf-8");
      // When the engine is the one refusing, it has been called and the marker is gone.
      if (c.engineStatus == 200) {
        EXPECT_EQ(engine_.got, "<nothing>") << "refused before the engine";
      }
      continue;
    }
    EXPECT_EQ(engine_.got, c.toEngine);
    EXPECT_EQ(engine_.gotType, "application/json");
    EXPECT_EQ(g.header.Get("Content-Type"), "application/duvra-e2e");
    EXPECT_FALSE(g.header.Has("X-Engine")) << "no engine header is passed on";
    EXPECT_EQ(g.trailer.Get("X-Duvra-Usage"), "7,3");
    // The keys come from sealing this very envelope, so reading the frames with them shows that
    // the answer was sealed to its sender, which a status of 200 would not.
    e2e::ResponseReader reader(std::move(keys));
    auto text = reader.Feed(g.body);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, kUsageAnswer);
    EXPECT_TRUE(reader.Finish());
  }
}

// A body nested far too deep to be looked into, on the node's own threads: walking it there,
// level by level, ended the node; passing it on let the engine read an uncapped max_tokens.
TEST_F(E2EServeTest, ABodyNestedTooDeepToCapIsRefused) {
  // Unlike the fixture's post, this goes through a server, so the body is handled on a server
  // thread and the stack that such a thread has.
  base::http::Server node(proxy_->handler());
  ASSERT_TRUE(node.Listen("127.0.0.1:0"));
  const std::string plain = R"({"max_tokens":99999,"x":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  base::http::ClientRequest req{.method = "POST",
                                .url = "http://127.0.0.1:" + std::to_string(node.port()) + "/v1/e2e",
                                .body = envelope(*key1_, "att-1", plain)};
  for (auto [k, v] : Headers{{"X-Data-Class", "secret"}, {"X-Duvra-Model", std::string(kModel)},
                             {"X-Duvra-Path", std::string(kChat)}, {"X-Duvra-Max-Tokens", "512"}}) {
    req.header.Set(k, v);
  }
  base::http::Client client;
  auto resp = client.Do(base::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 400);
  (void)resp->ReadAll();
  {
    std::lock_guard lock(engine_.mu);
    // No request came before this one, so got still has its starting value.
    EXPECT_EQ(engine_.got, "") << "nothing reached the engine";
  }
  // Comes after the check of got, because this request fills it with "{}".
  EXPECT_EQ(post(envelope(*key1_, "att-1", "{}")).status, 200) << "the node still serves";
  EXPECT_TRUE(node.Shutdown(base::kSecond));
}

TEST_F(E2EServeTest, ReplaysAreRefusedEvenAfterAFailedOpening) {
  const std::string env = envelope(*key1_, "att-1", "{}");
  // The key is found by the reference, so the ID is recorded before the wrong model makes the
  // opening fail. The right headers cannot save the same envelope afterwards.
  EXPECT_EQ(post(env, {{"X-Duvra-Model", "other"}}).body, "cannot decrypt\n");
  Got again = post(env);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "replayed request\n");
}

TEST_F(E2EServeTest, EmptyEngineAnswerIsOneFinalFrameAndABrokenOneIsCutShort) {
  engine_.answer = "";
  Got empty = post(envelope(*key1_, "att-1", "{}"));
  EXPECT_EQ(empty.status, 200);
  // An empty piece leaves only the frame's own overhead of 21 bytes, whose first byte marks it as
  // final.
  EXPECT_EQ(empty.body.size(), 21u);
  EXPECT_EQ(empty.body[0], 1) << "the one frame is final";
  EXPECT_EQ(empty.trailer.Get("X-Duvra-Usage"), "0,0");

  // More than two pieces of 16384 bytes: 40000 - 32768 leaves 7232 for a third.
  engine_.answer = std::string(40000, 'a');
  engine_.breakOff = true;
  Got broken = post(envelope(*key1_, "att-1", "{}"));
  EXPECT_EQ(broken.status, 200);
  EXPECT_TRUE(broken.aborted);
  // With the status already sent, the missing trailer and the abort are the only signs of the
  // failure.
  EXPECT_FALSE(broken.trailer.Has("X-Duvra-Usage"));
}

TEST_F(E2EServeTest, PreviousKeyServesFor120SecondsAndNoKeyPastItsValidity) {
  auto key2 = *e2e::GenerateKey(0x20);
  // From here the first key is the previous one. It stays valid for 2 hours, so what ends it below
  // is the grace alone: 119 seconds later it serves, at 121 it does not.
  endpoint_->SetKey(key2.priv, "att-2", clock_.Now() + base::kHour);
  clock_.Advance(base::kSecond * 119);
  EXPECT_EQ(post(envelope(*key1_, "att-1", "{}")).status, 200);
  clock_.Advance(base::kSecond * 2);
  Got late = post(envelope(*key1_, "att-1", "{}"));
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "unknown or expired attestation reference\n");
  EXPECT_EQ(post(envelope(key2, "att-2", "{}")).status, 200);

  // Now 1 hour and 121 seconds after its install, the second key is past its 1 hour although
  // nothing has replaced it.
  clock_.Advance(base::kHour);
  EXPECT_EQ(post(envelope(key2, "att-2", "{}")).body, "unknown or expired attestation reference\n");

  // A third key ends the first at once, grace or not.
  auto e = std::make_shared<E2EEndpoint>(clock_);
  e->SetKey(key1_->priv, "a", clock_.Now() + base::kHour);
  e->SetKey(key2.priv, "b", clock_.Now() + base::kHour);
  EXPECT_TRUE(e->keyFor("a"));
  // Moves "b" to the previous place and pushes "a" out. "b" and "c" hold the same private key,
  // which does not matter, as the lookup goes by reference.
  e->SetKey(key2.priv, "c", clock_.Now() + base::kHour);
  EXPECT_FALSE(e->keyFor("a"));
  EXPECT_TRUE(e->keyFor("b"));
  EXPECT_FALSE(std::make_shared<E2EEndpoint>(clock_)->keyFor("")) << "no key before the first SetKey";
}

TEST_F(E2EServeTest, ReplayTableKeepsIDsForTheirKeysLifeAndRefusesBeyondItsCap) {
  // The key is valid for 2 hours; with more than 100000 IDs held, an envelope offered
  // again 63 minutes later is still known.
  const std::string env = envelope(*key1_, "att-1", "{}");
  ASSERT_EQ(post(env).status, 200);
  // Held on to because keyFor gives null once the validity ends, and the key is needed after that.
  auto key = endpoint_->keyFor("att-1");
  for (uint64_t i = 0; i < 100001; ++i) {
    // 32 hex digits are 16 bytes, so these IDs go into the table as they are, without hashing.
    ASSERT_EQ(endpoint_->firstUse(fmt::format("{:032x}", i), *key), FirstUse::kFirst);
  }
  EXPECT_GT(endpoint_->seenCount(), 100000u);
  clock_.Advance(base::kMinute * 63);
  Got replay = post(env);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(replay.body, "replayed request\n");
  EXPECT_EQ(post(envelope(*key1_, "att-1", "{}")).status, 200) << "new envelopes are still taken";
  // Once no key can open them any more, the IDs are let go.
  clock_.Advance(base::kHour + base::kSecond * 121);
  // The clock stands at 63 + 60 minutes and 121 seconds, or 2:05:01, past the 2:02:00 at which
  // this key's IDs may go. They are dropped before the new one is added, which leaves one.
  EXPECT_EQ(endpoint_->firstUse("some-id", *key), FirstUse::kFirst);
  EXPECT_EQ(endpoint_->seenCount(), 1u);

  // With room for a single ID, the first envelope fills the table.
  auto small = std::make_shared<E2EEndpoint>(clock_, 1);
  small->SetKey(key1_->priv, "att-1", clock_.Now() + base::kHour);
  auto proxy = proxyFor(small);
  const std::string first = envelope(*key1_, "att-1", "{}");
  EXPECT_EQ(post(*proxy, first).status, 200);
  Got full = post(*proxy, envelope(*key1_, "att-1", "{}"));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "too many encrypted requests; try again\n");
  EXPECT_EQ(post(*proxy, first).body, "replayed request\n") << "a full table still knows its IDs";
}

// The independent sender's envelope through a node server to the engine stand-in, and the
// receipt the ledger stand-in gets for it.
TEST(E2EServe, PeerEnvelopeIsServedSealedAndReceipted) {
  // 30 chunks give the 30 output tokens expected in the trailer and the receipt.
  auto engine = standin::Start(ENGINE_STANDIN, {"-chunks", "30"});
  ASSERT_TRUE(engine) << engine.error().message();
  auto ledger = standin::Start(LEDGER_STANDIN, {});
  ASSERT_TRUE(ledger) << ledger.error().message();
  base::log::CapturedLog log;
  const std::string nodeKey = base::crypto::Ed25519GenerateKey();
  auto proxy = MeteringProxy::New(engine->url, nodeKey, "llama-b1", ledger->url, &log.logger);
  ASSERT_TRUE(proxy);
  (*proxy)->setMaxClass("secret");
  auto endpoint = std::make_shared<E2EEndpoint>();
  (*proxy)->setE2E(endpoint);
  base::http::Server node((*proxy)->handler());
  ASSERT_TRUE(node.Listen("127.0.0.1:0"));
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/v1/e2e";
  base::http::Client client;

  const std::string plain = R"({"model":"qwen3-8b","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  struct Variant {
    uint16_t kem;
    int v;
  };
  // X25519 and X-Wing, so both kinds of key go the whole way.
  const Variant variants[] = {{0x20, 2}, {0x647a, 1}};
  ordered_json steps = ordered_json::array();
  std::vector<e2e::GeneratedKey> keys;
  for (const auto& x : variants) {
    keys.push_back(*e2e::GenerateKey(x.kem));
    // The reference carries the number in decimal: 0x647a gives "att-25722". The steps go to the
    // peer in one call, and its results are matched to the keys by position.
    steps.push_back({{"op", "seal"}, {"pub", ordered_json::parse(base::json::Canonical(keys.back().pub.ToJSON()))},
                     {"v", x.v}, {"ref", "att-" + std::to_string(x.kem)}, {"model", kModel}, {"path", kChat},
                     {"body", plain}});
  }
  auto sealed = standin::peers::E2E(steps);
  ASSERT_TRUE(sealed) << sealed.error().message();
  ASSERT_EQ(sealed->size(), steps.size());

  std::vector<std::string> frames, envelopes;
  ordered_json reads = ordered_json::array();
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = (*sealed)[i];
    ASSERT_FALSE(s.contains("error")) << s.dump();
    // Each key is the current one when its own envelope is posted; the first has become the
    // previous by the second round.
    endpoint->SetKey(keys[i].priv, steps[i]["ref"], base::SystemClock().Now() + base::kHour);
    const std::string env = s["envelope"];
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = env;
    req.contentLength = int64_t(env.size());
    // Without X-Request-ID the proxy would submit no receipt, and attestSealed gives none without
    // a usable time.
    for (auto [k, v] : {std::pair<std::string, std::string>{"X-Request-ID", "e2e-" + std::to_string(i)},
                        {"X-Request-Time", "2026-12-15T05:00:00Z"}, {"X-Data-Class", "secret"},
                        {"X-Gateway-ID", "gw-1"}, {"X-Tenant", "acme"}, {"X-Attestation", steps[i]["ref"]},
                        {"X-Duvra-Model", std::string(kModel)}, {"X-Duvra-Path", std::string(kChat)}}) {
      req.header.Set(k, v);
    }
    // Passed as a copy, since the same request is sent again below to be refused as a replay.
    auto resp = client.Do(base::Context(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->header().Get("Content-Type"), "application/duvra-e2e");
    auto body = resp->ReadAll();
    ASSERT_TRUE(body) << body.error().message();
    // Trailers follow the body in HTTP, so this is read only after ReadAll.
    EXPECT_EQ(resp->trailer().Get("X-Duvra-Usage"),
              fmt::format("{},{}", standin::engine::PromptTokens(plain), 30));
    // The frames are binary and would not fit a JSON string, hence the hex.
    reads.push_back({{"op", "frames"}, {"key", s["key"]}, {"nonce", s["nonce"]}, {"stream", base::HexEncode(*body)}});
    frames.push_back(*body);
    envelopes.push_back(env);

    auto again = client.Do(base::Context(), req);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status(), 409);
    EXPECT_EQ(*again->ReadAll(), "replayed request\n");
  }

  // The same request without any sealing gives the text that the opened frames must match.
  auto direct = client.Post(base::Context(), engine->url + std::string(kChat), "application/json", plain);
  ASSERT_TRUE(direct);
  const std::string want = *direct->ReadAll();
  auto read = standin::peers::E2E(reads);
  ASSERT_TRUE(read) << read.error().message();
  // If a result has no text, the whole of it is compared instead, so the failure message shows
  // what the peer said.
  for (const auto& r : *read) EXPECT_EQ(r.value("text", r.dump()), want);

  // The receipts hash the envelope as received and the frames as sent, never the plaintext.
  std::vector<receipt::Attestation> got;
  // The proxy submits receipts in the background, so they may arrive after the answers. 2000 tries
  // with 5 ms between them wait at least 10 seconds before giving up.
  for (int i = 0; i < 2000 && got.size() < keys.size(); ++i) {
    auto st = client.Get(base::Context(), ledger->url + "/standin/received");
    ASSERT_TRUE(st);
    auto j = nlohmann::json::parse(*st->ReadAll());
    // The ledger lists what it has received so far on each call, so keeping the earlier results
    // would count them twice.
    got.clear();
    for (const auto& a : j["received"]) {
      got.emplace_back();
      ASSERT_TRUE(base::json::Decode(a.dump(), got.back()));
    }
    if (got.size() < keys.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got.size(), keys.size());
  // Receipts can arrive in either order; sorted by request ID, "e2e-0" and "e2e-1" line up with
  // envelopes and frames.
  std::sort(got.begin(), got.end(),
            [](const auto& a, const auto& b) { return a.receipt.RequestID < b.receipt.RequestID; });
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = got[i].receipt;
    EXPECT_TRUE(receipt::Verify(got[i]));
    // A valid signature alone could be made with another key, so the signer must also be this
    // node.
    EXPECT_EQ(got[i].PublicKey, base::crypto::Ed25519PublicOf(nodeKey));
    EXPECT_EQ(r.RequestID, "e2e-" + std::to_string(i));
    EXPECT_EQ(r.RequestHash, receipt::Hash(envelopes[i]));
    EXPECT_EQ(r.ResponseHash, receipt::Hash(frames[i]));
    EXPECT_EQ(r.Model, kModel);
    EXPECT_EQ(r.Engine, "llama-b1");
    EXPECT_EQ(r.DataClass, "secret");
    EXPECT_EQ(r.InputTokens, standin::engine::PromptTokens(plain));
    EXPECT_EQ(r.OutputTokens, 30);
    EXPECT_EQ(r.Attestation, steps[i]["ref"].get<std::string>());
  }
  (void)node.Shutdown(base::kSecond);
}

}  // namespace
}  // namespace garnock
