#include "garnock/node/metering_proxy.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_capture.h"
#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "garnock/node/e2e_endpoint.h"
#include "pki/keyfile.h"
#include "receipt/receipt.h"
#include "receipt/attestation_codec.h"
#include "receipt/spool/spool.h"
#include "testing/engine/engine.h"
#include "testing/standin/child.h"

namespace garnock {
namespace {

using base::log::CapturedLog;

// Polls a readiness check that the test cannot be told of directly (a child's state, a
// receipt signed on a background task); gives up after ten seconds.
bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

struct Answer {
  int status = 0;
  base::http::Header header;
  std::string body;
};

Answer send(base::http::Client& c, const std::string& method, const std::string& url, const std::string& body,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.contentLength = static_cast<int64_t>(body.size());
  for (auto& [k, v] : headers) req.header.Set(k, v);
  auto resp = c.Do(base::Context(), std::move(req));
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return {};
  Answer a{resp->status(), resp->header(), ""};
  auto all = resp->ReadAll();
  EXPECT_TRUE(all) << all.error().message();
  if (all) a.body = *all;
  return a;
}

const std::vector<std::pair<std::string, std::string>> kGateway = {
    {"X-Request-ID", "req-1"},       {"X-Request-Time", "2026-12-15T05:00:00.25Z"},
    {"X-Data-Class", "internal"},    {"X-Gateway-ID", "gw-7"},
    {"X-Tenant", "acme"},            {"X-Attestation", "att-3"},
    {"Content-Type", "application/json"}};

std::vector<std::pair<std::string, std::string>> gatewayWith(std::string key, std::string value) {
  auto h = kGateway;
  for (auto& [k, v] : h) {
    if (k == key) {
      v = value;
      return h;
    }
  }
  h.emplace_back(key, value);
  return h;
}

class MeteringProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("metering-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    key_ = base::crypto::Ed25519GenerateKey();
    auto ledger = standin::Start(LEDGER_STANDIN, {});
    ASSERT_TRUE(ledger) << ledger.error().message();
    ledger_ = std::move(*ledger);
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(base::kSecond);
    std::filesystem::remove_all(dir_);
  }

