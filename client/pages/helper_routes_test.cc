// The audio and picture routes of the page server: the real speech servers, installed by
// the speech kit beside the stand-in speech library, answer locally; the gateway stand-in
// answers what goes to the network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/helpers/local_asr.h"
#include "client/helpers/local_image.h"
#include "client/helpers/local_tts.h"
#include "client/pages/routes.h"
#include "client/test_support/page_server_rig.h"
#include "client/test_support/speech_kit_rig.h"
#include "testing/standin/free_port.h"

namespace client {
namespace {

using nlohmann::json;

constexpr std::string_view kRouteBoundary = "route-test-boundary";
const std::string kRouteFormType = "multipart/form-data; boundary=" + std::string(kRouteBoundary);

// Builds a form with a single file part. The delimiter lines are two dashes plus the boundary
// announced in kRouteFormType, so both must come from the same constant or the body cannot be
// split. The audio goes in byte for byte, zero bytes included.
std::string audioForm(const std::string& audio) {
  return "--" + std::string(kRouteBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + audio + "\r\n--" +
         std::string(kRouteBoundary) + "--\r\n";
}

// A failed run is recorded with EXPECT, so the test is marked failed but the caller still gets the
// output and goes on. The 60 second limit keeps a hanging tool from blocking the whole run.
std::string runTool(const std::string& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
  base::proc::Command cmd{.path = program, .args = std::move(args), .output = base::proc::Output::kCombined};
  cmd.extraEnv = std::move(env);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 60);
  auto r = base::proc::Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(r.ok()) << program << ": " << r.output;
  return r.output;
}

class HelperRoutes : public testing::PageServer {
 protected:
  // The base set-up comes first because the lines below use its server and folder. The two
  // variables are set before a request can start a helper, since a child process gets its
  // environment when it starts.
  void SetUp() override {
    PageServer::SetUp();
    ::setenv("SPEECH_STANDIN_CALLS", tmp.Path("calls.jsonl").c_str(), 1);
    ::setenv("SPEECH_STANDIN_SPEAKERS", "10", 1);
    kit = std::make_unique<testing::SpeechKit>(
        tmp, SPEECH_STANDIN_LIB,
        std::map<std::string, std::string>{{"duvra-asr", DUVRA_ASR_PATH}, {"duvra-tts", DUVRA_TTS_PATH}});
    server->ASR = std::make_shared<LocalASR>(data);
    server->TTS = std::make_shared<LocalTTS>(data);
    server->Image = std::make_shared<LocalImage>(data);
  }
  // The helpers are let go before the kit they were installed from. A test may already have
  // dropped one of them itself; resetting an empty pointer does nothing.
  void TearDown() override {
    server->ASR.reset();
    server->TTS.reset();
    server->Image.reset();
    kit.reset();
  }

  // An empty field list stands for the page's own headers. A list that is not empty replaces them
  // completely, so a caller that wants the page session plus one more header starts from page()
  // and adds to it.
  testing::Reply speak(const std::string& body, testing::Fields fields = {}) {
    if (fields.empty()) fields = page();
    return call("POST", "/v1/audio/speech", fields, body);
  }
  // The form type is added to this function's own copy of the fields, so a caller can use one list
  // for several requests without gathering repeated headers.
  testing::Reply transcribe(const std::string& body, testing::Fields fields = {}) {
    if (fields.empty()) fields = page();
    fields.emplace_back("Content-Type", kRouteFormType);
    return call("POST", "/v1/audio/transcriptions", fields, body);
  }
  // The library's record of the last synthesis.
  json lastGenerate() {
    // The file is read from the start on each call and the last matching line wins. If there is
    // none, the result is a null value whose fields equal no number or text, so the comparisons in
    // the tests fail.
    std::ifstream in(tmp.Path("calls.jsonl"));
    json last;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.value("call", "") == "generate") last = j;
    }
    return last;
  }
  // A request that declares a body it never sends, on a connection of its own.
  int declaredOnly(const std::string& path, int64_t length) {
    // Returns the status of the answer, or -1 when the connection fails or the answer does not
    // start as HTTP/1.1.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(std::stoi(port)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
    for (const auto& [k, v] : page()) head += k + ": " + v + "\r\n";
    // The head ends here with its blank line and no body byte follows, so an answer can rest on
    // the declared length alone.
    head += "Content-Type: " + kRouteFormType + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    // Reading stops at the blank line after the answer's headers. Waiting for the server to close
    // could block, because the connection may stay open.
    for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, size_t(n));
    }
    ::close(fd);
    // The status is the three characters after the nine of the prefix: "HTTP/1.1 413 ..." gives
    // 413.
    return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : -1;
  }

  // The base class is built before this member, so its temporary folder can already be used here.
  const std::string data = tmp.Path("data");
  std::unique_ptr<testing::SpeechKit> kit;
};

