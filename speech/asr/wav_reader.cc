/*
 * Reads a WAV held in memory into mono float samples. ReadWavChunks walks the chunks, remembers
 * the latest format and passes the first data chunk to WavToMono, which checks the format and
 * averages the channels. Errors come back as text, and `audio` is written only once the format is
 * accepted.
 */
#include "speech/asr/wav_reader.h"

#include <algorithm>
#include <cstring>

namespace speech {
namespace {

uint16_t le16(std::string_view b, size_t at) {
  // Without the uint8_t casts a byte such as 0xff could sign-extend and overwrite the other half.
  return uint16_t(uint8_t(b[at]) | (uint16_t(uint8_t(b[at + 1])) << 8));
}

uint32_t le32(std::string_view b, size_t at) { return uint32_t(le16(b, at)) | (uint32_t(le16(b, at + 2)) << 16); }

constexpr uint16_t kPcm = 1;
constexpr uint16_t kFloat = 3;
constexpr uint16_t kExtensible = 0xfffe;

}  // namespace

std::string ReadWavChunks(std::string_view b, MonoAudio& audio) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return "not a WAV file";
  bool haveFormat = false;
  uint16_t tag = 0, channels = 0, bits = 0;
  int32_t rate = 0;
  size_t at = 12;
  // `at` never exceeds b.size(), so the unsigned subtraction cannot wrap; the break below keeps it
  // so.
  while (b.size() - at >= 8) {
    const std::string_view id = b.substr(at, 4);
    const size_t size = std::min<size_t>(le32(b, at + 4), b.size() - at - 8);
    const size_t data = at + 8;
    if (id == "fmt " && size >= 16) {
      tag = le16(b, data);
      channels = le16(b, data + 2);
      rate = int32_t(le32(b, data + 4));
      bits = le16(b, data + 14);
      // The sub-format's leading two bytes, at offsets 24 and 25, hold the real tag, hence the
      // minimum of 26.
      if (tag == kExtensible && size >= 26) tag = le16(b, data + 24);
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat) return "WAV data before its format";
      return WavToMono(b.substr(data, size), tag, channels, bits, rate, audio);
    }
    // Odd chunks carry a pad byte; the walk may step past the end, which ends it.
    const size_t next = data + size + (size % 2);
    if (next > b.size()) break;
    at = next;
  }
  return "WAV file has no data";
}

std::string WavToMono(std::string_view data, uint16_t tag, uint16_t channels, uint16_t bits, int32_t rate,
                      MonoAudio& audio) {
  // The header's rate is unsigned; one past 2^31 reads as negative here and is no rate.
  if (channels == 0 || rate <= 0) return "bad WAV header";
  const bool pcm16 = tag == kPcm && bits == 16;
  const bool float32 = tag == kFloat && bits == 32;
  if (!pcm16 && !float32) return "only 16-bit PCM or 32-bit float WAV is supported";
  audio.sampleRate = rate;
  const size_t width = pcm16 ? 2 : 4;
  const size_t frameBytes = width * channels;
  // Rounds down, dropping a partial last frame: 7 bytes of 16-bit stereo give one 4-byte frame.
  const size_t frames = data.size() / frameBytes;
  audio.samples.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (size_t c = 0; c < channels; ++c) {
      const size_t at = f * frameBytes + c * width;
      if (pcm16) {
        // Maps -32768 to exactly -1 and 32767 to just under 1.
        sum += double(int16_t(le16(data, at))) / 32768.0;
      } else {
        const uint32_t bitsOf = le32(data, at);
        float v;
        std::memcpy(&v, &bitsOf, sizeof v);
        sum += double(v);
      }
    }
    audio.samples[f] = float(sum / channels);
  }
  return "";
}

}  // namespace speech
