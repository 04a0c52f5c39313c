// duvra-tts serving with the stand-in speech library: the shared replies and routing, the
// speech route row by row, the WAV it answers with, the record the library got, and the
// lock that leaves "/v1/models" free during a long generation.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/speech_support.h"

namespace {

using namespace speechtest;
using nlohmann::json;

// One duvra-tts copy beside the stand-in, with 3 voices and a 240-byte text limit.
class TtsServer : public ::testing::Test {
 protected:
  // Everything the command line and the environment point at is made before the server starts.
  // Ready both stores the port that Send builds its addresses from and waits for "/health", so a
  // test body can send at once. A failed ASSERT here makes gtest skip the body.
  void SetUp() override {
    program_ = installProgram(dir_, DUVRA_TTS_PATH);
    // The quote and the control byte make this folder name, which the server also uses as the
    // model's id, need escaping in a JSON reply. The \x01 escape ends at "r", which is not a hex
    // digit.
    model = dir_.Path("kok\"o\x01ro");
    makeVoiceModel(model);
    fs::create_directories(dir_.Path("gate"));
    ASSERT_EQ(::mkfifo(dir_.Path("gate/started").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir_.Path("gate/release").c_str(), 0600), 0);
    const int port = standin::FreePort();
    // The model folder is passed with a trailing "/", which must show neither in the id nor as a
    // doubled slash in the paths the library gets.
    server = std::make_unique<Server>(
        program_,
        std::vector<std::string>{"--model-dir", model + "/", "--port", std::to_string(port), "--max-chars", "240",
                                 "--threads", "3", "--provider", "cuda"},
        std::vector<std::string>{"SPEECH_STANDIN_SPEAKERS=3", "SPEECH_STANDIN_RECORD=" + dir_.Path("record.json"),
                                 "SPEECH_STANDIN_CALLS=" + dir_.Path("calls.jsonl"),
                                 "SPEECH_STANDIN_GATE=" + dir_.Path("gate")});
    ASSERT_TRUE(server->Ready(port));
  }

  Reply speak(const std::string& body) { return server->Send("POST", "/v1/audio/speech", "application/json", body); }

  // The calls the stand-in saw since the last look.
  std::vector<json> calls() {
    // Reads the file from its start each time and skips the first seen_ lines: with 2 lines seen
    // and 4 in the file, it returns those at i = 2 and 3 and moves seen_ to 4. A file that cannot
    // be opened gives an empty result.
    std::vector<json> out;
    std::ifstream in(dir_.Path("calls.jsonl"));
    std::string line;
    for (size_t i = 0; std::getline(in, line); ++i) {
      if (i >= seen_) out.push_back(json::parse(line));
    }
    seen_ += out.size();
    return out;
  }

  std::string path(const std::string& name) { return dir_.Path(name); }

  // Members are destroyed in reverse order, so the server's process is killed before dir_,
  // declared first, goes away with the files it uses.
  base::fs::TempDir dir_;
  std::string program_;
  std::string model;
  std::unique_ptr<Server> server;
  size_t seen_ = 0;
};

TEST_F(TtsServer, SharedRepliesAndRouting) {
  EXPECT_EQ(server->loaded, "duvra-tts: kok\"o\x01ro loaded (cuda, 3 threads, 3 voices)");

  Reply health = server->Send("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.type, "application/json");
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  Reply models = server->Send("GET", "/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.type, "application/json");
  EXPECT_EQ(models.body, R"({"object":"list","data":[{"id":"kok\"o\u0001ro","object":"model","owned_by":"node"}]})");

  // No route: the HTTP layer's 404, never the JSON error body.
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/health"}, {"GET", "/v1/audio/speech"}, {"HEAD", "/health"}, {"GET", "/v1/models/"},
           {"GET", "/v1/audio/transcriptions"}, {"PUT", "/v1/audio/speech"}}) {
    SCOPED_TRACE(method + " " + route);
    Reply r = server->Send(method, route, "application/json", method == "GET" || method == "HEAD" ? "" : "{}");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("error"), std::string::npos) << r.body;
  }

  // The 1 MiB body limit comes before any route, and before the text limit.
  const std::string atLimit = R"({"input":"a")" + std::string(1048576 - 13, ' ') + "}";
  // The text before the padding is 12 bytes and the closing brace is 1, hence the 13. The padding
  // lies outside the string, so the input itself is one byte and stays far below the text limit.
  ASSERT_EQ(atLimit.size(), 1048576u);
  EXPECT_EQ(speak(atLimit).status, 200);
  Reply over = speak(atLimit + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body.find("error"), std::string::npos) << over.body;
  // The table above gives 404 for this route with a small body, so a 413 shows that the size is
  // tested before the route.
  EXPECT_EQ(server->Send("POST", "/health", "text/plain", std::string(1048577, 'x')).status, 413);
}

