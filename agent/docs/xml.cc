#include "agent/docs/xml.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace agent {
namespace {

constexpr int kEOF = -1;
constexpr size_t kChunk = 64 * 1024;
// Character data is handed over in pieces of about this size, so one long run of text is
// never held whole either.
constexpr size_t kTextPiece = 64 * 1024;
// The longest reference looked at; anything longer stays as written.
constexpr size_t kMaxRef = 16;

bool nameStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80; }
bool nameChar(int c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// "w:t" is "t"; a name that is all prefix or all suffix is taken whole. Names are a few
// bytes long and come with every tag: a loop of our own, not a library call, finds the colon.
std::string_view localName(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && name[i] != ':') ++i;
  if (i == name.size() || i == 0 || i + 1 == name.size()) return name;
  return name.substr(i + 1);
}

// Names are a few bytes: compared here byte by byte, a library call each cost more.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool xmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The text of a reference between "&" and ";", or nothing when it is not one we know.
std::optional<std::string> decodeRef(std::string_view ref) {
  if (ref == "lt") return "<";
  if (ref == "gt") return ">";
  if (ref == "amp") return "&";
  if (ref == "apos") return "'";
  if (ref == "quot") return "\"";
  if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
  std::string_view digits = ref.substr(1);
  int radix = 10;
  if (digits[0] == 'x') radix = 16, digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : radix == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
          : radix == 16 && c >= 'A' && c <= 'F'                        ? c - 'A' + 10
                                                                       : -1;
    if (d < 0) return std::nullopt;
    v = v * uint32_t(radix) + uint32_t(d);
    if (v > 0x10FFFF) return std::nullopt;
  }
  if (!xmlChar(v)) return std::nullopt;
  std::string out;
  base::AppendUTF8(out, char32_t(v));
  return out;
}

// Checks UTF-8 across the pieces of a stream: the state carries an unfinished sequence
// from one piece to the next.
struct utf8Check {
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;

  bool feed(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
      // Eight bytes of ASCII at a time between sequences: markup is all ASCII.
      uint64_t eight;
      if (need == 0 && i + 8 <= n && (std::memcpy(&eight, p + i, 8), (eight & 0x8080808080808080ULL) == 0)) {
        i += 8;
        continue;
      }
      const auto b = static_cast<unsigned char>(p[i++]);
      if (need > 0) {
        if (b < lo || b > hi) return false;
        lo = 0x80, hi = 0xBF;
        --need;
        continue;
      }
      if (b < 0x80) continue;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
      } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
      } else if (b == 0xED) {
        need = 2, hi = 0x9F;
      } else if (b >= 0xE1 && b <= 0xEF) {
        need = 2;
      } else if (b == 0xF0) {
        need = 3, lo = 0x90;
      } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
      } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
      } else {
        return false;
      }
    }
    return true;
  }
};

// The first "<" or "&" in `s` from `at`, or its end: eight bytes at a time, as a run of
// text between tags is most of what a part holds.
size_t markupOrRef(std::string_view s, size_t at) {
  constexpr uint64_t kSevens = 0x7F7F7F7F7F7F7F7FULL, kOnes = 0x0101010101010101ULL;
  // The top bit of each byte of x that is zero, and of no other.
  auto zeros = [](uint64_t x) { return ~(((x & kSevens) + kSevens) | x | kSevens); };
  for (; at + 8 <= s.size(); at += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    const uint64_t hit = zeros(v ^ (kOnes * '<')) | zeros(v ^ (kOnes * '&'));
    if (hit != 0) return at + size_t(std::countr_zero(hit)) / 8;  // bytes in memory order: little-endian
  }
  while (at < s.size() && s[at] != '<' && s[at] != '&') ++at;
  return at;
}

class tokenizer {
 public:
  tokenizer(const xmlSource& src, xmlEvents& ev) : src_(src), ev_(ev) {}

  base::Result<void> run() {
    for (;;) {
      int c = get();
      if (c == kEOF) break;
      if (c == '<') {
        flush();
        if (auto ok = markup(); !ok) return ok;
      } else if (c == '&') {
        ref();
      } else {
        // The rest of a run of plain text straight from the buffer. A whole run, ended by a
        // tag within the buffer, goes to the caller as it lies there: most text comes so,
        // and a copy of each run cost as much as finding its end.
        const size_t from = pos_ - 1;
        pos_ = markupOrRef(buf_, pos_);
        if (text_.empty() && pos_ < buf_.size() && buf_[pos_] == '<') {
          ev_.text(buf_.substr(from, pos_ - from));
        } else {
          text_.append(buf_, from, pos_ - from);
          if (text_.size() >= kTextPiece) flush();
        }
      }
      if (failed_) break;
    }
    if (failed_) return *failed_;
    flush();
    // What is still open ends with the input, each end given as if it were written.
    while (!open_.empty()) pop();
    return {};
  }

