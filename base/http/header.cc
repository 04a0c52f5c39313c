/*
 * Keeps header fields in a plain vector in the order they were added and finds them by walking it
 * from the front with EqualFold, so names keep the spelling they were given. Beside the list, one
 * table of allowed name characters serves both CanonicalHeaderKey and ValidHeaderField, and
 * HeaderTokens splits values into elements. Adding or setting a field checks nothing, so a caller
 * who needs a pair fit for writing asks ValidHeaderField itself.
 */
#include "base/http/header.h"

#include <algorithm>

namespace base::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// Every field of every answer is checked: a table rather than a test per character.
struct TokenTable {
  bool ok[256] = {};
  // Built at compile time. Subtracting 32 turns a lower-case ASCII letter into its capital, 'a'
  // (97) into 'A' (65), so one loop marks both.
  constexpr TokenTable() {
    for (int c = '0'; c <= '9'; c++) ok[c] = true;
    for (int c = 'a'; c <= 'z'; c++) ok[c] = ok[c - 32] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) ok[c] = true;
  }
};
constexpr TokenTable kToken;

// Takes an unsigned char because a plain char may be negative for bytes above 127 and would index
// before the table.
bool tokenChar(unsigned char c) { return kToken.ok[c]; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
  // The first match keeps its place and its spelling of the name; only its value changes. Removal
  // starts one past it, so it survives while later duplicates go.
  it->second = std::string(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!tokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

bool ValidHeaderField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenChar(static_cast<unsigned char>(c))) return false;
  }
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::vector<std::string> HeaderTokens(const Header& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Without a comma, substr(0, npos) takes all that is left. For "a, ,b" the parts are "a", ""
      // and "b", and the empty one is dropped.
      std::string_view part = trim(rest.substr(0, comma));
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace base::http
