/*
 * Pins down how a request's values land in a workflow template, which requests are refused and
 * with what words, and how a video's frame count follows from its seconds. The tests call fill and
 * compare the whole output string, an error message, or single fields of node 3 read through
 * inputs.
 */
#include "garnock/node/comfy/comfy_fill.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "garnock/node/engines/openai_front.h"

namespace garnock {
namespace {

// "{{seed}}" stands here as a whole value, inside longer text and as a key, and only the first may
// change. Node 3 is written before node 1, so the key sorting shows.
const char* kTemplate =
    R"({"3": {"inputs": {"seed": "{{seed}}", "width": "{{width}}", "height": "{{height}}", "text": "x {{seed}}",
         "cfg": 7.0, "{{seed}}": 1, "n": "{{n}}", "list": ["{{steps}}", "{{prompt}}", null, true]}},
        "1": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{prompt}}"}}})";

TEST(ComfyFill, SubstitutesWholeStringValuesOnlyAndWritesSortedCompactJSON) {
  ImageRequest req{.Prompt = "a <cat>", .N = 2, .Size = "512x768", .Seed = 42, .Steps = 20};
  auto filled = fill(req, kTemplate);
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(filled->seed, 42u);
  EXPECT_EQ(filled->workflow,
            R"({"1":{"class_type":"CLIPTextEncode","inputs":{"text":"a \u003ccat\u003e"}},)"
            R"("3":{"inputs":{"cfg":7,"height":768,"list":[20,"a \u003ccat\u003e",null,true],"n":2,"seed":42,)"
            R"("text":"x {{seed}}","width":512,"{{seed}}":1}}})");
  auto bad = substitute("{\"a\":", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("workflow: ")) << bad.error().message();
}

nlohmann::ordered_json inputs(const std::string& workflow) { return nlohmann::ordered_json::parse(workflow)["3"]["inputs"]; }

TEST(ComfyFill, PictureRequestsAreCheckedInOrderAndDefaulted) {
  // Two faults at once show the order: N = 5 with Size 1000x1000 gets the n message. 1000 is in
  // range but 1000 / 16 = 62.5, while 2064 = 129 * 16 is over 2048.
  struct tc {
    ImageRequest req;
    std::string err;
  } cases[] = {
      {{.Prompt = "  "}, "prompt is required"},
      {{.Prompt = "p", .N = 5}, "n must be 1 to 4"},
      {{.Prompt = "p", .N = 5, .Size = "1000x1000"}, "n must be 1 to 4"},
      {{.Prompt = "p", .Size = "1000x1000"}, "size must be WxH, 64 to 2048, multiples of 16"},
      {{.Prompt = "p", .Size = "2064x512"}, "size must be WxH, 64 to 2048, multiples of 16"},
      {{.Prompt = "p", .Size = "512"}, "size must be WxH, 64 to 2048, multiples of 16"},
      {{.Prompt = "p", .Steps = 51}, "steps must be 1 to 50"},
  };
  for (const auto& c : cases) {
    auto got = fill(c.req, kTemplate);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
  auto plain = fill(ImageRequest{.Prompt = "p"}, kTemplate);
  ASSERT_TRUE(plain);
  auto in = inputs(plain->workflow);
  EXPECT_EQ(in["width"], 1024);
  EXPECT_EQ(in["height"], 1024);
  EXPECT_EQ(in["n"], 1);
  EXPECT_EQ(in["list"][0], 8);
  EXPECT_EQ(in["seed"].get<uint64_t>(), plain->seed);
  EXPECT_LE(plain->seed, (uint64_t(1) << 53) - 1);

  // Zero is a seed the caller gave, not a missing one.
  EXPECT_EQ(fill(ImageRequest{.Prompt = "p", .Seed = 0}, kTemplate)->seed, 0u);
  // Only the low 53 bits are kept, which a double holds exactly: 2^60 falls away and leaves 7.
  EXPECT_EQ(fill(ImageRequest{.Prompt = "p", .Seed = (int64_t(1) << 60) + 7}, kTemplate)->seed, 7u);
  EXPECT_EQ(randomSeed(-1), (uint64_t(1) << 53) - 1);
}

TEST(ComfyFill, VideoFramesSecondsAndDefaults) {
  const char* t = R"({"3":{"inputs":{"length":"{{length}}","fps":"{{fps}}","steps":"{{steps}}","half":"{{half}}",
                       "width":"{{width}}","height":"{{height}}"}}})";
  struct tc {
    double seconds;
    int64_t frames;
    // At 16 fps, 5 seconds make 5 * 16 + 1 = 81 frames, and the clip length leaves out the extra
    // one: (81 - 1) / 16 = 5. So 1.1 seconds, cut to 17 frames, is reported as 1, and 0 takes the
    // default of 5.
    double clip;
  } clips[] = {{5, 81, 5}, {1.1, 17, 1}, {0, 81, 5}, {10, 161, 10}};
  for (const auto& c : clips) {
    auto got = fill(VideoRequest{.Prompt = "p", .Seconds = c.seconds}, std::nullopt, t);
    ASSERT_TRUE(got) << c.seconds;
    auto in = inputs(got->workflow);
    EXPECT_EQ(in["length"], c.frames) << c.seconds;
    EXPECT_EQ(got->seconds, c.clip) << c.seconds;
    EXPECT_EQ(in["fps"], 16);
    EXPECT_EQ(in["steps"], 4);
    EXPECT_EQ(in["half"], 2);
    EXPECT_EQ(in["width"], 832);
  }
  auto own = fill(VideoRequest{.Prompt = "p", .Seconds = 2, .Steps = 9}, VideoDefaults{.FPS = 24, .Size = "1280x704"}, t);
  ASSERT_TRUE(own);
  // 2 * 24 + 1 = 49, from the defaults' frame rate; half of the 9 steps rounds down to 4.
  EXPECT_EQ(inputs(own->workflow)["length"], 49);
  EXPECT_EQ(inputs(own->workflow)["half"], 4);
  EXPECT_EQ(inputs(own->workflow)["height"], 704);

  // 816 / 32 = 25.5, and a size from the defaults is checked like the request's own.
  struct bad {
    VideoRequest req;
    std::optional<VideoDefaults> defaults;
    std::string err;
  } bads[] = {
      {{.Prompt = ""}, {}, "prompt is required"},
      {{.Prompt = "p", .Seconds = 10.5}, {}, "seconds must be 1 to 10"},
      {{.Prompt = "p", .Seconds = 0.5}, {}, "seconds must be 1 to 10"},
      {{.Prompt = "p", .Size = "816x480"}, {}, "size must be WxH, 256 to 1280, multiples of 32"},
      {{.Prompt = "p"}, VideoDefaults{.Size = "2000x480"}, "size must be WxH, 256 to 1280, multiples of 32"},
      {{.Prompt = "p", .Steps = 1}, {}, "steps must be 2 to 50"},
  };
  for (const auto& b : bads) {
    auto got = fill(b.req, b.defaults, t);
    ASSERT_FALSE(got) << b.err;
    EXPECT_EQ(got.error().message(), b.err);
  }
}

}  // namespace
}  // namespace garnock
