#include "client/pages/page_tree.h"

#include <string>

#include "client/pages/page_tree_data.h"

namespace client {

std::optional<std::string_view> PageFile(std::string_view path) {
  for (const EmbeddedFile& f : embeddedPageFiles()) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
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
  w.header().Set("Content-Type", contentTypeFor(path));
  w.WriteHeader(200);
  if (r.method() != "HEAD") (void)w.Write(*data);
}

}  // namespace client
