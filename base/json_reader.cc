// The tolerant reader of base/json.h, and the scanner that finds a value's original bytes.
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace base::json {

using nlohmann::ordered_json;

namespace {

constexpr size_t kNoIndex = static_cast<size_t>(-1);

std::string_view kindOf(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded: return "null";
    case ordered_json::value_t::boolean: return "a boolean";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "an integer";
    case ordered_json::value_t::number_float: return "a number with a fraction or exponent";
    case ordered_json::value_t::string: return "a string";
    case ordered_json::value_t::array: return "an array";
    case ordered_json::value_t::object: return "an object";
    case ordered_json::value_t::binary: return "a byte string";
  }
  return "an unknown value";
}

// The scanner walks text that nlohmann has already accepted, so it only has to find where
// values start and end; it still checks its bounds so that a mismatched source cannot make
// it read past the end. It never recurses.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  size_t skipSpace(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }

  // From the opening quote to just past the closing one.
  size_t skipString(size_t i) const {
    for (++i; i < s_.size(); ++i) {
      if (s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '"') {
        return i + 1;
      }
    }
    return s_.size();
  }

  size_t skipValue(size_t i) const {
    char c = at(i);
    if (c == '"') return skipString(i);
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i < s_.size()) {
        c = s_[i];
        if (c == '"') {
          i = skipString(i);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return i + 1;
        }
        ++i;
      }
      return s_.size();
    }
    while (i < s_.size() && s_[i] != ',' && s_[i] != ']' && s_[i] != '}' && s_[i] != ' ' &&
           s_[i] != '\t' && s_[i] != '\n' && s_[i] != '\r') {
      ++i;
    }
    return i;
  }

  // Calls f(key token with its quotes, value span) for each member of the object that is
  // the whole of the text; f returns false to stop.
  template <typename F>
  void members(F&& f) const {
    if (at(0) != '{') return;
    size_t i = skipSpace(1);
    if (at(i) == '}') return;
    while (at(i) == '"') {
      size_t key = i;
      i = skipString(i);
      std::string_view token = s_.substr(key, i - key);
      i = skipSpace(i);
      if (at(i) != ':') return;
      i = skipSpace(i + 1);
      size_t value = i;
      i = skipValue(i);
      if (i <= value || !f(token, s_.substr(value, i - value))) return;
      i = skipSpace(i);
      if (at(i) != ',') return;
      i = skipSpace(i + 1);
    }
  }

  // Calls f(value span) for each element of the array that is the whole of the text.
  template <typename F>
  void elements(F&& f) const {
    if (at(0) != '[') return;
    size_t i = skipSpace(1);
    if (at(i) == ']') return;
    while (i < s_.size()) {
      size_t value = i;
      i = skipValue(i);
      if (i <= value) return;
      f(s_.substr(value, i - value));
      i = skipSpace(i);
      if (at(i) != ',') return;
      i = skipSpace(i + 1);
    }
  }

 private:
  std::string_view s_;
};

// Whether a quoted key token of the source names `key`; a token with escapes is decoded.
bool sameKey(std::string_view token, std::string_view key) {
  std::string_view inner = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  if (inner.find('\\') == inner.npos) return inner == key;
  try {
    return nlohmann::json::parse(token).get_ref<const std::string&>() == key;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string_view trimSpace(std::string_view s) {
  Scanner sc(s);
  size_t start = sc.skipSpace(0);
  size_t end = s.size();
  while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' ||
                         s[end - 1] == '\r')) {
    --end;
  }
  return s.substr(start, end - start);
}

}  // namespace

struct Reader::State {
  std::optional<Error> error;
  std::string_view source;
  bool has_source = false;
  bool strict = false;
  // In a noting read, where the paths of the members no record looked up go.
  std::vector<std::string>* unknown = nullptr;
  // In a strict or noting read, the member names looked up on each object.
  std::map<const ordered_json*, std::set<std::string, std::less<>>> asked{};
  // The members (name token, value) or elements (no token, value) of each object or array
  // of the source whose bytes were asked for, by where it starts: scanned once, so that a
  // record's many values, or an array's elements, do not each scan their parent again.
  std::unordered_map<const char*, std::vector<std::pair<std::string_view, std::string_view>>> children{};