  // Starts the engine with `engineArgs` and the proxy in front of it.
  void start(std::vector<std::string> engineArgs, std::string maxClass = "", std::string ledger = "<standin>") {
    auto engine = standin::Start(ENGINE_STANDIN, std::move(engineArgs));
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    auto p = MeteringProxy::New(engine_.url, key_, "llama-b1", ledger == "<standin>" ? ledger_.url + "/" : ledger,
                                &log_.logger);
    ASSERT_TRUE(p) << p.error().message();
    proxy_ = *p;
    proxy_->setSpoolPath((dir_ / "node.attestations.spool").string());
    proxy_->startSubmitter();
    proxy_->setMaxClass(maxClass);
    server_ = std::make_unique<base::http::Server>(proxy_->handler());
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    url_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  nlohmann::json ledgerState() {
    auto r = client_.Get(base::Context(), ledger_.url + "/standin/received");
    EXPECT_TRUE(r);
    return nlohmann::json::parse(*r->ReadAll());
  }
  // The receipts the ledger took of the requests answered so far, which should be `n`.
  // Waits on the work itself rather than for a while: building a receipt counts the tokens
  // of up to 64 MiB of answer, which takes seconds in a slow build.
  std::vector<receipt::Attestation> receipts(size_t n) {
    // Once the server is down every handler has returned, so each has handed its receipt
    // over; Settle waits until they are built and queued, and a pass delivers them.
    EXPECT_TRUE(server_->Shutdown(base::Duration::Minutes(5)));
    proxy_->submitter()->Settle();
    proxy_->submitter()->Flush();
    const nlohmann::json state = ledgerState();
    EXPECT_EQ(state["received"].size(), n) << "ledger got another number of receipts";
    std::vector<receipt::Attestation> out;
    for (const auto& j : state["received"]) {
      receipt::Attestation a;
      EXPECT_TRUE(base::json::Decode(j.dump(), a));
      out.push_back(a);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string key_;
  standin::Child ledger_, engine_;
  CapturedLog log_;
  std::shared_ptr<MeteringProxy> proxy_;
  std::unique_ptr<base::http::Server> server_;
  std::string url_;
  base::http::Client client_;
};

TEST_F(MeteringProxyTest, StreamedChatReachesTheCallerUnchangedAndIsReceipted) {
  const std::string release = (dir_ / "release").string();
  start({"-chunks", "40", "-release-file", release});
  const std::string body = R"({"model":"qwen-7b","stream":true,"messages":[{"role":"user","content":"hi"}]})";

  // The pieces arrive while the engine holds the stream's end: the proxy flushes every
  // piece as it comes.
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = url_ + "/v1/chat/completions";
  req.body = body;
  for (auto& [k, v] : kGateway) req.header.Set(k, v);
  auto resp = client_.Do(base::Context(), std::move(req));
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header().Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(resp->header().Has("Content-Length"));
  std::string got(64 * 1024, '\0');
  auto n = resp->Read(got.data(), got.size());
  ASSERT_TRUE(n);
  got.resize(*n);
  EXPECT_EQ(got.find("data: [DONE]"), std::string::npos) << "the stream arrived whole, not piece by piece";
  ASSERT_TRUE(base::fs::WriteAtomic(release, "", 0644));
  auto rest = resp->ReadAll();
  ASSERT_TRUE(rest);
  got += *rest;

  Answer direct = send(client_, "POST", engine_.url + "/v1/chat/completions", body);
  EXPECT_EQ(got, direct.body);

  auto rs = receipts(1);
  ASSERT_EQ(rs.size(), 1u);
  const auto& a = rs[0];
  EXPECT_TRUE(receipt::Verify(a));
  EXPECT_EQ(a.PublicKey, base::crypto::Ed25519PublicOf(key_));
  const auto& r = a.receipt;
  EXPECT_EQ(r.RequestID, "req-1");
  EXPECT_EQ(r.RequestHash, receipt::Hash(body));
  EXPECT_EQ(r.ResponseHash, receipt::Hash(got));
  EXPECT_EQ(r.Model, "qwen-7b");
  EXPECT_EQ(r.Engine, "llama-b1");
  EXPECT_EQ(r.DataClass, "internal");
  EXPECT_EQ(r.NodeID, pki::NodeID(base::crypto::Ed25519PublicOf(key_)));
  EXPECT_EQ(r.GatewayID, "gw-7");
  EXPECT_EQ(r.Tenant, "acme");
  EXPECT_EQ(r.Attestation, "att-3");
  EXPECT_EQ(r.InputTokens, standin::engine::PromptTokens(body));
  EXPECT_EQ(r.OutputTokens, 40);
  EXPECT_EQ(r.Time, *base::ParseRFC3339("2026-12-15T05:00:00.25Z"));
}

TEST_F(MeteringProxyTest, AnswerAboveTheCaptureIsHashedWhole) {
  // About 72 MiB of events, more than the 64 MiB kept for counting tokens.
  start({"-chunks", "1100", "-chunk-bytes", "65536"});
  const std::string body = R"({"model":"m","stream":true})";
  Answer a = send(client_, "POST", url_ + "/v1/completions", body, kGateway);
  ASSERT_EQ(a.status, 200);
  ASSERT_GT(a.body.size(), size_t(kMeteredBodyLimit));
  auto rs = receipts(1);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].receipt.ResponseHash, receipt::Hash(a.body));
  EXPECT_TRUE(receipt::Verify(rs[0]));
}

TEST_F(MeteringProxyTest, RefusalsAndRoadsWithoutReceipts) {
  start({"-chunks", "3"}, "confidential");
  const std::string big(size_t(kMeteredBodyLimit) + 1, 'x');
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;  // the whole answer when not empty
    bool plainProxy;   // answered by the reverse proxy, which keeps the length
  } cases[] = {
      {"class above clearance", "POST", "/v1/chat/completions", "{}", gatewayWith("X-Data-Class", "secret"), 403,
       "this node is not cleared for data class secret\n", false},
      {"unknown class", "POST", "/v1/chat/completions", "{}", gatewayWith("X-Data-Class", "top"), 403,
       "this node is not cleared for data class top\n", false},
      {"body too large", "POST", "/v1/chat/completions", big, kGateway, 413, "request body too large\n", false},
      {"no request id", "POST", "/v1/chat/completions", "{}", {}, 200, "", true},
      {"further segment", "POST", "/v1/completions/x", "{}", kGateway, 404, "", true},
      {"unmetered get", "GET", "/health", "", {}, 200, "", true},
  };
  for (const auto& k : cases) {
    Answer a = send(client_, k.method, url_ + k.path, k.body, k.headers);
    EXPECT_EQ(a.status, k.status) << k.name;
    if (!k.text.empty()) {
      EXPECT_EQ(a.body, k.text) << k.name;
    }
    if (k.plainProxy) {
      EXPECT_TRUE(a.header.Has("Content-Length")) << k.name;
    }
  }

