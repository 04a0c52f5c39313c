#include "client/pages/page_tree.h"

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
  // The same bytes for everyone and no secret in them: the browser may keep them, but asks
  // each time whether they are still these (the addresses carry no version, so a rule that
  // let it skip asking would run an old program's pages against a new one).
  const std::string_view tag = PageFileTag(path);
  w.header().Set("Cache-Control", "no-cache");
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
