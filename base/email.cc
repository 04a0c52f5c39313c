#include "base/email.h"

#include <cctype>

namespace base {
namespace {

// A character that may stand in an atom: printable ASCII other than the specials, or
// any byte of a UTF-8 sequence (international addresses).
bool atext(unsigned char c) {
  if (c >= 0x80) return true;
  if (c <= ' ' || c == 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
    case '@': case '\\': case ',': case '"': case '.':
      return false;
    default:
      return true;
  }
}

// A dot-atom: atoms joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!atext(c)) return false;
  }
  return true;
}

// The domain: a dot-atom, or a literal in brackets.
bool domain(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    for (unsigned char c : s.substr(1, s.size() - 2)) {
      if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  return dotAtom(s);
}

}  // namespace

std::string NormalizeEmail(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // A quoted local part, a display name, a comment or a list parse as addresses too, but
  // their bare address differs from the text; only a plain dot-atom local part is the
  // bare address itself.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || !dotAtom(text.substr(0, at)) || !domain(text.substr(at + 1))) return "";
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace base
