// What the shell's files share among themselves.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace desktop::shell::internal {

// A new reference, or null when the bytes are no PNG.
GdkPixbuf* DecodePng(const std::string& png);
// Writes every window's geometry file (main thread).
void SaveGeometries();

}  // namespace desktop::shell::internal
