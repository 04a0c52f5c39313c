/*
 * Checks the request scanners and the WAV encoder on literal input, without a server or an engine.
 * The scanner tables also fix what happens to bodies that are not proper JSON, and the encoder
 * test reads its output back byte by byte.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "speech/tts/json_scan.h"
#include "speech/tts/wav_writer.h"

namespace speech {
namespace {

TEST(JsonStringField, ScansForTheFirstMemberOfTheName) {
  struct Row {
    std::string body;
    std::optional<std::string> want;
  };
  for (const Row& r : std::vector<Row>{
           {R"({"input":"hello"})", "hello"},
           {R"({ "input" :  "spaced" })", "spaced"},
           {R"({"voice":1})", std::nullopt},
           {R"({"input":7})", std::nullopt},
           {R"({"input")", std::nullopt},                       // nothing after the name
           {R"({"input"})", std::nullopt},                      // no colon
           {R"({"input":7,"x":"later"})", "x"},                // the first quote after the colon, wherever
           {R"({"input2":"no","input":"yes"})", "yes"},        // the whole name, quotes included
           {R"({"note":"input","x":"decoy"})", "decoy"},       // a value of that text counts as the name
           {R"({"input":"open)", "open"},                       // unterminated: to the end
           {R"({"input":"tail\)", "tail\\"},                    // a last backslash is copied
           {R"({"input":"a\nb\tc\rd\be\ff"})", "a\nb\tc\rd\be\ff"},
           {R"({"input":"\"\\\/\q"})", "\"\\/q"},
           {R"({"input":"\u0041\u00e9\u4e2d"})", "A\xc3\xa9\xe4\xb8\xad"},
           {R"({"input":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
           {R"({"input":"\ud83dx"})", "\xed\xa0\xbdx"},  // a lone high surrogate is three bytes
           {R"({"input":"\u12zz"})", "\x12"},            // read as far as it holds digits
           {R"({"input":"\u12)", "u12"},                 // fewer than four left: an ordinary escape
       }) {
    EXPECT_EQ(JsonStringField(r.body, "input"), r.want) << r.body;
  }
}

// The fallback is 7 so that it can't be confused with 0: a missing name or colon gives 7, while a
// colon followed by something that is no number gives 0.
TEST(JsonNumberField, ReadsAfterTheColonOrFallsBack) {
  struct Row {
    std::string body;
    double want;
  };
  for (const Row& r : std::vector<Row>{
           {R"({"speed":1.5})", 1.5},
           {R"({"speed":  -2e1,"x":1})", -20},
           {R"({"speed":"3"})", 0},
           {R"({"speed":true})", 0},
           {R"({"speed":})", 0},
           {R"({"voice":1})", 7},
           {R"({"speed")", 7},
           {R"({"speed"})", 7},
       }) {
    EXPECT_EQ(JsonNumberField(r.body, "speed", 7), r.want) << r.body;
  }
  // Stands outside the table because NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(JsonNumberField(R"({"speed":nan})", "speed", 1)));
}

TEST(EncodeWav, ClipsScalesAndWritesTheHeader) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string w = EncodeWav({1.5f, -1.5f, 0.5f, nan, -1.0f, 0.0f, -0.00001f}, 22050);
  // A 44-byte header, then seven samples of two bytes each.
  ASSERT_EQ(w.size(), 44u + 14);
  // Reads little-endian. The cast to uint8_t comes first because a plain char may be signed, and a
  // byte of 0x80 or more would then spread its sign over the high bits.
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(w[at]) | uint8_t(w[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 58 - 8 = 50.
  EXPECT_EQ(u32(4), 36u + 14);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u32(24), 22050u);
  // Bytes per second: 22050 samples of 2 bytes, in one channel.
  EXPECT_EQ(u32(28), 44100u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 14u);
  // Samples are clipped to [-1, 1], scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
  // 16383, and -0.00001 gives 0. The lowest value is thus -32767, not -32768, and NaN lands on the
  // upper end.
  const std::vector<int16_t> want = {32767, -32767, 16383, 32767, -32767, 0, 0};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(int16_t(u16(44 + 2 * i)), want[i]) << i;
}

}  // namespace
}  // namespace speech
