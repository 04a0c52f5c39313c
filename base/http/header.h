// HTTP header fields: an ordered list of name and value pairs whose names compare without
// regard to letter case, as requests, answers and trailers carry them.
//
//   base::http::Header h;
//   h.Set("Content-Type", "application/json");
//   h.Add("Vary", "Accept");
//   std::string type = h.Get("content-type");
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when the two names are equal apart from letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The canonical form of a header name: the first letter and every letter after a hyphen
// in upper case, the rest in lower case ("content-type" gives "Content-Type"). A name
// with a space or another character not allowed in a name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when `name` is a valid header name (RFC 9110 token) and `value` holds no CR, LF
// or NUL, so the pair can be written without changing the message's framing.
bool ValidHeaderField(std::string_view name, std::string_view value);

// The comma-separated elements of the values of `name`, each trimmed of white space,
// empty ones left out ("Connection: close, Foo" gives {"close", "Foo"}).
std::vector<std::string> HeaderTokens(const Header& h, std::string_view name);

}  // namespace base::http
