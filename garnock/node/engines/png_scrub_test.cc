/*
 * Builds small PNGs by hand to check scrubPNG byte for byte: which chunks survive, in which order,
 * and which error each kind of broken input gives. The chunks need no real image data, since the
 * scrubber looks only at lengths and types.
 */
#include "garnock/node/engines/png_scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace garnock {
namespace {

const std::string kSig("\x89PNG\r\n\x1a\n", 8);

// One chunk with a made-up CRC: the cleaner copies CRCs, it never checks them.
std::string chunk(const std::string& type, const std::string& data) {
  std::string c;
  // The length goes in most significant byte first, so 13 bytes of data give 0, 0, 0, 13.
  for (int shift : {24, 16, 8, 0}) c.push_back(char(data.size() >> shift & 0xff));
  return c + type + data + "\x01\x02\x03" + char(type[0]);
}

TEST(ScrubPNG, KeepsTheImageChunksWholeAndInOrder) {
  const std::string ihdr = chunk("IHDR", std::string(13, '\x01')), plte = chunk("PLTE", "rgbrgb"),
                    trns = chunk("tRNS", "\x00"), idat1 = chunk("IDAT", "pixels-1"), idat2 = chunk("IDAT", "pixels-2"),
                    iend = chunk("IEND", "");
  const std::string in = kSig + ihdr + chunk("tEXt", "parameters\0a red fox") + chunk("iCCP", "profile") + plte +
                         trns + chunk("zTXt", "Comment\0\0xx") + idat1 + chunk("tIME", "1234567") + idat2 +
                         chunk("iTXt", "prompt") + iend + "after the end: a red fox";
  auto out = scrubPNG(in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, kSig + ihdr + plte + trns + idat1 + idat2 + iend);
}

TEST(ScrubPNG, RefusesWhatIsNoWholePNG) {
  const std::string head = kSig + chunk("IHDR", std::string(13, '\x01')) + chunk("IDAT", "pixels");
  const std::string iend = chunk("IEND", "");
  struct tc {
    std::string name, in, err;
  };
  // Eleven bytes of IEND are one short of the smallest chunk, so the error is about the missing
  // IEND. The cut IDAT has 14 of its 18 bytes, enough to read its length and find it truncated.
  // The giant length is 2^32 - 12, which plus 12 would be 0 in 32 bits.
  const std::vector<tc> cases = {
      {"empty", "", "not a PNG"},
      {"short", kSig.substr(0, 7), "not a PNG"},
      {"other signature", "GIF89a" + std::string(20, '\0'), "not a PNG"},
      {"only the signature", kSig, "PNG has no IEND"},
      {"ends after IDAT", head, "PNG has no IEND"},
      {"a piece of IEND", head + iend.substr(0, 11), "PNG has no IEND"},
      {"data past the end", head + chunk("IDAT", "pixels").substr(0, 14), "truncated PNG chunk"},
      // A length near 2^32 may not wrap the bounds check.
      {"giant length", head + std::string("\xff\xff\xff\xf4IDAT", 8) + std::string(8, 'x'), "truncated PNG chunk"},
  };
  for (const tc& c : cases) {
    auto out = scrubPNG(c.in);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace garnock
