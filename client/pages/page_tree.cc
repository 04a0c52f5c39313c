#include "client/pages/page_tree.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "client/pages/page_tree_data.h"

namespace client {
namespace {

const EmbeddedFile* findFile(std::string_view path) {
  for (const EmbeddedFile& f : embeddedPageFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Whether an If-None-Match value names `tag`: "*", or a list of entity tags compared
// weakly (a W/ tag counts as its strong twin), as a cache that revalidates sends them.
bool tagListNames(std::string_view list, std::string_view tag) {
  size_t i = 0;
  while (i < list.size()) {
    const char c = list[i];
    if (c == ' ' || c == '\t' || c == ',') {
      ++i;
    } else if (c == '*') {
      return true;
    } else {
      if (list.substr(i).starts_with("W/")) i += 2;
      if (i >= list.size() || list[i] != '"') return false;
      const size_t close = list.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      if (list.substr(i, close + 1 - i) == tag) return true;
      i = close + 1;
    }
  }
  return false;
}

// The tag's hexadecimal digits, which a versioned address carries.
std::string_view tagDigits(std::string_view tag) { return tag.size() > 2 ? tag.substr(1, tag.size() - 2) : tag; }

// A page with "?v=<digits of the tag>" after each src="/..." and href="/..." that names a
// file of the tree at its own address ("/style.css", "/chat/app.js").
std::string withVersions(std::string_view html) {
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t src = html.find(" src=\"/", i), href = html.find(" href=\"/", i);
    const size_t at = std::min(src, href);
    if (at == std::string_view::npos) break;
    const size_t from = html.find('"', at) + 1;
    const size_t close = html.find('"', from);
    if (close == std::string_view::npos) break;
    out.append(html.substr(i, close - i));
    const std::string_view address = html.substr(from, close - from);
    if (address.find_first_of("?#") == std::string_view::npos) {
      const std::string_view tag = PageFileTag(address.substr(1));
      if (!tag.empty()) out.append("?v=").append(tagDigits(tag));
    }
    i = close;
  }
  out.append(html.substr(i));
  return out;
}

}  // namespace

std::optional<std::string_view> PageFile(std::string_view path) {
  if (const EmbeddedFile* f = findFile(path)) return f->data;
  return std::nullopt;
}

std::string_view PageFileTag(std::string_view path) {
  // Made from the bytes once, on first use: the tree changes only with the program, so a
  // new program with other bytes gives other tags and nothing cached of the old one matches.
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> out;
    for (const EmbeddedFile& f : embeddedPageFiles()) {
      out.push_back("\"" + base::HexEncode(base::crypto::SHA256(f.data).substr(0, 16)) + "\"");
    }
    return out;
  }();
  const EmbeddedFile* f = findFile(path);
  return f ? std::string_view(tags[size_t(f - embeddedPageFiles().data())]) : std::string_view();
}

std::string_view PageDocument(std::string_view path) {
  static const std::vector<std::string> documents = [] {
    std::vector<std::string> out;
    for (const EmbeddedFile& f : embeddedPageFiles()) {
      out.push_back(f.path.ends_with(".html") ? withVersions(f.data) : std::string());
    }
    return out;
  }();
  const EmbeddedFile* f = findFile(path);
  if (f == nullptr) return {};
  const std::string& doc = documents[size_t(f - embeddedPageFiles().data())];
  return doc.empty() ? f->data : std::string_view(doc);
}

std::string_view contentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".json", "application/json"},         {".png", "image/png"},
      {".ico", "image/x-icon"},              {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    if (name.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

void ServePageFile(base::http::ResponseWriter& w, base::http::Request& r, std::string_view path) {
  auto data = PageFile(path);
  if (!data) {
    base::http::WriteError(w, "404 page not found", 404);
    return;
  }
  // The same bytes for everyone and no secret in them, so the browser may keep them. At the
  // versioned address that the pages name (never stored, so always this program's), the
  // bytes can never change and need no asking again. At a plain address the bytes change
  // with the program, and a copy kept without asking would run an old program's pages
  // against a new one: the browser asks each time whether they are still these.
  const std::string_view tag = PageFileTag(path);
  const bool versioned = r.rawQuery().size() == 2 + tagDigits(tag).size() && r.rawQuery().starts_with("v=") &&
                         r.rawQuery().ends_with(tagDigits(tag));
  w.header().Set("Cache-Control", versioned ? "max-age=31536000, immutable" : "no-cache");
  w.header().Set("ETag", tag);
  if (tagListNames(r.header().Get("If-None-Match"), tag)) {
    w.WriteHeader(304);
    return;
  }
  w.header().Set("Content-Type", contentTypeFor(path));
  w.WriteHeader(200);
  if (r.method() != "HEAD") (void)w.Write(*data);
}

}  // namespace client
