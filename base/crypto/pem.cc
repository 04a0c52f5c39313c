/*
 * Writes and reads PEM blocks. PEMDecode looks for BEGIN markers at line starts and hands each to
 * decodeAt, which reads line by line up to the matching END line. The caller's view moves forward
 * only when a block decodes, so repeated calls walk the text.
 */
#include "base/crypto/pem.h"

#include "base/encoding.h"

namespace base::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Dropping carriage returns lets text with CRLF line ends match the markers.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decodes the block whose BEGIN line starts at text[0]; on success sets `consumed` to the
// length up to and including the END line.
std::optional<PEMBlock> decodeAt(std::string_view text, size_t& consumed) {
  size_t lineEnd = text.find('\n');
  std::string_view beginLine = trimSpace(text.substr(0, lineEnd));
  // The length check keeps the marker and the closing dashes from overlapping, so the type's
  // length below cannot underflow; 16 characters is the shortest line accepted and gives an empty
  // type.
  if (beginLine.size() < kBegin.size() + kDashes.size() || beginLine.substr(beginLine.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  std::string type(beginLine.substr(kBegin.size(), beginLine.size() - kBegin.size() - kDashes.size()));
  if (lineEnd == std::string_view::npos) return std::nullopt;
  std::string endLine = std::string(kEnd) + type + std::string(kDashes);

  std::string b64;
  size_t pos = lineEnd + 1;
  bool inHeaders = true;
  // pos equals the size when the text ends in a line feed; that last line is empty and the loop
  // then breaks.
  while (pos <= text.size()) {
    size_t next = text.find('\n', pos);
    std::string_view line = trimSpace(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (line == endLine) {
      auto bytes = Base64Decode(b64);
      if (!bytes) return std::nullopt;
      consumed = next == std::string_view::npos ? text.size() : next + 1;
      return PEMBlock{std::move(type), std::move(*bytes)};
    }
    // A new marker before the matching END line makes this block malformed, so an unclosed block
    // cannot swallow the one after it.
    if (line.substr(0, kEnd.size()) == kEnd || line.substr(0, kBegin.size()) == kBegin) return std::nullopt;
    // Encapsulated headers ("Proc-Type: ...") come before the base64 lines.
    if (inHeaders && line.find(':') != std::string_view::npos) {
      // skipped
    } else if (!line.empty()) {
      inHeaders = false;
      b64.append(line);
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string PEMEncode(std::string_view type, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out;
  // The markers, their dashes and line feeds take 32 bytes besides the two types, and a partial
  // last line needs one more feed, so 40 is enough.
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

std::optional<PEMBlock> PEMDecode(std::string_view& text) {
  size_t from = 0;
  for (;;) {
    size_t at = text.find(kBegin, from);
    if (at == std::string_view::npos) return std::nullopt;
    // A BEGIN marker counts only at the start of a line.
    if (at == 0 || text[at - 1] == '\n') {
      size_t consumed = 0;
      if (auto block = decodeAt(text.substr(at), consumed)) {
        text.remove_prefix(at + consumed);
        return block;
      }
    }
    // Steps past the marker only, not the whole failed block, so a BEGIN line inside it is still
    // tried.
    from = at + kBegin.size();
  }
}

}  // namespace base::crypto