  const std::vector<std::pair<std::string_view, std::string_view>>& childrenOf(std::string_view span) {
    auto [it, fresh] = children.try_emplace(span.data());
    if (fresh) {
      auto& kids = it->second;
      Scanner sc(span);
      sc.members([&](std::string_view token, std::string_view value) {
        kids.emplace_back(token, value);
        return true;
      });
      sc.elements([&](std::string_view value) { kids.emplace_back(std::string_view(), value); });
    }
    return it->second;
  }
};

// One step down from the parent: a member name, or an element index.
struct Reader::Step {
  std::shared_ptr<const Step> parent;
  std::string key;
  size_t index;
  // The value's bytes in the source, found on the first request from its parent's, so
  // that a value deep in a document is not looked for again from the top each time.
  mutable std::optional<std::optional<std::string_view>> found{};

  std::optional<std::string_view> spanIn(State& state) const;
};

Reader::Reader(const ordered_json& value) : node_(&value), state_(std::make_shared<State>()) {}

Reader::Reader(const ordered_json& value, std::string_view source)
    : node_(&value), state_(std::make_shared<State>(State{std::nullopt, source, true})) {}

Reader::Reader(const Reader& parent, const ordered_json* node, std::string_view key,
               size_t index)
    : node_(node),
      state_(parent.state_),
      step_(std::make_shared<const Step>(Step{parent.step_, std::string(key), index})) {}

bool Reader::present() const { return node_ != nullptr && !node_->is_null(); }

bool Reader::isObject() const {
  if (!present()) return false;
  if (node_->is_object()) return true;
  wrongType("an object");
  return false;
}

bool Reader::isArray() const {
  if (!present()) return false;
  if (node_->is_array()) return true;
  wrongType("an array");
  return false;
}

size_t Reader::size() const {
  return node_ != nullptr && (node_->is_object() || node_->is_array()) ? node_->size() : 0;
}

Reader Reader::member(std::string_view key) const {
  if (!isObject()) return Reader(*this, nullptr, key, kNoIndex);
  if (state_->strict || state_->unknown != nullptr) state_->asked[node_].emplace(key);
  const auto& members = node_->get_ref<const ordered_json::object_t&>();
  for (const auto& [k, v] : members) {
    // The document's own key outlives this reader; the caller's may not.
    if (k == key) return Reader(*this, &v, k, kNoIndex);
  }
  return Reader(*this, nullptr, key, kNoIndex);
}

Reader Reader::element(size_t i) const {
  if (!isArray() || i >= node_->size()) return Reader(*this, nullptr, {}, i);
  return Reader(*this, &(*node_)[i], {}, i);
}

Reader Reader::memberAt(size_t i) const {
  if (!isObject() || i >= node_->size()) return Reader(*this, nullptr, {}, kNoIndex);
  const auto& m = *(node_->get_ref<const ordered_json::object_t&>().begin() + i);
  return Reader(*this, &m.second, m.first, kNoIndex);
}

std::string_view Reader::name() const { return step_ ? std::string_view(step_->key) : ""; }

std::string Reader::path() const {
  std::vector<const Step*> steps;
  for (const Step* s = step_.get(); s != nullptr; s = s->parent.get()) steps.push_back(s);
  std::string p;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if ((*it)->index != kNoIndex) {
      p += fmt::format("[{}]", (*it)->index);
    } else {
      if (!p.empty()) p += '.';
      p += (*it)->key;
    }
  }
  return p;
}

void Reader::fail(std::string_view problem) const {
  if (state_->error.has_value()) return;
  std::string p = path();
  state_->error = p.empty() ? Errorf("json: {}", problem)
                       : Errorf("json: member \"{}\": {}", p, problem);
}

void Reader::failWith(const Error& cause) const {
  if (state_->error.has_value()) return;
  std::string p = path();
  state_->error = p.empty() ? Wrapf(cause, "json: {}", cause.message())
                       : Wrapf(cause, "json: member \"{}\": {}", p, cause.message());
}

void Reader::wrongType(std::string_view want) const {
  fail(fmt::format("expected {}, found {}", want, kindOf(*node_)));
}

