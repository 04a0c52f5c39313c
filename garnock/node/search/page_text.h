// Text and addresses as the result pages write them: markup to plain words, HTML character
// references, and links to the web addresses a search answer may carry.
//
//   textOf("<b>Fish</b> &amp;\n chips")        == "Fish & chips"
//   httpURL("https://a.example/x?y=1&amp;z=2") == "https://a.example/x?y=1&z=2"
//   httpURL("javascript:alert(1)")             == ""
//   normURL("https://www.A.example/x/#top")    == "a.example/x?"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace garnock {

// Tags removed, references decoded, white space runs made single spaces, ends trimmed.
std::string textOf(std::string_view markup);

// The link written out again when it is an absolute http or https address, else "".
std::string httpURL(std::string_view raw);

// The key under which addresses count as one hit: host (with its port) without a leading "www." (tested
// before lower-casing) in lower case, the decoded path without trailing "/", "?", the raw
// query. Scheme and fragment are dropped. An address that does not parse is its own key.
std::string normURL(std::string_view u);

// A parsed web address, for the rules above and the DuckDuckGo redirect links.
struct webURL {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without "@"
  std::string host;      // as written, with the port
  std::string rawPath;   // as written
  std::string path;      // decoded
  bool hasQuery = false;
  std::string rawQuery;
  std::string fragment;  // as written, without "#"
  bool hasFragment = false;

  std::string hostname() const;  // without port and brackets
  std::string String() const;
};
// Absolute addresses "scheme://authority/path?query#fragment" only; false for relative
// and opaque ones, control characters, bad escapes, a bad host or port.
bool parseWebURL(std::string_view s, webURL& out);

// The UTF-8 bytes of code point `c`.
std::string utf8Of(uint32_t c);

// Unicode white space as the search query and snippets treat it.
bool isSpaceAt(std::string_view s, size_t i, size_t& len);
// `s` without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view s);
// Number of code points; an invalid byte counts as one.
size_t codePoints(std::string_view s);
// The first `n` code points.
std::string_view firstCodePoints(std::string_view s, size_t n);

}  // namespace garnock
