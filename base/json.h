// JSON for every record of the system: one canonical writer and tolerant readers.
//
// Writing. A record writes itself into a nlohmann::ordered_json member by member, in the
// order of its declaration, leaving out the members its definition leaves out when empty;
// Canonical turns that value into the bytes that are sent, stored and signed. The writer is
// ours, not nlohmann's dump, because the peers of this system expect their own escaping
// (<, >, &, U+2028 and U+2029 escaped; invalid UTF-8 replaced), exact 64-bit integers and
// the shortest float text. Byte strings go in through Bytes(), times and durations through
// their to_json overloads below, generic maps through SortedObject(), and bytes that are
// already JSON (a signed body) through Raw, which the writer copies verbatim.
//
//   nlohmann::ordered_json o;
//   o["request_id"] = id;
//   if (!tenant.empty()) o["tenant"] = tenant;
//   o["time"] = time;                           // RFC 3339, UTC, trimmed fraction
//   o["public_key"] = base::json::Bytes(pub);   // padded standard base64
//   o["labels"] = base::json::SortedObject(labels);
//   std::string bytes = base::json::Canonical(o);
//
// Reading. A record reads itself from a Reader with one line a member; a member that is
// missing or null is absent and leaves the field alone, unknown members are ignored, and a
// member of the wrong type makes the reader fail with an error that names its path. The
// first error sticks and is reported by status(); records that nest or repeat read through
// the templates below when they have a `void ReadJSON(const base::json::Reader&)` member.
//
//   void Receipt::ReadJSON(const base::json::Reader& r) {
//     r.get("request_id", request_id);
//     r.get("input_tokens", input_tokens);
//     r.get("time", time);
//   }
//   Receipt x;
//   if (auto ok = base::json::Decode(text, x); !ok) return ok.error();
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base::json {

// ---- Writing ----

// The canonical bytes of `value`: compact; members in the value's own order; strings escaped
// as described above; integers exact; binary values as padded standard base64 strings; Raw
// values verbatim. Numbers that are not finite (NaN, infinities) have no JSON form and are
// written as null, which readers take as absent, so the output is always valid JSON.
//
// Floats are written with the shortest digits that read back as the same double: in fixed
// notation when 1e-6 <= |x| < 1e21 ("0.000001", "100000000000000000000", "3" for 3.0,
// "-0" for -0.0), otherwise as a mantissa, "e", a sign and the exponent without leading
// zeros ("1e+21", "1e-7", "1.5e-7").
std::string Canonical(const nlohmann::ordered_json& value);

// The same text as Canonical, laid out for people: every member and element on a line of its
// own, indented by `indent` once per level, with ": " after member names; empty objects and
// arrays stay "{}" and "[]"; no line feed at the end. Raw values are copied verbatim, so they
// read back as the same bytes. State files use it:
//
//   base::json::Indented(doc, " ")   // {\n "nodes": {},\n "keys": {}\n}
std::string Indented(const nlohmann::ordered_json& value, std::string_view indent);

// A byte string as a binary value, which Canonical writes in base64.
nlohmann::ordered_json Bytes(std::string_view bytes);

// An object with the members of `object` sorted by the bytes of their names: the form of a
// generic map, whose own iteration order means nothing. Any std::map or unordered_map with
// string keys converts to an object at the call: SortedObject(labels). Only this level is
// sorted; a value that is not an object is returned unchanged.
nlohmann::ordered_json SortedObject(nlohmann::ordered_json object);

// Bytes that already are one JSON value, carried through unchanged: an envelope's body is
// the exact text that was signed, so it is never decoded and encoded again. An empty Raw
// holds no value and is written as null.
class Raw {
 public:
  Raw() = default;
  // Fails unless `bytes` is exactly one well-formed JSON value with no white space around it.
  static Result<Raw> From(std::string bytes);
  // The canonical bytes of `value`.
  static Raw Encode(const nlohmann::ordered_json& value);

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  friend class Reader;
  explicit Raw(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// `o["body"] = raw;` embeds the bytes for Canonical to copy.
void to_json(nlohmann::ordered_json& j, const Raw& raw);

// ---- Reading ----

// Parses one JSON value; white space around it is allowed, anything else after it is not.
// Nesting deeper than kMaxDepth is refused, so no reader or writer recurses without bound.
Result<nlohmann::ordered_json> Parse(std::string_view text);
// The one bound of every reader here, the loose ones of json_loose.h too. Canonical and
// Indented take any depth, but a parsed value is also copied, compared, converted and
// dumped by nlohmann, one call a level, on server threads with 2 MiB stacks; a copy of a
// value 10,000 levels deep takes about 1.5 MiB of it. No record, request or answer of
// this system nests more than a few dozen levels.
inline constexpr int kMaxDepth = 1000;

class Reader;

namespace detail {
Result<void> DecodeWith(std::string_view text, void (*read)(const Reader&, void*), void* out, bool strict,
                        std::vector<std::string>* unknown = nullptr);
}

// A record that reads itself from a Reader.
template <typename T>
concept ReadsJSON = requires(T& t, const Reader& r) { t.ReadJSON(r); };

// A view of one value of a parsed document (the root, or a member or element of it) that
// shares the sticky error of the whole read with every reader derived from it. Readers are
// cheap to copy; the parsed value and the source text must outlive them.
class Reader {
 public:
  // Reads `value`.
  explicit Reader(const nlohmann::ordered_json& value);
  // As above, where `value` was parsed from `source`, so that members can also be taken as
  // Raw with their exact original bytes.
  Reader(const nlohmann::ordered_json& value, std::string_view source);

  // get(key, out) reads member `key` into `out` and returns true; when the member is absent
  // or null it returns false and leaves `out` alone; when the member has the wrong type it
  // returns false and the reader fails. Reading a member of a value that is not an object
  // fails as well. `out` is any type read() accepts.
  template <typename T>
  bool get(std::string_view key, T& out) const { return member(key).read(out); }
  // A byte string in padded standard base64.
  bool getBytes(std::string_view key, std::string& out) const { return member(key).readBytes(out); }

  // The same rules for this value itself (array elements, map values, the root).
  bool read(std::string& out) const;
  bool read(bool& out) const;
  bool read(int& out) const;
  bool read(int64_t& out) const;
  bool read(uint64_t& out) const;
  bool read(double& out) const;  // any number
  bool read(Time& out) const;   // RFC 3339 text
  bool read(Duration& out) const;  // an integer of nanoseconds
  // The exact bytes this value had in the source; a null value is kept as "null" because
  // those are its bytes. Fails when the reader was made without its source.
  bool read(Raw& out) const;
  bool readBytes(std::string& out) const;

  template <ReadsJSON T>
  bool read(T& out) const {
    if (!isObject()) return false;
    out.ReadJSON(*this);
    refuseUnaskedMembers();
    return true;
  }
  // An array replaces the vector's contents; a null element reads as T{}.
  template <typename T>
  bool read(std::vector<T>& out) const {
    if (!isArray()) return false;
    out.clear();
    for (size_t i = 0; i < size(); ++i) element(i).read(out.emplace_back());
    return true;
  }
  // An object replaces the map's contents; a null value reads as T{}.
  template <typename T>
  bool read(std::map<std::string, T>& out) const {
    if (!isObject()) return false;
    out.clear();
    for (size_t i = 0; i < size(); ++i) {
      Reader v = memberAt(i);
      v.read(out[std::string(v.name())]);
    }
    return true;
  }
  // Present and of the right type: engaged; absent: left alone.
  template <typename T>
  bool read(std::optional<T>& out) const {
    if (!present()) return false;
    T v{};
    if (!read(v)) return false;
    out = std::move(v);
    return true;
  }

  // Navigation, for records whose members need more than read().
  bool present() const;   // exists and is not null
  bool isObject() const;  // an object; anything else present fails the reader
  bool isArray() const;   // an array; anything else present fails the reader
  size_t size() const;    // members of an object or elements of an array; else 0
  Reader member(std::string_view key) const;
  Reader element(size_t i) const;
  Reader memberAt(size_t i) const;  // i-th member of an object, in document order
  std::string_view name() const;    // the member name of a reader from member()/memberAt()

  // Fails the read with `problem` about this value, for a record's own rules
  // ("unknown kind"); the message names the value's path.
  void fail(std::string_view problem) const;
  // The first error of this read, of this reader or any reader derived from it.
  Result<void> status() const;

 private:
  friend Result<void> detail::DecodeWith(std::string_view, void (*)(const Reader&, void*), void*, bool,
                                         std::vector<std::string>*);
  struct State;
  struct Step;
  // In a strict read, fails on the first member of this record that its ReadJSON never
  // looked up; in a noting read, notes every such member; otherwise does nothing.
  void refuseUnaskedMembers() const;
  Reader(const Reader& parent, const nlohmann::ordered_json* node, std::string_view key,
         size_t index);
  std::string path() const;
  void wrongType(std::string_view want) const;
  void failWith(const Error& cause) const;
  std::optional<std::string_view> span() const;

  const nlohmann::ordered_json* node_;  // null when absent
  std::shared_ptr<State> state_;        // the error and the source, shared by the whole read
  std::shared_ptr<const Step> step_;    // how this value is reached from the root; null there
};

// Parses `text` and reads it into `out` (a record, a vector, a map or a scalar).
template <typename T>
Result<void> Decode(std::string_view text, T& out) {
  return detail::DecodeWith(
      text, [](const Reader& r, void* p) { r.read(*static_cast<T*>(p)); }, &out, false);
}

// As Decode, but a member that a record's ReadJSON does not look up fails the read
// ("json: member \"sd.colour\": unknown key"), at any depth of nested records. Values
// taken whole (Raw, maps) are not looked into. For uploads whose typos must not pass
// silently; stored files keep the tolerant Decode.
template <typename T>
Result<void> DecodeStrict(std::string_view text, T& out) {
  return detail::DecodeWith(
      text, [](const Reader& r, void* p) { r.read(*static_cast<T*>(p)); }, &out, true);
}

// As Decode, tolerant, but the path of every member that a record's ReadJSON does not look
// up ("[0].vram_gb", "sd.colour") is added to `unknown` (a nested record's before those of
// the record holding it), so a reader of stored files can warn about members it ignores.
template <typename T>
Result<void> DecodeNotingUnknown(std::string_view text, T& out, std::vector<std::string>& unknown) {
  return detail::DecodeWith(
      text, [](const Reader& r, void* p) { r.read(*static_cast<T*>(p)); }, &out, false, &unknown);
}

}  // namespace base::json

namespace base {
// `o["time"] = t;` writes RFC 3339 text in UTC with the fraction's trailing zeros trimmed.
void to_json(nlohmann::ordered_json& j, const Time& t);
// `o["ttl"] = d;` writes the integer count of nanoseconds.
void to_json(nlohmann::ordered_json& j, const Duration& d);
}  // namespace base
