/*
 * Tests the engine conformance checks, from their small helpers up to whole reports. The helpers
 * are called directly, and runConformance is given engines that are refused or never come up. The
 * embedding and picture checks run without an engine program: a scriptedEngine serves fixed
 * replies on loopback, its run() builds a conformRun aimed at that port, a check method is called
 * on it, and lines() turns the recorded checks into text to compare. A fresh scriptedEngine is
 * built for each case, because its place in the replies only moves forward.
 */
#include "garnock/conformance/conformance.h"

#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/json.h"

namespace garnock {
namespace {

TEST(Conformance, TestToneIsAWAVOfTheFixedForm) {
  std::string w = wav(1);
  // A 44-byte header, then one second of 16000 samples at two bytes each: 44 + 32000 = 32044.
  ASSERT_EQ(w.size(), 32044u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(w.substr(36, 4), "data");
  auto u32 = [&](size_t at) {
    // Each byte goes through uint8_t first because char may be signed. 16000 is stored as 80 3E 00
    // 00, and a sign-extended 0x80 would set all the upper bits of the result.
    return uint32_t(uint8_t(w[at])) | uint32_t(uint8_t(w[at + 1])) << 8 | uint32_t(uint8_t(w[at + 2])) << 16 |
           uint32_t(uint8_t(w[at + 3])) << 24;
  };
  // The RIFF size leaves out the eight bytes up to and including itself, so it is 36 + 32000 and
  // not the file's 32044.
  EXPECT_EQ(u32(4), 36u + 32000u);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u32(40), 32000u);
  auto sample = [&](size_t i) { return int16_t(uint16_t(uint8_t(w[44 + 2 * i])) | uint16_t(uint8_t(w[45 + 2 * i])) << 8); };
  EXPECT_EQ(sample(0), 0);
  // The sine gives about 343.86 here and the cast cuts it to 343, so a tone writer that rounds to
  // 344 would fail.
  EXPECT_EQ(sample(1), int16_t(2000 * std::sin(2764.601535159018 / 16000)));
  EXPECT_EQ(wav(3).size(), 44u + 96000u);
}

TEST(Conformance, CosineImageKindAndWords) {
  EXPECT_DOUBLE_EQ(cosine({1, 0}, {1, 0}), 1);
  EXPECT_DOUBLE_EQ(cosine({1, 0}, {0, 1}), 0);
  // A zero vector has no direction; the result has to be 0 and not the NaN of 0/0.
  EXPECT_EQ(cosine({0, 0}, {0, 0}), 0);
  // The extra 99 must stay out of the second vector's norm too: with it the result would be about
  // 0.02.
  EXPECT_DOUBLE_EQ(cosine({1, 2}, {1, 2, 99}), 1);  // over the first vector's length

  EXPECT_EQ(imageKind(std::string("\x89PNG\r\n\x1a\n", 8)), "PNG");
  EXPECT_EQ(imageKind("\xff\xd8\xff"), "JPEG");
  EXPECT_EQ(imageKind("RIFF\x01\x02\x03\x04WEBPV"), "WebP");
  // The twelve bytes of the RIFF and WEBP marks alone are not enough; the thirteenth byte in the
  // case above makes it a WebP.
  EXPECT_EQ(imageKind("RIFF\x01\x02\x03\x04WEBP"), "");  // 12 bytes
  EXPECT_EQ(imageKind("GIF89a"), "");
  EXPECT_EQ(imageKind(std::string("\x89PNG\r\n\x1a", 7)), "");

  EXPECT_EQ(splitWords(" Hello, World ,, "), (std::vector<std::string>{"Hello", "World"}));
  EXPECT_TRUE(splitWords("").empty());
  // Counts UTF-8 characters, not bytes: "hé" is three bytes, and a cut after two would split the
  // é.
  EXPECT_EQ(firstChars("héllo", 2), "hé");
  EXPECT_EQ(firstChars("ab", 80), "ab");
}

TEST(Conformance, CheckJSONLeavesOutAnEmptyDetail) {
  ConformCheck pass{.Name = "stream", .Status = "pass", .Took = base::kMillisecond * 3};
  // The time is written in nanoseconds, so 3 ms becomes 3000000. Unlike an empty detail, a zero
  // time is still written, as the skipped check below shows.
  EXPECT_EQ(base::json::Canonical(pass.ToJSON()), R"({"name":"stream","status":"pass","took_ns":3000000})");
  ConformCheck skip{.Name = "video", .Status = "skip", .Detail = "later"};
  EXPECT_EQ(base::json::Canonical(skip.ToJSON()), R"({"name":"video","status":"skip","detail":"later","took_ns":0})");
}

// The smallest description these tests use that passes the description check. Exe is looked up in
// the directory given to runConformance, and the port is the program's one argument.
fit::EngineSpec describedEngine() {
  return {.ID = "e", .Version = "1", .Roles = {"chat"}, .Exe = "engine", .Args = {"{port}"}};
}

TEST(Conformance, ABadDescriptionIsTheOnlyLine) {
  fit::EngineSpec s = describedEngine();
  // This one change gets the description refused. The report then stops at one line, so the
  // missing directory and the port never matter.
  s.Egress = true;
  auto report = runConformance(base::Background(), "/nonexistent", s, {.Port = 1});
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].Name, "description");
  EXPECT_EQ(report[0].Status, "fail");
  EXPECT_EQ(report[0].Detail, "engine e: an engine that reaches out to the network by itself is not accepted");
}

