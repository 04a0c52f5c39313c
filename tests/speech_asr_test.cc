// duvra-asr serving with the stand-in speech library: the transcription route row by row
// with the WAV reader's edge cases, files from independent writers (espeak-ng, sox), the
// body limit, the record the library got, and a conformance run of garnock against it.
#include <cstring>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "tests/speech_support.h"

namespace {

using namespace speechtest;
using nlohmann::json;

class AsrServer : public ::testing::Test {
 protected:
  // `extra` goes after the model folder and port, so a test adds only the options it is about. The
  // return type must stay void because ASSERT_TRUE returns from the function without a value.
  void start(std::vector<std::string> extra = {}) {
    program_ = installProgram(dir_, DUVRA_ASR_PATH);
    model = dir_.Path("qwen3-asr");
    makeRecognizerModel(model);
    const int port = standin::FreePort();
    std::vector<std::string> args = {"--model-dir", model, "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<Server>(program_, args,
                                      std::vector<std::string>{"SPEECH_STANDIN_RECORD=" + dir_.Path("record.json"),
                                                               "SPEECH_STANDIN_CALLS=" + dir_.Path("calls.jsonl")});
    ASSERT_TRUE(server->Ready(port));
  }

  Reply transcribe(const std::vector<Part>& parts) {
    return server->Send("POST", "/v1/audio/transcriptions", formType(), form(parts));
  }

  // The audio as the only part, with the given extra fields.
  Reply transcribeFile(const std::string& audio, std::vector<Part> fields = {}) {
    // The audio goes in front of the extra fields, so it is the first part of every form built
    // here. Tests that need another order or part name call transcribe() directly.
    fields.insert(fields.begin(), Part{"file", audio, "a.wav"});
    return transcribe(fields);
  }

  std::string path(const std::string& name) { return dir_.Path(name); }

