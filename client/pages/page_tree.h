// The embedded page tree: the files of client/pages/ui, built into the program, so the client
// serves its pages without any file beside it.
//
//   if (auto page = client::PageFile("index.html")) w.Write(*page);
//   client::ServePageFile(w, r, "chat/app.js");
#pragma once

#include <optional>
#include <string_view>

#include "base/http/handler.h"

namespace client {

// The bytes of a file of the tree by its path inside it ("index.html", "chat/app.js").
std::optional<std::string_view> PageFile(std::string_view path);

// The strong entity tag of a file of the tree, quoted ("\"3f2a...\""), made from its bytes;
// empty when there is none.
std::string_view PageFileTag(std::string_view path);

// A page of the tree as served: each src="/..." and href="/..." that names a file of the
// tree at its own address carries "?v=" and the digits of that file's tag, so the page, which
// is never stored, names exactly the bytes this program serves. Other files as they are.
std::string_view PageDocument(std::string_view path);

// The content type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view name);

// Answers with a file of the tree (200 with its content type), or 404 when there is none.
// The answer may be kept by the browser: at the versioned address that PageDocument gives,
// for good; elsewhere revalidated ("no-cache" with the file's tag). A request whose
// If-None-Match names the tag is answered 304 without the bytes.
void ServePageFile(base::http::ResponseWriter& w, base::http::Request& r, std::string_view path);

}  // namespace client
