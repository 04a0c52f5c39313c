/*
 * Turns the core's output lines into typed values and holds the text helpers around that.
 * ClassifyCoreLine sorts one line by its leading words, using the trimming, splitting and number
 * helpers above it. ReadNote unpacks a note's JSON, SplashErrorScript puts a message into a page
 * script, and the rest reads start options and a language name. No function keeps state between
 * calls.
 */
#include "desktop/app/core_lines.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_unique.h"

namespace desktop {

namespace {

bool isBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space at the ends: ASCII blanks, NEL, NBSP and the general punctuation
// spaces, which the core never writes but a line may carry.
size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (isBlank(c)) { ++i; continue; }
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0)) { i += 2; continue; }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char d = s[i + 2];
      // Third bytes 80 to 8A encode U+2000 to U+200A; A8, A9 and AF are the line separator, the
      // paragraph separator and the narrow no-break space.
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) { i += 3; continue; }
    }
    if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) == 0x80) { i += 3; continue; }
    break;
  }
  return i;
}

std::string_view trimRight(std::string_view s) {
  for (;;) {
    if (!s.empty() && isBlank(s.back())) { s.remove_suffix(1); continue; }
    // The same characters as above, seen from their last byte.
    if (s.size() >= 2) {
      std::string_view tail = s.substr(s.size() - 2);
      if (tail == "\xC2\x85" || tail == "\xC2\xA0") { s.remove_suffix(2); continue; }
    }
    if (s.size() >= 3) {
      std::string_view tail = s.substr(s.size() - 3);
      // By now the last byte is no blank and the last two are no two-byte space, so a result of 3
      // can only mean one three-byte space.
      if (leadingSpace(tail) == 3) { s.remove_suffix(3); continue; }
    }
    return s;
  }
}

std::string_view trim(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  return trimRight(s);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<uint64_t> ParseRequestNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

CoreLine ClassifyCoreLine(std::string_view line) {
  CoreLine out;
  // This prefix and "notify " are matched on the untrimmed line, so a leading blank keeps either
  // from being recognised.
  if (line.substr(0, 5) == "page ") {
    std::string_view addr = trim(line.substr(5));
    while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
    if (addr.empty()) return out;
    out.kind = CoreLine::kPage;
    out.text = std::string(addr);
    return out;
  }
  if (line.substr(0, 7) == "notify ") {
    out.kind = CoreLine::kNotify;
    // The payload is kept byte for byte, trailing blanks included.
    out.text = std::string(line.substr(7));
    return out;
  }
  std::string_view t = trim(line);
  if (t == "auto-update on") {
    out.kind = CoreLine::kAutoUpdateOn;
  } else if (t == "auto-update off") {
    out.kind = CoreLine::kAutoUpdateOff;
  } else if (t == "drain-ready") {
    out.kind = CoreLine::kDrainReady;
  } else if (t.substr(0, 10) == "drain-busy") {
    out.kind = CoreLine::kDrainBusy;
    // The separating space stays in the text: "drain-busy 2" gives " 2".
    out.text = std::string(t.substr(10));
  } else if (t == "health-ok") {
    out.kind = CoreLine::kHealthOk;
  } else if (t.substr(0, 13) == "core-updated ") {
    // Since t is already trimmed, a bare "core-updated" has lost its trailing space and does not
    // reach this branch.
    std::string_view v = trim(t.substr(13));
    if (!v.empty()) {
      out.kind = CoreLine::kCoreUpdated;
      out.text = std::string(v);
    }
  } else {
    // Words after the third are ignored, so "update check 7 x" is check request 7. A bad number or
    // an unknown second word leaves the kind unset.
    auto words = fields(t);
    if (words.size() >= 3 && words[0] == "update") {
      auto n = ParseRequestNumber(words[2]);
      if (n && words[1] == "check") out.kind = CoreLine::kUpdateCheck;
      if (n && words[1] == "install") out.kind = CoreLine::kUpdateInstall;
      if (out.kind != CoreLine::kIgnored) out.number = *n;
    }
  }
  return out;
}

std::optional<Note> ReadNote(std::string_view payload) {
  auto parsed = base::json::ParseUniqueObject(payload);
  if (!parsed) return std::nullopt;
  const nlohmann::json& j = *parsed;
  auto title = j.find("title");
  if (title == j.end() || !title->is_string()) return std::nullopt;
  Note n{title->get<std::string>(), std::nullopt};
  // A null body counts as absent, but one of another type rejects the whole note.
  if (auto body = j.find("body"); body != j.end() && !body->is_null()) {
    if (!body->is_string()) return std::nullopt;
    n.body = body->get<std::string>();
  }
  return n;
}

std::string QuoteScriptString(std::string_view message) {
  std::string out = "\"";
  for (char ch : message) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fall under
    // the control character case; as it is, UTF-8 passes through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '<') out += "\\u003c";
    else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
    else out += ch;
  }
  out += "\"";
  return out;
}

// The page must have both a ".bar" and an "err" element, or the script stops with an error before
// the text is set. Using textContent shows the message as plain text, not markup.
std::string SplashErrorScript(std::string_view message) {
  return "document.querySelector('.bar').style.display='none';var e=document.getElementById('err');"
         "e.style.display='block';e.textContent=" + QuoteScriptString(message) + ";";
}

std::optional<std::string> OptionValue(const std::vector<std::string>& args, std::string_view word,
                                       const char* env) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != word) continue;
    if (i + 1 < args.size()) {
      // An empty value on the command line ends the search without asking the environment. The
      // variable is read only when the word is missing or stands last, and an empty variable
      // counts as unset.
      if (args[i + 1].empty()) return std::nullopt;
      return args[i + 1];
    }
    break;
  }
  const char* v = std::getenv(env);
  if (v && *v) return std::string(v);
  return std::nullopt;
}

bool HiddenStartRequested(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden" || a == "-no-browser") return true;
  return false;
}

bool ChineseLanguage(std::string_view name) {
  return name.size() >= 2 && (name[0] == 'z' || name[0] == 'Z') && (name[1] == 'h' || name[1] == 'H');
}

}  // namespace desktop
