// The table of embedded page files, generated from client/pages/ui when the client is built.
#pragma once

#include <span>
#include <string_view>

namespace client {

struct EmbeddedFile {
  std::string_view path;  // inside the tree: "index.html", "chat/app.js"
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedPageFiles();

}  // namespace client
