// The helper runner with the real duvra-asr, installed by the speech kit beside the
// stand-in speech library, on a clock the tests move.
#include <signal.h>
#include <stdlib.h>

#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/default_client.h"
#include "client/helpers/local_asr.h"
#include "client/test_support/scoped_env.h"
#include "client/test_support/speech_kit_rig.h"

namespace client {
namespace {

// Real time, unlike the idle spans: it bounds the wait for an actual process to exit after the
// fake clock has moved.
constexpr base::Duration kStopWait = base::kSecond * 60;

// A 16 kHz 16-bit mono WAV file of `samples` samples.
std::string wav(size_t samples) {
  // Writes the lowest `bytes` bytes of the value, least significant first, as WAV headers require.
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
  };
  std::string data(samples * 2, '\x01');
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus the data.
  // For 1600 samples that is 36 + 3200 = 3236.
  le(out, uint32_t(36 + data.size()), 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, 16000, 4);
  // Bytes per second: 16000 samples of 2 bytes on one channel. The 2 that follows is the size of
  // one sample frame.
  le(out, 32000, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, uint32_t(data.size()), 4);
  return out + data;
}

constexpr std::string_view kBoundary = "helper-test-boundary";

// The boundary here must be the one named in the request's Content-Type, or the helper could not
// find the file part.
std::string form(const std::string& audio) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
         audio + "\r\n--" + std::string(kBoundary) + "--\r\n";
}

class HelperRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.Path("data");
    ::setenv("SPEECH_STANDIN_RECORD", tmp.Path("record.json").c_str(), 1);
    ASSERT_EQ(kit.install(data, "asr"), "");
    asr = std::make_unique<LocalASR>(data);
    // The clock has to be replaced before the first request, because the idle check reads it from
    // its own thread.
    asr->runner.Clock = &clock;
    asr->Idle = base::kSecond * 300;
  }

  // One transcription, read to its end and closed; the helper's pid that answered it.
  pid_t transcribe() {
    auto answer = asr->Transcribe(base::Background(), "multipart/form-data; boundary=" + std::string(kBoundary),
                                  form(wav(1600)));
    if (!answer) {
      ADD_FAILURE() << answer.error().message();
      return 0;
    }
    EXPECT_EQ(answer->status(), 200);
    const std::string text = answer->ReadAll().value_or("");
    EXPECT_TRUE(text.starts_with(R"({"text":"samples=1600 rate=16000 )")) << text;
    // Closing is what releases the helper, so when this returns the idle span has begun on the
    // fake clock.
    answer->Close();
    return pid();
  }
  // Answers 0 when there is no process, which the tests treat as a failed request.
  pid_t pid() {
    auto p = asr->runner.current();
    return p && p->cmd ? p->cmd->pid() : 0;
  }
  // The log is appended to across launches, so the number of header lines is the number of starts.
  std::vector<std::string> headers() {
    const std::string log = base::fs::ReadFile(data + "/asr-engine.log").value_or("");
    std::vector<std::string> out;
    for (size_t at = log.find("\n=== "); at != std::string::npos; at = log.find("\n=== ", at + 1)) {
      // The search for the closing newline begins one past the leading one; both newlines are kept
      // in the piece, as the pattern in the first test expects.
      out.push_back(log.substr(at, log.find('\n', at + 1) - at + 1));
    }
    return out;
  }

  base::fs::TempDir tmp;
  std::string data;
  testing::SpeechKit kit{tmp, SPEECH_STANDIN_LIB, {{"duvra-asr", DUVRA_ASR_PATH}}};
  base::FakeClock clock;
  // Declared last and so destroyed first: the runner ends its check and stops the helper while the
  // clock and the temporary folder still exist.
  std::unique_ptr<LocalASR> asr;
};

