// The speech servers on the real sherpa-onnx library (npm sherpa-onnx-linux-x64 1.13.8)
// and the tiny models the build writes (testing/speech_models): duvra-tts synthesises real
// WAV files whose length follows the text and the speed, duvra-asr hears the model's fixed
// transcript in files from duvra-tts and espeak-ng, and garnock's conformance run finds
// the words in it.
#include <cstring>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "tests/speech_support.h"

namespace {

using namespace speechtest;

// What the tiny recognizer hears in any audio.
constexpr const char* kTranscript = "tiny speech model";

std::string tinyModel(const char* kind) { return std::string(SPEECH_MODELS) + "/" + kind; }

// The fields of a WAV file's header that a test looks at, read by offset: duvra-tts writes
// exactly one 44-byte header.
struct WavHeader {
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0, dataBytes = 0;
};

WavHeader headerOf(const std::string& w) {
  WavHeader h;
  if (w.size() < 44) return h;
  std::memcpy(&h.format, w.data() + 20, 2);
  std::memcpy(&h.channels, w.data() + 22, 2);
  std::memcpy(&h.rate, w.data() + 24, 4);
  std::memcpy(&h.bits, w.data() + 34, 2);
  std::memcpy(&h.dataBytes, w.data() + 40, 4);
  return h;
}

// The running servers on the real library in the build folder, started once for the
// suite: the library takes its time to load even a tiny model.
class RealSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::fs::TempDir;
    const int ttsPort = standin::FreePort();
    tts_ = new Server(DUVRA_TTS_PATH, {"--model-dir", tinyModel("kokoro"), "--port", std::to_string(ttsPort),
                                       "--threads", "2", "--max-chars", "8000"});
    ttsReady_ = tts_->Ready(ttsPort);
    const int asrPort = standin::FreePort();
    asr_ = new Server(DUVRA_ASR_PATH,
                      {"--model-dir", tinyModel("qwen3-asr"), "--port", std::to_string(asrPort), "--threads", "2"});
    asrReady_ = asr_->Ready(asrPort);
  }
  static void TearDownTestSuite() {
    delete tts_;
    delete asr_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ttsReady_);
    ASSERT_TRUE(asrReady_);
  }

  static Reply speak(const std::string& body) {
    return tts_->Send("POST", "/v1/audio/speech", "application/json", body);
  }
  static Reply transcribe(const std::string& audio, std::vector<Part> fields = {}) {
    fields.insert(fields.begin(), Part{"file", audio, "a.wav"});
    return asr_->Send("POST", "/v1/audio/transcriptions", formType(), form(fields));
  }

  // `file` resampled by sox to 16 kHz 16-bit mono, the only rate duvra-asr takes.
  static std::string at16k(const std::string& file) {
    const std::string out = file + ".16k.wav";
    Outcome o = run("sox", {file, "-r", "16000", "-b", "16", "-c", "1", out});
    EXPECT_EQ(o.code, 0) << o.out;
    return readFile(out);
  }

  static std::string path(const std::string& name) { return dir_->Path(name); }

  static inline base::fs::TempDir* dir_ = nullptr;
  static inline Server* tts_ = nullptr;
  static inline Server* asr_ = nullptr;
  static inline bool ttsReady_ = false, asrReady_ = false;
};

TEST_F(RealSpeech, TheServersLoadTheTinyModels) {
  EXPECT_EQ(tts_->loaded, "duvra-tts: kokoro loaded (cpu, 2 threads, 103 voices)");
  EXPECT_EQ(asr_->loaded, "duvra-asr: qwen3-asr loaded (cpu, 2 threads)");
  EXPECT_EQ(tts_->Send("GET", "/v1/models").body,
            R"({"object":"list","data":[{"id":"kokoro","object":"model","owned_by":"node"}]})");
  for (const char* model : {"kokoro/model.onnx", "kokoro/voices.bin", "qwen3-asr/conv_frontend.onnx",
                            "qwen3-asr/encoder.int8.onnx", "qwen3-asr/decoder.int8.onnx"}) {
    EXPECT_LT(fs::file_size(std::string(SPEECH_MODELS) + "/" + model), 300u * 1024) << model;
  }
}

