// The WAV files duvra-asr accepts: RIFF/WAVE with 16-bit PCM or 32-bit float samples, any
// number of channels, mixed to mono as the mean of each frame. The chunk walk is lenient
// the way recorders need: a declared size beyond the file uses what is there, odd chunks
// carry their pad byte, and an extensible format counts by its sub-format.
//
//   MonoAudio audio;
//   if (std::string err = ReadWavChunks(bytes, audio); !err.empty()) ... 415 err
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

struct MonoAudio {
  std::vector<float> samples;  // one per frame, nominally -1 to 1
  int32_t sampleRate = 0;      // 0 until a format is accepted
};

// An error text (empty on success); fills `audio` from the first "data" chunk.
std::string ReadWavChunks(std::string_view bytes, MonoAudio& audio);

// Converts the bytes of a data chunk; an error text when the format is not one read here.
std::string WavToMono(std::string_view data, uint16_t formatTag, uint16_t channels, uint16_t bitsPerSample,
                      int32_t sampleRate, MonoAudio& audio);

}  // namespace speech
