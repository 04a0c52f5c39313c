// Stopping `garnock serve` while a streamed answer is under way: an interrupt lets the
// answer finish before the engine goes, a terminate signal cuts the wait short.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "testing/standin/free_port.h"

#include "garnock_program.h"

namespace {

using garnocktest::program;

TEST(GarnockServeStop, AnInterruptDrainsTheStreamAndATerminateCutsIt) {
  base::fs::TempDir dir;
  const std::string bin = dir.Path("llama");
  ASSERT_TRUE(base::fs::MkdirAll(bin));
  ASSERT_EQ(::symlink(LLAMA_SERVER_STANDIN, base::fs::Join(bin, "llama-server").c_str()), 0);
  ASSERT_EQ(::symlink(LLAMA_TOOLS_STANDIN, base::fs::Join(bin, "llama-cli").c_str()), 0);
  ASSERT_EQ(::symlink(LLAMA_TOOLS_STANDIN, base::fs::Join(bin, "llama-bench").c_str()), 0);
  const std::string model = dir.Path("slow.gguf");
  ASSERT_TRUE(base::fs::WriteAtomic(model, "GGUF", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(
      dir.Path("cat.json"), R"([{"name":"slow","file":")" + model + R"(","vram_gib":0,"cpu_ok":true,"replicas":1}])",
      0644));
  program ctl(dir.path(), {"controller", "-catalog", "cat.json", "-listen", "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();

  struct Case {
    int sig;
    bool finishes;  // the caller gets the stream's end
  };
  // The engine holds the stream's end until "release" exists: made after the interrupt,
  // whose drain then lets it finish; never made after a terminate signal, whose 2 s wait
  // must cut it.
  const std::string release = dir.Path("release");
  ASSERT_TRUE(base::fs::WriteAtomic(model + ".standin.json", R"({"chunks":3,"release_file":")" + release + R"("})", 0644));
  for (const Case& c : {Case{SIGINT, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(c.sig);
    (void)base::fs::Remove(release);
    const int port = standin::NodePortWithFreeEngine();
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    program node(dir.path(), {"serve", "-engine", "cpu=" + bin, "-ref-model", model, "-controller", "http://" + addr,
                              "-key", "node.key", "-port", std::to_string(port), "-model-bench=false"});
    ASSERT_TRUE(node.await("INFO assignment accepted model=slow")) << node.output();

    base::http::Client client({.timeout = base::kSecond * 120});
    auto started = std::chrono::steady_clock::now();
    std::optional<base::http::ClientResponse> stream;
    while (!stream && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
      auto resp = client.Post(base::Background(), api + "/v1/chat/completions", "application/json",
                              R"({"model":"slow","stream":true,"messages":[{"role":"user","content":"hi"}]})");
      if (resp && resp->status() == 200) {
        stream = std::move(*resp);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    ASSERT_TRUE(stream) << node.output();
    std::string got(4096, '\0');
    auto n = stream->Read(got.data(), got.size());
    ASSERT_TRUE(n);
    got.resize(*n);

    node.signal(c.sig);
    if (c.finishes) {
      // Released once the drain has begun: the node takes no new connection then.
      base::http::Client probe({.timeout = base::kSecond * 5});
      for (int i = 0; i < 3000 && probe.Get(base::Background(), api + "/health"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_FALSE(probe.Get(base::Background(), api + "/health")) << "the node still takes connections";
      ASSERT_TRUE(base::fs::WriteAtomic(release, "", 0644));
    }
    auto rest = stream->ReadAll();
    if (rest) got += *rest;
    EXPECT_EQ(got.find("data: [DONE]") != std::string::npos, c.finishes) << got;
    EXPECT_EQ(node.wait(), 0) << node.output();
    EXPECT_FALSE(client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port + 1000) + "/health"))
        << "the engine outlived the node";
  }
}

}  // namespace