TEST_F(RealSpeech, SynthesisFollowsTheTextAndTheSpeed) {
  struct Row {
    std::string what;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"English", R"({"input":"Hello world."})"},
      {"English, longer", R"({"input":"Hello world. This is a longer text with more words in it."})"},
      {"Chinese", R"({"input":"你好世界"})"},
      {"Chinese, longer", R"({"input":"你好世界，中文语音测试。"})"},
      {"Chinese as escapes", R"({"input":"\u4f60\u597d\u4e16\u754c"})"},
      {"speed 0.5", R"({"input":"Hello world.","speed":0.5})"},
      {"speed 2.0", R"({"input":"Hello world.","speed":2.0})"},
      {"beyond 2.0 is 2.0", R"({"input":"Hello world.","speed":7})"},
      {"the last voice", R"({"input":"Hello world.","voice":102})"},
  };
  std::map<std::string, uint32_t> samples;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Reply r = speak(row.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.type, "audio/wav");
    const WavHeader h = headerOf(r.body);
    EXPECT_EQ(h.format, 1);
    EXPECT_EQ(h.channels, 1);
    EXPECT_EQ(h.bits, 16);
    EXPECT_EQ(h.rate, 24000u);  // the model's own rate, from its metadata
    EXPECT_EQ(h.dataBytes + 44, r.body.size());
    const uint32_t n = h.dataBytes / 2;
    samples[row.what] = n;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", double(n) / 24000);
    EXPECT_EQ(r.header.Get("X-Audio-Seconds"), seconds);
    EXPECT_TRUE(std::regex_match(r.header.Get("X-Engine-Seconds"), std::regex(R"(\d+\.\d{6})")));
    // A tone, not silence.
    int16_t peak = 0;
    for (size_t i = 44; i + 1 < r.body.size(); i += 2) {
      int16_t s;
      std::memcpy(&s, r.body.data() + i, 2);
      peak = std::max<int16_t>(peak, int16_t(std::abs(s)));
    }
    EXPECT_GT(peak, 5000);
  }
  EXPECT_GT(samples["English, longer"], samples["English"]);
  EXPECT_GT(samples["Chinese, longer"], samples["Chinese"]);
  EXPECT_EQ(samples["Chinese as escapes"], samples["Chinese"]);
  // The tiny voice's length is inversely proportional to its speed.
  EXPECT_EQ(samples["speed 0.5"], 2 * samples["English"]);
  EXPECT_EQ(samples["speed 2.0"], samples["English"] / 2);
  EXPECT_EQ(samples["beyond 2.0 is 2.0"], samples["speed 2.0"]);

  // sox reads what the server wrote as the file it claims to be.
  const std::string file = path("hello.wav");
  writeFile(file, speak(R"({"input":"Hello world."})").body);
  Outcome info = run("soxi", {"-r", file});
  EXPECT_EQ(info.out, "24000\n");
}

TEST_F(RealSpeech, SynthesisRefusalsOfTheRealLibrary) {
  auto err = [](const std::string& m) { return R"({"error":{"message":")" + m + R"("}})"; };
  // The speaker count is the model's n_speakers.
  Reply voice = speak(R"({"input":"Hello","voice":103})");
  EXPECT_EQ(voice.status, 400);
  EXPECT_EQ(voice.body, err("voice is out of range"));
  // A character in neither lexicon gives the library no token, and no audio.
  Reply none = speak(R"({"input":"龘"})");
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, err("the engine produced no audio for this text"));
  EXPECT_EQ(speak(R"({"input":"Hello"})").status, 200);
}

