// The canonical writer, the raw carrier and the parser of base/json.h.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/strings.h"

namespace base::json {

using nlohmann::ordered_json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The binary subtype that marks a Raw value: bytes to copy, not to encode.
constexpr uint64_t kRawSubtype = 0x726177;  // "raw"

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    size_t n = ValidUTF8Length(s.substr(i));
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      flush();
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

template <typename T>
void writeInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Lays out the shortest round-trip digits ourselves, from to_chars' scientific form, so the
// fixed form pads large values with zeros ("123456789012345680000") instead of printing
// their exact binary value.
void writeFloat(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "-d.ddde+XX"
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);

  if (negative) out += '-';
  double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    writeInteger(out, exp10 < 0 ? -exp10 : exp10);
    return;
  }
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
}

// A value that is neither an array nor an object.
void writeScalar(std::string& out, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      out += "null";
      return;
    case ordered_json::value_t::boolean:
      out += v.get_ref<const ordered_json::boolean_t&>() ? "true" : "false";
      return;
    case ordered_json::value_t::number_integer:
      writeInteger(out, v.get_ref<const ordered_json::number_integer_t&>());
      return;
    case ordered_json::value_t::number_unsigned:
      writeInteger(out, v.get_ref<const ordered_json::number_unsigned_t&>());
      return;
    case ordered_json::value_t::number_float:
      writeFloat(out, v.get_ref<const ordered_json::number_float_t&>());
      return;
    case ordered_json::value_t::string:
      writeString(out, v.get_ref<const ordered_json::string_t&>());
      return;
    case ordered_json::value_t::binary: {
      const auto& b = v.get_binary();
      std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
      if (b.has_subtype() && b.subtype() == kRawSubtype) {
        out += bytes;
      } else {
        out += '"';
        out += Base64Encode(bytes);
        out += '"';
      }
      return;
    }
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      return;
  }
}

// Writes `root` without recursion, so that a value as deep as the reader accepts writes
// on a thread's small stack too. Without `indent` the canonical form; with it each member
// and element on its own line, `indent` repeated once per level, "name": value, and empty
// objects and arrays kept as "{}" and "[]".
void writeValue(std::string& out, const ordered_json& root, const std::string_view* indent) {
  struct open {
    const ordered_json* v;
    ordered_json::const_iterator at;
  };
  std::vector<open> stack;
  auto newline = [&](size_t depth) {
    out += '\n';
    for (size_t i = 0; i < depth && !indent->empty(); ++i) out += *indent;
  };
  auto start = [&](const ordered_json& v) {
    if (v.is_array() || v.is_object()) {
      out += v.is_array() ? '[' : '{';
      stack.push_back({&v, v.cbegin()});
    } else {
      writeScalar(out, v);
    }
  };
  start(root);
  while (!stack.empty()) {
    open& o = stack.back();
    const bool first = o.at == o.v->cbegin();
    if (o.at == o.v->cend()) {
      if (indent != nullptr && !first) newline(stack.size() - 1);
      out += o.v->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!first) out += ',';
    if (indent != nullptr) newline(stack.size());
    if (o.v->is_object()) {
      writeString(out, o.at.key());
      out += indent != nullptr ? ": " : ":";
    }
    const ordered_json& e = *o.at;
    ++o.at;
    start(e);  // may grow the stack: `o` is not used past here
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "[json.exception.parse_error.101] parse error at ..." without the bracketed tag and
// without the echo of the input ("; last read: '...'", "number overflow parsing '...'"),
// which can be as long as the offending token and hold any bytes.
Error parseError(std::string_view what_context, const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (size_t end = what.find("] "); !what.empty() && what.front() == '[' && end != what.npos) {
    what.erase(0, end + 2);
  }
  constexpr std::string_view kEcho = "; last read: '";
  if (size_t echo = what.find(kEcho); echo != what.npos) {
    size_t rest = what.rfind("'; expected ");
    what.erase(echo, rest != what.npos && rest >= echo + kEcho.size() ? rest + 1 - echo
                                                                       : what.npos);
  }
  if (what.starts_with("number overflow")) what = "number overflow";
  return Errorf("json: {}{}", what_context, what);
}

}  // namespace

std::string Canonical(const ordered_json& value) {
  std::string out;
  writeValue(out, value, nullptr);
  return out;
}

std::string Indented(const ordered_json& value, std::string_view indent) {
  std::string out;
  writeValue(out, value, &indent);
  return out;
}

ordered_json Bytes(std::string_view bytes) {
  return ordered_json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

ordered_json SortedObject(ordered_json object) {
  if (!object.is_object()) return object;
  auto& members = object.get_ref<ordered_json::object_t&>();
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return (members.begin() + a)->first < (members.begin() + b)->first;
  });
  ordered_json sorted = ordered_json::object();
  auto& out = sorted.get_ref<ordered_json::object_t&>();
  out.reserve(members.size());
  for (size_t i : order) {
    auto& m = *(members.begin() + i);
    out.emplace(m.first, std::move(m.second));
  }
  return sorted;
}