// Whichever thread comes second waits for the launch under way and then finds its process, hence
// equal pids and a single header line.
TEST_F(HelperRunner, TwoFirstRequestsStartOneHelper) {
  testing::ScopedEnv machine("TEMBRA_CORES", "6,12");
  pid_t a = 0, b = 0;
  std::thread first([&] { a = transcribe(); });
  std::thread second([&] { b = transcribe(); });
  first.join();
  second.join();
  EXPECT_NE(a, 0);
  EXPECT_EQ(a, b);
  const std::vector<std::string> lines = headers();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"(\n=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) start )"
                                          R"(qwen3-asr-0\.6b-int8 on port (\d+)\n)")))
      << lines[0];
  // Group 1 is the time zone, so the port is group 2.
  EXPECT_EQ(asr->runner.current()->base, "http://127.0.0.1:" + m[2].str());
  // The launch recipe reached the helper: the model folder of the kit and the threads.
  auto record = nlohmann::json::parse(base::fs::ReadFile(tmp.Path("record.json")).value_or(""), nullptr, false);
  // The second number of "6,12" is the one halved; half of the first would be 3.
  EXPECT_EQ(record["num_threads"], 6) << "half the logical processors";
  EXPECT_EQ(record["qwen3_asr"]["encoder"],
            data + "/speech/asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/encoder.int8.onnx");
}

// Each start gets a fresh key, through the helper's environment, never its command line:
// the runner's requests carry it, and another caller without it gets nothing but "/health".
TEST_F(HelperRunner, TheHelperAnswersOnlyRequestsWithItsKey) {
  ASSERT_NE(transcribe(), 0);
  auto p = asr->runner.current();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->key.size(), 64u);
  auto status = [&](const std::string& method, const std::string& path, const std::string& key) {
    base::http::ClientRequest req;
    req.method = method;
    req.url = p->base + path;
    if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
    if (method == "POST") {
      req.header.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
      req.body = form(wav(16));
    }
    auto r = base::http::DefaultClient().Do(base::Background(), std::move(req));
    // A request that got no answer at all gives 0, which equals none of the expected statuses.
    return r ? r->status() : 0;
  };
  EXPECT_EQ(status("GET", "/health", ""), 200);
  EXPECT_EQ(status("GET", "/v1/models", ""), 401);
  EXPECT_EQ(status("POST", "/v1/audio/transcriptions", ""), 401);
  EXPECT_EQ(status("POST", "/v1/audio/transcriptions", std::string(64, '0')), 401);
  EXPECT_EQ(status("GET", "/v1/models", p->key), 200);
  const std::string cmdline = base::fs::ReadFile("/proc/" + std::to_string(pid()) + "/cmdline").value_or("");
  // Shows that the command line was really read; an empty text would pass the next check without
  // proving anything.
  EXPECT_NE(cmdline.find("--model-dir"), std::string::npos);
  EXPECT_EQ(cmdline.find(p->key), std::string::npos);

  // The key belongs to one process, so a new start has to be forced before two keys can be
  // compared.
  asr->Stop();
  ASSERT_NE(transcribe(), 0);
  EXPECT_NE(asr->runner.current()->key, p->key);
}

TEST(AsrThreads, HalfTheLogicalProcessorsFromTwoToEight) {
  // "1" and "2" halve to 0 and 1 and are raised to 2, while "16,32" halves to 16 and is cut to 8.
  for (const auto& [cores, want] : std::vector<std::pair<const char*, int>>{{"1", 2}, {"2", 2}, {"3,6", 3}, {"16,32", 8}}) {
    testing::ScopedEnv machine("TEMBRA_CORES", cores);
    EXPECT_EQ(asrThreads(), want) << cores;
  }
}

// The idle span as the owner sets it; zero and below mean 300 seconds.
class IdleSpan : public HelperRunner, public ::testing::WithParamInterface<int64_t> {};

// Counted from the first request, the others come at 200, 400 and 600 seconds. The last use is
// then at 600, so the helper must still live at 899 and go at 900, although far more than one span
// has passed since its start.
TEST_P(IdleSpan, RequestsWithinTheSpanKeepTheHelperAndItEndsOneSpanAfterTheLast) {
  asr->Idle = base::kSecond * GetParam();
  const pid_t first = transcribe();
  auto p = asr->runner.current();
  for (int i = 0; i < 3; ++i) {
    // The clock may move only once the idle check is asleep on it. A sleep that began after the
    // move would be counted from the later time, and the expected wake-up would not come.
    clock.AwaitSleepers(1);
    clock.Advance(base::kSecond * 200);
    EXPECT_EQ(transcribe(), first) << "request " << i + 2;
  }
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond * 299);
  // Waits until the check, if the move woke it, has gone back to sleep for what remains, so the
  // helper is looked at in a settled state.
  clock.AwaitSleepers(1);
  EXPECT_FALSE(exited(*p));
  clock.Advance(base::kSecond);
  EXPECT_TRUE(p->done.Wait(kStopWait)) << "the helper outlived its idle span";
  EXPECT_EQ(asr->runner.current(), nullptr);
  // One header line shows that the four requests were served by a single start.
  EXPECT_EQ(headers().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Spans, IdleSpan, ::testing::Values(300, 0, -5));

