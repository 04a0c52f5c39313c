/*
 * Breaks a model name into tokens and reads from them its size, its family and whether its
 * refusals were removed. familyKey, sizeLabel and familyStem share one path: take the last
 * segment, split it, keep or drop tokens, join the rest. sameFamily then compares two family keys.
 * The token patterns match lower case only, so callers lower a token first.
 */
#include "client/modelurl/names.h"

#include <array>

#include <re2/re2.h>

namespace client {
namespace {

constexpr std::array<std::string_view, 8> kDealignedWords = {
    "abliterated", "abliterate", "uncensored", "heretic", "decensored", "unaligned", "unfiltered", "unslop"};
constexpr std::array<std::string_view, 6> kNoiseTokens = {"gguf", "i1", "imatrix", "huihui", "ggml", "q4"};

std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper((unsigned char)c));
  return out;
}

// Empty tokens are dropped, so "a--b" gives two tokens. A dot does not split, which keeps "0.6b"
// whole for isSizeTok.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '-' || c == '_' || c == ' ') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Accepts "8b", "270m", "a3b", "8x7b" and "e4b"; a bare number such as "2507" is not a size.
bool isSizeTok(const std::string& tok) {
  static const RE2 re(R"(^(?:a?\d+(?:\.\d+)?[bm]|\d+x\d+(?:\.\d+)?b|e\d+b)$)");
  return RE2::FullMatch(tok, re);
}

bool isVersionTok(const std::string& tok) {
  static const RE2 re(R"(^v\d+(?:\.\d+)?$)");
  return RE2::FullMatch(tok, re);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string lastSegment(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

std::vector<std::string> nameToks(std::string_view name) { return split(lowerText(lastSegment(name))); }

// In the name a word counts anywhere, even inside a token; a tag must equal the word in full.
bool isDealigned(std::string_view name, const std::vector<std::string>& tags) {
  const std::string seg = lowerText(lastSegment(name));
  for (std::string_view word : kDealignedWords) {
    if (seg.find(word) != std::string::npos) return true;
    for (const std::string& t : tags) {
      if (lowerText(t) == word) return true;
    }
  }
  return false;
}

std::string familyKey(std::string_view name) {
  std::vector<std::string> kept;
  for (std::string& tok : nameToks(name)) {
    bool drop = isSizeTok(tok) || isVersionTok(tok);
    for (std::string_view n : kNoiseTokens) drop = drop || tok == n;
    // Noise must equal the whole token, while these match as a prefix, so "uncensoredv2" goes too.
    for (std::string_view w : kDealignedWords) drop = drop || tok.starts_with(w);
    if (!drop) kept.push_back(std::move(tok));
  }
  return join(kept, "-");
}

std::string sizeLabel(std::string_view name) {
  std::vector<std::string> sizes;
  for (const std::string& tok : nameToks(name)) {
    if (isSizeTok(tok)) sizes.push_back(upperCase(tok));
  }
  return join(sizes, "-");
}

std::string familyStem(std::string_view name) {
  std::vector<std::string> kept;
  for (std::string& tok : split(lastSegment(name))) {
    if (!isSizeTok(lowerText(tok))) kept.push_back(std::move(tok));
  }
  return join(kept, " ");
}

// The "-" keeps "myqwen3" out of the family "qwen3" and lets "fancy-qwen3" in. An empty base key
// is refused first, or it would equal the key of any name made only of dropped tokens.
bool sameFamily(std::string_view base, std::string_view other) {
  const std::string b = familyKey(base);
  if (b.empty()) return false;
  const std::string o = familyKey(other);
  return o == b || o.ends_with("-" + b);
}

// The word must stand between separators or at an end, so "draftsman" does not count.
bool isHelperGGUF(std::string_view path) {
  static const RE2 re(R"((^|[-_.])(draft|dflash|eagle\d*)([-_.]|$))");
  return RE2::PartialMatch(lastSegment(path), re);
}

}  // namespace client
