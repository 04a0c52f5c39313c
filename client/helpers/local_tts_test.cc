/*
 * Checks how a raw voice value and the input's script together give the speaker number, one table
 * row per case.
 */
#include <gtest/gtest.h>

#include "client/helpers/local_tts.h"

namespace client {
namespace {

TEST(TTSVoice, AWholeNumberIsTheSpeakerElseTheInputsScriptChooses) {
  struct Row {
    std::string voice;  // the raw JSON text
    std::string input;
    int64_t speaker;
  };
  // The twenty-digit number overflows and "5 " keeps a blank inside its quotes, so both fall back
  // to the script; kana alone hold no Han character and give 0.
  for (const Row& r : std::vector<Row>{
           {"5", "hello", 5},
           {"\"5\"", "你好", 5},
           {" \"0\" ", "你好", 0},
           {"\"\"12\"\"", "x", 12},
           {"+7", "x", 7},
           {"", "hello", 0},
           {"", "你好", 3},
           {"null", "汉", 3},
           {"-1", "hello", 0},
           {"-1", "hi 世界", 3},
           {"2.5", "x", 0},
           {"\"af_heart\"", "x", 0},
           {"\"5 \"", "x", 0},
           {"99999999999999999999", "x", 0},
           {"\"x\"", "日本語のかな", 3},
           {"\"x\"", "かなだけ", 0},
           {"\"x\"", "𠀀", 3},
       }) {
    EXPECT_EQ(ttsVoice(r.voice, r.input), r.speaker) << r.voice << " / " << r.input;
  }
}

}  // namespace
}  // namespace client