// The first close takes the count from 1 to 0 and the second must leave it there, so that the open
// answer brings it to 1.
TEST_F(HelperRunner, AnOpenAnswerKeepsTheHelperAndASecondCloseReleasesNothing) {
  auto a = asr->Transcribe(base::Background(), "multipart/form-data; boundary=" + std::string(kBoundary),
                           form(wav(160)));
  ASSERT_TRUE(a) << a.error().message();
  a->Close();
  a->Close();
  auto held = asr->Transcribe(base::Background(), "multipart/form-data; boundary=" + std::string(kBoundary),
                              form(wav(160)));
  ASSERT_TRUE(held) << held.error().message();
  auto p = asr->runner.current();
  clock.Advance(base::kSecond * 400);
  // Still held: counted twice off for one close, it would go here.
  EXPECT_EQ(asr->runner.unloadIfIdle(p, asr->Idle), std::nullopt);
  // An empty result alone could also mean that the helper was just stopped, so the process and the
  // record are checked as well.
  EXPECT_FALSE(exited(*p));
  EXPECT_EQ(asr->runner.current(), p);

  held->Close();
  // The earlier check ended when it found the helper held; this waits for the new one armed by the
  // close.
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond * 300);
  EXPECT_TRUE(p->done.Wait(kStopWait)) << "the helper outlived its idle span after the close";
}

TEST_F(HelperRunner, AHelperThatDiedIsStartedAgainByTheNextRequest) {
  const pid_t first = transcribe();
  auto p = asr->runner.current();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The next request must come after the exit has been recorded, or it could still be handed the
  // dead helper as a running one.
  ASSERT_TRUE(p->done.Wait(kStopWait));
  const pid_t second = transcribe();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(headers().size(), 2u);
}

TEST_F(HelperRunner, StopEndsTheHelperAndTheNextRequestLaunchesAnother) {
  asr->Stop();  // nothing runs yet
  EXPECT_EQ(asr->runner.current(), nullptr);
  const pid_t first = transcribe();
  auto p = asr->runner.current();
  asr->Stop();
  // Checked without waiting: the process has to be gone by the time Stop returns.
  EXPECT_TRUE(exited(*p));
  EXPECT_EQ(asr->runner.current(), nullptr);
  const pid_t second = transcribe();
  EXPECT_NE(second, first);
  EXPECT_EQ(headers().size(), 2u);
}

TEST_F(HelperRunner, AFailedLaunchIsTheRequestsErrorAndLeavesNoHelper) {
  auto none = std::make_unique<LocalASR>(tmp.Path("empty"));
  // No speech kit was installed in this folder, and the expected message says that the speech
  // runtime is missing on this machine.
  auto answer = none->Transcribe(base::Background(), "multipart/form-data; boundary=x", "");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message().starts_with("本机还没有装语音运行库")) << answer.error().message();
  EXPECT_EQ(none->runner.current(), nullptr);

  // A helper that cannot start: the message names the kind, and nothing is recorded.
  none->Launch = [&](const base::Context& ctx) {
    // The readiness step succeeds at once, so the error can come only from starting the program,
    // and its prefix is the text given as startError.
    return launchHelper(ctx, helperStart{.dataDir = tmp.Path("empty"),
                                         .program = tmp.Path("no-such-program"),
                                         .args = [](int) { return std::vector<std::string>{}; },
                                         .logName = "asr-engine.log",
                                         .model = "m",
                                         .startError = "start speech recognition",
                                         .ready = [](const base::Context&, const localProc&) { return base::Ok(); }});
  };
  answer = none->Transcribe(base::Background(), "multipart/form-data; boundary=x", "");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message().starts_with("start speech recognition: ")) << answer.error().message();
  EXPECT_EQ(none->runner.current(), nullptr);
}

}  // namespace
}  // namespace client
