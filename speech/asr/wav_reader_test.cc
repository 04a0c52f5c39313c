/*
 * Checks the WAV reader against files assembled in memory. `le` and `wav` write the header fields
 * byte by byte, `floats` supplies raw sample bytes, and the tests compare the returned error text
 * and the samples.
 */
#include "speech/asr/wav_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace speech {
namespace {

std::string le(uint32_t v, int bytes) {
  std::string out;
  // Lowest byte first: le(0x4000, 2) gives the bytes 00 40.
  for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
  return out;
}

// A RIFF/WAVE file with one format chunk and one data chunk.
std::string wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data) {
  // Sixteen bytes in all, the least the reader takes as a format chunk. It skips the byte rate and
  // block size, so wrapped or zero values there do not affect a case.
  std::string fmt = le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                    le(channels * bits / 8, 2) + le(bits, 2);
  std::string body = "WAVEfmt " + le(uint32_t(fmt.size()), 4) + fmt + "data" + le(uint32_t(data.size()), 4) + data;
  return "RIFF" + le(uint32_t(body.size()), 4) + body;
}

std::string floats(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  // Copies the host's byte order, which matches the file's only on a little-endian machine.
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

TEST(ReadWavChunks, MixesFramesToMono) {
  MonoAudio pcm;
  // Two stereo frames of 16-bit PCM: (0.5, 0) and (-1, -1).
  ASSERT_EQ(ReadWavChunks(wav(1, 2, 16000, 16, le(0x4000, 2) + le(0, 2) + le(0x8000, 2) + le(0x8000, 2)), pcm), "");
  EXPECT_EQ(pcm.sampleRate, 16000);
  // 0x4000 is 16384/32768 = 0.5, averaged with 0 to 0.25; 0x8000 is -1 in both channels.
  EXPECT_EQ(pcm.samples, (std::vector<float>{0.25f, -1.0f}));

  MonoAudio fl;
  ASSERT_EQ(ReadWavChunks(wav(3, 1, 44100, 32, floats({0.5f, -0.25f, 1.0f})), fl), "");
  EXPECT_EQ(fl.sampleRate, 44100);
  // These values are exact in binary, so plain equality holds even after the trip through double.
  EXPECT_EQ(fl.samples, (std::vector<float>{0.5f, -0.25f, 1.0f}));
}

TEST(ReadWavChunks, RefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::string file;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"not RIFF", "RIFX" + wav(1, 1, 16000, 16, "").substr(4), "not a WAV file"},
           {"8-bit PCM", wav(1, 1, 16000, 8, "ab"), "only 16-bit PCM or 32-bit float WAV is supported"},
           {"no channels", wav(1, 0, 16000, 16, "ab"), "bad WAV header"},
           {"rate 0", wav(1, 1, 0, 16, "ab"), "bad WAV header"},
           // The rate field is unsigned; past 2^31 it is no rate a recognizer can take.
           {"rate past 2^31", wav(1, 1, 0xd8da6000, 16, "ab"), "bad WAV header"},
           {"data first", "RIFF" + le(12, 4) + "WAVEdata" + le(0, 4), "WAV data before its format"},
       }) {
    MonoAudio a;
    EXPECT_EQ(ReadWavChunks(c.file, a), c.err) << c.what;
    // A refused file leaves no samples behind, as the format is checked before the vector is
    // resized.
    EXPECT_TRUE(a.samples.empty()) << c.what;
  }
}

}  // namespace
}  // namespace speech