  // Members are destroyed in reverse order, so the server goes before the folder that holds its
  // program, model and record files. Keep dir_ declared above server.
  base::fs::TempDir dir_;
  std::string program_;
  std::string model;
  std::unique_ptr<Server> server;
};

std::string stereoFrame() {
  // The two extremes average to -0.5, and -0.5 / 32768 is -0.0000153, the value the stereo row
  // expects. Taking one channel alone would give about 1 or -1, so a reader that drops a channel
  // can't pass.
  return riff(chunk("fmt ", fmtData(1, 2, 16000, 16)) + chunk("data", pcm16({32767, -32768})));
}

// The float's bytes are copied as they lie in memory, which matches WAV's little-endian order only
// on a little-endian machine.
std::string floatMono(float v) {
  std::string data(4, '\0');
  std::memcpy(data.data(), &v, 4);
  // The samples start at byte 44: 12 for the RIFF header, 8 + 16 for the format chunk and 8 for
  // the data chunk's header. The extensible float row cuts at 44 to reuse the bare sample, so
  // another chunk added here would break it.
  return riff(chunk("fmt ", fmtData(3, 1, 16000, 32)) + chunk("data", data));
}

// An extensible format chunk (40 bytes) whose sub-format begins with `sub`.
std::string extensible(uint16_t sub, uint16_t bits, std::string_view data) {
  // The tag 0xfffe says that the real format stands in the extension, so the reader must take PCM
  // or float from `sub`. The 16 basic bytes and the 24 added below make the 40.
  std::string f = fmtData(0xfffe, 1, 16000, bits);
  // 22 counts what follows this field: 2 for the valid bits, 4 for the mask and 16 for the
  // sub-format.
  le16(f, 22);    // extension size
  le16(f, bits);  // valid bits
  le32(f, 4);     // channel mask
  le16(f, sub);
  // The length is given because the literal holds zero bytes; without it the string would end at
  // the first one and be empty. With the two bytes of `sub`, these 14 fill the 16-byte sub-format.
  f += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  return riff(chunk("fmt ", f) + chunk("data", data));
}

TEST_F(AsrServer, TranscriptionRouteRowByRow) {
  start();
  const std::string good = wav16({16384, 0, 0});
  const std::string goodText = R"({"text":"samples=3 rate=16000 first=0.5000000"})";
  struct Row {
    std::string what;
    std::string contentType;  // empty: a form of `parts`
    std::string body;
    std::vector<Part> parts;
    int status;
    std::string reply;  // the whole body
  };
  // The message is pasted in without JSON escaping, so it must not contain quotes or backslashes.
  auto err = [](const std::string& m) { return R"({"error":{"message":")" + m + R"("}})"; };
  const std::string noFile = err("send multipart/form-data with a file");
  const std::string badFormat = err("response_format must be json, text or verbose_json");
  const std::string noWords = err("word timestamps are not available in this engine");
  // Tag and sample width are judged together: 16 bits are refused under the A-law tag, and a float
  // is refused at 64 bits.
  const std::string only = err("only 16-bit PCM or 32-bit float WAV is supported");
  // A readable WAV without one whole sample is 422, not 415. At 2 bytes a sample, 0 or 1 data
  // bytes make none, while 3 bytes make one and the odd last byte is dropped.
  const std::string noSamples = err("the audio has no samples");
  // Several WAV rows turn on how chunks are walked. After the 3-byte LIST chunk comes a pad byte;
  // a reader that didn't skip it would look for "fmt " one byte early and lose its place. A format
  // chunk under 16 bytes counts as absent, hence the same message as for data before its format. A
  // declared size of 1000000 is cut to the 6 bytes present, which gives 3 samples.
  const std::vector<Row> rows = {
      // The form.
      {"a JSON body", "application/json", R"({"file":"a.wav"})", {}, 400, noFile},
      {"a file part without a file name", "", "", {{"file", good}}, 400, noFile},
      {"a file part with an empty file name", "", "", {{"file", good, ""}}, 400, noFile},
      {"the audio under another name", "", "", {{"audio", good, "a.wav"}}, 400, noFile},
      {"a plain field named file before the file", "", "", {{"file", "junk"}, {"file", good, "a.wav"}}, 200, goodText},
      {"response_format JSON", "", "", {{"file", good, "a.wav"}, {"response_format", "JSON"}}, 400, badFormat},
      {"response_format srt", "", "", {{"file", good, "a.wav"}, {"response_format", "srt"}}, 400, badFormat},
      {"only the first response_format counts", "", "",
       {{"file", good, "a.wav"}, {"response_format", "json"}, {"response_format", "srt"}}, 200, goodText},
      {"word timestamps", "", "",
       {{"file", good, "a.wav"}, {"timestamp_granularities[]", "segment"}, {"timestamp_granularities[]", "word"}},
       400, noWords},
      {"segment timestamps", "", "", {{"file", good, "a.wav"}, {"timestamp_granularities[]", "segment"}}, 200,
       goodText},
      {"other fields are ignored", "", "",
       {{"model", "whisper-1"}, {"file", good, "a.wav"}, {"language", "en"}, {"prompt", "x"}}, 200, goodText},
      // The WAV reader.
      {"11 bytes", "", "", {{"file", std::string("RIFF\0\0\0\0WAV", 11), "a.wav"}}, 415, err("not a WAV file")},
      {"RIFX", "", "", {{"file", "RIFX" + good.substr(4), "a.wav"}}, 415, err("not a WAV file")},
      {"not WAVE", "", "", {{"file", good.substr(0, 8) + "AVI " + good.substr(12), "a.wav"}}, 415,
       err("not a WAV file")},
      {"data before fmt", "", "",
       {{"file", riff(chunk("data", pcm16({1})) + chunk("fmt ", fmtData(1, 1, 16000, 16))), "a.wav"}}, 415,
       err("WAV data before its format")},
      {"a format chunk of 14 bytes is skipped", "", "",
       {{"file", riff(chunk("fmt ", fmtData(1, 1, 16000, 16).substr(0, 14)) + chunk("data", pcm16({1}))), "a.wav"}},
       415, err("WAV data before its format")},
      {"no data chunk", "", "", {{"file", riff(chunk("fmt ", fmtData(1, 1, 16000, 16))), "a.wav"}}, 415,
       err("WAV file has no data")},
      {"0 channels", "", "",
       {{"file", riff(chunk("fmt ", fmtData(1, 0, 16000, 16)) + chunk("data", pcm16({1}))), "a.wav"}}, 415,
       err("bad WAV header")},
      {"rate 0", "", "", {{"file", riff(chunk("fmt ", fmtData(1, 1, 0, 16)) + chunk("data", pcm16({1}))), "a.wav"}},
       415, err("bad WAV header")},
      {"8-bit PCM", "", "", {{"file", riff(chunk("fmt ", fmtData(1, 1, 16000, 8)) + chunk("data", "ab")), "a.wav"}},
       415, only},
      {"24-bit PCM", "", "",
       {{"file", riff(chunk("fmt ", fmtData(1, 1, 16000, 24)) + chunk("data", "abc")), "a.wav"}}, 415, only},
      {"64-bit float", "", "",
       {{"file", riff(chunk("fmt ", fmtData(3, 1, 16000, 64)) + chunk("data", std::string(8, '\0'))), "a.wav"}},
       415, only},
      {"A-law", "", "", {{"file", riff(chunk("fmt ", fmtData(6, 1, 16000, 16)) + chunk("data", "ab")), "a.wav"}},
       415, only},
      {"44.1 kHz", "", "", {{"file", wav16({1, 2}, 44100), "a.wav"}}, 415, err("the audio must be 16 kHz WAV")},
      {"0 data bytes", "", "", {{"file", wav16({}), "a.wav"}}, 422, noSamples},
      {"1 data byte", "", "", {{"file", riff(chunk("fmt ", fmtData(1, 1, 16000, 16)) + chunk("data", "a")), "a.wav"}},
       422, noSamples},
      {"3 data bytes make one sample", "", "",
       {{"file", riff(chunk("fmt ", fmtData(1, 1, 16000, 16)) + chunk("data", std::string("\x00\x40\x7f", 3))),
         "a.wav"}},
       200, R"({"text":"samples=1 rate=16000 first=0.5000000"})"},
      {"a stereo frame is its mean", "", "", {{"file", stereoFrame(), "a.wav"}}, 200,
       R"({"text":"samples=1 rate=16000 first=-0.0000153"})"},
      {"32-bit float", "", "", {{"file", floatMono(-0.25f), "a.wav"}}, 200,
       R"({"text":"samples=1 rate=16000 first=-0.2500000"})"},
      {"extensible PCM", "", "", {{"file", extensible(1, 16, pcm16({-16384})), "a.wav"}}, 200,
       R"({"text":"samples=1 rate=16000 first=-0.5000000"})"},
      {"extensible float", "", "", {{"file", extensible(3, 32, floatMono(0.75f).substr(44)), "a.wav"}}, 200,
       R"({"text":"samples=1 rate=16000 first=0.7500000"})"},
      {"an odd chunk and its pad byte", "", "",
       {{"file", riff(chunk("LIST", "abc") + std::string(1, '\0') + chunk("fmt ", fmtData(1, 1, 16000, 16)) +
                      chunk("data", pcm16({16384}))),
         "a.wav"}},
       200, R"({"text":"samples=1 rate=16000 first=0.5000000"})"},
      {"a later fmt chunk wins", "", "",
       {{"file", riff(chunk("fmt ", fmtData(1, 1, 8000, 16)) + chunk("fmt ", fmtData(1, 1, 16000, 16)) +
                      chunk("data", pcm16({16384}))),
         "a.wav"}},
       200, R"({"text":"samples=1 rate=16000 first=0.5000000"})"},
      {"a declared data size beyond the file", "", "",
       {{"file", riff(chunk("fmt ", fmtData(1, 1, 16000, 16)) + chunk("data", pcm16({16384, 0, 0}), 1000000)),
         "a.wav"}},
       200, R"({"text":"samples=3 rate=16000 first=0.5000000"})"},
      // What the engine gives back.
      {"no result", "", "", {{"file", wav16({1, 2}), "a.wav"}}, 200, R"({"text":""})"},
      {"a result without text", "", "", {{"file", wav16({1, 2, 3, 4}), "a.wav"}}, 200, R"({"text":""})"},
      {"the engine throws", "", "", {{"file", wav16({1, 2, 3, 4, 5, 6}), "a.wav"}}, 500,
       err("the engine failed on this audio")},
      {"served after the failure", "", "", {{"file", good, "a.wav"}}, 200, goodText},
  };
  // One server takes all rows in order, and the last row depends on it: it shows that the process
  // still serves after the engine threw in the row before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Reply r = row.contentType.empty() ? transcribe(row.parts)
                                      : server->Send("POST", "/v1/audio/transcriptions", row.contentType, row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.type, "application/json");
    EXPECT_EQ(r.body, row.reply);
    // The header must be there on every 200, also when the text is empty, and absent from each
    // refusal and from the engine's failure.
    EXPECT_EQ(r.header.Has("X-Audio-Seconds"), row.status == 200);
  }
  // Every stream and every result went back to the library, the failed one too.
  std::map<std::string, int> count;
  std::ifstream in(path("calls.jsonl"));
  // Each line of the file is one JSON object whose "call" member names the library call. The
  // server is still running, so the releases counted here were made while serving, not at
  // shutdown.
  for (std::string line; std::getline(in, line);) ++count[json::parse(line)["call"].get<std::string>()];
  // Without this check, an empty or absent record would pass the two comparisons below as 0 == 0.
  EXPECT_GT(count["create stream"], 0);
  EXPECT_EQ(count["create stream"], count["destroy stream"]);
  EXPECT_EQ(count["result"], count["destroy result"]);
}

