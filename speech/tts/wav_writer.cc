/*
 * Builds the header and sample data in one string, appending numbers byte by byte, low byte first,
 * so the output is the same on a host of either byte order.
 */
#include "speech/tts/wav_writer.h"

#include <cstdint>

namespace speech {
namespace {

void put16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string EncodeWav(const std::vector<float>& samples, int32_t sampleRate) {
  const uint32_t n = uint32_t(samples.size());
  const uint32_t rate = uint32_t(sampleRate);
  std::string out;
  out.reserve(44 + size_t(2) * samples.size());
  out += "RIFF";
  put32(out, 36 + 2 * n);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, rate);
  put32(out, 2 * rate);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, 2 * n);
  for (float s : samples) {
    float v = s < 1.0f ? s : 1.0f;  // NaN fails the test and becomes 1
    if (v <= -1.0f) v = -1.0f;
    // The cast drops the fraction, so 0.5 gives 16383; -1 gives -32767, which goes out as bytes 01
    // 80.
    put16(out, uint16_t(int16_t(v * 32767.0f)));
  }
  return out;
}

}  // namespace speech
