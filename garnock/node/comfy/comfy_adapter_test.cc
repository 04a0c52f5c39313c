#include "garnock/node/comfy/comfy_adapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "garnock/node/comfy/comfy_start.h"
#include "testing/standin/child.h"
#include "testing/standin/free_port.h"

namespace garnock {
namespace {

using json = nlohmann::ordered_json;

// Only a string that is a placeholder as a whole, and only as a value, may be replaced: "x
// {{seed}}" and the member name "{{seed}}" must survive. "width" stands before "text" here, so
// sorting shows in the filled bytes.
const char* kWorkflow =
    R"({"3":{"inputs":{"seed":"{{seed}}","width":"{{width}}","text":"x {{seed}}","{{seed}}":1}},)"
    R"("6":{"inputs":{"text":"{{prompt}}"}}})";

// A ComfyUI stand-in and a front on it, served on a loopback port.
struct front {
  standin::Child comfy;
  // Members are destroyed in reverse order, so the server goes first, then the adapter, then the
  // clock it refers to. Keep the clock above the adapter.
  base::FakeClock clock;
  std::shared_ptr<comfyAdapter> adapter;
  std::unique_ptr<base::http::Server> srv;
  base::http::Client client;
  std::string url;

  explicit front(std::vector<std::string> args = {}, bool keep = false, std::string workflow = kWorkflow) {
    auto c = standin::Start(COMFY_STANDIN, std::move(args));
    EXPECT_TRUE(c) << c.error().message();
    comfy = std::move(*c);
    Assignment a{.Model = "flux", .Kind = "comfyui", .Workflow = *base::json::Raw::From(std::move(workflow))};
    adapter = std::make_shared<comfyAdapter>(comfy.url + "/", a, keep, clock);
    // run() waits on its context rather than on the fake clock, so this interval passes in real
    // time. It is set before the server starts, since requests read it without a lock.
    adapter->poll = base::Duration::Milliseconds(5);
    srv = std::make_unique<base::http::Server>(adapter->handler());
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    url = "http://127.0.0.1:" + std::to_string(srv->port());
  }

  // A transport failure, such as a cancelled context, comes back as status 0 with the error text
  // as body.
  std::pair<int, std::string> post(const std::string& path, const json& body, const base::Context& ctx = {}) {
    auto resp = client.Post(ctx, url + path, "application/json", body.dump());
    if (!resp) return {0, resp.error().message()};
    return {resp->status(), resp->ReadAll().value_or("")};
  }

