#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/speech/speech_kit.h"
#include "client/test_support/page_server_rig.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_archives.h"
#include "testing/fileserver/test_files.h"

namespace client {
namespace {

std::string randomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// The speech kit tables point at a loopback HTTPS host holding a runtime archive with the
// speech library the build installs and one small model archive per kind; the shipped
// helpers are the built speech servers.
class SpeechInstall : public testing::PageServer {
 protected:
  void SetUp() override {
    PageServer::SetUp();
    savedKinds = speechKinds();
    savedRuntimes = speechRuntimes();
    savedShipped = shippedHelper;
    ASSERT_TRUE(files.ok());
    const std::string lib = *base::fs::ReadFile(std::string(SPEECH_PROGRAM_DIR) + "/libsherpa-onnx-c-api.so");
    host("runtime.tar.bz2", {{"sherpa-onnx-v1.13.8-linux-x64-shared/lib/libsherpa-onnx-c-api.so", lib}});
    host("asr.tar.bz2", {{"sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/encoder.int8.onnx", randomBytes(8192)}});
    host("tts.tar.bz2", {{"kokoro-int8-multi-lang-v1_1/voices.bin", "voices"}});
    for (auto& [key, a] : speechRuntimes()) {
      if (key == kSpeechPlatform) a = assetOf("runtime.tar.bz2");
    }
    for (speechKind& k : speechKinds()) k.Model = assetOf(k.Name + ".tar.bz2");
    shippedHelper = [](const std::string& helper) { return std::string(SPEECH_PROGRAM_DIR) + "/" + helper; };
    base::http::ClientOptions o;
    o.tls = base::http::TLSClientConfig{};
    o.tls->rootsPEM = files.caPEM();
    auto http = std::make_shared<base::http::Client>(o);
    speech = std::make_shared<LocalSpeech>(tmp.Path("data"));
    speech->MakeFetcher = [http] {
      Fetcher f = NewFetcher();
      f.Client = http;
      return f;
    };
  }
  void TearDown() override {
    // An install still running would read the tables; every test waits for its own.
    speechKinds() = savedKinds;
    speechRuntimes() = savedRuntimes;
    shippedHelper = savedShipped;
  }

  void host(const std::string& name, const std::vector<standin::archiveEntry>& entries) {
    served[name] = standin::pack(tmp.Path(name), entries);
    files.put(name, served[name]);
  }
  asset assetOf(const std::string& name) {
    return asset{.URL = files.url("/file/" + name), .SHA256 = standin::digestOf(served[name]),
                 .Size = int64_t(served[name].size())};
  }
  size_t fetched(const std::string& name) {
    size_t n = 0;
    for (const auto& r : files.requests()) n += r.path == "/file/" + name;
    return n;
  }
  // The last status text, once no install runs any more.
  std::string settled() {
    for (int i = 0; i < 3000; ++i) {
      auto [running, status] = speech->Status();
      if (running.empty()) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the install never ended";
    return "";
  }

  standin::FileServer files{{.tls = true}};
  std::map<std::string, std::string> served;
  std::shared_ptr<LocalSpeech> speech;
  std::vector<speechKind> savedKinds;
  std::vector<std::pair<std::string, asset>> savedRuntimes;
  std::function<std::string(const std::string&)> savedShipped;
};

// The built speech servers lie beside the library the build made: the install fetches
// only the models.
TEST_F(SpeechInstall, InstallsAModelPerKindBesideTheShippedRuntime) {
  const std::string data = tmp.Path("data");
  testing::Reply off = post("/api/speech/install", {{"kind", "asr"}});
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(message(off), "语音功能没有开");
  server->Speech = speech;

  testing::Reply wrong = post("/api/speech/install", {{"kind", "ASR"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(message(wrong), "unknown speech feature \"ASR\"");
  testing::Reply notJSON = call("POST", "/api/speech/install", page(), "{kind");
  EXPECT_EQ(notJSON.status, 400);
  testing::Reply tooLarge = call("POST", "/api/speech/install", page(), std::string(5000, ' ') + "{}");
  EXPECT_EQ(tooLarge.status, 400);
  EXPECT_EQ(message(tooLarge), "http: request body too large");

  // The model's download stops after its first piece until the second request has been
  // answered, so that request lands while the first install runs.
  std::promise<void> letGo;
  std::shared_future<void> going = letGo.get_future().share();
  files.beforeStep = [going](int64_t sent) {
    if (sent > 0) going.wait();
  };
  for (speechKind& k : speechKinds()) {
    if (k.Name == "asr") k.Model.URL = files.url("/steps/asr.tar.bz2");
  }
  testing::Reply asr = post("/api/speech/install", {{"kind", "asr"}});
  ASSERT_EQ(asr.status, 200) << asr.body;
  EXPECT_EQ(asJSON(asr), nlohmann::json({{"ok", true}}));
  testing::Reply during = post("/api/speech/install", {{"kind", "tts"}});
  EXPECT_EQ(asJSON(during), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(speech->Status().first, "asr");
  letGo.set_value();
  EXPECT_EQ(settled(), "");

  const std::string lib = SPEECH_PROGRAM_DIR;
  EXPECT_EQ(speechLibDir(data), lib);
  EXPECT_EQ(fetched("runtime.tar.bz2"), 0u) << "the runtime ships";
  EXPECT_TRUE(base::fs::Exists(data + "/speech/asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/encoder.int8.onnx"));
  EXPECT_EQ(*base::fs::ReadFile(lib + "/duvra-asr"), *base::fs::ReadFile(std::string(SPEECH_PROGRAM_DIR) + "/duvra-asr"));
  EXPECT_TRUE(speechReady(data, *findSpeechKind("asr")));
  EXPECT_FALSE(speechReady(data, *findSpeechKind("tts"))) << "the request during the install started nothing";
  EXPECT_EQ(fetched("tts.tar.bz2"), 0u);

  // A failed download leaves its text for the pages; the next request downloads only the model.
  for (speechKind& k : speechKinds()) {
    if (k.Name == "tts") k.Model.URL = files.url("/missing");
  }
  ASSERT_EQ(post("/api/speech/install", {{"kind", "tts"}}).status, 200);
  const std::string failed = settled();
  EXPECT_TRUE(failed.starts_with("朗读模型没装上：")) << failed;
  EXPECT_TRUE(failed.ends_with("（再点一次会接着下载）")) << failed;
  for (speechKind& k : speechKinds()) {
    if (k.Name == "tts") k.Model = assetOf("tts.tar.bz2");
  }
  ASSERT_EQ(post("/api/speech/install", {{"kind", "tts"}}).status, 200);
  EXPECT_EQ(settled(), "");
  EXPECT_TRUE(speechReady(data, *findSpeechKind("tts")));
  EXPECT_TRUE(base::fs::Exists(lib + "/duvra-tts"));
  EXPECT_EQ(fetched("runtime.tar.bz2"), 0u);
  EXPECT_EQ(fetched("tts.tar.bz2"), 1u);
}

}  // namespace
}  // namespace client
