/*
 * Runs Gateway against a local HTTP server that records what it receives, once in the role of a
 * node and once as the controller. The first test checks the path, body and header fields that
 * Send produces. The second feeds a three-row table through Clusters and hands the parsed rows to
 * Route, then checks that an unparsable table is an error.
 */
#include "testing/gateway_upstream/gateway.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/http/server.h"

namespace standin::gateway_upstream {
namespace {

// A node or controller that records the last request and answers a fixed body.
struct Recorder {
  std::mutex mu;
  std::string path, body;
  base::http::Header header;
  std::string answer = "[]";
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  // The handler holds mu while it records and answers, so a test must take mu to read the fields.
  base::http::Server srv{[this](base::http::ResponseWriter& w, base::http::Request& r) {
    auto b = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    path = r.path();
    body = b ? *b : "";
    header = r.header();
    (void)w.Write(answer);
  }};
  Recorder() {
    // Port 0 lets the system choose a free port, which url() then reads back.
    if (!srv.Listen("127.0.0.1:0")) abort();
  }
  std::string url() { return "http://127.0.0.1:" + std::to_string(srv.port()); }
};

TEST(Gateway, SendsTheRequestFieldsToTheNode) {
  Recorder node;
  auto plain = std::make_shared<base::http::Client>();
  // Send takes its address from the row alone, so this controller URL is never contacted.
  Gateway gw("http://unused", plain, plain, "gw-1");
  Row row{.url = node.url()};
  auto resp = gw.Send(base::Background(), row,
                      {.body = R"({"model":"m"})", .dataClass = "internal", .tenant = "acme", .requestID = "req-9",
                       .attestation = "att-1", .at = base::Time::Unix(1'781'000'000)});
  ASSERT_TRUE(resp) << resp.error().message();
  std::lock_guard lock(node.mu);
  EXPECT_EQ(node.path, "/v1/chat/completions");
  EXPECT_EQ(node.body, R"({"model":"m"})");
  EXPECT_EQ(node.header.Get("X-Request-ID"), "req-9");
  // 1,781,000,000 seconds are 20,613 whole days and 36,800 seconds, which is 10:13:20 on that day.
  EXPECT_EQ(node.header.Get("X-Request-Time"), "2026-06-09T10:13:20Z");
  EXPECT_EQ(node.header.Get("X-Data-Class"), "internal");
  EXPECT_EQ(node.header.Get("X-Gateway-ID"), "gw-1");
  EXPECT_EQ(node.header.Get("X-Tenant"), "acme");
  EXPECT_EQ(node.header.Get("X-Attestation"), "att-1");
}

TEST(Gateway, ReadsTheRoutingTableAndRoutes) {
  Recorder ctl;
  ctl.answer = R"([{"name":"a/cpu","url":"https://a","region":"","tier":1,"node_id":"a","engine":"cpu",)"
               R"("max_class":"secret","speed":90,"serves":{"m":"m"}},)"
               R"({"name":"b/cuda","url":"https://b","region":"","tier":0,"node_id":"b","engine":"cuda",)"
               R"("max_class":"public","speed":40,"serves":{"m":"m","m-alias":"m"}},)"
               R"({"name":"c/cuda","url":"https://c","region":"","tier":0,"node_id":"c","engine":"cuda",)"
               R"("max_class":"public","speed":50,"serves":{"m":"m"}}])";
  auto plain = std::make_shared<base::http::Client>();
  // The added slash exercises the constructor's trimming; the path check below expects a single
  // leading slash.
  Gateway gw(ctl.url() + "/", plain, plain, "gw-1");
  auto rows = gw.Clusters(base::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(ctl.path, "/v1/clusters");
  EXPECT_EQ((*rows)[1].serves.at("m-alias"), "m");

  // Row a is the fastest at 90 but has tier 1; b and c share tier 0, where 50 beats 40.
  EXPECT_EQ(Route(*rows, "m", "public")->nodeID, "c") << "GPU first, then the fastest";
  // Only b lists this alias, so the faster c is out; the empty class ranks as public.
  EXPECT_EQ(Route(*rows, "m-alias", "")->nodeID, "b");
  EXPECT_EQ(Route(*rows, "m", "internal")->nodeID, "a") << "only the CPU row is cleared";
  EXPECT_FALSE(Route(*rows, "other", "public"));
  EXPECT_FALSE(Route(*rows, "m", "top-secret")) << "a class without a rank goes nowhere";

  {
    std::lock_guard lock(ctl.mu);
    ctl.answer = "not implemented";
  }
  // The recorder answers with the same status as before, so it is the JSON parsing that fails
  // here.
  EXPECT_FALSE(gw.Clusters(base::Background()));
}

}  // namespace
}  // namespace standin::gateway_upstream