void expectDidNotStart(const std::vector<ConformCheck>& report, const std::string& startDetail) {
  // ASSERT leaves only this helper, not the calling test; it is here to keep the indexing below
  // within the report.
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0].Status, "pass");
  EXPECT_EQ(report[1].Name, "start");
  EXPECT_EQ(report[1].Status, "fail");
  EXPECT_EQ(report[1].Detail, startDetail);
  const char* names[] = {"loopback only", "role checks", "recovers after a kill"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(report[size_t(2 + i)].Name, names[i]);
    EXPECT_EQ(report[size_t(2 + i)].Status, "skip");
    EXPECT_EQ(report[size_t(2 + i)].Detail, "the engine did not start");
    // A skipped check took no time at all, so Took must be exactly zero.
    EXPECT_EQ(report[size_t(2 + i)].Took, base::Duration());
  }
}

TEST(Conformance, AMissingProgramKeepsExitingAfterTheStartRetries) {
  base::fs::TempDir dir;
  base::Time t0 = base::SystemClock().Now();
  // The directory is empty, so there is no program called "engine" to run.
  auto report = runConformance(base::Background(), dir.path(), describedEngine(), {.Port = 1});
  expectDidNotStart(report, "the engine kept exiting: ");
  EXPECT_LT(base::SystemClock().Now() - t0, base::kMinute);  // the retries, not the load time-out
}

TEST(Conformance, AnEngineThatNeverAnswersRunsOutOfLoadTime) {
  base::fs::TempDir dir;
  // With port 600 as its argument the program is "sleep 600": it stays alive well past the
  // one-second load time-out but never opens a port, so the failure is the time-out and not an
  // early exit.
  ASSERT_EQ(::symlink("/bin/sleep", dir.Path("engine").c_str()), 0);
  fit::EngineSpec s = describedEngine();
  auto report = runConformance(base::Background(), dir.path(), s, {.Port = 600, .LoadTimeout = base::kSecond});
  expectDidNotStart(report, "not answering its health path after 1s");
}

