/*
 * Reads DER elements one after another from a view, and writes single elements. Any decodes the
 * tag and length and moves the reader on; the typed reads go through expect, which also checks the
 * tag, and then decode the contents. Views and nested readers point into the caller's input, which
 * must outlive them, while OID and OctetString return copies.
 */
#include "base/crypto/der.h"

namespace base::crypto {

Result<std::pair<uint8_t, std::string_view>> DERReader::Any() {
  if (rest_.size() < 2) return Error("der: truncated element");
  const auto byte = [&](size_t i) { return uint8_t(rest_[i]); };
  uint8_t tag = byte(0);
  // High tag numbers (low bits all set) do not occur in what this reader is used for.
  if ((tag & 0x1f) == 0x1f) return Error("der: unsupported tag");
  size_t len = byte(1);
  size_t head = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // A count of 0 would be the indefinite form, which DER forbids. At most four bytes keeps the
    // length within 32 bits.
    if (n == 0 || n > 4) return Error("der: bad length");
    if (rest_.size() < 2 + n) return Error("der: truncated length");
    len = 0;
    // For the length bytes 82 01 00, n is 2, len becomes 256 and the contents start at offset 4.
    for (size_t i = 0; i < n; i++) len = len << 8 | byte(2 + i);
    // Shortest form only: no leading zero byte, no long form for what fits the short one.
    if (byte(2) == 0 || len < 0x80) return Error("der: length not in shortest form");
    head += n;
  }
  // head is known to fit by now, so subtracting it cannot wrap, whereas adding len to it could
  // where size_t has 32 bits.
  if (rest_.size() - head < len) return Error("der: element runs past the input");
  std::string_view contents = rest_.substr(head, len);
  rest_.remove_prefix(head + len);
  return std::pair{tag, contents};
}

Result<std::string_view> DERReader::expect(uint8_t tag, std::string_view what) {
  auto el = Any();
  if (!el) {
    // Emptying the reader makes each later read fail as truncated instead of going on from the
    // wrong place.
    rest_ = {};
    return el.error();
  }
  if (el->first != tag) {
    rest_ = {};
    return Errorf("der: not {}", what);
  }
  return el->second;
}

Result<DERReader> DERReader::Sequence() {
  auto c = expect(0x30, "a SEQUENCE");
  if (!c) return c.error();
  // The new reader covers just the contents; this one already stands after the whole SEQUENCE.
  return DERReader(*c);
}

Result<std::string> DERReader::OID() {
  auto c = expect(0x06, "an OBJECT IDENTIFIER");
  if (!c) return c.error();
  if (c->empty()) return Error("der: empty OBJECT IDENTIFIER");
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < c->size(); i++) {
    uint8_t b = uint8_t((*c)[i]);
    // v is 0 only at the start of an arc here, because a leading 0x80 is the one byte that could
    // keep it 0 and it is refused.
    if (v == 0 && b == 0x80) return Error("der: OBJECT IDENTIFIER not in shortest form");
    if (v >> 56) return Error("der: OBJECT IDENTIFIER arc too large");
    // Each byte adds seven bits, high ones first: 86 48 gives 6 * 128 + 72 = 840.
    v = v << 7 | (b & 0x7f);
    if (b & 0x80) {
      if (i + 1 == c->size()) return Error("der: truncated OBJECT IDENTIFIER");
      continue;
    }
    if (first) {
      // The first number packs two arcs as 40 * top + second, so 42 becomes 1.2. Under 0 and 1 the
      // second arc stays below 40, so everything from 80 up belongs to 2.
      uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(v - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

Result<int64_t> DERReader::Integer() {
  auto c = expect(0x02, "an INTEGER");
  if (!c) return c.error();
  if (c->empty()) return Error("der: empty INTEGER");
  if (c->size() > 1 && ((uint8_t((*c)[0]) == 0x00 && !(uint8_t((*c)[1]) & 0x80)) ||
                        (uint8_t((*c)[0]) == 0xff && (uint8_t((*c)[1]) & 0x80)))) {
    return Error("der: INTEGER not in shortest form");
  }
  if (c->size() > 8) return Error("der: INTEGER too large");
  // Starting from all ones for a negative number extends its sign: ff gives -1, while 00 80 gives
  // 128.
  uint64_t v = uint8_t((*c)[0]) & 0x80 ? ~uint64_t(0) : 0;
  for (char ch : *c) v = v << 8 | uint8_t(ch);
  return int64_t(v);
}

Result<std::string> DERReader::OctetString() {
  auto c = expect(0x04, "an OCTET STRING");
  if (!c) return c.error();
  return std::string(*c);
}

Result<void> DERReader::Finish() const {
  if (!rest_.empty()) return Error("der: trailing bytes");
  return Ok();
}

std::string DERElement(uint8_t tag, std::string_view contents) {
  std::string out(1, char(tag));
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(char(n));
  } else {
    std::string len;
    // Collects the length's bytes, high first and without leading zeros: 300 gives 01 2c, preceded
    // by the count byte 82.
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), char(v & 0xff));
    out.push_back(char(0x80 | len.size()));
    out += len;
  }
  out += contents;
  return out;
}

}  // namespace base::crypto