TEST_F(TtsServer, SpeechRouteRowByRow) {
  const std::string limit(240, 'a');
  // An empty text means the request must be refused before the engine is called; sid and speed are
  // compared only when text is set.
  struct Row {
    std::string body;
    int status;
    std::string message;        // the error message, when refused
    std::string text{};         // what reached the engine, when it was called
    int sid = 0;
    float speed = 1.0f;
  };
  const std::vector<Row> rows = {
      // The input.
      {R"({"voice":1})", 400, "input must be a non-empty string"},
      {R"({"input":""})", 400, "input must be a non-empty string"},
      {R"(input=hello)", 400, "input must be a non-empty string"},
      {R"({"input":7})", 400, "input must be a non-empty string"},
      // The text limit, in bytes after decoding.
      {R"({"input":")" + limit + R"("})", 200, "", limit},
      {R"({"input":")" + limit + R"(a"})", 413, "input is longer than the limit"},
      {R"({"input":")" + limit.substr(2) + "\xc3\xa9" + R"("})", 200, "", limit.substr(2) + "\xc3\xa9"},
      {R"({"input":")" + limit.substr(1) + "\xc3\xa9" + R"("})", 413, "input is longer than the limit"},
      {R"({"input":")" + limit.substr(6) + R"(\u4e2d\u4e2d"})", 200, "", limit.substr(6) + "\xe4\xb8\xad\xe4\xb8\xad"},
      {R"({"input":")" + limit.substr(5) + R"(\u4e2d\u4e2d"})", 413, "input is longer than the limit"},
      // Escapes reach the engine decoded.
      {R"({"input":"a\rb\"\\\/\n\t\u00e9\ud83d\ude00"})", 200, "", "a\rb\"\\/\n\t\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"input":"open)", 200, "", "open"},
      // The voice, truncated toward zero and tested against the 3 voices.
      {R"({"input":"hi","voice":2.9})", 200, "", "hi", 2},
      {R"({"input":"hi","voice":-0.5})", 200, "", "hi", 0},
      {R"({"input":"hi","voice":"2"})", 200, "", "hi", 0},
      {R"({"input":"hi","voice":-1})", 400, "voice is out of range"},
      {R"({"input":"hi","voice":3})", 400, "voice is out of range"},
      {R"({"input":"hi","voice":4294967296})", 400, "voice is out of range"},
      {R"({"input":"hi","voice":1e300})", 400, "voice is out of range"},
      {R"({"input":"hi","voice":nan})", 400, "voice is out of range"},
      // The speed, within 0.5 and 2.
      {R"({"input":"hi","speed":1.25})", 200, "", "hi", 0, 1.25f},
      {R"({"input":"hi","speed":5})", 200, "", "hi", 0, 2.0f},
      {R"({"input":"hi","speed":0})", 200, "", "hi", 0, 0.5f},
      {R"({"input":"hi","speed":-3})", 200, "", "hi", 0, 0.5f},
      {R"({"input":"hi","speed":"1.5"})", 200, "", "hi", 0, 0.5f},
      {R"({"input":"hi","speed":nan})", 200, "", "hi", 0, 2.0f},
      // What the engine gives back.
      {R"({"input":"no result"})", 422, "the engine produced no audio for this text", "no result"},
      {R"({"input":"no samples"})", 422, "the engine produced no audio for this text", "no samples"},
      {R"({"input":"rate zero"})", 422, "the engine produced no audio for this text", "rate zero"},
      {R"({"input":"throw"})", 500, "the engine failed on this text", "throw"},
      {R"({"input":"after the failure"})", 200, "", "after the failure"},
  };
  // One server takes the rows in order, so the row after "throw" shows that it still works after
  // an engine failure. The calls are collected once per row, or the next row would find this row's
  // calls among its own.
  for (const Row& row : rows) {
    // The long rows differ only near their end, so the trace shows their last 60 bytes.
    SCOPED_TRACE(row.body.size() > 80 ? row.body.substr(row.body.size() - 60) : row.body);
    Reply r = speak(row.body);
    EXPECT_EQ(r.status, row.status);
    std::vector<json> seen = calls();
    if (row.status == 200) {
      EXPECT_EQ(r.type, "audio/wav");
      // A 44-byte header, then 100 two-byte samples for each byte of text: "hi" gives 44 + 400 =
      // 444. The speed does not change the length here.
      EXPECT_EQ(r.body.size(), 44 + 2 * 100 * row.text.size());
      EXPECT_TRUE(std::regex_match(r.header.Get("X-Engine-Seconds"), std::regex(R"(\d+\.\d{6})")));
    } else {
      EXPECT_EQ(r.type, "application/json");
      EXPECT_EQ(r.body, R"({"error":{"message":")" + row.message + R"("}})");
    }
    if (row.text.empty()) {
      EXPECT_TRUE(seen.empty()) << "refused before the engine, but it was called";
      continue;
    }
    // Stops the test before seen[0] is read from an empty vector.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0]["call"], "generate");
    EXPECT_EQ(seen[0]["text"], row.text);
    EXPECT_EQ(seen[0]["sid"], row.sid);
    EXPECT_EQ(seen[0]["speed"].get<float>(), row.speed);
    // Every result the engine handed out is given back, used or not.
    const bool result = row.text != "no result" && row.text != "throw";
    // "no samples" and "rate zero" are answered with 422 but still had a result to give back, so
    // they need two calls; "no result" and "throw" had none and need one.
    EXPECT_EQ(seen.size(), result ? 2u : 1u);
    if (result) {
      EXPECT_EQ(seen[1]["call"], "destroy audio");
    }
  }
}

