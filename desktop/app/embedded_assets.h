// The bytes that the build embeds (written by embed_assets at build time).
#pragma once

#include <cstddef>
#include <string_view>

namespace desktop::embedded {

extern const unsigned char kSplashBrotli[];
extern const size_t kSplashBrotliSize;
extern const size_t kSplashSize;
extern const char kSplashScriptSha256[];

struct Icon {
  std::string_view name;
  const unsigned char* data;
  size_t size;
};
extern const Icon kIcons[3];

}  // namespace desktop::embedded