Result<Raw> Raw::From(std::string bytes) {
  if (bytes.empty() || isSpace(bytes.front()) || isSpace(bytes.back())) {
    return Error("json: raw value must be one JSON value without white space around it");
  }
  if (!ordered_json::accept(bytes)) {
    try {
      ordered_json v = ordered_json::parse(bytes);  // only for its error message
    } catch (const nlohmann::json::exception& e) {
      return parseError("raw value: ", e);
    }
    return Error("json: raw value is not well-formed");
  }
  return Raw(std::move(bytes));
}

Raw Raw::Encode(const ordered_json& value) { return Raw(Canonical(value)); }

void to_json(ordered_json& j, const Raw& raw) {
  if (raw.empty()) {
    j = nullptr;
    return;
  }
  j = ordered_json::binary(
      std::vector<uint8_t>(raw.bytes().begin(), raw.bytes().end()), kRawSubtype);
}

namespace {

// Builds the value as ordered_json::parse does (keys in document order, a repeated key's
// last value in its first place), but finds a key already in a large object by an index
// instead of nlohmann's walk along the object, which makes an object of n keys cost n²
// (a state file of 100,000 accounts took minutes).
class orderedBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  ordered_json root;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(ordered_json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // Objects this small are searched along, as nlohmann does; larger ones get an index.
  static constexpr size_t kIndexFrom = 16;
  struct frame {
    ordered_json* value;
    std::unordered_map<std::string, size_t> index{};
  };

  // Where a new value goes: the root, the end of the open array, or the open object's
  // slot for the last key (a repeated key's slot is the one it had).
  ordered_json* slot() {
    if (open_.empty()) return &root;
    frame& f = open_.back();
    if (f.value->is_array()) {
      auto& a = f.value->get_ref<ordered_json::array_t&>();
      a.emplace_back();
      return &a.back();
    }
    auto& o = f.value->get_ref<ordered_json::object_t&>();
    // The object's own vector: ordered_map's operator[] takes keys only.
    auto& items = static_cast<ordered_json::object_t::Container&>(o);
    if (o.size() < kIndexFrom) {
      for (auto& [k, v] : o) {
        if (k == key_) return &v;
      }
    } else {
      if (f.index.empty()) {
        for (size_t i = 0; i < items.size(); ++i) f.index.emplace(items[i].first, i);
      }
      if (auto it = f.index.find(key_); it != f.index.end()) return &items[it->second].second;
      f.index.emplace(key_, o.size());
    }
    items.emplace_back(std::move(key_), nullptr);
    return &items.back().second;
  }
  template <typename V>
  bool put(V&& v) {
    *slot() = ordered_json(std::forward<V>(v));
    return true;
  }
  bool open(ordered_json v) {
    ordered_json* at = slot();
    *at = std::move(v);
    open_.push_back(frame{.value = at});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<frame> open_;
  std::string key_;
};

}  // namespace

Result<ordered_json> Parse(std::string_view text) {
  // nlohmann's parser keeps its own stack, but writing or walking a value recurses.
  if (!NestedWithin(text, kMaxDepth)) return Errorf("json: nested deeper than {} levels", kMaxDepth);
  try {
    orderedBuilder b;
    ordered_json::sax_parse(text, &b);
    return std::move(b.root);
  } catch (const nlohmann::json::exception& e) {
    return parseError("", e);
  }
}

}  // namespace base::json

namespace base {

void to_json(nlohmann::ordered_json& j, const Time& t) { j = t.RFC3339(); }
void to_json(nlohmann::ordered_json& j, const Duration& d) { j = d.nanoseconds(); }

}  // namespace base