  json received(const std::string& wait = "") {
    auto resp = client.Get({}, comfy.url + "/_standin/received" + wait);
    return json::parse(*resp->ReadAll());
  }
};

json picture(const std::string& prompt) { return {{"model", "flux"}, {"prompt", prompt}, {"size", "512x512"}, {"seed", 42}}; }

TEST(ComfyAdapter, PictureAnswersTheViewedFilesInNodeOrderWithSeedAndUsage) {
  front f;
  auto [status, body] = f.post("/v1/images/generations", picture("a red fox"));
  ASSERT_EQ(status, 200) << body;
  json got = json::parse(body);
  EXPECT_EQ(got["seed"], 42);
  EXPECT_EQ(got["usage"], json::parse(R"({"completion_tokens":4,"prompt_tokens":0,"total_tokens":4})"));
  std::vector<std::string> files;
  for (const auto& d : got["data"]) files.push_back(*base::Base64Decode(d["b64_json"].get<std::string>()));
  // As bytes "10" sorts before "9", so a higher node number can come first; within a node the
  // order is images, videos, gifs.
  EXPECT_EQ(files, (std::vector<std::string>{"ten.png bytes", "ten.mp4 bytes", "ten.gif bytes", "nine.png bytes"}));
  EXPECT_EQ(got["created"], f.clock.Now().UnixSeconds());

  // The workflow that reached ComfyUI, byte for byte.
  auto resp = f.client.Get({}, f.comfy.url + "/_standin/received");
  std::string rec = *resp->ReadAll();
  // The placeholders arrive as bare numbers, "{{seed}}" sorts last because "{" follows the
  // letters, and the literal 1 still prints as 1 after its turn into a double.
  EXPECT_NE(rec.find(R"({"3":{"inputs":{"seed":42,"text":"x {{seed}}","width":512,"{{seed}}":1}},)"
                     R"("6":{"inputs":{"text":"a red fox"}}})"),
            std::string::npos)
      << rec;
}

TEST(ComfyAdapter, RefusalsAndFailuresAnswerOpenAIErrors) {
  front f({"-big", std::to_string((1 << 20) + 1)});
  f.adapter->maxFile = 1 << 20;
  // The rows up to the size check are refused before anything is queued; 1000x1000 fails as 1000 %
  // 16 is 8. The bigfile text says 256 MiB though the limit is 1 MiB here, because the wording is
  // fixed.
  struct tc {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {json("not an object"), 400, "invalid JSON"},
      {{{"model", "flux"}, {"prompt", "p"}, {"n", "two"}}, 400, "invalid JSON"},
      {{{"model", "sdxl"}, {"prompt", "p"}}, 404, "model sdxl is not served here"},
      {{{"model", "flux"}, {"prompt", "p"}, {"n", 5}}, 400, "n must be 1 to 4"},
      {{{"model", "flux"}, {"prompt", "p"}, {"size", "1000x1000"}}, 400,
       "size must be WxH, 64 to 2048, multiples of 16"},
      {picture("refuse"), 502, "generation failed: comfyui refused the workflow: 400 Bad Request "
                               R"({"error": {"type": "prompt_outputs_failed_validation"}, "node_errors": {"3": "bad"}})"},
      {picture("fails"), 502, R"(generation failed: comfyui: error [["execution_error",{"node_id":"3"}]])"},
      {picture("nofiles"), 502, "generation failed: comfyui returned no images"},
      {picture("missing"), 502, "generation failed: image: 404 Not Found"},
      {picture("bigfile"), 502, "generation failed: image: larger than 256 MiB"},
  };
  for (const auto& c : cases) {
    auto [status, body] = f.post("/v1/images/generations", c.body);
    EXPECT_EQ(status, c.status) << c.message;
    json want = {{"error", {{"message", c.message}, {"type", "invalid_request_error"}}}};
    EXPECT_EQ(body, want.dump() + "\n");
  }
  // Now the file is exactly as large as the limit, which is still accepted.
  f.adapter->maxFile = (1 << 20) + 1;
  EXPECT_EQ(f.post("/v1/images/generations", picture("bigfile")).first, 200);

  auto models = f.client.Get({}, f.url + "/v1/models");
  EXPECT_EQ(*models->ReadAll(), R"({"data":[{"id":"flux","object":"model","owned_by":"comfyui"}],"object":"list"})" "\n");
  EXPECT_EQ(f.client.Get({}, f.url + "/v1/nothing")->status(), 404);
  EXPECT_EQ(f.client.Get({}, f.url + "/health")->status(), 200);
}

// The workflow is filled in level by level on the thread serving the picture: one that
// nests too deep is refused there, and the node goes on.
TEST(ComfyAdapter, AWorkflowNestedTooDeepIsRefused) {
  // With the three objects around them the arrays reach 9993 levels. The front can still be built
  // with this workflow; the refusal comes only when a picture is asked for.
  front f({}, false, R"({"6":{"inputs":{"text":"{{prompt}}","x":)" + std::string(9990, '[') + std::string(9990, ']') + "}}}");
  auto [status, body] = f.post("/v1/images/generations", picture("p"));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, json({{"error", {{"message", "workflow: json: nested deeper than 1000 levels"},
                                   {"type", "invalid_request_error"}}}}).dump() + "\n");
  EXPECT_EQ(f.client.Get({}, f.url + "/health")->status(), 200);
}

// 1.1 s at the default 16 fps gives 17.6, cut to 17 and then to 16, the multiple of 4 below; 16 /
// 16 is the 1 second that the tests expect in the answer.
json video(const std::string& prompt) { return {{"model", "flux"}, {"prompt", prompt}, {"seconds", 1.1}, {"size", "832x480"}}; }

TEST(ComfyAdapter, VideoStreamsSpacesThenOneAnswer) {
  front f;
  auto resp = f.client.Post({}, f.url + "/v1/videos/generations", "application/json", video("waves, held").dump());
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status(), 200);
  // ComfyUI holds the job, so the space that falls due on the adapter's clock is written
  // while it waits; the job ends only once the space has arrived.
  f.clock.AwaitSleepers(1);
  // Moved before the waiter sleeps, the clock would be ahead already and the space would fall due
  // only another interval later.
  f.clock.Advance(f.adapter->spaceEvery);
  char first = 0;
  ASSERT_EQ(resp->Read(&first, 1).value_or(0), 1u);
  EXPECT_EQ(first, ' ');
  f.received("?workflows=1");  // queued, so the release finds it
  ASSERT_EQ(f.client.Post({}, f.comfy.url + "/_standin/release", "application/json", "{}")->status(), 200);
  const std::string body = first + resp->ReadAll().value_or("");
  ASSERT_EQ(body.find_first_not_of(' '), 1u) << body;  // one interval, one space
  json got = json::parse(body);
  EXPECT_EQ(got["seconds"], 1);
  EXPECT_EQ(got["usage"]["total_tokens"], 1);
  EXPECT_EQ(got["data"].size(), 1u);
  EXPECT_EQ(got["data"][0]["mime_type"], "video/mp4");
  EXPECT_EQ(*base::Base64Decode(got["data"][0]["b64_json"].get<std::string>()), "ten.png bytes");
  EXPECT_EQ(json::parse(f.received()["workflows"][0].dump())["3"]["inputs"]["width"], 832);
}