  // A bad gateway time costs the receipt only.
  Answer a = send(client_, "POST", url_ + "/v1/embeddings", R"({"model":"e","input":"x"})",
                  gatewayWith("X-Request-Time", "yesterday"));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(receipt::Usage(a.body).found);
  // An answer that ends in its first piece is still sent without a declared length.
  EXPECT_FALSE(a.header.Has("Content-Length"));
  EXPECT_TRUE(eventually([&] { return log_.has("request without a valid gateway time; no receipt request=req-1"); }));

  // A class within the clearance, and none at all (public), are served and receipted.
  send(client_, "POST", url_ + "/v1/chat/completions", "{}", gatewayWith("X-Request-ID", "ok-1"));
  auto noClass = kGateway;
  std::erase_if(noClass, [](auto& kv) { return kv.first == "X-Data-Class"; });
  for (auto& kv : noClass) if (kv.first == "X-Request-ID") kv.second = "ok-2";
  send(client_, "POST", url_ + "/v1/chat/completions", "{}", noClass);
  auto rs = receipts(2);
  ASSERT_EQ(rs.size(), 2u);
  for (const auto& r : rs) EXPECT_TRUE(r.receipt.RequestID == "ok-1" || r.receipt.RequestID == "ok-2");
  EXPECT_EQ(ledgerState()["posts"], 2);
}

TEST_F(MeteringProxyTest, FailedEngineAnswerPassesThroughWithoutReceipt) {
  start({"-status", "500"});
  Answer a = send(client_, "POST", url_ + "/v1/chat/completions", "{}", kGateway);
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("stand-in told to fail"), std::string::npos);
  // No task was started for it: nothing is queued for the ledger.
  EXPECT_EQ(proxy_->submitter()->Len(), 0u);
  EXPECT_EQ(ledgerState()["posts"], 0);
}

TEST_F(MeteringProxyTest, BrokenEngineStreamIsCutShortForTheCallerWithoutReceipt) {
  start({"-chunks", "10", "-break-after", "4"});
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = url_ + "/v1/chat/completions";
  req.body = R"({"stream":true})";
  for (auto& [k, v] : kGateway) req.header.Set(k, v);
  auto metered = client_.Do(base::Context(), std::move(req));
  ASSERT_TRUE(metered);
  EXPECT_EQ(metered->status(), 200);
  EXPECT_FALSE(metered->ReadAll()) << "a cut engine stream must not reach the caller as complete";
  EXPECT_EQ(proxy_->submitter()->Len(), 0u);
  EXPECT_EQ(ledgerState()["posts"], 0);
}

TEST_F(MeteringProxyTest, EngineDownIsEngineUnavailableOnBothRoads) {
  start({});
  ASSERT_TRUE(engine_.process->Kill());
  engine_.process->Wait();
  for (auto& headers : {kGateway, std::vector<std::pair<std::string, std::string>>{}}) {
    Answer a = send(client_, "POST", url_ + "/v1/chat/completions", "{}", headers);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "engine unavailable\n");
  }
}