TEST_F(AsrServer, ReplyFormats) {
  start();
  // 24000 samples at 16000 a second last 1.5 seconds, which the header and the verbose reply must
  // both write as 1.500.
  const std::string audio = wav16(std::vector<int16_t>(24000, -16384));
  const std::string text = "samples=24000 rate=16000 first=-0.5000000";
  Reply json_ = transcribeFile(audio);
  EXPECT_EQ(json_.body, R"({"text":")" + text + R"("})");
  EXPECT_EQ(json_.header.Get("X-Audio-Seconds"), "1.500");
  // The engine's time differs from run to run, so only its form is tested: digits, a point and
  // exactly three decimals.
  EXPECT_TRUE(std::regex_match(json_.header.Get("X-Engine-Seconds"), std::regex(R"(\d+\.\d{3})")));

  Reply verbose = transcribeFile(audio, {{"response_format", "verbose_json"}});
  EXPECT_EQ(verbose.type, "application/json");
  // The body is compared as text because parsing it would make 1.500 and 1.5 equal and hide the
  // order of the members.
  EXPECT_EQ(verbose.body, R"({"text":")" + text + R"(","duration":1.500,"task":"transcribe"})");

  Reply plain = transcribeFile(audio, {{"response_format", "text"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.type, "text/plain; charset=utf-8");
  // The text reply is the bare transcript, with no quotes and no newline at the end.
  EXPECT_EQ(plain.body, text);
}

TEST_F(AsrServer, FilesFromIndependentWriters) {
  start();
  const std::string spoken = path("spoken.wav");
  Outcome said = espeak(spoken, "the quick brown fox jumps over the lazy dog");
  ASSERT_EQ(said.code, 0) << said.out;
  struct Row {
    std::string name;
    std::vector<std::string> soxOptions;  // empty: espeak-ng's own file
    int status;
    std::string message;
  };
  // All rows start from the same espeak-ng file. Its own rate is refused, so the converted rows
  // resample to 16 kHz and then differ only in sample format or channels.
  for (const Row& row : std::vector<Row>{
           {"espeak-ng, 22050 Hz", {}, 415, "the audio must be 16 kHz WAV"},
           {"16-bit", {"-r", "16000", "-b", "16"}, 200, ""},
           {"float", {"-r", "16000", "-e", "floating-point", "-b", "32"}, 200, ""},
           {"stereo", {"-r", "16000", "-b", "16", "-c", "2"}, 200, ""},
           {"24-bit", {"-r", "16000", "-b", "24"}, 415, "only 16-bit PCM or 32-bit float WAV is supported"},
       }) {
    SCOPED_TRACE(row.name);
    std::string file = spoken;
    if (!row.soxOptions.empty()) {
      // The row's name becomes a file name here, so a converted row must not have a slash in its
      // name.
      file = path(row.name + ".wav");
      std::vector<std::string> args = {spoken};
      // sox applies options to the file name that follows them, so they must stand between the
      // input and the output.
      args.insert(args.end(), row.soxOptions.begin(), row.soxOptions.end());
      args.push_back(file);
      Outcome converted = run("sox", args);
      ASSERT_EQ(converted.code, 0) << converted.out;
    }
    Reply r = transcribeFile(readFile(file));
    EXPECT_EQ(r.status, row.status);
    if (row.status != 200) {
      EXPECT_EQ(r.body, R"({"error":{"message":")" + row.message + R"("}})");
      continue;
    }
    // The frame count sox reports is the sample count the engine got.
    Outcome frames = run("soxi", {"-s", file});
    // The comparison stops before " rate=" because the first sample's value depends on the
    // synthesizer and the conversion. soxi counts samples per channel, so the stereo file must
    // give its frame count, not twice that. Its output ends in a newline, hence the trim.
    EXPECT_EQ(r.body.substr(0, r.body.find(" rate=")), R"({"text":"samples=)" + std::string(base::TrimSpace(frames.out)));
  }
}

TEST_F(AsrServer, TheBodyLimitSaturatesInsteadOfWrapping) {
  // 2^44 + 1 MiB is 2^64 + 1 MiB bytes: wrapped, a 1 MiB limit.
  start({"--max-mb", "17592186044417"});
  // 600000 samples of 2 bytes are 1200000 bytes, more than the 1048576 that a wrapped limit would
  // allow.
  const std::string big = wav16(std::vector<int16_t>(600000, 1));
  // If the audio were no larger than the wrapped limit, a 200 below would prove nothing.
  ASSERT_GT(big.size(), 1048576u);
  EXPECT_EQ(transcribeFile(big).status, 200);
}

TEST_F(AsrServer, AboveTheBodyLimitIs413BeforeTheRoute) {
  start({"--max-mb", "1"});
  // An ignored field fills the form up to the limit exactly, then one byte beyond it.
  const std::string audio = wav16({1, 2, 3});
  // The form with an empty prompt gives the size of everything but the filler: the audio, the part
  // headers and the boundaries. The limit applies to this whole body, not to the audio alone.
  const size_t frame = form({{"file", audio, "a.wav"}, {"prompt", ""}}).size();
  // `n` must be at least `frame`, or the unsigned subtraction wraps to a huge length.
  auto sized = [&](size_t n) { return form({{"file", audio, "a.wav"}, {"prompt", std::string(n - frame, 'p')}}); };
  // 1 MB is 1048576 bytes here, and a body of exactly that size is still accepted.
  Reply under = server->Send("POST", "/v1/audio/transcriptions", formType(), sized(1048576));
  EXPECT_EQ(under.status, 200);
  Reply over = server->Send("POST", "/v1/audio/transcriptions", formType(), sized(1048577));
  EXPECT_EQ(over.status, 413);
  // The route's own refusals carry a JSON "error" member, so its absence shows that the route
  // never saw this request.
  EXPECT_EQ(over.body.find("error"), std::string::npos) << over.body;
}

TEST_F(AsrServer, TheLibraryGetsTheQwen3Record) {
  start({"--threads", "3", "--provider", "cuda", "--max-total-len", "1000", "--max-new-tokens", "77"});
  // The name in this line is the model folder's last component, which start() sets to qwen3-asr.
  EXPECT_EQ(server->loaded, "duvra-asr: qwen3-asr loaded (cuda, 3 threads)");
  json got = json::parse(readFile(path("record.json")));
  const std::string d = model + "/";
  // The whole record is compared, so a member that should stay unset fails the test when it is
  // filled. Null and empty text are different here: `hotwords` is given as "", while
  // `hotwords_file` is not given at all. The record holds temperature and top_p as floats, and
  // 0.8f widened to double is about 0.80000001, so a plain 0.8 would not be equal.
  json want = {
      {"feat", {{"sample_rate", 16000}, {"feature_dim", 128}}},
      {"tokens", nullptr},
      {"num_threads", 3},
      {"debug", 0},
      {"provider", "cuda"},
      {"model_type", nullptr},
      {"qwen3_asr",
       {{"conv_frontend", d + "conv_frontend.onnx"},
        {"encoder", d + "encoder.int8.onnx"},
        {"decoder", d + "decoder.int8.onnx"},
        {"tokenizer", d + "tokenizer"},
        {"max_total_len", 1000},
        {"max_new_tokens", 77},
        {"temperature", double(1e-6f)},
        {"top_p", double(0.8f)},
        {"seed", 42},
        {"hotwords", ""}}},
      {"whisper_encoder", nullptr},
      {"sense_voice_model", nullptr},
      {"funasr_nano_llm", nullptr},
      {"cohere_encoder", nullptr},
      {"lm_model", nullptr},
      {"decoding_method", "greedy_search"},
      {"max_active_paths", 4},
      {"hotwords_file", nullptr},
      {"hotwords_score", 0.0},
      {"rule_fsts", nullptr},
      {"blank_penalty", 0.0},
      {"hr_lexicon", nullptr},
  };
  EXPECT_EQ(got, want) << got.dump(2);
}

// This test doesn't use the fixture because garnock starts and kills the server itself; the test
// only lays out the program, the model and the spec.
TEST(AsrConformance, GarnockChecksTheServerAsAnAsrEngine) {
  base::fs::TempDir dir;
  const std::string program = installProgram(dir, DUVRA_ASR_PATH);
  makeRecognizerModel(dir.Path("model"));
  const std::string specs = dir.Path("engines.json");
  // The extra braces around the engine make "engines" a list with one entry. {model} and {port}
  // are written literally; their values go to garnock as -model and -port.
  writeFile(specs, json{{"engines",
                         {{{"id", "duvra-asr"},
                           {"version", "1"},
                           {"roles", {"asr"}},
                           {"exe", "duvra-asr"},
                           {"args", {"--model-dir", "{model}", "--port", "{port}"}}}}}}
                       .dump());
  // The spec names the program without a folder, so -engine-dir must be the folder that
  // installProgram put it in.
  Outcome o = run(GARNOCK_PATH, {"conformance", "-specs", specs, "-id", "duvra-asr", "-engine-dir",
                                 fs::path(program).parent_path().string(), "-model", dir.Path("model"), "-port",
                                 std::to_string(standin::FreePort())});
  // The accuracy check is expected to be skipped, so a skip must not turn the exit code into a
  // failure.
  EXPECT_EQ(o.code, 0) << o.out;
  for (const char* line : {"PASS  description", "PASS  start", "PASS  transcription interface",
                           "SKIP  transcription accuracy", "PASS  recovers after a kill"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  }
  // Either outcome is accepted for this check, but its line must appear, so it can't drop out of
  // the run unnoticed.
  EXPECT_TRUE(std::regex_search(o.out, std::regex("(PASS|SKIP)  loopback only"))) << o.out;
}

}  // namespace