TEST_F(HelperRoutes, SynthesisPicksTheSpeakerAndChecksTheInput) {
  // Nothing is installed yet, so the message has to name both missing pieces, the library and the
  // model, with the folders they belong in.
  testing::Reply none = speak(R"({"input":"hello"})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(message(none), "本机还没有装语音运行库（libsherpa-onnx-c-api.so，放在 " + data +
                               "/speech/runtime）和朗读模型（" + data +
                               "/speech/tts/kokoro-int8-multi-lang-v1_1 里要有 voices.bin）：在客户端“本机模型”页点“装到本机”，"
                               "或者 POST /api/speech/install {\"kind\":\"tts\"}（README 的“Speech kit”一节）");
  // install returns an error text, and an empty one means success. ASSERT ends the test here,
  // since every later check needs the helper.
  ASSERT_EQ(kit->install(data, "tts"), "");

  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes of UTF-8
  std::string longest, tooLong;
  // 2000 characters of four bytes make 8000 bytes, so accepting this text shows that the limit
  // counts characters and not bytes. One more character, 2001, must be refused.
  for (int i = 0; i < 2000; ++i) longest += clef;
  tooLong = longest + clef;
  struct Row {
    std::string what;
    json body;
    int64_t sid;
    double speed;
    std::string text;  // as the library got it
  };
  // Without a voice the text decides: Chinese gets speaker 3 and "hello" gets 0. A voice given as
  // a number wins over that, quoted or not, so Chinese text with "5" gets 5. A negative number or
  // a name ends at 0 for the English text, and speed 0 arrives as 1.
  for (const Row& r : std::vector<Row>{
           {"Chinese input", {{"input", "你好"}}, 3, 1, "你好"},
           {"a number", {{"input", "hello"}, {"voice", 5}}, 5, 1, "hello"},
           {"a quoted number", {{"input", "你好"}, {"voice", "5"}}, 5, 1, "你好"},
           {"a negative number", {{"input", "hello"}, {"voice", -1}}, 0, 1, "hello"},
           {"a voice name", {{"input", "hello"}, {"voice", "af_heart"}, {"model", "kokoro"}}, 0, 1, "hello"},
           {"speed 0", {{"input", "hello"}, {"speed", 0}}, 0, 1, "hello"},
           {"speed 1.5", {{"input", "hello"}, {"speed", 1.5}}, 0, 1.5, "hello"},
           {"leading spaces are sent", {{"input", "  hi"}}, 0, 1, "  hi"},
           {"2000 four-byte characters", {{"input", longest}}, 0, 1, longest},
       }) {
    SCOPED_TRACE(r.what);
    testing::Reply reply = speak(r.body.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header.Get("Content-Type"), "audio/wav");
    if (r.text.size() < 100) {  // the rig reads 1 MiB at most
      EXPECT_TRUE(reply.body.starts_with("RIFF"));
    }
    EXPECT_EQ(reply.header.Get("X-Audio-Seconds"), "") << "the timing headers stay with the helper";
    // The library's own record is compared, not the answer, because the sound does not show which
    // speaker, speed or text was used.
    json got = lastGenerate();
    EXPECT_EQ(got["sid"], r.sid);
    EXPECT_EQ(got["speed"], r.speed);
    EXPECT_EQ(got["text"], r.text);
  }

  struct Refusal {
    std::string body;
    int status;
    std::string message;  // a prefix
  };
  // Three spaces count as no text, although the rows above show that leading spaces before real
  // text are sent on unchanged. The last body is one byte over 1 MiB (1048576 + 1) and gets the
  // 400 for bad JSON, not a 413.
  for (const Refusal& r : std::vector<Refusal>{
           {json{{"input", tooLong}}.dump(), 413, "input is longer than 2000 characters"},
           {R"({"input":"   "})", 400, "没有要朗读的文字"},
           {R"({"voice":3})", 400, "没有要朗读的文字"},
           {"x", 400, "the body must be JSON: "},
           {"[1]", 400, "the body must be JSON: "},
           {R"({"input":5})", 400, "the body must be JSON: "},
           {std::string(1048577, ' '), 400, "the body must be JSON: "},
       }) {
    testing::Reply reply = speak(r.body);
    EXPECT_EQ(reply.status, r.status) << r.body.substr(0, 40);
    EXPECT_TRUE(message(reply).starts_with(r.message)) << message(reply);
  }

  // The local API token stands in for the page session.
  const std::string token = asJSON(post("/api/localapi", {{"on", true}}))["token"];
  // This list replaces the page headers, so the token is the only credential sent. Speaker 2
  // differs from the default 0 for "hi", which shows that this request reached the library.
  testing::Reply program = speak(R"({"input":"hi","voice":"2"})", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(program.status, 200);
  EXPECT_EQ(lastGenerate()["sid"], 2);

  const std::string log = base::fs::ReadFile(data + "/tts-engine.log").value_or("");
  auto p = server->TTS->runner.current();
  ASSERT_NE(p, nullptr);
  // The port is cut from the running helper's base address after its last colon: one ending in
  // ":4567" gives "4567". The log line must therefore name the very process that is serving now.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\n=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) start )"
                                                R"(kokoro-int8-multi-lang-v1_1 on port )" +
                                                p->base.substr(p->base.rfind(':') + 1) + "\n")))
      << log.substr(0, 200);
}