TEST_F(MeteringProxyTest, EndToEndHandOffAndItsClearance) {
  // The endpoint's own first refusal (no allowed path named) shows the request reached it.
  for (auto [maxClass, status] : {std::pair<std::string, int>{"", 400}, {"secret", 400}, {"confidential", 403}}) {
    start({}, maxClass);
    proxy_->setE2E(std::make_shared<E2EEndpoint>());
    Answer a = send(client_, "POST", url_ + "/v1/e2e", "sealed",
                    {{"X-Data-Class", maxClass.empty() ? "secret" : maxClass}});
    EXPECT_EQ(a.status, status) << maxClass;
    EXPECT_EQ(a.body, status == 403 ? "this node is not cleared for data class secret\n"
                                    : "path not allowed for encrypted requests\n");
    (void)server_->Shutdown(base::kSecond);
    server_.reset();
  }
}

TEST_F(MeteringProxyTest, BadLedgerAddressIsLoggedWhenBuilt) {
  auto p = MeteringProxy::New("http://127.0.0.1:9", key_, "e", "not a url", &log_.logger);
  ASSERT_TRUE(p);
  EXPECT_TRUE(log_.has("receipt ledger address does not parse"));
  EXPECT_FALSE(MeteringProxy::New("::", key_, "e", "", &log_.logger));
}

TEST_F(MeteringProxyTest, HopByHopFieldsAndTrailersStayOnTheEnginesSide) {
  // An engine in this process, so the test chooses every field it sends.
  base::http::Server engine([](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)r.ReadBody(1 << 20);
    w.header().Set("Connection", "X-Hop");
    w.header().Set("X-Hop", "secret");
    w.header().Set("x-kept", "yes");
    w.DeclareTrailer("X-Trail");
    w.WriteHeader(200);
    (void)w.Write("data: {}\n\n");
    w.SetTrailer("X-Trail", "t");
  });
  ASSERT_TRUE(engine.Listen("127.0.0.1:0"));
  {
    // What the engine sends when asked directly, so the filter below is really tested.
    auto direct = client_.Post(base::Context(), "http://127.0.0.1:" + std::to_string(engine.port()) + "/", "", "");
    ASSERT_TRUE(direct);
    ASSERT_TRUE(direct->ReadAll());
    ASSERT_EQ(direct->header().Get("X-Hop"), "secret");
    ASSERT_EQ(direct->trailer().Get("X-Trail"), "t");
  }
  auto p = MeteringProxy::New("http://127.0.0.1:" + std::to_string(engine.port()), key_, "e", ledger_.url,
                              &log_.logger);
  ASSERT_TRUE(p);
  base::http::Server srv((*p)->handler());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/v1/chat/completions";
  req.body = "{}";
  for (auto& [k, v] : kGateway) req.header.Set(k, v);
  auto resp = client_.Do(base::Context(), std::move(req));
  ASSERT_TRUE(resp);
  auto body = resp->ReadAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "data: {}\n\n");
  EXPECT_FALSE(resp->header().Has("X-Hop"));
  EXPECT_EQ(resp->header().Get("X-Kept"), "yes");
  EXPECT_FALSE(resp->trailer().Has("X-Trail"));
  (void)srv.Shutdown(base::kSecond);
  (void)engine.Shutdown(base::kSecond);
}