TEST_F(RealSpeech, ConcurrentRequestsShareTheOneEngine) {
  // The library's engine is not made for calls from several threads at once; the server's
  // lock makes them take turns, and every answer is whole.
  const uint32_t alone = headerOf(speak(R"({"input":"Hello world."})").body).dataBytes;
  const std::string heardAlone = transcribe(wav16(std::vector<int16_t>(16000, 1000))).body;
  std::vector<std::thread> threads;
  std::vector<uint32_t> spoken(6);
  std::vector<std::string> heard(6);
  for (size_t i = 0; i < spoken.size(); ++i) {
    threads.emplace_back([&, i] {
      spoken[i] = headerOf(speak(R"({"input":"Hello world."})").body).dataBytes;
      heard[i] = transcribe(wav16(std::vector<int16_t>(16000, 1000))).body;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < spoken.size(); ++i) {
    EXPECT_EQ(spoken[i], alone);
    EXPECT_EQ(heard[i], heardAlone);
  }
}

TEST_F(RealSpeech, RecognitionHearsTheTranscriptInRealFiles) {
  const std::string fromTts = path("tts.wav");
  writeFile(fromTts, speak(R"({"input":"Hello world. 你好世界。"})").body);
  const std::string fromEspeak = path("espeak.wav");
  Outcome said = espeak(fromEspeak, "the quick brown fox jumps over the lazy dog");
  ASSERT_EQ(said.code, 0) << said.out;
  for (const std::string& file : {fromTts, fromEspeak}) {
    SCOPED_TRACE(file);
    const std::string audio = at16k(file);
    const uint32_t n = headerOf(audio).dataBytes / 2;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", double(n) / 16000);

    Reply j = transcribe(audio);
    EXPECT_EQ(j.status, 200) << j.body;
    EXPECT_EQ(j.type, "application/json");
    EXPECT_EQ(j.body, std::string(R"({"text":")") + kTranscript + R"("})");
    EXPECT_EQ(j.header.Get("X-Audio-Seconds"), seconds);
    EXPECT_TRUE(std::regex_match(j.header.Get("X-Engine-Seconds"), std::regex(R"(\d+\.\d{3})")));

    Reply verbose = transcribe(audio, {{"response_format", "verbose_json"}});
    EXPECT_EQ(verbose.body,
              std::string(R"({"text":")") + kTranscript + R"(","duration":)" + seconds + R"(,"task":"transcribe"})");
    Reply text = transcribe(audio, {{"response_format", "text"}, {"model", "whisper-1"}});
    EXPECT_EQ(text.type, "text/plain; charset=utf-8");
    EXPECT_EQ(text.body, kTranscript);
  }
}

TEST_F(RealSpeech, RecognitionRefusesWhatTheLibraryCannotTake) {
  auto err = [](const std::string& m) { return R"({"error":{"message":")" + m + R"("}})"; };
  // duvra-tts speaks at the model's 24 kHz; duvra-asr does not resample.
  Reply rate = transcribe(speak(R"({"input":"Hello world."})").body);
  EXPECT_EQ(rate.status, 415);
  EXPECT_EQ(rate.body, err("the audio must be 16 kHz WAV"));
  Reply notWav = transcribe(R"({"input":"Hello world."})");
  EXPECT_EQ(notWav.status, 415);
  EXPECT_EQ(notWav.body, err("not a WAV file"));
  Reply empty = transcribe(wav16({}));
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body, err("the audio has no samples"));
  // A single sample is too short for one feature frame: the library hears nothing.
  Reply one = transcribe(wav16({1000}));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"text":""})");
  // And the server keeps serving the library after each.
  EXPECT_EQ(transcribe(wav16(std::vector<int16_t>(8000, 500))).body,
            std::string(R"({"text":")") + kTranscript + R"("})");
}

TEST(RealSpeechLoading, AModelTheLibraryEndsTheProcessOverEndsTheServerWith1) {
  // 1.13.8 does not refuse every model that does not fit: for some it ends the process
  // itself, with code 255 and no word from the server.
  base::fs::TempDir dir;
  struct Case {
    const char* program;
    const char* name;
    const char* kind;
    std::function<void(const std::string&)> damage;
    std::string said;  // the library's own line
  };
  const std::vector<Case> cases = {
      {DUVRA_TTS_PATH, "duvra-tts", "kokoro",
       [](const std::string& d) { fs::resize_file(d + "/voices.bin", 1000); }, "Corrupted --kokoro-voices"},
      {DUVRA_ASR_PATH, "duvra-asr", "qwen3-asr",
       [](const std::string& d) {
         fs::copy_file(d + "/encoder.int8.onnx", d + "/decoder.int8.onnx", fs::copy_options::overwrite_existing);
       },
       "Decoder model inputs mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir.Path(c.kind);
    fs::copy(tinyModel(c.kind), d, fs::copy_options::recursive);
    c.damage(d);
    Outcome o = run(c.program, {"--model-dir", d, "--port", std::to_string(standin::FreePort())});
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find(c.said), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.ends_with(std::string(c.name) + ": cannot load the model in " + d + "\n")) << o.out;
  }
}

TEST(RealSpeechLoading, AFolderWithOnlyTheInt8ModelSpeaks) {
  base::fs::TempDir dir;
  const std::string d = dir.Path("kokoro-int8");
  fs::copy(tinyModel("kokoro"), d, fs::copy_options::recursive);
  fs::rename(d + "/model.onnx", d + "/model.int8.onnx");
  const int port = standin::FreePort();
  Server s(DUVRA_TTS_PATH, {"--model-dir", d, "--port", std::to_string(port)});
  ASSERT_TRUE(s.Ready(port));
  Reply r = s.Send("POST", "/v1/audio/speech", "application/json", R"({"input":"Hello world."})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(headerOf(r.body).rate, 24000u);
}

TEST(RealSpeechLoading, ALibraryFailureOnTheAudioIs500AndTheServerGoesOn) {
  // A recognizer the library loads but fails on at every decode: onnxruntime's exception
  // comes out through the library's C functions.
  base::fs::TempDir dir;
  Outcome made = run("/usr/bin/python3", {SPEECH_MODEL_MAKER, "-int64-mask", dir.Path("m")});
  ASSERT_EQ(made.code, 0) << made.out;
  const int port = standin::FreePort();
  Server s(DUVRA_ASR_PATH, {"--model-dir", dir.Path("m/qwen3-asr"), "--port", std::to_string(port)});
  ASSERT_TRUE(s.Ready(port));
  const std::string body = form({{"file", wav16(std::vector<int16_t>(16000, 1000)), "a.wav"}});
  for (int i = 0; i < 2; ++i) {  // the second would wait forever on a lock left held
    Reply r = s.Send("POST", "/v1/audio/transcriptions", formType(), body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":{"message":"the engine failed on this audio"}})");
  }
  EXPECT_EQ(s.Send("GET", "/health").status, 200);
}

TEST(RealSpeechConformance, GarnockHearsTheWordsOfTheSample) {
  base::fs::TempDir dir;
  const std::string sample = dir.Path("sample.wav");
  ASSERT_EQ(espeak(dir.Path("said.wav"), "tiny speech model").code, 0);
  ASSERT_EQ(run("sox", {dir.Path("said.wav"), "-r", "16000", sample}).code, 0);
  const std::string specs = dir.Path("engines.json");
  writeFile(specs, R"({"engines":[{"id":"duvra-asr","version":"1","roles":["asr"],"exe":"duvra-asr",)"
                   R"("args":["--model-dir","{model}","--port","{port}"]}]})");
  Outcome o = run(GARNOCK_PATH, {"conformance", "-specs", specs, "-id", "duvra-asr", "-engine-dir",
                                 fs::path(DUVRA_ASR_PATH).parent_path().string(), "-model", tinyModel("qwen3-asr"),
                                 "-port", std::to_string(standin::FreePort()), "-audio", sample, "-expect",
                                 "tiny,speech,model"});
  EXPECT_EQ(o.code, 0) << o.out;
  for (const char* line : {"PASS  description", "PASS  start", "PASS  transcription interface",
                           "PASS  transcription accuracy", "PASS  recovers after a kill"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  }
  EXPECT_NE(o.out.find(std::string("\"") + kTranscript + "\""), std::string::npos) << o.out;

  // A word the sample does not hold fails the run.
  Outcome wrong = run(GARNOCK_PATH, {"conformance", "-specs", specs, "-id", "duvra-asr", "-engine-dir",
                                     fs::path(DUVRA_ASR_PATH).parent_path().string(), "-model",
                                     tinyModel("qwen3-asr"), "-port", std::to_string(standin::FreePort()), "-audio",
                                     sample, "-expect", "tiny,lighthouse"});
  EXPECT_NE(wrong.code, 0) << wrong.out;
  EXPECT_NE(wrong.out.find("FAIL  transcription accuracy"), std::string::npos) << wrong.out;
}

}  // namespace
