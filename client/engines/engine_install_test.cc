#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/engines/local_runner.h"
#include "client/registry/registry.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_files.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

// The page server's runner on a computer without GPUs and without an engine: the real
// llama.cpp server, packed as the Linux release is, waits on a paced loopback HTTPS host
// that a signed registry names.
TEST(BackgroundInstall, FirstRequestStartsOneInstallAndTheEngineAnswersAfterIt) {
  base::fs::TempDir tmp;
  const std::string stage = tmp.Path("pack/llama-b11439/bin");
  ASSERT_TRUE(base::fs::MkdirAll(stage, 0755));
  ASSERT_EQ(std::system(("cp " + std::string(LLAMA_BIN) + "/llama-server " + stage + "/ && tar -czf " +
                         tmp.Path("llama.tar.gz") + " -C " + tmp.Path("pack") + " llama-b11439")
                            .c_str()),
            0);
  const std::string archive = *base::fs::ReadFile(tmp.Path("llama.tar.gz"));
  standin::FileServer server({.tls = true});
  server.put("llama.tar.gz", archive);
  server.setRate("/file/llama.tar.gz", int64_t(archive.size()) / 2);  // about two seconds, so progress shows

  const std::string key = base::crypto::Ed25519GenerateKey();
  const std::string body =
      nlohmann::ordered_json{{"serial", 1},
                             {"runtimes",
                              {{"llamacpp/linux/cpu",
                                {{"version", "b11439"},
                                 {"assets",
                                  {{{"url", server.url("/file/llama.tar.gz")},
                                    {"sha256", standin::digestOf(archive)},
                                    {"size", archive.size()}}}}}}}}}
          .dump();
  server.put("registry", nlohmann::ordered_json{{"registry", base::Base64Encode(body)},
                                                {"signature", base::Base64Encode(*base::crypto::Ed25519Sign(key, body))}}
                             .dump());
  const std::string data = tmp.Path("data");
  ASSERT_TRUE(base::fs::MkdirAll(data, 0755));
  auto reg = NewRegistryStore({server.url("/file/registry")}, base::Base64Encode(base::crypto::Ed25519PublicOf(key)), data);
  base::http::ClientOptions o;
  o.tls = base::http::TLSClientConfig{};
  o.tls->rootsPEM = server.caPEM();
  auto http = std::make_shared<base::http::Client>(o);
  reg->Transport = [http](const base::Context& ctx, base::http::ClientRequest r) { return http->Do(ctx, std::move(r)); };
  ASSERT_TRUE(reg->Refresh(base::Background()));

  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("root"), 0755));
  Tools none{.nvidiaSMI = tmp.Path("no-nvidia-smi"), .root = tmp.Path("root"), .proc = "/proc"};
  LocalRunner runner;
  runner.Dir = data;
  runner.Background = true;
  runner.Install = localEngineInstaller(reg, data, none, [http] {
    Fetcher f = NewFetcher();
    f.Client = http;
    return f;
  });
  const LocalModel model{.Name = "tiny", .File = TEST_MODEL, .Size = 0};
  const std::string chat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":4})";

  for (int i = 0; i < 2; i++) {
    auto first = runner.Do(base::Background(), "/v1/chat/completions", chat, model);
    ASSERT_FALSE(first) << i;
    EXPECT_EQ(first.error().message(), std::string(kEngineRetryText)) << i;
  }
  // Progress shows while the paced download runs; the install is then done.
  std::string seen;
  for (;;) {
    auto [status, running] = runner.InstallStatus();
    if (status.find('%') != std::string::npos) seen = status;
    if (!running) {
      EXPECT_EQ(status, "") << "an empty status after success";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen.starts_with("下载 GPU 引擎（1/1）")) << seen;
  size_t archives = 0;
  for (const auto& r : server.requests()) archives += r.path == "/file/llama.tar.gz";
  EXPECT_EQ(archives, 1u) << "one install only";

  auto answer = runner.Do(base::Background(), "/v1/chat/completions", chat, model);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status(), 200);
  runner.Stop();
}

}  // namespace
}  // namespace client