 private:
  [[gnu::always_inline]] int peek() {
    if (pos_ == buf_.size() && !refill(0)) return kEOF;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  [[gnu::always_inline]] int get() {
    int c = peek();
    if (c != kEOF) ++pos_;
    return c;
  }
  // The next bytes, checked for UTF-8 as they come, after the last `keep` bytes at hand,
  // which move to the front; false at the end or on an error, with those bytes still at
  // hand. Kept out of line, so that peek and get stay small where they are called.
  [[gnu::noinline]] bool refill(size_t keep) {
    if (eof_ || failed_) return false;
    // Never zeroed: every byte read is written by the source first.
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
    ++refills_;
    if (!held_.empty() && held_.data() != name_.data()) {
      name_.assign(held_);
      held_ = name_;
    }
    if (keep > 0) std::memmove(chunk_.get(), buf_.data() + buf_.size() - keep, keep);
    pos_ = 0;
    buf_ = std::string_view(chunk_.get(), keep);
    auto n = src_(chunk_.get() + keep, kChunk - keep);
    if (!n) {
      failed_ = n.error();
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      if (utf8_.need > 0) failed_ = ErrXMLUTF8;
      return false;
    }
    if (!utf8_.feed(std::string_view(chunk_.get() + keep, *n))) {
      failed_ = ErrXMLUTF8;
      return false;
    }
    buf_ = std::string_view(chunk_.get(), keep + *n);
    return true;
  }
  // Consumes `s` when the input continues with it.
  bool take(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      // Markers are short, so at most one refill falls inside one.
      if (pos_ + i >= buf_.size() && !refill(buf_.size() - pos_)) return false;
      if (buf_[pos_ + i] != s[i]) return false;
    }
    pos_ += s.size();
    return true;
  }
  base::Error malformed() { return failed_ ? *failed_ : ErrMalformedXML; }

  void flush() {
    if (text_.empty()) return;
    ev_.text(text_);
    text_.clear();
  }

  // The name from here, valid until the next call. It is a view of the buffer while the
  // buffer holds it whole, as it nearly always does (a tag's name is a few bytes), and a
  // refill moves it to name_ first, so the view outlives the rest of its tag.
  std::string_view name() {
    size_t end = pos_;
    while (end < buf_.size() && nameChar(static_cast<unsigned char>(buf_[end]))) ++end;
    std::string_view n(buf_.data() + pos_, end - pos_);
    pos_ = end;
    if (end == buf_.size()) {
      // Cut by the buffer's end: the rest comes after a refill, so the name goes to name_.
      name_.assign(n);
      held_ = name_;
      while (nameChar(peek())) {
        name_ += char(get());
        held_ = name_;
      }
      return held_;
    }
    held_ = n;
    return n;
  }

  // After "&": a reference we know is decoded, anything else stays as written.
  void ref() {
    std::string raw;
    for (;;) {
      int c = peek();
      if (c == ';') {
        get();
        if (auto v = decodeRef(raw)) {
          text_ += *v;
        } else {
          text_ += "&" + raw + ";";
        }
        return;
      }
      if (c == kEOF || raw.size() >= kMaxRef || !(nameChar(c) || c == '#')) break;
      raw += char(get());
    }
    text_ += "&" + raw;
  }

  base::Result<void> markup() {
    int c = peek();
    if (c == '/') {
      get();
      std::string_view n = name();
      if (n.empty()) return malformed();
      const size_t refills = refills_;
      // Whatever stands before the ">" is passed over.
      for (c = get(); c != '>'; c = get()) {
        if (c == kEOF) return malformed();
      }
      if (refills_ != refills) n = held_;  // moved out of the buffer
      close(localName(n));
      return {};
    }
    if (c == '?') {
      get();
      return instruction();
    }
    if (c == '!') {
      get();
      if (take("--")) return until("-->", nullptr);
      if (take("[CDATA[")) return until("]]>", &text_);
      return declaration();
    }
    if (!nameStart(c)) return malformed();
    std::string_view n = name();
    const size_t refills = refills_;
    bool empty = false;
    for (;;) {
      // Attributes are passed over: only these bytes mean anything before the ">".
      while (pos_ < buf_.size()) {
        const char b = buf_[pos_];
        if (b == '>' || b == '/' || b == '"' || b == '\'') break;
        ++pos_;
      }
      c = get();
      if (c == kEOF) return malformed();
      if (c == '>') break;
      if (c == '/' && peek() == '>') {
        get();
        empty = true;
        break;
      }
      if (c == '"' || c == '\'') {
        for (;;) {
          const void* q = std::memchr(buf_.data() + pos_, c, buf_.size() - pos_);
          if (q) {
            pos_ = size_t(static_cast<const char*>(q) - buf_.data()) + 1;
            break;
          }
          pos_ = buf_.size();
          if (peek() == kEOF) return malformed();
        }
      }
    }
    if (refills_ != refills) n = held_;  // moved out of the buffer
    std::string_view local = localName(n);
    ev_.start(local);
    if (empty) {
      ev_.end(local);
    } else {
      const uint32_t id = idOf(local);
      ++names_[id].open;
      open_.push_back(id);
    }
    return {};
  }

