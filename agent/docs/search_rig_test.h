// Test support for the search tool: workspaces of real files, a small PDF writer, and the
// tool called as the dispatch calls it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/docs/search.h"

namespace agent::searchrig {

// Writes `bytes` to `rel` under `root`, making its folders.
inline void put(const std::string& root, const std::string& rel, const std::string& bytes) {
  auto path = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A one-page PDF showing `text` in Helvetica, with `pad` bytes of comment after the header.
inline std::string pdfWith(const std::string& text, size_t pad = 0) {
  const std::string content = "BT /F1 12 Tf 72 700 Td (" + text + ") Tj ET";
  std::string s = "%PDF-1.4\n";
  if (pad > 0) s += "%" + std::string(pad, 'x') + "\n";
  s += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  s += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  s += "3 0 obj\n<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>\nendobj\n";
  s += "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n";
  s += "5 0 obj\n<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n";
  return s + "%%EOF\n";
}

inline ToolCall searchCall(const std::string& args) { return {.id = "c1", .function = {"search", args}}; }

}  // namespace agent::searchrig