TEST(ComfyAdapter, VideoDoneBeforeTheFirstSpaceAnswersOnce) {
  front f;  // its clock never moves, so no space falls due
  const json done = {{"created", f.clock.Now().UnixSeconds()},
                     {"data", json::array({json{{"b64_json", base::Base64Encode("ten.png bytes")}, {"mime_type", "video/mp4"}}})},
                     {"seconds", 1},
                     {"usage", {{"completion_tokens", 1}, {"prompt_tokens", 0}, {"total_tokens", 1}}}};
  const json failed = {{"error", {{"message", "generation failed: comfyui returned no images"}, {"type", "server_error"}}}};
  // A failed video keeps status 200, as its header has gone out already; only the body differs.
  for (const auto& [prompt, want] : {std::pair{"waves", done}, std::pair{"nofiles", failed}}) {
    auto [status, body] = f.post("/v1/videos/generations", video(prompt));
    EXPECT_EQ(status, 200) << prompt;
    ASSERT_TRUE(body.starts_with("{") && body.ends_with("}\n")) << body;
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1) << body;
    EXPECT_EQ(json::parse(body), want) << prompt;
  }
}

TEST(ComfyAdapter, CallerThatLeavesDeletesThePromptAndMetricsCountTheWork) {
  front f({"-pending", "2"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread caller([&] { (void)f.post("/v1/images/generations", picture("forever"), ctx); });
  // Waits for the prompt to reach ComfyUI: the running count is 1 by then, and there is work to
  // take off the queue.
  f.received("?workflows=1");
  auto metrics = f.client.Get({}, f.url + "/metrics");
  EXPECT_EQ(*metrics->ReadAll(), "llamacpp:requests_processing 1\nllamacpp:requests_deferred 2\n");
  cancel();
  caller.join();
  // The front notices the departure in its own time, so the check waits for the deletion instead
  // of reading the list at once.
  json rec = f.received("?deleted=1");
  EXPECT_EQ(rec["deleted"], json::array({"p-1"}));
}

TEST(ComfyAdapter, ModelsAreUnloadedAfterIdleMinutesUnlessKept) {
  const std::string freeBody = R"({"unload_models":true,"free_memory":true})";
  {
    front f;
    ASSERT_EQ(f.post("/v1/images/generations", picture("a")).first, 200);
    f.clock.AwaitSleepers(1);
    f.clock.Advance(base::Duration::Seconds(299));
    f.clock.AwaitSleepers(1);
    EXPECT_EQ(f.received()["frees"].size(), 0u);
    // Another request meanwhile moves the unload to 300 s after its own end.
    ASSERT_EQ(f.post("/v1/images/generations", picture("b")).first, 200);
    f.clock.AwaitSleepers(1);
    // The clock reaches 301 s, past the first due time, yet request b moved the unload to 299 +
    // 300 = 599 s. The next advance of 298 s lands exactly there, and it is the first timer run
    // that counts.
    f.clock.Advance(base::Duration::Seconds(2));
    f.clock.AwaitSleepers(1);
    EXPECT_EQ(f.received()["frees"].size(), 0u);
    f.clock.Advance(base::Duration::Seconds(298));
    f.adapter->awaitTimerRuns(1);
    EXPECT_EQ(f.received()["frees"], json::array({freeBody}));
  }
  {
    front busy({"-pending", "1"});  // other clients' work keeps the models
    ASSERT_EQ(busy.post("/v1/images/generations", picture("a")).first, 200);
    busy.clock.AwaitSleepers(1);
    busy.clock.Advance(base::Duration::Seconds(300));
    // The timer did fire, so the empty list below shows a decision not to unload rather than a
    // timer still pending.
    busy.adapter->awaitTimerRuns(1);
    EXPECT_EQ(busy.received()["frees"].size(), 0u);
  }
  {
    front kept({}, true);
    ASSERT_EQ(kept.post("/v1/images/generations", picture("a")).first, 200);
    kept.clock.Advance(base::Duration::Seconds(3600));
    EXPECT_EQ(kept.received()["frees"].size(), 0u);
  }
}

TEST(ComfyAdapter, StartServesOnTheEnginePortUntilKilled) {
  auto comfy = standin::Start(COMFY_STANDIN, {});
  ASSERT_TRUE(comfy);
  int port = standin::FreePort();
  // The URL gets two extra slashes, and no workflow is given: starting and "/health" do not need
  // one.
  auto proc = startComfy(comfy->url + "//", port, false, Assignment{.Model = "flux"});
  ASSERT_TRUE(proc) << proc.error().message();
  base::http::Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(client.Get({}, url + "/health")->status(), 200);
  EXPECT_FALSE(startComfy(comfy->url, port, false, Assignment{}));  // the port is taken
  EXPECT_FALSE((*proc)->Exited());
  (*proc)->Kill();
  EXPECT_TRUE((*proc)->Exited());
  EXPECT_FALSE(client.Get({}, url + "/health"));

  auto gone = startComfy("http://127.0.0.1:1", standin::FreePort(), false, Assignment{});
  ASSERT_TRUE(gone);  // ComfyUI is not contacted at start
}

}  // namespace
}  // namespace garnock
