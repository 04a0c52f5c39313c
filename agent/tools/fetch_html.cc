// A fetched HTML page as readable lines: hidden parts and the head dropped, links kept as
// their text with the address they lead to, blocks and list items on lines of their own.
// The patterns are RE2, so a page built to make a backtracking matcher stall (thousands of
// unclosed "<script" tags) costs time in proportion to its length only.
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "agent/tools/fetch.h"
#include "base/html_text.h"
#include "base/http/url.h"
#include "base/strings.h"

namespace agent {
namespace {

const RE2& htmlPattern(const char* pattern) {
  // Every pattern here is a constant; a page of 2 MiB needs more than RE2's default memory.
  static std::mutex mu;
  static std::map<const char*, std::unique_ptr<RE2>> made;
  std::lock_guard lock(mu);
  auto& p = made[pattern];
  if (!p) {
    RE2::Options o;
    o.set_max_mem(int64_t(64) << 20);
    o.set_log_errors(false);
    p = std::make_unique<RE2>(pattern, o);
  }
  return *p;
}

const char* const kHidden =
    R"((?is)<!--.*?-->|<(script|style|noscript|svg|template|iframe)\b[^>]*>.*?</(script|style|noscript|svg|template|iframe)\s*>)";
const char* const kTitle = R"((?is)<title[^>]*>(.*?)</title\s*>)";
const char* const kHead = R"((?is)<head\b[^>]*>.*?</head\s*>)";
const char* const kLink = R"((?is)<a\b[^>]*?\bhref\s*=\s*["']?([^"'\s>]+)["']?[^>]*>(.*?)</a\s*>)";
const char* const kBlock =
    R"((?i)</?(p|div|br|h[1-6]|tr|table|section|article|header|footer|nav|main|aside|blockquote|pre|ul|ol|dl|dt|dd|hr|form|figure|figcaption)\b[^>]*>)";
const char* const kItem = R"((?i)<li\b[^>]*>)";
const char* const kTag = R"((?s)<[^>]*>)";

// Unicode white space at s[i]: its length in bytes, 0 when none.
size_t htmlSpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  size_t n = base::ValidUTF8Length(s.substr(i));
  if (n < 2) return 0;
  std::string_view ch = s.substr(i, n);
  static const std::string_view kSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                             "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                             "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto sp : kSpaces) {
    if (ch == sp) return n;
  }
  return 0;
}

// Runs of white space made one blank, ends trimmed.
std::string htmlCollapse(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = htmlSpaceAt(s, i)) {
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += s[i++];
  }
  return out;
}

void htmlReplaceAll(std::string& s, const char* pattern, std::string_view with) {
  RE2::GlobalReplace(&s, htmlPattern(pattern), re2::StringPiece(with.data(), with.size()));
}

std::string htmlLinkText(std::string_view href, std::string_view inner, const base::http::URIRef* page) {
  std::string markup(inner);
  htmlReplaceAll(markup, kTag, " ");
  const std::string text = htmlCollapse(base::DecodeHTMLEntities(markup));
  const std::string target(base::TrimSpace(base::DecodeHTMLEntities(href)));
  auto ref = base::http::ParseReference(target);
  if (ref && page && !text.empty()) {
    auto abs = base::http::ResolveReference(*page, *ref);
    std::string scheme = abs.scheme;
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https") {
      abs.hasFragment = false;
      abs.fragment.clear();
      std::string addr = abs.String();
      if (addr != text) return " " + text + " (" + addr + ") ";
    }
  }
  return " " + text + " ";
}

}  // namespace

std::string htmlText(std::string_view html, std::string_view pageURL) {
  std::string s(html);
  htmlReplaceAll(s, kHidden, " ");

  std::string title;
  bool hasTitle = false;
  {
    re2::StringPiece group;
    if (RE2::PartialMatch(s, htmlPattern(kTitle), &group)) {
      title = htmlCollapse(base::DecodeHTMLEntities(std::string_view(group.data(), group.size())));
      hasTitle = !title.empty();
    }
  }
  htmlReplaceAll(s, kHead, " ");

  {
    auto page = base::http::ParseReference(pageURL);
    const RE2& link = htmlPattern(kLink);
    std::string out;
    re2::StringPiece input(s), m[3];
    size_t at = 0;
    while (at <= s.size() && link.Match(input, at, s.size(), RE2::UNANCHORED, m, 3)) {
      size_t begin = size_t(m[0].data() - s.data());
      out.append(s, at, begin - at);
      out += htmlLinkText(std::string_view(m[1].data(), m[1].size()), std::string_view(m[2].data(), m[2].size()),
                      page ? &*page : nullptr);
      at = begin + m[0].size();
      if (m[0].empty()) {
        if (at < s.size()) out += s[at];
        at++;
      }
    }
    if (at < s.size()) out.append(s, at, std::string::npos);
    s = std::move(out);
  }

  htmlReplaceAll(s, kBlock, "\n");
  htmlReplaceAll(s, kItem, "\n- ");
  htmlReplaceAll(s, kTag, " ");
  s = base::DecodeHTMLEntities(s);

  std::string text;
  bool blank = false;
  for (std::string_view line : base::Split(s, "\n")) {
    std::string l = htmlCollapse(line);
    if (l.empty() || l == "-") {
      blank = !text.empty();
      continue;
    }
    if (!text.empty()) text += blank ? "\n\n" : "\n";
    blank = false;
    text += l;
  }
  if (hasTitle) return "# " + title + "\n\n" + text;
  return text;
}

}  // namespace agent