void Reader::refuseUnaskedMembers() const {
  if ((!state_->strict && state_->unknown == nullptr) || state_->error.has_value()) return;
  const auto& asked = state_->asked[node_];
  for (const auto& [k, v] : node_->get_ref<const ordered_json::object_t&>()) {
    if (asked.contains(k)) continue;
    const Reader m(*this, &v, k, kNoIndex);
    if (state_->unknown == nullptr) return m.fail("unknown key");
    state_->unknown->push_back(m.path());
  }
}

Result<void> Reader::status() const {
  if (state_->error.has_value()) return *state_->error;
  return Ok();
}

bool Reader::read(std::string& out) const {
  if (!present()) return false;
  if (!node_->is_string()) {
    wrongType("a string");
    return false;
  }
  out = node_->get_ref<const std::string&>();
  return true;
}

bool Reader::read(bool& out) const {
  if (!present()) return false;
  if (!node_->is_boolean()) {
    wrongType("a boolean");
    return false;
  }
  out = node_->get<bool>();
  return true;
}

bool Reader::read(int64_t& out) const {
  if (!present()) return false;
  if (node_->is_number_unsigned()) {
    uint64_t v = node_->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fail(fmt::format("{} is out of range", v));
      return false;
    }
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!node_->is_number_integer()) {
    wrongType("an integer");
    return false;
  }
  out = node_->get<int64_t>();
  return true;
}

bool Reader::read(uint64_t& out) const {
  if (!present()) return false;
  if (node_->is_number_unsigned()) {
    out = node_->get<uint64_t>();
    return true;
  }
  if (!node_->is_number_integer()) {
    wrongType("an integer");
    return false;
  }
  int64_t v = node_->get<int64_t>();
  if (v < 0) {
    fail(fmt::format("{} is out of range", v));
    return false;
  }
  out = static_cast<uint64_t>(v);
  return true;
}

bool Reader::read(int& out) const {
  int64_t v;
  if (!present()) return false;
  if (!read(v)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    fail(fmt::format("{} is out of range", v));
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool Reader::read(double& out) const {
  if (!present()) return false;
  if (!node_->is_number()) {
    wrongType("a number");
    return false;
  }
  out = node_->get<double>();
  return true;
}

bool Reader::read(Time& out) const {
  std::string text;
  if (!read(text)) return false;
  auto t = ParseRFC3339(text);
  if (!t) {
    failWith(t.error());
    return false;
  }
  out = *t;
  return true;
}

bool Reader::read(Duration& out) const {
  int64_t ns;
  if (!read(ns)) return false;
  out = Duration::Nanoseconds(ns);
  return true;
}

bool Reader::readBytes(std::string& out) const {
  std::string text;
  if (!read(text)) return false;
  auto b = Base64Decode(text);
  if (!b) {
    failWith(b.error());
    return false;
  }
  out = std::move(*b);
  return true;
}

bool Reader::read(Raw& out) const {
  if (node_ == nullptr) return false;
  std::optional<std::string_view> s = span();
  if (!s) {
    fail("its original bytes are not at hand");
    return false;
  }
  out = Raw(std::string(*s));
  return true;
}

std::optional<std::string_view> Reader::Step::spanIn(State& state) const {
  if (found) return *found;
  std::optional<std::string_view> span = parent ? parent->spanIn(state) : trimSpace(state.source);
  if (span) {
    const auto& kids = state.childrenOf(*span);
    std::optional<std::string_view> at;
    if (index != kNoIndex) {
      if (index < kids.size() && kids[index].first.empty()) at = kids[index].second;
    } else {
      // With repeated names the parser keeps the last value, so the span is the last one too.
      for (const auto& [token, value] : kids) {
        if (!token.empty() && sameKey(token, key)) at = value;
      }
    }
    span = at;
  }
  found = span;
  return span;
}

std::optional<std::string_view> Reader::span() const {
  if (node_ == nullptr || !state_->has_source) return std::nullopt;
  if (!step_) return trimSpace(state_->source);
  return step_->spanIn(*state_);
}

namespace detail {

Result<void> DecodeWith(std::string_view text, void (*read)(const Reader&, void*), void* out, bool strict,
                        std::vector<std::string>* unknown) {
  auto value = Parse(text);
  if (!value) return value.error();
  Reader r(*value, text);
  r.state_->strict = strict;
  r.state_->unknown = unknown;
  read(r, out);
  return r.status();
}

}  // namespace detail

}  // namespace base::json
