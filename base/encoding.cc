/*
 * Converts bytes to and from hexadecimal and base64 text. Both base64 forms share encode64 and
 * decode64; the public functions only choose the alphabet and whether padding is used. Decoding is
 * strict: a foreign character or an impossible length gives an error and is not skipped.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both cases, though HexEncode writes lower case only, so decoding and encoding again may
// change the text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One byte left over gives two characters and two bytes give three: "M" becomes TQ== and "Ma"
  // becomes TWE=, without the equals signs when `pad` is false.
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> decode64(std::string_view in, const char* alphabet, bool pad) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  // Characters outside the alphabet keep -1. That includes '=', so padding anywhere but in the
  // last two places is refused in the loop.
  for (int i = 0; i < 64; i++) value[uint8_t(alphabet[i])] = int8_t(i);
  if (pad) {
    if (in.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
    if (in.size() >= 1 && in.back() == '=') in.remove_suffix(1);
    if (in.size() >= 1 && in.back() == '=') in.remove_suffix(1);
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Error("illegal base64 data: truncated");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); i++) {
    int v = value[uint8_t(in[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // Old bits fall off the top of the unsigned value harmlessly, as at most 12 are pending at a
    // time.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero, so that every text has one decoding only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Error("illegal base64 data: non-zero padding bits");
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char shifted right would index before the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[i] : text[i + 1];
      return Errorf("encoding/hex: invalid byte: U+{:04X} {:?}", unsigned(uint8_t(bad)), std::string(1, bad));
    }
    out += char(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return encode64(bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode64(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode64(bytes, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode64(text, kURL, false); }

}  // namespace base