TEST_F(HelperRoutes, RecognitionPassesTheHelpersAnswerThrough) {
  // Four bytes are enough as audio here, since the missing parts are reported before the content
  // matters.
  testing::Reply none = transcribe(audioForm("RIFF"));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(message(none), "本机还没有装语音运行库（libsherpa-onnx-c-api.so，放在 " + data +
                               "/speech/runtime）和语音识别模型（" + data +
                               "/speech/asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25 里要有 encoder.int8.onnx）："
                               "在客户端“本机模型”页点“装到本机”，或者 POST /api/speech/install {\"kind\":\"asr\"}"
                               "（README 的“Speech kit”一节）");
  // The older layout: the helper alone is not enough.
  ASSERT_TRUE(base::fs::MkdirAll(data + "/asr/qwen3-asr-0.6b-int8", 0755));
  // A helper program stands beside an empty model folder, which gives a different message from the
  // one above and must not count as ready. The folder is removed again so that it plays no part in
  // the checks after the install.
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/asr/duvra-asr", "#!/bin/sh\n", 0755));
  EXPECT_EQ(message(transcribe(audioForm("RIFF"))), "the speech model is not installed on this computer");
  EXPECT_EQ(json::parse(get("/api/localmodels").body)["asr_ready"], false);
  ASSERT_TRUE(base::fs::RemoveAll(data + "/asr"));

  ASSERT_EQ(kit->install(data, "asr"), "");
  EXPECT_EQ(json::parse(get("/api/localmodels").body)["asr_ready"], true);
  // The declared length is one byte over 100 MiB (104857600 + 1), and the 413 comes although no
  // body byte was sent.
  EXPECT_EQ(declaredOnly("/v1/audio/transcriptions", 104857601), 413);
  // This has to be checked before the first accepted recording, because a helper started for that
  // one would make the log.
  EXPECT_FALSE(base::fs::Exists(data + "/asr-engine.log")) << "a refused body starts no helper";

  const std::string spoken = tmp.Path("spoken.wav"), converted = tmp.Path("16k.wav");
  // The sound library espeak-ng loads makes its runtime folder in /tmp, and leaves it, unless given one.
  runTool("espeak-ng", {"-w", spoken, "the quick brown fox jumps over the lazy dog"}, {"XDG_RUNTIME_DIR=" + tmp.path()});
  // The converted file has the 16 kHz rate the helper asks for. The unconverted one is kept for
  // the refusal at the end of the test.
  runTool("sox", {spoken, "-r", "16000", "-b", "16", converted});
  const std::string frames(base::TrimSpace(runTool("soxi", {"-s", converted})));
  testing::Reply heard = transcribe(audioForm(base::fs::ReadFile(converted).value_or("")));
  ASSERT_EQ(heard.status, 200) << heard.body;
  EXPECT_EQ(heard.header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(heard.body.starts_with(R"({"text":"samples=)" + frames + " rate=16000 ")) << heard.body;
  // Unlike the speech route, this one lets the helper's timing headers through to the page.
  EXPECT_NE(heard.header.Get("X-Audio-Seconds"), "");
  EXPECT_NE(heard.header.Get("X-Engine-Seconds"), "");

  testing::Reply refused = transcribe(audioForm(base::fs::ReadFile(spoken).value_or("")));
  EXPECT_EQ(refused.status, 415);
  // The body is compared whole, so the helper's own error must arrive without being reworded or
  // wrapped again.
  EXPECT_EQ(refused.body, R"({"error":{"message":"the audio must be 16 kHz WAV"}})");
}

TEST_F(HelperRoutes, TheNetworkHeaderSendsTheBodyAsItCame) {
  ASSERT_EQ(kit->install(data, "asr"), "");
  ASSERT_EQ(kit->install(data, "tts"), "");
  // The local helper refuses this text with 415, while the gateway's scripted answer is a 200. The
  // status alone therefore tells which of the two handled a request.
  const std::string audio = audioForm("not really audio");
  ASSERT_EQ(transcribe(audio).status, 415) << "the helper is running";

  testing::Fields network = page();
  network.emplace_back("X-Tembra-Network", "1");
  // Without a key, after the body was read.
  testing::Reply anonymous = transcribe(audio, network);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(message(anonymous), "请先登录");

  ASSERT_TRUE(store->SetKey("sk-user"));
  testing::Script(gateway, {{"path", "/v1/audio/transcriptions"}, {"body", R"({"text":"from the network"})"},
                            {"content_type", "application/json"}, {"header", {{"Retry-After", "7"}}}});
  // An error is scripted on purpose: its status and plain text must reach the page as they are.
  testing::Script(gateway, {{"path", "/v1/audio/speech"}, {"status", 429}, {"body", "slow down"}});
  testing::Reply heard = transcribe(audio, network);
  EXPECT_EQ(heard.status, 200);
  EXPECT_EQ(heard.body, R"({"text":"from the network"})");
  EXPECT_EQ(heard.header.Get("Retry-After"), "7");
  testing::Reply spoken = speak("x", network);  // not JSON: not looked at on this road
  EXPECT_EQ(spoken.status, 429);
  EXPECT_EQ(spoken.body, "slow down");
  json sent = seen("/v1/audio/transcriptions");
  // One request, although two were made: the one without a key was refused before it reached the
  // gateway.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], audio);
  EXPECT_EQ(sent[0]["header"]["Authorization"], "Bearer sk-user");
  EXPECT_EQ(sent[0]["header"]["Content-Type"], kRouteFormType);
  // The page's session cookie belongs to this server and must not travel on to the gateway.
  EXPECT_EQ(sent[0]["header"].value("Cookie", ""), "");
  ASSERT_EQ(seen("/v1/audio/speech").size(), 1u);
  EXPECT_EQ(seen("/v1/audio/speech")[0]["body"], "x");

  // Any other value keeps the request here.
  for (const char* value : {"true", "0", ""}) {
    testing::Fields local = page();
    local.emplace_back("X-Tembra-Network", value);
    // 415 for the recording and 200 for the speech are the local helpers' answers; the gateway was
    // scripted to give 200 and 429.
    EXPECT_EQ(transcribe(audio, local).status, 415) << value;
    EXPECT_EQ(speak(R"({"input":"hi"})", local).status, 200) << value;
  }
  EXPECT_EQ(seen("/v1/audio/transcriptions").size(), 1u);

  // Nothing should be listening on a port that was just found free, so the connection is refused
  // at once and the message can say so.
  server->platform->SetBase("https://127.0.0.1:" + std::to_string(standin::FreePort()));
  testing::Reply unreachable = transcribe(audio, network);
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(message(unreachable), "连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它");
  // The key never goes over plain http to another computer.
  server->platform->SetBase("http://192.0.2.1:9");
  testing::Reply plain = speak("x", network);
  EXPECT_EQ(plain.status, 502);
  EXPECT_TRUE(message(plain).starts_with("cannot reach the platform: ")) << message(plain);
  EXPECT_EQ(seen("/v1/audio/speech").size(), 1u);
}

TEST_F(HelperRoutes, PicturesGoToTheGatewayWhileThisPlatformHasNoEngine) {
  // The ordered type compares members in sequence, so this fixes the order of the fields as well
  // as their values.
  EXPECT_EQ(imageView(*server), nlohmann::ordered_json({{"supported", false},
                                       {"model", "qwen-image-2.1-turbo"},
                                       {"what", "图片模型 Qwen-Image 2.1 Turbo"},
                                       {"size", 13465068624},
                                       {"ready", false},
                                       {"installing", false},
                                       {"status", ""}}));
  testing::Reply install = post("/api/image/install");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(message(install), "这台电脑的系统还不支持本机画图");
  // The refused install must not leave one marked as running.
  EXPECT_FALSE(server->Image->Status().first);

  // The "Local/" prefix insists on this computer, so a missing engine gives 503 and the request
  // does not fall back to the gateway. The bare model name further down does go there.
  const std::string asked = R"({"model":"Local/Qwen-Image-2.1-Turbo","prompt":"a cat"})";
  testing::Reply local = call("POST", "/v1/images/generations", page(), asked);
  EXPECT_EQ(local.status, 503);
  EXPECT_EQ(message(local), "本机图片模型 Qwen-Image 2.1 Turbo还没装好");

  const std::string network = R"({"model":"qwen-image-2.1-turbo","prompt":"a cat","n":9})";
  testing::Reply anonymous = call("POST", "/v1/images/generations", page(), network);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(message(anonymous), "请先登录");
  ASSERT_TRUE(store->SetKey("sk-user"));
  testing::Script(gateway, {{"path", "/v1/images/generations"}, {"body", R"({"data":[]})"}});
  testing::Reply drawn = call("POST", "/v1/images/generations", page(), network);
  EXPECT_EQ(drawn.status, 200);
  EXPECT_EQ(drawn.body, R"({"data":[]})");
  json sent = seen("/v1/images/generations");
  ASSERT_EQ(sent.size(), 1u);
  // The request is compared as text, so it must be forwarded without being parsed and written
  // anew, "n" included.
  EXPECT_EQ(sent[0]["body"], network);
  EXPECT_EQ(sent[0]["header"]["Authorization"], "Bearer sk-user");

  // One byte over 1 MiB is refused here with 413, and the unchanged count below shows that nothing
  // was sent on.
  testing::Reply large = call("POST", "/v1/images/generations", page(), std::string(1048577, ' '));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(message(large), "请求太大了");
  EXPECT_EQ(seen("/v1/images/generations").size(), 1u);

  EXPECT_EQ(json::parse(get("/api/localmodels").body)["image"]["ready"], false);
  // An empty pointer means that the feature is off: the overview then leaves out the picture entry
  // altogether, and the install answers 503 where it gave 400 before.
  server->Image.reset();
  EXPECT_FALSE(json::parse(get("/api/localmodels").body).contains("image"));
  testing::Reply off = post("/api/image/install");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(message(off), "画图功能没有开");
}

TEST_F(HelperRoutes, AReadyEngineDrawsTheLocalKit) {
  // An engine row for this platform and a kit of small files, laid out as the install
  // leaves them.
  struct restore {
    // The kit and the engine rows are shared by the whole process. Both are copied here and put
    // back by the destructor, which also runs when an ASSERT leaves the test early, so later tests
    // see the original tables.
    imageKit kit = pictureKit();
    std::vector<std::pair<std::string, asset>> engines = imageEngines();
    ~restore() {
      pictureKit() = kit;
      imageEngines() = engines;
    }
  } saved;
  const std::string sha(64, 'a');
  imageEngines().push_back({std::string(kImagePlatform), asset{.URL = "https://example.invalid/e.zip", .SHA256 = sha}});
  const std::string engine = data + "/image/engine", kitDir = data + "/image/qwen-image-2.1-turbo";
  ASSERT_TRUE(base::fs::MkdirAll(engine, 0755));
  // The marker's name carries the first 12 characters of the engine's checksum, here twelve times
  // "a". It has to agree with the row added above for the engine to count as unpacked.
  ASSERT_TRUE(base::fs::WriteAtomic(engine + "/.unpacked-" + sha.substr(0, 12), "", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(engine + "/sd-server", base::fs::ReadFile(SD_SERVER_STANDIN).value_or(""), 0755));
  ASSERT_TRUE(base::fs::MkdirAll(kitDir, 0755));
  // The loop works on references, so it changes the shared kit itself. Size 4 matches the four
  // bytes of "data" written for each file.
  for (imageFile& f : pictureKit().Files) {
    f.File.Size = 4;
    ASSERT_TRUE(base::fs::WriteAtomic(kitDir + "/" + f.Name, "data", 0644));
  }
  pictureKit().Files[0].File.SHA256 = sha;
  // The marker's name is worked out from the kit as it stands now, so the changes to sizes and
  // checksum have to come first.
  ASSERT_TRUE(base::fs::WriteAtomic(kitDir + "/" + imageMarker(pictureKit()), sha, 0644));
  ASSERT_TRUE(imageReady(data));
  EXPECT_EQ(imageView(*server)["ready"], true);
  EXPECT_EQ(imageView(*server)["supported"], true);
  // The model page's overview reports the same picture state.
  EXPECT_EQ(json::parse(get("/api/localmodels").body)["image"], json(imageView(*server)));

  // With a ready engine the bare model name is handled here, and a prompt of blanks is turned down
  // before anything is drawn.
  testing::Reply blank = call("POST", "/v1/images/generations", page(), R"({"model":"qwen-image-2.1-turbo","prompt":" "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(message(blank), "请先写下想要的画面");
  // The different capitals show that the model name is matched without regard to case.
  testing::Reply drawn =
      call("POST", "/v1/images/generations", page(), R"({"model":"QWEN-image-2.1-turbo","prompt":"a fox","size":"256x256"})");
  EXPECT_EQ(drawn.status, 200) << drawn.body;
  EXPECT_EQ(drawn.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(asJSON(drawn)["data"].size(), 1u);
  EXPECT_TRUE(seen("/v1/images/generations").empty());
  // The engine is let go while the edited tables are still in place; they are restored when this
  // function ends, before TearDown runs.
  server->Image.reset();
}

}  // namespace
}  // namespace client
