/*
 * Drives LocalRunner through whole chat requests while the engine is missing, against a loopback
 * file server and the real llama.cpp server program. One test lets a background install succeed:
 * requests are turned away until it ends, and the next one is answered. The other makes the
 * install impossible to verify, and follows the refusal through the answer, the log and the status
 * until a server program is put in place by hand. Both point the GPU detection at empty places, so
 * that the CPU engine is chosen on whatever computer runs them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log_capture.h"
#include "client/engines/local_runner.h"
#include "client/install/install.h"
#include "client/registry/registry.h"
#include "client/test_support/engine_test_rig.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_files.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

// The page server's runner on a computer without GPUs and without an engine: the real
// llama.cpp server, packed as the Linux release is, waits on a paced loopback HTTPS host
// that a signed registry names, behind a redirect as a release site hands its files to
// its storage host.
TEST(BackgroundInstall, FirstRequestStartsOneInstallAndTheEngineAnswersAfterIt) {
  base::fs::TempDir tmp;
  const std::string stage = tmp.Path("pack/llama-b11439/bin");
  ASSERT_TRUE(base::fs::MkdirAll(stage, 0755));
  // The archive has one top folder with bin/llama-server inside it.
  ASSERT_EQ(std::system(("cp " + std::string(LLAMA_BIN) + "/llama-server " + stage + "/ && tar -czf " +
                         tmp.Path("llama.tar.gz") + " -C " + tmp.Path("pack") + " llama-b11439")
                            .c_str()),
            0);
  const std::string archive = *base::fs::ReadFile(tmp.Path("llama.tar.gz"));
  standin::FileServer server({.tls = true});
  server.put("llama.tar.gz", archive);
  server.setRate("/file/llama.tar.gz", int64_t(archive.size()) / 2);  // about two seconds, so progress shows
  server.redirect("/releases/llama.tar.gz", server.url("/file/llama.tar.gz"));

  // The key is made for this run. The signature covers the exact bytes of body, so the same string
  // has to be signed and encoded; dumping the JSON a second time in another form would break it.
  const std::string key = base::crypto::Ed25519GenerateKey();
  const std::string body =
      nlohmann::ordered_json{{"serial", 1},
                             {"runtimes",
                              {{"llamacpp/linux/cpu",
                                {{"version", "b11439"},
                                 {"assets",
                                  {{{"url", server.url("/releases/llama.tar.gz")},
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
  // The server's certificate comes from its own authority, which this client has to trust. The
  // registry and the fetcher share the client, so both can reach the server.
  o.tls->rootsPEM = server.caPEM();
  auto http = std::make_shared<base::http::Client>(o);
  reg->Transport = [http](const base::Context& ctx, base::http::ClientRequest r) { return http->Do(ctx, std::move(r)); };
  // The registry has to be loaded before the first request, since the install looks up its build
  // there.
  ASSERT_TRUE(reg->Refresh(base::Background()));

  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("root"), 0755));
  // With no nvidia-smi and an empty root no GPU is found, so installableClass settles on "cpu".
  Tools none{.nvidiaSMI = tmp.Path("no-nvidia-smi"), .root = tmp.Path("root"), .proc = "/proc"};
  LocalRunner runner;
  runner.Dir = data;
  runner.Background = true;
  // Installable is left unset, so the first request goes straight to the background branch.
  runner.Install = localEngineInstaller(reg, data, none, [http] {
    Fetcher f = NewFetcher();
    f.Client = http;
    return f;
  });
  const LocalModel model{.Name = "tiny", .File = TEST_MODEL, .Size = 0};
  const std::string chat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":4})";

  // The first round starts the install and the second finds it running. Both get the retry text,
  // because the paced download outlasts them.
  for (int i = 0; i < 2; i++) {
    auto first = runner.Do(base::Background(), "/v1/chat/completions", chat, model);
    ASSERT_FALSE(first) << i;
    EXPECT_EQ(first.error().message(), std::string(kEngineRetryText)) << i;
  }
  // Progress shows while the paced download runs; the install is then done.
  std::string seen;
  // The last text with a percent sign is kept, because the status is emptied on success. A failed
  // install would leave its message there, and the check inside the loop would show it.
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
  // Only the address behind the redirect is counted, so one install adds one. A second install
  // would have fetched the archive again.
  for (const auto& r : server.requests()) archives += r.path == "/file/llama.tar.gz";
  EXPECT_EQ(archives, 1u) << "one install only";

  // The same request now finds the installed program, so a real answer comes back.
  auto answer = runner.Do(base::Background(), "/v1/chat/completions", chat, model);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status(), 200);
  runner.Stop();
}

// A build whose engine builds carry no digest, from a host that declares none, fetches none
// of them: the answer says so and
// where the server program goes, from the first request on, the refusal is logged once,
// and nothing is downloaded. A server program placed there then answers.
TEST(BackgroundInstall, ARefusedInstallSaysWhereTheServerGoesAndIsLoggedOnce) {
  standin::FileServer server;
  server.put("llama.tar.gz", "not fetched");
  auto& builds = builtinLlamaBuilds();
  // This is a copy, although builds is a reference: the list is shared by the whole process and
  // has to be put back for the other tests.
  const auto saved = builds;
  // Restoring in a destructor also covers a failed ASSERT, which leaves the test early. keep is
  // declared after saved, so it is destroyed first, while the copy still exists.
  struct restore {
    std::vector<std::pair<std::string, asset>>& to;
    const std::vector<std::pair<std::string, asset>>& from;
    ~restore() { to = from; }
  } keep{builds, saved};
  // The size, 11, is the length of "not fetched", so the missing digest is the only thing wrong
  // with the build.
  for (auto& [k, a] : builds) a = asset{.URL = server.url("/file/llama.tar.gz"), .SHA256 = "", .Size = 11};

  testing::engineRig rig("");
  ASSERT_TRUE(base::fs::MkdirAll(rig.tmp.Path("root"), 0755));
  const Tools none{.nvidiaSMI = rig.tmp.Path("no-nvidia-smi"), .root = rig.tmp.Path("root"), .proc = "/proc"};
  rig.runner.Background = true;
  rig.runner.Install = localEngineInstaller(nullptr, rig.tmp.path(), none);
  // The check and the installer get the same arguments, so both settle on the same build and
  // refusal.
  rig.runner.Installable = localEngineCheck(nullptr, rig.tmp.path(), none);
  const LocalModel model = rig.model("tiny", 2048);
  const std::string chat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":4})";

  // The capture has to begin before the first request, which is the one that logs.
  base::log::CapturedDefaultLog log;
  // This reason stands alone in the log line, while the answer wraps it in the advice on where to
  // put the program.
  const std::string why = "llama.tar.gz：这个版本没有记下它的 sha256，这台电脑上的程序（127.0.0.1:" +
                          std::to_string(server.port()) + "）也没有给出，没法校验，不下载";
  const std::string refusal =
      "这个版本不能自己安装本机引擎（" + why + "）。请把 llama-server 放到 " + rig.tmp.Path("llama/cpu/llama-server") + "，好了再试";
  // Even the first round gets the refusal and not the retry text, as Installable is asked before a
  // background install starts.
  for (int i = 0; i < 3; i++) {
    auto answer = rig.runner.Do(base::Background(), "/v1/chat/completions", chat, model);
    ASSERT_FALSE(answer) << i;
    EXPECT_EQ(answer.error().message(), refusal) << i;
    EXPECT_TRUE(answer.error().is(ErrEngineRefused));
  }
  EXPECT_EQ(log.count("local engine install"), 1);
  EXPECT_TRUE(log.has(" WARN local engine install err=\"" + why + "\"")) << "logged once";
  auto [status, running] = rig.runner.InstallStatus();
  EXPECT_EQ(status, refusal) << "the models page shows it too";
  EXPECT_FALSE(running);
  // Not one request reached the server, so the refusal was decided without trying the download.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(base::fs::Exists(rig.tmp.Path("downloads")));

  // The lookup comes before the install check, so a program found on disk ends the refusals
  // without a restart of the runner.
  rig.placeServer("cpu");
  auto answer = rig.runner.Do(base::Background(), "/v1/chat/completions", chat, model);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status(), 200);
  rig.runner.Stop();
}

}  // namespace
}  // namespace client