TEST_F(TtsServer, OneSecondOfSpeechIsAWavThatSoxReads) {
  // At 100 samples a byte, 240 bytes make 24000 samples, which is one second at the 24000 Hz sox
  // reports below.
  Reply r = speak(R"({"input":")" + std::string(240, 'a') + R"("})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("X-Audio-Seconds"), "1.000000");
  const std::string& w = r.body;
  ASSERT_EQ(w.size(), 48044u);
  // Reads four bytes, lowest first: a4 bb 00 00 is 48036. The cast to uint8_t comes first because
  // a signed char above 127 would otherwise spread its sign into the upper bits.
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(w[at])) | uint32_t(uint8_t(w[at + 1])) << 8 | uint32_t(uint8_t(w[at + 2])) << 16 |
           uint32_t(uint8_t(w[at + 3])) << 24;
  };
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 bytes, the tag and the size field: 48044 - 8. The data size
  // leaves out the whole 44-byte header.
  EXPECT_EQ(u32(4), 48036u);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 48000u);

  const std::string file = path("speech.wav");
  writeFile(file, w);
  Outcome info = run("sox", {"--i", file});
  ASSERT_EQ(info.code, 0) << info.out;
  for (const char* line : {"Channels       : 1", "Sample Rate    : 24000", "Precision      : 16-bit",
                           "Duration       : 00:00:01.00 = 24000 samples", "Sample Encoding: 16-bit Signed Integer PCM"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
}

TEST_F(TtsServer, TheLibraryGetsTheKokoroRecord) {
  json got = json::parse(readFile(path("record.json")));
  const std::string d = model + "/";
  // Compared as a whole, so a member that is added, missing or changed fails the test. The thread
  // count and provider are SetUp's flags; the fields of the other model families must stay null.
  // The lexicon order matters too, since it is one string.
  json want = {
      {"num_threads", 3},
      {"debug", 0},
      {"provider", "cuda"},
      {"kokoro",
       {{"model", d + "model.onnx"},
        {"voices", d + "voices.bin"},
        {"tokens", d + "tokens.txt"},
        {"data_dir", d + "espeak-ng-data"},
        {"length_scale", 1.0},
        {"dict_dir", d + "dict"},
        {"lexicon", d + "lexicon-us-en.txt," + d + "lexicon-zh.txt"},
        {"lang", nullptr}}},
      {"vits_model", nullptr},
      {"matcha_acoustic_model", nullptr},
      {"kitten_model", nullptr},
      {"zipvoice_tokens", nullptr},
      {"pocket_lm_flow", nullptr},
      {"supertonic_voice_style", nullptr},
      {"rule_fsts", nullptr},
      {"max_num_sentences", 0},
      {"rule_fars", nullptr},
      {"silence_scale", 0.0},
  };
  EXPECT_EQ(got, want) << got.dump(2);
}

TEST_F(TtsServer, ModelsAnswerWhileAGenerationHoldsTheEngine) {
  // Opened without waiting for the writer, so the test never hangs on a server that
  // does not get this far.
  int started = ::open(path("gate/started").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(started, 0);
  // Written by the speaker thread, so it may be read only after the join. It is declared before
  // the thread and therefore outlives it.
  Reply spoken;
  std::thread speaker([&] { spoken = speak(R"({"input":"block"})"); });
  // Should the test stop early, the speaker's request ends with the server.
  struct joiner {
    std::thread& t;
    Server& s;
    // Runs before the speaker's own destructor, which would end the whole program if the thread
    // were still joinable. Killing the server comes first because the join would otherwise wait on
    // a blocked request. After the normal join below, it does nothing.
    ~joiner() {
      if (t.joinable()) {
        (void)s.process()->Kill();
        t.join();
      }
    }
  } join{speaker, *server};
  pollfd p{started, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the generation never started";
  ::close(started);

  // The generation now holds the engine lock.
  EXPECT_EQ(server->Send("GET", "/v1/models").status, 200);
  // Were this to wait for the engine, the client's 60-second timeout would end it and Send would
  // return status 0.
  EXPECT_EQ(server->Send("GET", "/health").status, 200);
  EXPECT_EQ(speak(R"({"input":"x","voice":9})").status, 400);  // refusals do not wait for the engine

  int release = ::open(path("gate/release").c_str(), O_WRONLY);
  ASSERT_GE(release, 0);
  ASSERT_EQ(::write(release, "r", 1), 1);
  ::close(release);
  speaker.join();
  EXPECT_EQ(spoken.status, 200);
  // "block" is 5 bytes, so 500 samples of two bytes follow the header.
  EXPECT_EQ(spoken.body.size(), 44u + 2 * 500);
}

}  // namespace
