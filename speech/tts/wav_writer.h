// The WAV file duvra-tts answers with: a 44-byte header, mono, 16-bit PCM at the engine's
// rate. Samples are clipped to [-1, 1] (a NaN counts as 1) and scaled by 32767, so full
// scale is symmetric and -32768 never occurs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace speech {

std::string EncodeWav(const std::vector<float>& samples, int32_t sampleRate);

}  // namespace speech