// The engine takes the key of its current start, on the metered road and the plain one;
// the caller's own credentials never reach it.
TEST_F(MeteringProxyTest, TheEngineSeesItsOwnKeyInPlaceOfTheCallers) {
  std::mutex mu;
  std::vector<std::string> seen;
  base::http::Server engine([&](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)r.ReadBody(1 << 20);
    {
      std::lock_guard lock(mu);
      seen.push_back(r.header().Get("Authorization") + "|" + r.header().Get("X-Api-Key"));
    }
    w.WriteHeader(200);
    (void)w.Write("{}");
  });
  ASSERT_TRUE(engine.Listen("127.0.0.1:0"));
  auto p = MeteringProxy::New("http://127.0.0.1:" + std::to_string(engine.port()), key_, "e", ledger_.url,
                              &log_.logger);
  ASSERT_TRUE(p);
  std::string current = "first";
  (*p)->setEngineKey([&] {
    std::lock_guard lock(mu);
    return current;
  });
  base::http::Server srv((*p)->handler());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  auto ask = [&](const std::string& path, bool metered) {
    base::http::ClientRequest req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(srv.port()) + path,
                                  .body = "{}"};
    if (metered) {
      for (auto& [k, v] : kGateway) req.header.Set(k, v);
    }
    req.header.Set("Authorization", "Bearer tenant-key");
    req.header.Set("X-Api-Key", "tenant-key");
    auto resp = client_.Do(base::Context(), std::move(req));
    ASSERT_TRUE(resp);
    ASSERT_TRUE(resp->ReadAll());
  };
  ask("/v1/chat/completions", true);
  ask("/tokenize", false);
  {
    std::lock_guard lock(mu);
    current = "second";  // the engine started again
  }
  ask("/v1/chat/completions", true);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer first|", "Bearer first|", "Bearer second|"}));
  (void)srv.Shutdown(base::kSecond);
  (void)engine.Shutdown(base::kSecond);
}

TEST_F(MeteringProxyTest, ProxiesOnOneSpoolShareOneSubmitter) {
  const std::string spool = (dir_ / "node.attestations.spool").string();
  std::shared_ptr<MeteringProxy> proxies[2];
  for (auto& p : proxies) {
    auto made = MeteringProxy::New("http://127.0.0.1:9", key_, "e", ledger_.url, &log_.logger);
    ASSERT_TRUE(made);
    p = *made;
    p->setSpoolPath(spool);
    p->startSubmitter();
  }
  EXPECT_EQ(proxies[0]->submitter(), proxies[1]->submitter());
  auto none = MeteringProxy::New("http://127.0.0.1:9", key_, "e", "", &log_.logger);
  ASSERT_TRUE(none);
  (*none)->startSubmitter();
  EXPECT_EQ((*none)->submitter(), nullptr) << "no ledger, no submitter";
}

// The receipt is built after the answer, on the submitter's task; a proxy dropped in
// between (an assignment that ends) still has its receipt built, signed and delivered.
TEST_F(MeteringProxyTest, ReceiptOfAnAnswerOutlivesItsProxy) {
  start({"-chunks", "3"});
  std::latch release(1);
  // Holds the submitter's task, so the answer's receipt waits to be built.
  proxy_->submitter()->SubmitLater([&]() -> std::optional<receipt::Attestation> {
    release.wait();
    return std::nullopt;
  });
  Answer a = send(client_, "POST", url_ + "/v1/chat/completions", R"({"model":"m","stream":true})", kGateway);
  EXPECT_EQ(a.status, 200);
  ASSERT_TRUE(server_->Shutdown(base::kSecond));
  server_.reset();
  // Dropping the proxy drops its submitter, which first builds what it was handed: the
  // task is let go once the proxy is gone (or, should a receipt still hold the proxy, after
  // a while, when the receipt's end would then end the submitter on its own task).
  std::weak_ptr<MeteringProxy> gone = proxy_;
  std::thread releaser([&] {
    eventually([&] { return gone.expired(); });
    release.count_down();
  });
  proxy_.reset();
  releaser.join();
  // The stopped submitter sent it, or, when the stop came first, left it in the spool for
  // the next start; its sends had ended when the proxy was gone.
  std::vector<receipt::Attestation> kept;
  const nlohmann::json state = ledgerState();
  for (const auto& j : state["received"]) {
    ASSERT_TRUE(base::json::Decode(j.dump(), kept.emplace_back()));
  }
  auto spooled = receipt::spool::Spool<receipt::Attestation>::Open((dir_ / "node.attestations.spool").string());
  ASSERT_TRUE(spooled);
  for (auto& a : spooled->values) kept.push_back(std::move(a));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].receipt.RequestID, "req-1");
}

}  // namespace
}  // namespace garnock
