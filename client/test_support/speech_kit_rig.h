// The speech kit as a person gets it, for the tests of the speech helpers: the kit install
// (LocalSpeech) fetches, from a loopback HTTPS host that answers as GitHub's releases API
// and its asset redirects do, a runtime archive holding the stand-in speech library and
// one small model archive per kind with the files the speech servers look for, each
// checked against the digest the release declares (the tables keep their default: none
// pinned), and places the built speech servers beside the library. The servers ship
// without a library here, so the runtime is one that must be downloaded.
//
//   client::testing::SpeechKit kit(tmp, SPEECH_STANDIN_LIB, {{"duvra-asr", DUVRA_ASR_PATH}});
//   ASSERT_EQ(kit.install(data, "asr"), "");     // the status once the install ended
//
// The kit tables and the shipped-helper lookup are replaced while the rig lives. Link
// testing_fileserver to use it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "client/fetch/declared.h"
#include "client/speech/speech_kit.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/github_release.h"
#include "testing/fileserver/test_archives.h"
#include "testing/fileserver/test_files.h"

namespace client::testing {

class SpeechKit {
 public:
  // `helpers`: each helper's name and the built program that ships as it.
  SpeechKit(const base::fs::TempDir& tmp, const std::string& library, std::map<std::string, std::string> helpers)
      : tmp_(tmp),
        helpers_(std::move(helpers)),
        savedKinds_(speechKinds()),
        savedRuntimes_(speechRuntimes()),
        savedShipped_(shippedHelper) {
    EXPECT_TRUE(files_.ok());
    host("runtime.tar.bz2",
         {{"sherpa-onnx-linux-x64-shared/lib/" + std::string(kSpeechLibrary), base::fs::ReadFile(library).value_or("")}});
    std::vector<standin::archiveEntry> asr, tts;
    for (const char* f : {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer/vocab.json",
                          "tokenizer/merges.txt", "tokenizer/tokenizer_config.json"}) {
      asr.push_back({"sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/" + std::string(f), ""});
    }
    for (const char* f : {"model.onnx", "voices.bin", "tokens.txt", "lexicon-zh.txt", "lexicon-us-en.txt",
                          "espeak-ng-data/phontab", "espeak-ng-data/phonindex", "espeak-ng-data/phondata",
                          "espeak-ng-data/intonations", "dict/jieba.dict.utf8"}) {
      tts.push_back({"kokoro-int8-multi-lang-v1_1/" + std::string(f), ""});
    }
    host("asr.tar.bz2", asr);
    host("tts.tar.bz2", tts);
    for (auto& [key, a] : speechRuntimes()) {
      if (key == kSpeechPlatform) release(a, "runtime.tar.bz2");
    }
    for (speechKind& k : speechKinds()) release(k.Model, k.Name + ".tar.bz2");
    for (auto& [tag, assets] : releases_) standin::serveGitHubRelease(files_, "k2-fsa", "sherpa-onnx", tag, assets);
    for (auto& [name, path] : helpers_) {
      const std::string shipped = tmp_.Path("kit-ship/" + name);
      EXPECT_TRUE(base::fs::MkdirAll(tmp_.Path("kit-ship"), 0755));
      EXPECT_TRUE(copyIfChanged(path, shipped));
      path = shipped;
    }
    shippedHelper = [this](const std::string& helper) {
      auto it = helpers_.find(helper);
      return it == helpers_.end() ? std::string() : it->second;
    };
    base::http::ClientOptions o;
    o.tls = base::http::TLSClientConfig{};
    o.tls->rootsPEM = files_.caPEM();
    http_ = std::make_shared<base::http::Client>(o);
  }
  ~SpeechKit() {
    speechKinds() = savedKinds_;
    speechRuntimes() = savedRuntimes_;
    shippedHelper = savedShipped_;
  }
  SpeechKit(const SpeechKit&) = delete;
  SpeechKit& operator=(const SpeechKit&) = delete;

  // Installs the kind into the data folder as the pages start it and returns the last
  // status once the install ended: "" when it went well.
  std::string install(const std::string& dataDir, const std::string& kind) {
    auto speech = std::make_shared<LocalSpeech>(dataDir);
    speech->MakeFetcher = [http = http_, api = files_.url("")] {
      Fetcher f = NewFetcher();
      f.Client = http;
      f.GitHubAPI = api;
      return f;
    };
    if (auto r = speech->Install(kind); !r) return r.error().message();
    // The install runs in the background and tells its end only through its status.
    for (int i = 0; i < 24000; ++i) {
      auto [running, status] = speech->Status();
      if (running.empty()) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the speech install never ended";
    return "timed out";
  }

 private:
  void host(const std::string& name, const std::vector<standin::archiveEntry>& entries) {
    served_[name] = standin::pack(tmp_.Path("kit-" + name), entries);
    files_.put(name, served_[name]);
  }
  // The table's row keeps its file name, release and (absent) digest; it points at the
  // stand-in, which serves `name` as that asset.
  void release(asset& row, const std::string& name) {
    EXPECT_EQ(row.SHA256, "") << "the default tables pin no digest";
    const releaseAddress at = parseReleaseAddress(row.URL);
    EXPECT_TRUE(at.ok) << row.URL;
    releases_[at.tag].push_back({at.file, served_[name]});
    row = asset{.URL = files_.url("/k2-fsa/sherpa-onnx/releases/download/" + at.tag + "/" + at.file), .SHA256 = "",
                .Size = int64_t(served_[name].size())};
  }

  const base::fs::TempDir& tmp_;
  std::map<std::string, std::string> helpers_;
  standin::FileServer files_{{.tls = true}};
  std::map<std::string, std::string> served_;
  std::map<std::string, std::vector<standin::ReleaseAsset>> releases_;
  std::shared_ptr<base::http::Client> http_;
  std::vector<speechKind> savedKinds_;
  std::vector<std::pair<std::string, asset>> savedRuntimes_;
  std::function<std::string(const std::string&)> savedShipped_;
};

}  // namespace client::testing
