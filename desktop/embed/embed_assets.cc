// Build step: writes a C++ file holding the splash page Brotli-compressed, the Base64
// SHA-256 of its one inline script, and the icons.
//
//   embed_assets out.cc ui/index.html icons/32x32.png icons/128x128.png icons/128x128@2x.png
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace {

// A file that cannot be opened reads as an empty string.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the data as decimal array elements, 24 to a line. The cast keeps bytes above 127 from
// printing as negative numbers, and the longest element, "255,", fits the buffer with its
// terminator.
std::string bytes(const std::string& data) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(data[i]));
    out += buf;
    if (i % 24 == 23) out += "\n";
  }
  return out;
}

// The result is the name the program later looks the icon up by: "icons/32x32.png" is stored as
// "32x32.png".
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Exits with 2 for a wrong argument count and 1 for a failed step. The output file is opened only
// after all the text is built, so an earlier failure leaves an existing one untouched.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: embed_assets out.cc index.html icon1 icon2 icon3\n");
    return 2;
  }
  std::string html = readFile(argv[2]);
  size_t open = html.find("<script>"), close = html.find("</script>");
  if (html.empty() || open == std::string::npos || close == std::string::npos || close < open) {
    std::fprintf(stderr, "embed_assets: %s holds no inline script\n", argv[2]);
    return 1;
  }
  // 8 is the length of "<script>". A browser hashes the exact text between the tags, so nothing
  // may be trimmed or changed here.
  std::string script = html.substr(open + 8, close - open - 8);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  std::string hash = base::Base64Encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));

  std::string packed(BrotliEncoderMaxCompressedSize(html.size()), '\0');
  // Goes in as the room available and comes back as the bytes used, to which the buffer is then
  // cut.
  size_t packedSize = packed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                             reinterpret_cast<const uint8_t*>(html.data()), &packedSize,
                             reinterpret_cast<uint8_t*>(packed.data()))) {
    std::fprintf(stderr, "embed_assets: brotli failed\n");
    return 1;
  }
  packed.resize(packedSize);

  std::ostringstream out;
  out << "#include \"desktop/app/embedded_assets.h\"\n\nnamespace desktop::embedded {\n\n";
  out << "const unsigned char kSplashBrotli[] = {\n" << bytes(packed) << "};\n";
  out << "const size_t kSplashBrotliSize = " << packed.size() << ";\n";
  // The size before compression, which the program needs to allocate its buffer for expanding the
  // page.
  out << "const size_t kSplashSize = " << html.size() << ";\n";
  out << "const char kSplashScriptSha256[] = \"" << hash << "\";\n\n";
  // The arrays come before the table because its entries refer to them by name as icon0 to icon2.
  for (int i = 0; i < 3; ++i)
    out << "static const unsigned char icon" << i << "[] = {\n" << bytes(readFile(argv[3 + i])) << "};\n";
  out << "const Icon kIcons[3] = {\n";
  for (int i = 0; i < 3; ++i) {
    std::string data = readFile(argv[3 + i]);
    out << "  {\"" << baseName(argv[3 + i]) << "\", icon" << i << ", " << data.size() << "},\n";
  }
  out << "};\n\n}  // namespace desktop::embedded\n";
  std::ofstream f(argv[1], std::ios::binary);
  f << out.str();
  return f ? 0 : 1;
}