// An engine on 127.0.0.1 that answers each POST with the next of its bodies, the last one
// again once they run out.
struct scriptedEngine {
  std::mutex mu;
  std::vector<std::string> bodies;
  size_t next = 0;
  // Declared after mu, bodies and next, so that it is built last and destroyed first; its handler
  // uses all three through this.
  base::http::Server srv{[this](base::http::ResponseWriter& w, base::http::Request&) {
    std::string body;
    {
      std::lock_guard lock(mu);
      // With two bodies the requests get indexes 0, 1, 1, 1 and so on. There must be at least one
      // body: for an empty list size() - 1 wraps round to the largest size_t and the index runs
      // out of range.
      body = bodies[std::min(next++, bodies.size() - 1)];
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
  }};
  // Port 0 lets the system pick a free port, which run() reads back from srv, so the server has to
  // be listening before run() is called. A constructor cannot use ASSERT, so a failed Listen is
  // reported but does not stop the test.
  explicit scriptedEngine(std::vector<std::string> b) : bodies(std::move(b)) { EXPECT_TRUE(srv.Listen("127.0.0.1:0")); }
  // The directory need not exist, because the tests call the check methods directly and start no
  // program.
  conformRun run() { return conformRun("/nonexistent", describedEngine(), {.Port = srv.port(), .Step = base::kSecond * 10}); }
};

// The elements are JSON arrays as text: "[1,0]" and "[0,1]" give
// {"data":[{"embedding":[1,0]},{"embedding":[0,1]}]}.
std::string vectors(const std::vector<std::string>& each) {
  std::string out = R"({"data":[)";
  for (size_t i = 0; i < each.size(); i++) out += (i ? "," : "") + std::string(R"({"embedding":)") + each[i] + "}";
  return out + "]}";
}

// Leaves out Took, which differs from run to run, so the whole report can be compared as one
// string.
std::string lines(const std::vector<ConformCheck>& checks) {
  std::string out;
  for (const ConformCheck& c : checks) out += c.Name + " " + c.Status + ": " + c.Detail + "\n";
  return out;
}

// What the embedding checks say of each kind of faulty answer: two texts in one request,
// then the first text twice.
TEST(Conformance, EmbeddingFailures) {
  struct tc {
    const char* name;
    // One body for each request in turn. "good" needs only two for its three requests, as the last
    // is served again; "the same text apart" needs three so that the two repeats differ.
    std::vector<std::string> bodies;
    // The whole report: when the first check fails, no "embedding repeatable" line follows. "all
    // zeros" passes the first check and fails only on the repeat, where the cosine is 0.
    std::string want;
  } cases[] = {
      {"good", {vectors({"[1,0]", "[0,1]"}), vectors({"[1,0]"})},
       "embedding pass: 2 dimensions, two texts in one request\n"
       "embedding repeatable pass: the same text twice gave the same vector\n"},
      {"an empty vector", {vectors({"[]", "[]"})}, "embedding fail: an empty vector\n"},
      {"different sizes", {vectors({"[1,0]", "[0,1,0]"})}, "embedding fail: vectors of different sizes: 2 and 3\n"},
      {"the same vector", {vectors({"[0.5,0.5]", "[0.5,0.5]"})},
       "embedding fail: two different texts gave the same vector\n"},
      // JSON has no infinity or NaN, and a number beyond a double's range is refused as a
      // whole, so "a vector holds a value that is not a number" cannot come from an answer.
      {"a number out of range", {vectors({"[1,0]", "[0,1e999]"})},
       "embedding fail: the reply is not an embeddings list: not JSON\n"},
      {"three vectors for two texts", {vectors({"[1,0]", "[0,1]", "[1,1]"})},
       "embedding fail: asked for 2 vectors, got 3\n"},
      {"all zeros", {vectors({"[0,0]", "[0,0]"}), vectors({"[0,0]"})},
       "embedding pass: 2 dimensions, two texts in one request\n"
       "embedding repeatable fail: the same text twice: cosine 0.00000\n"},
      {"the same text apart", {vectors({"[1,0]", "[0,1]"}), vectors({"[1,0]"}), vectors({"[0,1]"})},
       "embedding pass: 2 dimensions, two texts in one request\n"
       "embedding repeatable fail: the same text twice: cosine 0.00000\n"},
      {"the second shorter", {vectors({"[1,0,0]", "[0,1,0]"}), vectors({"[1,0,0]"}), vectors({"[1,0]"})},
       "embedding pass: 3 dimensions, two texts in one request\n"
       "embedding repeatable fail: vectors of different sizes: 3 and 2\n"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    scriptedEngine e(t.bodies);
    conformRun r = e.run();
    r.embeddingChecks(base::Background());
    EXPECT_EQ(lines(r.checks()), t.want);
  }
}

TEST(Conformance, ImageFailures) {
  // The length is given because the two zero bytes would otherwise end the string. Ten bytes also
  // leave the base64 with closing "=" signs, which the last loop cuts off.
  const std::string png = base::Base64Encode(std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  auto picture = [](const std::string& b64) { return R"({"data":[{"b64_json":")" + b64 + R"("}]})"; };
  struct tc {
    const char* name;
    std::string body, want;
  } cases[] = {
      {"a PNG", picture(png), "image pass: a PNG of 10 bytes\n"},
      {"a GIF", picture(base::Base64Encode("GIF89a\x01\0\x01\0")),
       "image fail: the bytes are not a PNG, JPEG or WebP picture\n"},
      {"no data", R"({"data":[]})", "image fail: the reply holds no b64_json picture\n"},
      {"a URL instead", R"({"data":[{"url":"http://127.0.0.1/p.png"}]})",
       "image fail: the reply holds no b64_json picture\n"},
      {"not JSON", "<html>", "image fail: the reply holds no b64_json picture\n"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    scriptedEngine e({t.body});
    conformRun r = e.run();
    r.imageChecks(base::Background());
    // A picture gives a single line, and a reply that is not JSON reads the same as one without a
    // picture.
    EXPECT_EQ(lines(r.checks()), t.want);
  }
  // URL-safe characters, and closing "=" left out, are not the standard alphabet.
  for (const std::string& b64 : {std::string("iVBORw0KGgo-_w=="), png.substr(0, png.find('='))}) {
    SCOPED_TRACE(b64);
    scriptedEngine e({picture(b64)});
    conformRun r = e.run();
    r.imageChecks(base::Background());
    ASSERT_EQ(r.checks().size(), 1u);
    EXPECT_EQ(r.checks()[0].Status, "fail");
    // Only the start is compared; the rest is the decoder's own account of the error.
    EXPECT_TRUE(r.checks()[0].Detail.starts_with("the picture is not base64: ")) << r.checks()[0].Detail;
  }
}

}  // namespace
}  // namespace garnock
