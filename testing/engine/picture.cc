/*
 * Answers picture requests with PNGs drawn and encoded here, without an image library. The handler
 * checks the request, has one circle rendered at the asked size and repeats it as Base64 for each
 * picture wanted. Encoding goes from raw scanlines to a zlib stream of stored blocks, then into
 * chunks that carry their own CRC. Output is therefore large but depends on the size alone.
 */
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/json_loose.h"
#include "testing/engine/media.h"

namespace standin::engine {
namespace {

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // The bit-reversed form of the CRC-32 polynomial, matching the right shifts here and in the
      // loop over the data.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// The length field counts the data alone, while the CRC covers the type and the data.
void chunk(std::string& png, std::string_view type, std::string_view data) {
  be32(png, uint32_t(data.size()));
  std::string typed = std::string(type) + std::string(data);
  png += typed;
  be32(png, crc32(typed));
}

// A zlib stream of stored (uncompressed) blocks.
std::string zlibStored(std::string_view raw) {
  std::string out = "\x78\x01";
  // The two running sums of Adler-32, taken over the uncompressed bytes; they close the stream
  // after the last block.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  size_t at = 0;
  // Runs at least once, so empty input still yields the final block a stream needs. A block's
  // length field has 16 bits, hence the 65535 limit: a 256x256 picture has 256 * 769 = 196864 raw
  // bytes and takes four blocks, only the last flagged as final.
  do {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    out.push_back(at + n == raw.size() ? 1 : 0);
    out.push_back(char(n & 0xff));
    out.push_back(char(n >> 8));
    // The length is repeated as its complement, low byte first like the length itself; decoders
    // reject a block where the two disagree.
    out.push_back(char(~n & 0xff));
    out.push_back(char((~n >> 8) & 0xff));
    out.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  be32(out, (b << 16) | a);
  return out;
}

void generate(base::http::ResponseWriter& w, base::http::Request& r) {
  auto body = r.ReadBody(int64_t(1) << 20);
  if (!body) return base::http::WriteError(w, "bad body", 400);
  auto req = base::json::ParseLoose(*body);
  if (!req.is_object() || !req.value("prompt", std::string()).size()) {
    return base::http::WriteError(w, "prompt is required", 400);
  }
  int width = 256, height = 256;
  std::string size = req.value("size", std::string("256x256"));
  // Both numbers must be read, so "64" alone is refused.
  if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width < 16 || height < 16 || width > 1024 ||
      height > 1024) {
    return base::http::WriteError(w, "size must be WxH, 16 to 1024", 400);
  }
  // Out-of-range counts are adjusted, not refused: 0 becomes 1 and 9 becomes 4.
  int n = std::clamp(req.value("n", 1), 1, 4);
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  const std::string png = circlePNG(width, height);
  for (int i = 0; i < n; ++i) data.push_back({{"b64_json", base::Base64Encode(png)}});
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(nlohmann::ordered_json{{"created", 0}, {"data", data}}.dump() + "\n");
}

}  // namespace

std::string circlePNG(int width, int height) {
  std::string raw;
  // The shorter side sets the radius, so the circle fits any shape: 64x32 gives centre (32, 16)
  // and radius about 10.7.
  const double cx = width / 2.0, cy = height / 2.0, radius = std::min(width, height) / 3.0;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) {
      bool in = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
      raw += in ? std::string("\xff\x00\x00", 3) : std::string("\xff\xff\xff", 3);
    }
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  be32(ihdr, uint32_t(width));
  be32(ihdr, uint32_t(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", "");
  return png;
}

void addPictureRoutes(base::http::Mux& mux) { mux.Handle("POST /v1/images/generations", generate); }

}  // namespace standin::engine