  // Names are looked up at every tag: the few of a part are found in a small table of the
  // latest before the map, whose hashing and division were a third of a tag's time.
  static size_t recentSlot(std::string_view local) {
    const uint32_t key = uint32_t(static_cast<unsigned char>(local[0])) |
                         uint32_t(static_cast<unsigned char>(local.back())) << 8 | uint32_t(local.size()) << 16;
    return (key * 0x9E3779B1u) >> 26;  // the top six bits: one of kRecent
  }
  // The number of a name, given it if it has none yet.
  uint32_t idOf(std::string_view local) {
    uint32_t& recent = recent_[recentSlot(local)];
    if (recent < names_.size() && sameName(names_[recent].local, local)) return recent;
    auto [it, fresh] = ids_.try_emplace(std::string(local), uint32_t(names_.size()));
    if (fresh) names_.push_back({it->first, 0});
    recent = it->second;
    return recent;
  }
  // The number of a name seen before, or nothing.
  std::optional<uint32_t> idSeen(std::string_view local) {
    uint32_t& recent = recent_[recentSlot(local)];
    if (recent < names_.size() && sameName(names_[recent].local, local)) return recent;
    auto it = ids_.find(std::string(local));
    if (it == ids_.end()) return std::nullopt;
    recent = it->second;
    return recent;
  }

  // Reads up to and past `end`, appending what stands before it to `out` when given.
  base::Result<void> until(std::string_view end, std::string* out) {
    for (;;) {
      if (take(end)) {
        if (out) flush();
        return {};
      }
      int c = get();
      if (c == kEOF) return malformed();
      if (out) {
        *out += char(c);
        if (out->size() >= kTextPiece) flush();
      }
    }
  }

  // After "<?": the declaration's encoding is checked, every other instruction passed over.
  base::Result<void> instruction() {
    std::string target(name());
    std::string body;
    for (;;) {
      if (take("?>")) break;
      int c = get();
      if (c == kEOF) return malformed();
      if (target == "xml" && body.size() < 4096) body += char(c);
    }
    if (target != "xml") return {};
    size_t at = body.find("encoding");
    if (at == std::string::npos) return {};
    at = body.find_first_not_of(" \t\r\n", at + 8);
    if (at == std::string::npos || body[at] != '=') return {};
    at = body.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || (body[at] != '"' && body[at] != '\'')) return {};
    size_t stop = body.find(body[at], at + 1);
    if (stop == std::string::npos) return {};
    std::string enc = body.substr(at + 1, stop - at - 1);
    std::string lower;
    for (char ch : enc) lower += char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (lower == "utf-8" || lower == "utf8") return {};
    return base::Error(fmt::format("XML declares the encoding \"{}\", not UTF-8", enc));
  }

  // After "<!": the document type and its like, with any internal subset, passed over.
  base::Result<void> declaration() {
    int depth = 1;
    for (;;) {
      int c = get();
      if (c == kEOF) return malformed();
      if (c == '"' || c == '\'') {
        for (int q = get(); q != c; q = get()) {
          if (q == kEOF) return malformed();
        }
      } else if (c == '<') {
        ++depth;
      } else if (c == '>' && --depth == 0) {
        return {};
      }
    }
  }

  // An end tag closes the nearest open element of its name and everything inside it; one
  // that matches nothing open is dropped.
  void close(std::string_view local) {
    const std::optional<uint32_t> id = idSeen(local);
    if (!id || names_[*id].open == 0) return;
    while (open_.back() != *id) pop();
    pop();
  }
  void pop() {
    auto& name = names_[open_.back()];
    open_.pop_back();
    --name.open;
    ev_.end(name.local);
  }

  const xmlSource& src_;
  xmlEvents& ev_;
  std::unique_ptr<char[]> chunk_;
  std::string_view buf_;  // the bytes at hand, in chunk_
  size_t pos_ = 0;
  std::string name_;
  // The last name, in buf_ or in name_. The view name() returns stays good while refills_
  // stays the same; held_ is read again only after a refill, as reading back what was just
  // stored in it stalled every tag.
  std::string_view held_;
  size_t refills_ = 0;
  bool eof_ = false;
  std::optional<base::Error> failed_;
  utf8Check utf8_;
  std::string text_;
  // Open elements by the number of their name, so a deep nest costs four bytes a level.
  struct openName {
    std::string local;
    size_t open;
  };
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<openName> names_;
  static constexpr size_t kRecent = 64;  // recentSlot keeps six bits
  uint32_t recent_[kRecent] = {};  // numbers of names, checked against names_ before use
  std::vector<uint32_t> open_;
};

}  // namespace

base::Result<void> xmlTokens(const xmlSource& src, xmlEvents& events) { return tokenizer(src, events).run(); }

}  // namespace agent
